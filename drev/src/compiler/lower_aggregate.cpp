// Lowering of aggregates, existence tests, windows, per-group tops and case arms.
//
// An aggregated query's rows are the bindings of the variables its
// projections, group keys, sort keys and aggregates read; variables that only
// its row filters mention are quantified in one EXISTS, so a one-to-many join
// used only to filter never counts a row twice. A count of a variable counts
// its distinct keys. An aggregate's own conditions become its FILTER clause;
// variables that occur only in them are quantified inside it (a correlated
// EXISTS), never joined into the query. An aggregate with the scalar flag is
// one value over the whole query: an uncorrelated subquery over the query's
// FROM and WHERE. count(...) compared with 0 is EXISTS or NOT EXISTS over the
// count's own rows. A case arm's conditions are a scope of their own too:
// variables only they mention are quantified inside them.
#include <algorithm>

#include "compiler/compile_error.hpp"
#include "compiler/function_vocabulary.hpp"
#include "compiler/lower.hpp"
#include "compiler/window_forms.hpp"

namespace drev {

namespace {

using bound::CallKind;
using bound::Expr;
using bound::ExprKind;

bool IsZero(const Expr &expr) {
	const Expr &stripped = StripAlias(expr);
	return stripped.kind == ExprKind::Literal && stripped.literal == bound::LiteralKind::Number &&
	       stripped.value.find_first_not_of("0.") == std::string::npos && stripped.value.find('0') != std::string::npos;
}

bool IsCall(const Expr &expr, CallKind call) {
	return expr.kind == ExprKind::FunctionCall && expr.call == call;
}

// The primitive variables an expression reads.
void PrimitivesIn(const Expr &expr, std::set<std::string> &out) {
	if (expr.kind == ExprKind::Variable && expr.primitive) {
		out.insert(expr.name);
	}
	for (auto &arg : expr.args) {
		PrimitivesIn(arg, out);
	}
}

// Aliases an expression reads: variables, columns' variables (both ends of a
// join-table alias) and relationship calls' ends.
void Mentions(const Expr &expr, std::set<std::string> &out) {
	switch (expr.kind) {
	case ExprKind::Variable:
		if (!expr.primitive) {
			out.insert(expr.name);
		}
		break;
	case ExprKind::Column: {
		out.insert(expr.value);
		size_t first = expr.value.find('\x01');
		size_t last = expr.value.rfind('\x01');
		if (expr.value.starts_with("jt_") && first != std::string::npos && last != first) {
			out.insert(expr.value.substr(3, first - 3));
			out.insert(expr.value.substr(last + 1));
		}
		break;
	}
	case ExprKind::RelationshipCall:
	case ExprKind::ValuedRelationshipCall:
		out.insert(expr.value);
		out.insert(expr.extra);
		break;
	case ExprKind::Query:
	case ExprKind::SetOperation:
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
	case ExprKind::GraphAlgorithmCall: // its arguments are Variables
	case ExprKind::FunctionCall:
		break;
	}
	for (auto &arg : expr.args) {
		Mentions(arg, out);
	}
	bound::ForEachCallPart(expr, [&](const Expr &part) { Mentions(part, out); });
}

// Splits what `expr` reads into the aliases read outside any aggregate and
// the aggregates themselves (existence tests and embedded queries are scopes
// of their own and read nothing here).
void SplitAggregates(const Expr &expr, std::set<std::string> &outside, std::vector<const Expr *> &aggregates) {
	if (expr.kind == ExprKind::Query || expr.kind == ExprKind::SetOperation || ExistenceCount(expr) ||
	    (expr.kind == ExprKind::IsNotNull && IsExistenceCount(expr.args[0]))) {
		return;
	}
	if (IsCall(expr, CallKind::Aggregate) && !IsRollupLevel(expr.name)) {
		aggregates.push_back(&expr);
		return;
	}
	switch (expr.kind) {
	case ExprKind::Variable:
		if (!expr.primitive) {
			outside.insert(expr.name);
		}
		break;
	case ExprKind::Column:
	case ExprKind::RelationshipCall:
	case ExprKind::ValuedRelationshipCall:
	case ExprKind::GraphAlgorithmCall: {
		// the aliases of this node alone; its operands are walked below
		std::set<std::string> own;
		Expr shallow;
		shallow.kind = expr.kind;
		shallow.value = expr.value;
		shallow.extra = expr.extra;
		shallow.name = expr.name;
		Mentions(shallow, own);
		outside.insert(own.begin(), own.end());
		break;
	}
	case ExprKind::Query:
	case ExprKind::SetOperation:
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
		SplitAggregates(arg, outside, aggregates);
	}
	bound::ForEachCallPart(expr, [&](const Expr &part) { SplitAggregates(part, outside, aggregates); });
}

// An aggregate whose value does not change when each of its rows is repeated.
bool IgnoresRepeatedRows(const Expr &aggregate) {
	if (aggregate.distinct || aggregate.name == "min" || aggregate.name == "max" ||
	    aggregate.name == "approx_count_distinct") {
		return true;
	}
	if (aggregate.name == "count" && !aggregate.args.empty()) {
		const Expr &arg = StripAlias(aggregate.args[0]);
		return arg.kind == ExprKind::Variable && !arg.primitive;
	}
	return false;
}

plan::ScalarPtr MakeScalar(plan::ScalarKind kind, std::string name) {
	auto scalar = std::make_unique<plan::Scalar>();
	scalar->kind = kind;
	scalar->name = std::move(name);
	return scalar;
}

} // namespace

bool IsExistenceCount(const bound::Expr &expr) {
	const Expr &count = StripAlias(expr);
	return IsCall(count, CallKind::Aggregate) && count.name == "count" && count.keys.empty() && !count.scalar;
}

const bound::Expr *ExistenceCount(const bound::Expr &expr) {
	if (expr.kind != ExprKind::Compare ||
	    (expr.compare != bound::CompareOp::Eq && expr.compare != bound::CompareOp::NotEq)) {
		return nullptr;
	}
	for (size_t side = 0; side < 2; ++side) {
		if (IsExistenceCount(expr.args[side]) && IsZero(expr.args[1 - side])) {
			return &StripAlias(expr.args[side]);
		}
	}
	return nullptr;
}

static bool IsRollupLevel(const std::string &name) {
	const FunctionInfo *function = FindFunction(name);
	return function && (function->sql_name == "grouping" || function->sql_name == "grouping_id");
}

bool HoldsAggregate(const bound::Expr &expr) {
	static const std::set<const bound::Expr *> kNone;
	return HoldsAggregateBesides(expr, kNone);
}

bool HoldsAggregateBesides(const bound::Expr &expr, const std::set<const bound::Expr *> &skip) {
	if (skip.count(&expr) || ExistenceCount(expr) ||
	    (expr.kind == ExprKind::IsNotNull && IsExistenceCount(expr.args[0]))) {
		return false;
	}
	switch (expr.kind) {
	case ExprKind::Query:
	case ExprKind::SetOperation:
		return false;
	case ExprKind::FunctionCall:
		switch (expr.call) {
		case CallKind::Aggregate:
			return true;
		case CallKind::Window:
		case CallKind::TopPerGroup:
			return false;
		case CallKind::Scalar:
			// A rollup level exists only on grouped rows: a condition on it is one on the groups.
			if (IsRollupLevel(expr.name)) {
				return true;
			}
			break;
		case CallKind::CaseArm:
			for (auto &filter : expr.filters) {
				if (HoldsAggregate(filter)) {
					return true;
				}
			}
			break;
		}
		break;
	case ExprKind::Variable:
	case ExprKind::Column:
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
	case ExprKind::RelationshipCall:
	case ExprKind::ValuedRelationshipCall:
	case ExprKind::GraphAlgorithmCall:
		break;
	}
	for (auto &arg : expr.args) {
		if (HoldsAggregateBesides(arg, skip)) {
			return true;
		}
	}
	return false;
}

bool HoldsWindow(const bound::Expr &expr) {
	if (expr.kind == ExprKind::Query || expr.kind == ExprKind::SetOperation) {
		return false;
	}
	if (IsCall(expr, CallKind::Window) || IsCall(expr, CallKind::TopPerGroup)) {
		return true;
	}
	bool found = false;
	for (auto &arg : expr.args) {
		found = found || HoldsWindow(arg);
	}
	bound::ForEachCallPart(expr, [&](const Expr &part) { found = found || HoldsWindow(part); });
	return found;
}

void StatementLowerer::FindExistentialVariables(const bound::Query &query,
                                                const std::vector<const bound::Expr *> &row_filters) {
	std::set<const Expr *> row(row_filters.begin(), row_filters.end());
	std::set<std::string> read;
	for (auto *list : {&query.projections, &query.group_keys}) {
		for (auto &expr : *list) {
			Mentions(expr, read);
		}
	}
	for (auto &key : query.options.sort_keys) {
		Mentions(key.expr, read);
	}
	std::vector<const Expr *> stack;
	for (auto &filter : query.filters) {
		stack.push_back(&filter);
	}
	while (!stack.empty()) {
		const Expr *filter = stack.back();
		stack.pop_back();
		if (filter->kind == ExprKind::And) {
			for (auto &arg : filter->args) {
				stack.push_back(&arg);
			}
		} else if (!row.count(filter)) {
			Mentions(*filter, read);
		}
	}
	// a variable read keeps the variables its navigation step starts from, and
	// a primitive variable read (`min(d + w)`) keeps the row filters binding it
	// (`sp(a, b, d)`): its value exists only on their rows
	std::set<std::string> primitives_read;
	for (auto *list : {&query.projections, &query.group_keys}) {
		for (auto &expr : *list) {
			PrimitivesIn(expr, primitives_read);
		}
	}
	for (auto &key : query.options.sort_keys) {
		PrimitivesIn(key.expr, primitives_read);
	}
	bool changed = true;
	while (changed) {
		changed = false;
		for (auto &variable : query.concepts) {
			if (variable.path && read.count(variable.name)) {
				size_t before = read.size();
				Mentions(*variable.path, read);
				changed = changed || read.size() != before;
			}
		}
		for (auto *filter : row_filters) {
			std::set<std::string> bound;
			PrimitivesIn(*filter, bound);
			bool binds = std::any_of(bound.begin(), bound.end(),
			                         [&](const std::string &name) { return primitives_read.count(name) > 0; });
			if (binds) {
				size_t before = read.size() + primitives_read.size();
				Mentions(*filter, read);
				primitives_read.insert(bound.begin(), bound.end());
				changed = changed || read.size() + primitives_read.size() != before;
			}
		}
	}
	for (auto &variable : query.concepts) {
		auto owner = owners_.find(variable.name);
		if (!variable.primitive && owner != owners_.end() && owner->second == nullptr && !read.count(variable.name)) {
			owner->second = &existential_;
		}
	}
}

void StatementLowerer::SplitReadsOutsideAggregates(const bound::Query &query,
                                                   const std::vector<const bound::Expr *> &row_filters,
                                                   const std::vector<const bound::Expr *> &having_filters,
                                                   std::set<std::string> &outside,
                                                   std::vector<const bound::Expr *> &aggregates) {
	for (auto &key : query.group_keys) {
		Mentions(key, outside);
	}
	for (auto &projection : query.projections) {
		SplitAggregates(projection, outside, aggregates);
	}
	for (auto &key : query.options.sort_keys) {
		SplitAggregates(key.expr, outside, aggregates);
	}
	for (auto *filter : having_filters) {
		SplitAggregates(*filter, outside, aggregates);
	}
	for (auto *filter : row_filters) {
		Mentions(*filter, outside);
	}
	// a variable read outside keeps the variables its navigation step starts from
	bool changed = true;
	while (changed) {
		changed = false;
		for (auto &variable : query.concepts) {
			if (variable.path && outside.count(variable.name)) {
				size_t before = outside.size();
				Mentions(*variable.path, outside);
				changed = changed || outside.size() != before;
			}
		}
	}
}

std::set<std::string> StatementLowerer::AggregateOnlyVariables(const bound::Query &query,
                                                              const std::vector<const bound::Expr *> &row_filters,
                                                              const std::vector<const bound::Expr *> &having_filters) {
	std::set<std::string> outside;
	std::vector<const Expr *> aggregates;
	SplitReadsOutsideAggregates(query, row_filters, having_filters, outside, aggregates);
	std::set<std::string> inside;
	for (auto *aggregate : aggregates) {
		Mentions(*aggregate, inside);
	}
	std::set<std::string> only;
	for (auto &variable : query.concepts) {
		auto owner = owners_.find(variable.name);
		if (!variable.primitive && !variable.path && owner != owners_.end() && owner->second == nullptr &&
		    inside.count(variable.name) && !outside.count(variable.name)) {
			only.insert(variable.name);
		}
	}
	return only;
}

std::vector<std::vector<const bound::Expr *>>
StatementLowerer::RepeatedRowClasses(const bound::Query &query, const std::vector<const bound::Expr *> &having_filters) {
	std::set<std::string> outside;
	std::vector<const Expr *> aggregates;
	SplitReadsOutsideAggregates(query, {}, having_filters, outside, aggregates);
	// The query's rows are the bindings of every variable some aggregate reads;
	// an aggregate that leaves out a variable another one reads (beyond the
	// group's) sees its own rows repeated once per binding of that variable.
	auto query_variable = [&](const std::string &alias) {
		auto owner = owners_.find(alias);
		return owner != owners_.end() && owner->second == nullptr && !outside.count(alias);
	};
	std::vector<std::set<std::string>> reads(aggregates.size());
	std::set<std::string> joined;
	for (size_t i = 0; i < aggregates.size(); ++i) {
		std::set<std::string> mentioned;
		Mentions(*aggregates[i], mentioned);
		for (auto &alias : mentioned) {
			if (query_variable(alias)) {
				reads[i].insert(alias);
				joined.insert(alias);
			}
		}
	}
	const Expr *repeated = nullptr;
	std::string missed;
	for (size_t i = 0; i < aggregates.size() && !repeated; ++i) {
		// an aggregate without an argument (count()) is over the query's rows themselves
		if (IgnoresRepeatedRows(*aggregates[i]) || aggregates[i]->args.empty()) {
			continue;
		}
		for (auto &alias : joined) {
			if (!reads[i].count(alias)) {
				repeated = aggregates[i];
				missed = alias;
				break;
			}
		}
	}
	if (!repeated) {
		return {};
	}
	auto refuse = [&]() {
		RefuseAt(*repeated, "an aggregate beside another aggregate over the variable '" + missed +
		                        "', which it does not read, is not compiled yet");
	};
	// Each set of aggregates that read the same variables is computed over its
	// own rows; shapes that do not split cleanly stay refused.
	if (query.rollup || !query.options.sort_keys.empty() || query.options.limit || !query.ctes.empty()) {
		refuse();
	}
	std::map<std::set<std::string>, size_t> class_of;
	std::vector<std::vector<const Expr *>> classes;
	for (size_t i = 0; i < aggregates.size(); ++i) {
		if (aggregates[i]->args.empty()) {
			refuse();
		}
		auto [it, added] = class_of.try_emplace(reads[i], classes.size());
		if (added) {
			classes.emplace_back();
		}
		classes[it->second].push_back(aggregates[i]);
	}
	return classes;
}

plan::ScalarPtr StatementLowerer::LowerAggregate(const bound::Expr &expr, Scope &scope) {
	if (IsRollupLevel(expr.name)) {
		std::vector<plan::ScalarPtr> columns;
		for (auto &arg : expr.args) {
			columns.push_back(LowerValue(arg, scope));
		}
		return plan::MakeFunction(expr.name, std::move(columns));
	}
	if (per_key_tables_.count(&expr)) {
		return LowerPerKeyTable(expr, scope);
	}
	for (auto &key : expr.keys) {
		if (!group_fingerprints_.count(key.Fingerprint())) {
			RefuseAt(expr, kUngroupedPerKeys);
		}
	}
	const FunctionInfo *function = FindFunction(expr.name);
	auto aggregate = MakeScalar(plan::ScalarKind::Aggregate, std::string(function->sql_name));
	aggregate->distinct = expr.distinct;
	if (!expr.args.empty()) {
		const Expr &arg = StripAlias(expr.args[0]);
		if (arg.kind == ExprKind::Variable && !arg.primitive) {
			// a variable stands for its entities: each counts once
			Unit *unit = FindVariable(scope, arg.name, arg);
			aggregate->args.push_back(expr.name == "count" ? RowIdentity(*unit, arg) : VariableKey(*unit, arg));
			if (expr.name == "count" && !aggregate->distinct) {
				entity_counts_.push_back({aggregate.get(), unit, expr.scalar});
			}
			aggregate->distinct = aggregate->distinct || expr.name == "count";
		} else {
			aggregate->args.push_back(LowerValue(expr.args[0], scope));
		}
	}
	if (expr.separator) {
		aggregate->args.push_back(LowerValue(*expr.separator, scope));
	}
	if (!expr.filters.empty()) {
		Scope conditions;
		conditions.kind = Scope::Kind::Branch;
		conditions.parent = &scope;
		AddOwnedVariables(&expr, conditions);
		LowerConjuncts(expr.filters, conditions);
		aggregate->filter = Collapse(conditions);
	}
	if (!expr.scalar) {
		return aggregate;
	}
	auto placeholder = std::make_unique<plan::Scalar>();
	placeholder->kind = plan::ScalarKind::Subquery;
	pending_scalars_.push_back({placeholder.get(), std::move(aggregate)});
	return placeholder;
}

namespace {

// Columns whose values pick at most one row of a unit's scan.
std::vector<std::string> UniqueColumns(const Unit &unit) {
	if (unit.role == Unit::Role::Variable && unit.entry && !unit.synthetic && unit.scan &&
	    unit.scan->kind == plan::RelKind::Scan && unit.scan->source == plan::ScanSource::Table) {
		return {KeyColumn(*unit.entry)};
	}
	return unit.unique_columns;
}

// A value computed from columns of the given aliases alone.
bool ReadsOnly(const plan::Scalar &scalar, const std::set<std::string> &aliases) {
	bool only = true;
	plan::VisitScalars(scalar, [&](const plan::Scalar &node) {
		switch (node.kind) {
		case plan::ScalarKind::Column:
			only = only && aliases.count(node.alias);
			break;
		case plan::ScalarKind::Literal:
		case plan::ScalarKind::Function:
		case plan::ScalarKind::Cast:
		case plan::ScalarKind::TryCast:
			break;
		case plan::ScalarKind::Star:
		case plan::ScalarKind::Compare:
		case plan::ScalarKind::Arithmetic:
		case plan::ScalarKind::And:
		case plan::ScalarKind::Or:
		case plan::ScalarKind::Not:
		case plan::ScalarKind::IsNull:
		case plan::ScalarKind::IsNotNull:
		case plan::ScalarKind::In:
		case plan::ScalarKind::List:
		case plan::ScalarKind::RawSql:
		case plan::ScalarKind::BitwiseNot:
		case plan::ScalarKind::Match:
		case plan::ScalarKind::NamedCall:
		case plan::ScalarKind::Lambda:
		case plan::ScalarKind::Subscript:
		case plan::ScalarKind::Exists:
		case plan::ScalarKind::Subquery:
		case plan::ScalarKind::Aggregate:
		case plan::ScalarKind::Window:
		case plan::ScalarKind::Case:
			only = false;
			break;
		}
	});
	return only;
}

} // namespace

bool IsColumn(const plan::Scalar &scalar, const std::string &alias, const std::string &column) {
	return scalar.kind == plan::ScalarKind::Column && scalar.alias == alias && scalar.name == column;
}

std::set<std::string> UnitsHeldOnce(const Scope &scope, const std::vector<plan::ScalarPtr> &groups,
                                    std::set<std::string> single) {
	bool progress = true;
	while (progress) {
		progress = false;
		for (auto &unit : scope.units) {
			std::vector<std::string> columns = UniqueColumns(*unit);
			if (single.count(unit->alias) || columns.empty()) {
				continue;
			}
			auto fixed_column = [&](const std::string &column) {
				for (auto &group : groups) {
					if (IsColumn(*group, unit->alias, column)) {
						return true;
					}
				}
				for (auto &conjunct : scope.conjuncts) {
					const plan::Scalar &expr = *conjunct.expr;
					if (expr.kind != plan::ScalarKind::Compare || expr.compare != plan::CompareOp::Eq) {
						continue;
					}
					for (int side = 0; side < 2; ++side) {
						if (IsColumn(*expr.args[side], unit->alias, column) &&
						    ReadsOnly(*expr.args[1 - side], single)) {
							return true;
						}
					}
				}
				return false;
			};
			if (std::all_of(columns.begin(), columns.end(), fixed_column)) {
				single.insert(unit->alias);
				progress = true;
			}
		}
	}
	return single;
}

// A counted variable's rows repeat in the FROM only through a unit that can
// match one of them more than once: one whose key is not fixed by the rows
// already known to be single (by an equality with their columns) or by a
// group key. When every unit is fixed so, count(key) counts the same entities
// as count(DISTINCT key) without hashing the keys.
void StatementLowerer::CountUniqueEntities(const Scope &scope, const std::vector<plan::ScalarPtr> &groups,
                                           bool rollup) {
	for (auto &count : entity_counts_) {
		bool in_scope = false;
		for (auto &unit : scope.units) {
			in_scope = in_scope || unit.get() == count.unit;
		}
		if (!in_scope || UniqueColumns(*count.unit).empty()) {
			continue;
		}
		// a scalar count reads the ungrouped rows; a rollup's totals drop the keys
		bool use_groups = !count.scalar && !rollup;
		static const std::vector<plan::ScalarPtr> kNoGroups;
		std::set<std::string> single = UnitsHeldOnce(scope, use_groups ? groups : kNoGroups, {count.unit->alias});
		const ConceptEntry *entry = count.unit->entry;
		// alone in the FROM, an optional unit is never null-extended either
		bool present = !count.unit->optional || scope.units.size() == 1;
		// a composite identity's key text is generated from its parts by
		// CONCAT_WS (escaped, so distinct parts give distinct texts), never NULL
		bool composite = entry && entry->key_columns.size() > 1 && KeyColumn(*entry) == "id";
		if (single.size() != scope.units.size()) {
			if (present && composite) {
				// the parts as one row value tell entities apart without building their text
				std::vector<plan::ScalarPtr> parts;
				for (auto &column : entry->key_columns) {
					parts.push_back(plan::MakeColumn(count.unit->alias, column));
				}
				count.aggregate->args.clear();
				count.aggregate->args.push_back(plan::MakeFunction("row", std::move(parts)));
			}
			continue;
		}
		count.aggregate->distinct = false;
		if (present && composite) {
			// every row counts, and no text is built per row
			count.aggregate->args.clear();
		}
	}
}

namespace {

// Moves the aggregates a value holds (outside sub-plans) to `taken`, each
// replaced by the column of `alias` it is read as.
void TakeAggregates(plan::ScalarPtr &scalar, const std::string &alias, std::vector<plan::ProjectItem> &taken) {
	if (scalar->kind == plan::ScalarKind::Aggregate) {
		std::string name = "drev_v" + std::to_string(taken.size());
		taken.push_back({std::move(scalar), name});
		scalar = plan::MakeColumn(alias, name);
		return;
	}
	for (auto &arg : scalar->args) {
		TakeAggregates(arg, alias, taken);
	}
}

} // namespace

void StatementLowerer::FillScalarAggregates(const plan::Rel &from, const plan::Scalar &where,
                                            const std::vector<plan::ScalarPtr> &groups) {
	for (auto &pending : pending_scalars_) {
		plan::RelPtr body = from.Clone();
		if (!plan::IsTrue(where)) {
			body = plan::MakeUnary(plan::RelKind::Filter, std::move(body));
			body->condition = where.Clone();
		}
		// An aggregate over the query's own aggregates (the largest per-group
		// sum) folds their values over the query's groups: a grouped subquery
		// of them under it, never one aggregate nested in another.
		std::vector<plan::ProjectItem> per_group;
		const std::string alias = UniqueAlias("per_group");
		for (auto &arg : pending.aggregate->args) {
			TakeAggregates(arg, alias, per_group);
		}
		if (!per_group.empty()) {
			body = plan::MakeUnary(plan::RelKind::Aggregate, std::move(body));
			for (auto &group : groups) {
				body->groups.push_back(group->Clone());
			}
			body = plan::MakeUnary(plan::RelKind::Project, std::move(body));
			body->items = std::move(per_group);
			body->alias = alias;
		}
		body = plan::MakeUnary(plan::RelKind::Project, std::move(body));
		body->items.push_back({std::move(pending.aggregate), "value"});
		pending.placeholder->statement = std::make_shared<plan::Statement>();
		pending.placeholder->statement->root = std::move(body);
	}
	pending_scalars_.clear();
}

plan::ScalarPtr StatementLowerer::LowerExistence(const bound::Expr &compare, const bound::Expr &count, Scope &scope) {
	Scope rows;
	rows.kind = Scope::Kind::Branch;
	rows.parent = &scope;
	AddOwnedVariables(&count, rows);
	LowerConjuncts(count.filters, rows);
	if (!count.args.empty()) {
		AddConjunct(rows, LowerPresence(count.args[0], rows));
	}
	plan::ScalarPtr exists = Collapse(rows);
	if (exists->kind != plan::ScalarKind::Exists && !plan::IsTrue(*exists) && !plan::IsFalse(*exists)) {
		// rows whose conditions are unknown are not counted
		std::vector<plan::ScalarPtr> args;
		args.push_back(std::move(exists));
		args.push_back(plan::MakeLiteral(plan::LiteralKind::False));
		exists = plan::MakeFunction("coalesce", std::move(args));
	}
	return compare.compare == bound::CompareOp::NotEq ? std::move(exists) : plan::MakeNot(std::move(exists));
}

plan::ScalarPtr StatementLowerer::LowerWindow(const bound::Expr &expr, Scope &scope) {
	const WindowForm *form = FindWindowForm(expr.name);
	auto window = MakeScalar(plan::ScalarKind::Window, std::string(form->sql_name));
	if (!expr.args.empty()) {
		window->args.push_back(LowerValue(expr.args[0], scope));
	}
	for (auto &key : expr.keys) {
		window->partition.push_back(LowerValue(key, scope));
	}
	bool ordered = form->shape != WindowShape::Partition;
	for (size_t i = 0; ordered && i < expr.sort.size(); ++i) {
		window->order.push_back(LowerValue(expr.sort[i], scope));
		window->order_descending.push_back(expr.sort_descending[i]);
	}
	switch (form->shape) {
	case WindowShape::Ranking:
	case WindowShape::Partition:
		break;
	case WindowShape::Value:
		if (expr.index) {
			window->args.push_back(LowerValue(*expr.index, scope));
		}
		window->frame = plan::WindowFrame::Whole;
		break;
	case WindowShape::Running:
		window->frame = plan::WindowFrame::Running;
		break;
	case WindowShape::Offset:
		window->args.push_back(expr.shift ? LowerValue(*expr.shift, scope)
		                                   : plan::MakeLiteral(plan::LiteralKind::Number, "1"));
		if (expr.fallback) {
			window->args.push_back(LowerValue(*expr.fallback, scope));
		}
		break;
	}
	return window;
}

// The K best rows of each partition: row_number() (dense_rank() for the
// distinct kinds, which keep K distinct values) at most K; bottom reverses
// every key's direction.
plan::ScalarPtr StatementLowerer::LowerTop(const bound::Expr &expr, Scope &scope) {
	bool distinct = expr.name.ends_with("_distinct");
	bool bottom = expr.name.starts_with("bottom");
	auto window = MakeScalar(plan::ScalarKind::Window, distinct ? "dense_rank" : "row_number");
	for (auto &key : expr.keys) {
		window->partition.push_back(LowerValue(key, scope));
	}
	for (size_t i = 0; i < expr.sort.size(); ++i) {
		window->order.push_back(LowerValue(expr.sort[i], scope));
		window->order_descending.push_back(expr.sort_descending[i] != bottom);
	}
	plan::ScalarPtr k = expr.value.starts_with("'")
	                        ? plan::MakeLiteral(plan::LiteralKind::String, expr.value.substr(1, expr.value.size() - 2))
	                        : plan::MakeLiteral(plan::LiteralKind::Number, expr.value);
	return plan::MakeCompare(plan::CompareOp::LtEq, std::move(window), std::move(k));
}

plan::ScalarPtr StatementLowerer::LowerCaseArm(const bound::Expr &expr, Scope &scope) {
	Scope conditions;
	conditions.kind = Scope::Kind::Branch;
	conditions.parent = &scope;
	AddOwnedVariables(&expr, conditions);
	LowerConjuncts(expr.filters, conditions);
	auto arm = MakeScalar(plan::ScalarKind::Case, "");
	arm->args.push_back(Collapse(conditions));
	arm->args.push_back(LowerValue(expr.args[0], scope, true));
	return arm;
}

} // namespace drev
