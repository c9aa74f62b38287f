// Per-key aggregates over rows of their own, as grouped derived tables.
//
// An aggregate with .per(...) keys whose own conditions range over variables
// nothing else in the query reads is a value of its keys alone. Computing it
// in the query's join would bring its variables' rows into the query's rows
// (a product filtered per aggregate, or rows repeated for the other
// aggregates); instead it is computed once per key in a grouped derived table
// (the keys and the aggregate over the aggregate's own variables and
// conditions, lowered as a query of its own: variables only its conditions
// name are existential there, so each binding of the aggregated ones counts
// once) and LEFT JOINed to the query on the keys. A key without rows reads a
// missing value, or 0 for the counts, as the aggregate over no rows is. A
// condition on such a value tests the query's rows, never its groups.
#include <algorithm>

#include "compiler/compile_error.hpp"
#include "compiler/function_vocabulary.hpp"
#include "compiler/lower.hpp"

namespace drev {

namespace {

using bound::CallKind;
using bound::Expr;
using bound::ExprKind;

constexpr const char *kValueColumn = "drev_value";

std::string KeyColumnName(size_t index) {
	return "drev_k" + std::to_string(index);
}

// The value column of the i-th aggregate a per-key table computes.
std::string ValueColumnName(size_t index) {
	return index == 0 ? std::string(kValueColumn) : kValueColumn + std::to_string(index);
}

// What a per-key table is made of: its keys and its own conditions. Aggregates
// alike in both are computed in one table, one column each: the same join
// written twice would be computed twice (and DuckDB's sharing of identical
// subplans has been seen to read one side's columns for the other's).
std::string PerKeySignature(const Expr &aggregate) {
	std::string signature;
	for (auto &key : aggregate.keys) {
		signature += key.Fingerprint() + '\x03';
	}
	signature += '\x04';
	for (auto &filter : aggregate.filters) {
		signature += filter.Fingerprint() + '\x03';
	}
	return signature;
}

// What an expression reads: the aliases of its variables, columns (both ends
// of a join-table alias) and relationship calls, and its primitive variables;
// `skip` nodes are left out, and so is whether it holds an embedded query.
struct Reads {
	std::set<std::string> aliases;
	std::set<std::string> primitives;
	bool embedded = false;
};

void Collect(const Expr &expr, const std::set<std::string> &skip, Reads &out) {
	if (skip.count(expr.Fingerprint())) {
		return;
	}
	switch (expr.kind) {
	case ExprKind::Variable:
		(expr.primitive ? out.primitives : out.aliases).insert(expr.name);
		break;
	case ExprKind::Column: {
		out.aliases.insert(expr.value);
		size_t first = expr.value.find('\x01');
		size_t last = expr.value.rfind('\x01');
		if (expr.value.starts_with("jt_") && first != std::string::npos && last != first) {
			out.aliases.insert(expr.value.substr(3, first - 3));
			out.aliases.insert(expr.value.substr(last + 1));
		}
		break;
	}
	case ExprKind::RelationshipCall:
	case ExprKind::ValuedRelationshipCall:
		out.aliases.insert(expr.value);
		out.aliases.insert(expr.extra);
		break;
	case ExprKind::GraphAlgorithmCall: // its arguments are Variables
		break;
	case ExprKind::Query:
	case ExprKind::SetOperation:
		out.embedded = true;
		return;
	case ExprKind::Compare:
	case ExprKind::Arithmetic:
	case ExprKind::Membership:
	case ExprKind::And:
	case ExprKind::Or:
	case ExprKind::Not:
	case ExprKind::IsNotNull:
	case ExprKind::Alias:
	case ExprKind::Literal:
	case ExprKind::List:
	case ExprKind::EntityCreation:
	case ExprKind::FunctionCall:
		break;
	}
	for (auto &arg : expr.args) {
		Collect(arg, skip, out);
	}
	if (expr.path) {
		Collect(*expr.path, skip, out);
	}
	bound::ForEachCallPart(expr, [&](const Expr &part) { Collect(part, skip, out); });
}

// The aggregates a query's rows or groups read directly: outside negations,
// case arms' conditions, existence tests and other aggregates,
// whose scopes are their own.
void Candidates(const Expr &expr, std::vector<const Expr *> &out) {
	if (expr.kind == ExprKind::Query || expr.kind == ExprKind::SetOperation || expr.kind == ExprKind::Not ||
	    NegatedEquality(expr) || ExistenceCount(expr) ||
	    (expr.kind == ExprKind::IsNotNull && IsExistenceCount(expr.args[0]))) {
		return;
	}
	if (expr.kind == ExprKind::FunctionCall) {
		switch (expr.call) {
		case CallKind::Aggregate:
			out.push_back(&expr);
			return;
		case CallKind::Window:
		case CallKind::TopPerGroup:
			return;
		case CallKind::CaseArm:
			Candidates(expr.args[0], out);
			return;
		case CallKind::Scalar:
			break;
		}
	}
	for (auto &arg : expr.args) {
		Candidates(arg, out);
	}
}

// The SQL aggregate of an aggregate call.
std::string SqlName(const Expr &aggregate) {
	const FunctionInfo *function = FindFunction(aggregate.name);
	return function ? std::string(function->sql_name) : std::string();
}

// Over no rows a count is 0, as the join of a key without rows must read it.
bool EmptyIsZero(const Expr &aggregate) {
	std::string name = SqlName(aggregate);
	return name == "count" || name == "approx_count_distinct" || name == "entropy";
}

// Whether `expr` is, or holds, a node whose fingerprint is `fingerprint`.
bool HoldsNode(const Expr &expr, const std::string &fingerprint) {
	if (expr.Fingerprint() == fingerprint) {
		return true;
	}
	bool found = false;
	for (auto &arg : expr.args) {
		found = found || HoldsNode(arg, fingerprint);
	}
	bound::ForEachCallPart(expr, [&](const Expr &part) { found = found || HoldsNode(part, fingerprint); });
	return found;
}

bool Detachable(const Expr &aggregate) {
	static const std::set<std::string> kNames {
	    "count",    "sum",     "min",        "max",        "avg",      "median",     "mode",
	    "entropy",  "var_pop", "stddev_pop", "stddev_samp", "var_samp", "string_agg", "approx_count_distinct"};
	// A keyless one (one value over the whole query, marked scalar in a
	// grouped one) is detached too, as a subquery of its own rows when only row
	// conditions read it: a threshold over other rows than the query's.
	if ((aggregate.filters.empty() && !aggregate.keys.empty()) || !kNames.count(SqlName(aggregate))) {
		return false;
	}
	bool nested = false;
	for (auto &arg : aggregate.args) {
		nested = nested || HoldsAggregate(arg) || HoldsWindow(arg);
	}
	for (auto &filter : aggregate.filters) {
		nested = nested || HoldsAggregate(filter) || HoldsWindow(filter);
	}
	return !nested;
}

// Drops the scan of a per key's variable from a derived table when it is
// joined only to be grouped by: an inner join on its key equal to a column of
// another unit, and nothing else reads it but that key. The column then
// stands for the key; rows whose column names no entity form groups that the
// join to the query on the key never matches, so the answer is the same.
void DropKeyScan(plan::Rel &root, const std::string &alias, const std::string &key) {
	bool only_key = true;
	plan::VisitScalars(root, [&](const plan::Scalar &node) {
		if ((node.kind == plan::ScalarKind::Column || node.kind == plan::ScalarKind::Star) && node.alias == alias) {
			only_key = only_key && node.kind == plan::ScalarKind::Column && node.name == key;
		}
	});
	plan::Rel *from = nullptr;
	plan::Block<plan::Rel> block = plan::ReadBlock(root, from);
	if (!only_key || !block.owner || !block.aggregate) {
		return;
	}
	plan::RelPtr &from_slot = block.owner->input;
	// the join whose one side is the scan, along the left spine of inner joins
	plan::RelPtr *slot = &from_slot;
	bool on_right = false;
	while ((*slot)->kind == plan::RelKind::Join) {
		plan::Rel &join = **slot;
		auto is_scan = [&](const plan::RelPtr &side) {
			return side->kind == plan::RelKind::Scan && side->alias == alias;
		};
		if (is_scan(join.right) || is_scan(join.left)) {
			on_right = is_scan(join.right);
			break;
		}
		slot = &join.left;
	}
	plan::Rel &join = **slot;
	if (join.kind != plan::RelKind::Join || join.join != plan::JoinKind::Inner || !join.condition) {
		return;
	}
	std::vector<plan::ScalarPtr> conjuncts;
	plan::SplitConjuncts(join.condition->Clone(), conjuncts);
	plan::ScalarPtr replacement;
	std::vector<plan::ScalarPtr> rest;
	for (auto &conjunct : conjuncts) {
		if (!replacement && conjunct->kind == plan::ScalarKind::Compare && conjunct->compare == plan::CompareOp::Eq) {
			for (int side = 0; side < 2 && !replacement; ++side) {
				const plan::Scalar &other = *conjunct->args[1 - side];
				if (IsColumn(*conjunct->args[side], alias, key) && other.kind == plan::ScalarKind::Column &&
				    other.alias != alias) {
					replacement = other.Clone();
				}
			}
			if (replacement) {
				continue;
			}
		}
		rest.push_back(std::move(conjunct));
	}
	if (!replacement) {
		return;
	}
	*slot = std::move(on_right ? join.left : join.right);
	if (!rest.empty()) {
		if (block.where) {
			rest.insert(rest.begin(), std::move(block.where->condition));
			block.where->condition = plan::MakeAnd(std::move(rest));
		} else {
			plan::RelPtr filter = plan::MakeUnary(plan::RelKind::Filter, std::move(from_slot));
			filter->condition = plan::MakeAnd(std::move(rest));
			from_slot = std::move(filter);
		}
	}
	plan::RewriteScalars(root, [&](plan::ScalarPtr &scalar) {
		if (IsColumn(*scalar, alias, key)) {
			scalar = replacement->Clone();
		}
	});
}

void Rename(plan::Rel &rel, const std::map<std::string, std::string> &names);

void Rename(plan::Scalar &scalar, const std::map<std::string, std::string> &names) {
	auto name = names.find(scalar.alias);
	if (name != names.end()) {
		scalar.alias = name->second;
	}
	for (auto &arg : scalar.args) {
		Rename(*arg, names);
	}
	if (scalar.filter) {
		Rename(*scalar.filter, names);
	}
	for (auto *list : {&scalar.partition, &scalar.order}) {
		for (auto &key : *list) {
			Rename(*key, names);
		}
	}
	if (scalar.subquery) {
		Rename(*scalar.subquery, names);
	}
	if (scalar.statement && scalar.statement->root) {
		Rename(*scalar.statement->root, names);
	}
}

void Rename(plan::Rel &rel, const std::map<std::string, std::string> &names) {
	auto name = names.find(rel.alias);
	if (name != names.end()) {
		rel.alias = name->second;
	}
	for (plan::Rel *child : {rel.left.get(), rel.right.get(), rel.input.get()}) {
		if (child) {
			Rename(*child, names);
		}
	}
	for (auto &member : rel.members) {
		if (member->root) {
			Rename(*member->root, names);
		}
	}
	if (rel.condition) {
		Rename(*rel.condition, names);
	}
	for (auto &group : rel.groups) {
		Rename(*group, names);
	}
	for (auto &item : rel.items) {
		Rename(*item.expr, names);
	}
	for (auto &key : rel.keys) {
		Rename(*key.expr, names);
	}
}

} // namespace

void StatementLowerer::FindPerKeyTables(const bound::Query &query) {
	per_key_tables_.clear();
	per_key_order_.clear();
	per_key_units_.clear();
	per_key_subqueries_.clear();
	per_key_correlated_.clear();
	per_key_subquery_lowered_ = false;
	if (!query.ctes.empty() || query.rollup) {
		return;
	}
	std::vector<const Expr *> candidates;
	for (auto *list : {&query.projections, &query.filters, &query.group_keys}) {
		for (auto &expr : *list) {
			Candidates(expr, candidates);
		}
	}
	for (auto &key : query.options.sort_keys) {
		Candidates(key.expr, candidates);
	}
	std::map<std::string, const Expr *> variables;
	for (auto &variable : query.concepts) {
		variables.emplace(variable.name, &variable);
	}
	struct Accepted {
		const Expr *aggregate;
		std::set<std::string> keys, own_variables;
		std::vector<std::string> correlated;
	};
	// A variable of the query's own rows, of a concept keyed by its table.
	auto keyed_variable = [&](const std::string &alias) {
		auto variable = variables.find(alias);
		auto owner = owners_.find(alias);
		const ConceptEntry *entry =
		    variable == variables.end() ? nullptr : FindConcept(catalog_, variable->second->value);
		return variable != variables.end() && !variable->second->primitive && entry && !entry->synthetic &&
		       !catalog_.views.count(entry->name) && !variable->second->path && !variable->second->optional &&
		       !variable->second->path_marker && owner != owners_.end() && owner->second == nullptr;
	};
	// One only row conditions read is a value of each row's entities: a
	// correlated scalar subquery over its own rows (the database computes it
	// for the entities the query's rows reach, never for every key).
	std::vector<const Expr *> read_as_values;
	for (auto *list : {&query.projections, &query.group_keys}) {
		for (auto &expr : *list) {
			Candidates(expr, read_as_values);
		}
	}
	for (auto &key : query.options.sort_keys) {
		Candidates(key.expr, read_as_values);
	}
	std::set<std::string> value_fingerprints;
	for (auto *aggregate : read_as_values) {
		value_fingerprints.insert(aggregate->Fingerprint());
	}
	std::set<std::string> fixed;
	bool fixed_known = false;
	// every per key a variable of the query's own rows, of a concept keyed by its table
	std::vector<std::pair<const Expr *, std::set<std::string>>> keyed_candidates;
	for (auto *aggregate : candidates) {
		// a keyless one read as a value stays in the query's own aggregation
		if (!Detachable(*aggregate) || (aggregate->keys.empty() && value_fingerprints.count(aggregate->Fingerprint()))) {
			continue;
		}
		std::set<std::string> keys;
		bool keyed = true;
		for (auto &key : aggregate->keys) {
			const Expr &stripped = StripAlias(key);
			auto variable = variables.find(stripped.name);
			auto owner = owners_.find(stripped.name);
			const ConceptEntry *entry =
			    variable == variables.end() ? nullptr : FindConcept(catalog_, variable->second->value);
			keyed = keyed && stripped.kind == ExprKind::Variable && !stripped.primitive && entry &&
			        !entry->synthetic && !catalog_.views.count(entry->name) && !variable->second->path &&
			        !variable->second->optional && !variable->second->path_marker && owner != owners_.end() &&
			        owner->second == nullptr;
			keys.insert(stripped.name);
		}
		if (keyed) {
			keyed_candidates.emplace_back(aggregate, std::move(keys));
		}
	}
	// Each accepted aggregate ranges over its own variables' bindings in a table
	// of its own, so variables that only such aggregates read (several of them
	// alike) never join the query's rows. Reads inside the other accepted ones
	// do not count; one refused makes its reads count, so the rest are judged
	// again until none changes.
	std::vector<Accepted> accepted;
	std::set<std::string> detached;
	for (auto &[aggregate, keys] : keyed_candidates) {
		detached.insert(aggregate->Fingerprint());
	}
	bool settled = false;
	while (!settled) {
		settled = true;
		accepted.clear();
		for (auto &[aggregate, keys] : keyed_candidates) {
			std::string fingerprint = aggregate->Fingerprint();
			if (!detached.count(fingerprint)) {
				continue;
			}
			// what it reads, and what the query reads beside the detached aggregates
			Reads inside, outside;
			for (auto &arg : aggregate->args) {
				Collect(arg, {}, inside);
			}
			for (auto &filter : aggregate->filters) {
				Collect(filter, {}, inside);
			}
			if (aggregate->separator) {
				Collect(*aggregate->separator, {}, inside);
			}
			// A keyless one's variables are its own only when no other aggregate
			// reads them either: nothing else keeps the query's rows.
			const std::set<std::string> own_only {fingerprint};
			const std::set<std::string> &skip = keys.empty() ? own_only : detached;
			for (auto *list : {&query.projections, &query.filters, &query.group_keys}) {
				for (auto &expr : *list) {
					Collect(expr, skip, outside);
				}
			}
			for (auto &key : query.options.sort_keys) {
				Collect(key.expr, skip, outside);
			}
			// a navigation variable reads the variables its step starts from, where it is read
			for (Reads *reads : {&inside, &outside}) {
				bool changed = true;
				while (changed) {
					changed = false;
					for (auto &variable : query.concepts) {
						if (variable.path && reads->aliases.count(variable.name)) {
							size_t before = reads->aliases.size();
							Collect(*variable.path, {}, *reads);
							changed = changed || reads->aliases.size() != before;
						}
					}
				}
			}
			// Variables its conditions share with the query's rows beyond its keys
			// (`L.part(P)` under .per(PS) beside `PS.part(P)`) correlate it: computed
			// per their entities too, which is its value per key when the groups fix
			// each of them (one per key).
			bool own = !inside.embedded;
			std::vector<std::string> correlated;
			for (auto &alias : inside.aliases) {
				auto variable = variables.find(alias);
				if (keys.count(alias)) {
					continue;
				}
				if (variable == variables.end()) {
					own = false;
				} else if (outside.aliases.count(alias)) {
					if (!fixed_known) {
						fixed = FixedByGroups(query);
						fixed_known = true;
					}
					own = own && keyed_variable(alias) && fixed.count(alias);
					correlated.push_back(alias);
				}
			}
			for (auto &name : inside.primitives) {
				own = own && !outside.primitives.count(name);
			}
			for (auto &key : keys) {
				own = own && outside.aliases.count(key);
			}
			if (!own) {
				detached.erase(fingerprint);
				settled = false;
				break;
			}
			std::set<std::string> own_variables;
			for (auto &alias : inside.aliases) {
				if (!keys.count(alias) && std::find(correlated.begin(), correlated.end(), alias) == correlated.end()) {
					own_variables.insert(alias);
				}
			}
			accepted.push_back({aggregate, keys, own_variables, correlated});
		}
	}
	for (auto &table : accepted) {
		per_key_tables_.insert(table.aggregate);
		per_key_order_.push_back(table.aggregate);
	}
	for (auto &table : accepted) {
		if (!value_fingerprints.count(table.aggregate->Fingerprint())) {
			per_key_subqueries_.insert(table.aggregate);
		}
		if (!table.correlated.empty()) {
			per_key_correlated_[table.aggregate] = table.correlated;
		}
	}
	// In an aggregated query the variables only row filters read are
	// existential, joined inside an EXISTS: a key must be read elsewhere, so
	// that the query's own rows hold it.
	bool aggregated = false;
	for (auto &projection : query.projections) {
		aggregated = aggregated || HoldsAggregate(projection);
	}
	for (auto &key : query.options.sort_keys) {
		aggregated = aggregated || HoldsAggregate(key.expr);
	}
	for (auto &filter : query.filters) {
		aggregated = aggregated || HoldsAggregateBesides(filter, per_key_tables_);
	}
	Reads read;
	for (auto *list : {&query.projections, &query.group_keys}) {
		for (auto &expr : *list) {
			Collect(expr, {}, read);
		}
	}
	for (auto &key : query.options.sort_keys) {
		Collect(key.expr, {}, read);
	}
	bool changed = true;
	while (changed) {
		changed = false;
		for (auto &variable : query.concepts) {
			if (variable.path && read.aliases.count(variable.name)) {
				size_t before = read.aliases.size();
				Collect(*variable.path, {}, read);
				changed = changed || read.aliases.size() != before;
			}
		}
	}
	for (auto &table : accepted) {
		bool held = std::all_of(table.keys.begin(), table.keys.end(),
		                        [&](const std::string &key) { return read.aliases.count(key) > 0; }) &&
		            std::all_of(table.correlated.begin(), table.correlated.end(),
		                        [&](const std::string &alias) { return read.aliases.count(alias) > 0; });
		// a subquery reads its keys where its condition is lowered, existential or not
		if (aggregated && !held && !per_key_subqueries_.count(table.aggregate)) {
			per_key_tables_.erase(table.aggregate);
			per_key_subqueries_.erase(table.aggregate);
			per_key_correlated_.erase(table.aggregate);
			per_key_order_.erase(std::find(per_key_order_.begin(), per_key_order_.end(), table.aggregate));
			continue;
		}
		for (auto &alias : table.own_variables) {
			// quantified in the derived table, never joined into the query
			owners_[alias] = table.aggregate;
		}
	}
}

bool StatementLowerer::ReadsGroups(const bound::Expr &expr) const {
	return HoldsAggregateBesides(expr, per_key_tables_);
}

plan::ScalarPtr StatementLowerer::LowerPerKeyTable(const bound::Expr &expr, Scope &scope) {
	Scope *root = &scope;
	while (root->parent) {
		root = root->parent;
	}
	bool subquery = per_key_subqueries_.count(&expr) > 0;
	// a value the query is grouped by (customers per their count of orders) is
	// one per group whatever its keys
	std::string fingerprint = expr.Fingerprint();
	bool grouped_by_it = std::any_of(query_->group_keys.begin(), query_->group_keys.end(),
	                                 [&](const Expr &group) { return HoldsNode(group, fingerprint); });
	for (auto &key : expr.keys) {
		if (grouped_by_it) {
			break;
		}
		// in a grouped query each group must hold one entity of every key (a
		// subquery is a value of each row's own)
		if (subquery) {
			break;
		}
		const Expr &variable = StripAlias(key);
		Unit *key_unit = FindVariable(*root, variable.name, variable);
		bool covered = !grouped_ || group_fingerprints_.count(key.Fingerprint());
		for (size_t i = 0; i < query_->group_keys.size() && !covered && key_unit->entry; ++i) {
			const Expr &group = StripAlias(query_->group_keys[i]);
			covered = (group.kind == ExprKind::Variable && group.name == variable.name) ||
			          (group.kind == ExprKind::Column && group.value == variable.name && group.args.empty() &&
			           key_unit->entry->key_columns.size() == 1 && group.name == KeyColumn(*key_unit->entry));
		}
		if (!covered) {
			RefuseAt(expr, kUngroupedPerKeys);
		}
	}
	auto correlated_found = per_key_correlated_.find(&expr);
	static const std::vector<std::string> kNone;
	const std::vector<std::string> &correlated =
	    correlated_found == per_key_correlated_.end() ? kNone : correlated_found->second;
	// the detached aggregates alike in keys and conditions, each once, in query
	// order; a subquery computes its own alone
	std::string signature = PerKeySignature(expr);
	std::vector<const Expr *> members;
	size_t column = 0;
	for (auto *other : per_key_order_) {
		if (subquery || per_key_subqueries_.count(other) || PerKeySignature(*other) != signature) {
			continue;
		}
		auto same = std::find_if(members.begin(), members.end(), [&](const Expr *member) {
			return member->Fingerprint() == other->Fingerprint();
		});
		if (same == members.end()) {
			members.push_back(other);
		}
	}
	for (size_t i = 0; i < members.size(); ++i) {
		column = members[i]->Fingerprint() == expr.Fingerprint() ? i : column;
	}
	if (members.empty()) {
		members.push_back(&expr);
	}
	std::string shared_key = std::string("per_key\x02") + signature;
	Unit *unit = subquery ? nullptr : FindShared(*root, shared_key, false);
	if (!unit) {
		bound::Query part;
		part.offset = expr.offset;
		Reads inside;
		for (auto &filter : expr.filters) {
			Collect(filter, {}, inside);
		}
		for (auto *member : members) {
			for (auto &arg : member->args) {
				Collect(arg, {}, inside);
			}
			if (member->separator) {
				Collect(*member->separator, {}, inside);
			}
		}
		// What the table is per: the keys (those its own rows read, where the
		// correlation or the subquery ties it to the query's rows: a key they do
		// not read is the same for every one), then the correlated variables.
		std::vector<Expr> table_keys;
		for (auto &key : expr.keys) {
			if ((!subquery && correlated.empty()) || inside.aliases.count(StripAlias(key).name)) {
				table_keys.push_back(CloneExpr(key));
			}
		}
		for (auto &alias : correlated) {
			for (auto &variable : query_->concepts) {
				if (variable.name == alias) {
					Expr key;
					key.kind = ExprKind::Variable;
					key.offset = expr.offset;
					key.name = variable.name;
					key.value = variable.value;
					table_keys.push_back(std::move(key));
				}
			}
		}
		for (size_t i = 0; i < table_keys.size(); ++i) {
			part.projections.push_back(bound::MakeAlias(KeyColumnName(i), CloneExpr(table_keys[i])));
			part.group_keys.push_back(CloneExpr(table_keys[i]));
			inside.aliases.insert(StripAlias(table_keys[i]).name);
		}
		for (size_t i = 0; i < members.size(); ++i) {
			Expr value = CloneExpr(*members[i]);
			value.keys.clear();
			value.filters.clear();
			value.scalar = false; // the part's own rows are its whole query
			part.projections.push_back(bound::MakeAlias(ValueColumnName(i), std::move(value)));
		}
		for (auto &filter : expr.filters) {
			part.filters.push_back(CloneExpr(filter));
		}
		for (auto &variable : query_->concepts) {
			if ((variable.primitive ? inside.primitives : inside.aliases).count(variable.name)) {
				part.concepts.push_back(CloneExpr(variable));
			}
		}
		StatementLowerer lowerer(catalog_, options_, aliases_);
		plan::Statement lowered = lowerer.LowerQuery(part);
		Scope &reader = subquery ? scope : *root;
		for (auto &key : table_keys) {
			const Expr &variable = StripAlias(key);
			Unit *key_unit = FindVariable(reader, variable.name, variable);
			if (key_unit->entry) {
				DropKeyScan(*lowered.root, variable.name, KeyColumn(*key_unit->entry));
			}
		}
		// its variables' aliases are the query's own: fresh ones keep what
		// rewrites the query's columns by alias from reaching into it
		std::set<std::string> declared;
		plan::DeclaredAliases(*lowered.root, declared);
		std::map<std::string, std::string> names;
		for (auto &alias : declared) {
			names[alias] = UniqueAlias(alias);
		}
		Rename(*lowered.root, names);
		auto outer_key = [&](const Expr &key) {
			const Expr &variable = StripAlias(key);
			return VariableKey(*FindVariable(reader, variable.name, variable), variable);
		};
		if (subquery) {
			// its groups become its correlation with the row: one value, of the row's entities
			plan::Rel *from = nullptr;
			plan::Block<plan::Rel> block = plan::ReadBlock(*lowered.root, from);
			std::vector<plan::ScalarPtr> correlation;
			if (block.aggregate) {
				for (size_t i = 0; i < block.aggregate->groups.size() && i < table_keys.size(); ++i) {
					correlation.push_back(plan::MakeCompare(plan::CompareOp::Eq, std::move(block.aggregate->groups[i]),
					                                        outer_key(table_keys[i])));
				}
				block.aggregate->groups.clear();
			}
			std::vector<plan::ProjectItem> values;
			for (auto &item : block.project->items) {
				if (item.name == ValueColumnName(0)) {
					values.push_back(std::move(item));
				}
			}
			block.project->items = std::move(values);
			if (!correlation.empty()) {
				if (block.where) {
					correlation.insert(correlation.begin(), std::move(block.where->condition));
					block.where->condition = plan::MakeAnd(std::move(correlation));
				} else {
					plan::RelPtr &from_slot = block.owner->input;
					plan::RelPtr filter = plan::MakeUnary(plan::RelKind::Filter, std::move(from_slot));
					filter->condition = plan::MakeAnd(std::move(correlation));
					from_slot = std::move(filter);
				}
			}
			per_key_subquery_lowered_ = true;
			auto value = std::make_unique<plan::Scalar>();
			value->kind = plan::ScalarKind::Subquery;
			value->statement = std::make_shared<plan::Statement>(std::move(lowered));
			if (!EmptyIsZero(expr)) {
				return value;
			}
			std::vector<plan::ScalarPtr> args;
			args.push_back(std::move(value));
			args.push_back(plan::MakeLiteral(plan::LiteralKind::Number, "0"));
			return plan::MakeFunction("coalesce", std::move(args));
		}
		unit = AddGenerated(*root, shared_key, "per_key", std::move(lowered.root), true);
		for (size_t i = 0; i < table_keys.size(); ++i) {
			unit->unique_columns.push_back(KeyColumnName(i));
		}
		per_key_units_.push_back(unit);
		for (size_t i = 0; i < table_keys.size(); ++i) {
			AddConjunct(*root,
			            plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn(unit->alias, KeyColumnName(i)),
			                              outer_key(table_keys[i])),
			            true);
		}
	}
	plan::ScalarPtr value = plan::MakeColumn(unit->alias, ValueColumnName(column));
	if (!EmptyIsZero(expr)) {
		return value;
	}
	std::vector<plan::ScalarPtr> args;
	args.push_back(std::move(value));
	args.push_back(plan::MakeLiteral(plan::LiteralKind::Number, "0"));
	return plan::MakeFunction("coalesce", std::move(args));
}

StatementLowerer::HeldPerKeyTables StatementLowerer::HoldPerKeyTables(Scope &scope) {
	HeldPerKeyTables held;
	std::set<std::string> aliases;
	for (auto *unit : per_key_units_) {
		aliases.insert(unit->alias);
	}
	per_key_units_.clear();
	if (aliases.empty()) {
		return held;
	}
	for (auto it = scope.shared_joins.begin(); it != scope.shared_joins.end();) {
		it = aliases.count(it->second->alias) ? scope.shared_joins.erase(it) : std::next(it);
	}
	for (auto it = scope.units.begin(); it != scope.units.end();) {
		if (aliases.count((*it)->alias)) {
			held.scans.emplace_back((*it)->alias, std::move((*it)->scan));
			it = scope.units.erase(it);
		} else {
			++it;
		}
	}
	for (auto it = scope.conjuncts.begin(); it != scope.conjuncts.end();) {
		bool reads = false;
		plan::VisitScalars(*it->expr, [&](const plan::Scalar &node) {
			reads = reads || (node.kind == plan::ScalarKind::Column && aliases.count(node.alias));
		});
		if (reads) {
			held.conjuncts.push_back(std::move(*it));
			it = scope.conjuncts.erase(it);
		} else {
			++it;
		}
	}
	return held;
}

// Each derived table joins the placed rows on its keys; the conditions that
// read its value test the joined rows, in WHERE.
void StatementLowerer::JoinPerKeyTables(Placed &placed, HeldPerKeyTables held) {
	std::vector<plan::ScalarPtr> where;
	if (!plan::IsTrue(*placed.where)) {
		where.push_back(std::move(placed.where));
	}
	for (auto &[alias, scan] : held.scans) {
		std::vector<plan::ScalarPtr> on;
		for (auto &conjunct : held.conjuncts) {
			bool reads = false;
			if (conjunct.expr && conjunct.link) {
				plan::VisitScalars(*conjunct.expr, [&](const plan::Scalar &node) {
					reads = reads || (node.kind == plan::ScalarKind::Column && node.alias == alias);
				});
			}
			if (reads) {
				on.push_back(std::move(conjunct.expr));
			}
		}
		auto join = std::make_unique<plan::Rel>();
		join->kind = plan::RelKind::Join;
		join->join = plan::JoinKind::Left;
		join->left = std::move(placed.from);
		join->right = std::move(scan);
		join->condition = plan::MakeAnd(std::move(on));
		placed.from = std::move(join);
	}
	for (auto &conjunct : held.conjuncts) {
		if (conjunct.expr) {
			where.push_back(std::move(conjunct.expr));
		}
	}
	placed.where = plan::MakeAnd(std::move(where));
}

bool StatementLowerer::RowsAreGroups(const Scope &scope, const std::vector<plan::ScalarPtr> &groups,
                                     const std::vector<const plan::Scalar *> &values) const {
	bool aggregate = false;
	for (auto *value : values) {
		plan::VisitScalars(*value, [&](const plan::Scalar &node) {
			aggregate = aggregate || node.kind == plan::ScalarKind::Aggregate || node.kind == plan::ScalarKind::Window;
		});
	}
	if (aggregate || scope.units.empty() || !scope.negations.empty()) {
		return false;
	}
	return UnitsHeldOnce(scope, groups, {}).size() == scope.units.size();
}

} // namespace drev
