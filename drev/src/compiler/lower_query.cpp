// Lowering of statements and queries: CTEs, the query scope, projections and
// their column names, grouping, ordering and limits.
#include <functional>
#include <map>
#include <utility>

#include "compiler/compile_error.hpp"
#include "compiler/lower.hpp"

namespace drev {

namespace {

using bound::Expr;
using bound::ExprKind;

void CollectAliases(const bound::Statement &statement, std::set<std::string> &aliases);

void CollectAliases(const Expr &expr, std::set<std::string> &aliases) {
	switch (expr.kind) {
	case ExprKind::Variable:
		aliases.insert(expr.name);
		break;
	case ExprKind::Column:
		aliases.insert(expr.value);
		break;
	case ExprKind::RelationshipCall:
	case ExprKind::ValuedRelationshipCall:
		aliases.insert(expr.value);
		aliases.insert(expr.extra);
		break;
	case ExprKind::GraphAlgorithmCall: // its arguments are Variables
		break;
	case ExprKind::Query:
	case ExprKind::SetOperation:
		CollectAliases(*expr.statement, aliases);
		break;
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
		CollectAliases(arg, aliases);
	}
	if (expr.path) {
		CollectAliases(*expr.path, aliases);
	}
	bound::ForEachCallPart(expr, [&](const Expr &part) { CollectAliases(part, aliases); });
}

void CollectAliases(const bound::Statement &statement, std::set<std::string> &aliases) {
	if (statement.set_operation) {
		for (auto &projection : statement.set_operation->projections) {
			CollectAliases(projection, aliases);
		}
		for (auto &member : statement.set_operation->members) {
			CollectAliases(member, aliases);
		}
		return;
	}
	auto &query = *statement.query;
	for (auto *list : {&query.projections, &query.filters, &query.group_keys, &query.concepts}) {
		for (auto &expr : *list) {
			CollectAliases(expr, aliases);
		}
	}
	for (auto &key : query.options.sort_keys) {
		CollectAliases(key.expr, aliases);
	}
	for (auto &cte : query.ctes) {
		aliases.insert(cte.name);
	}
}

bool SameScalar(const plan::Scalar &a, const plan::Scalar &b) {
	if (a.kind != b.kind || a.alias != b.alias || a.name != b.name || a.text != b.text || a.extra != b.extra ||
	    a.literal != b.literal || a.compare != b.compare || a.arithmetic != b.arithmetic || a.match != b.match ||
	    a.names != b.names || a.negated != b.negated ||
	    a.args.size() != b.args.size() || a.subquery || b.subquery || a.statement || b.statement) {
		return false;
	}
	for (size_t i = 0; i < a.args.size(); ++i) {
		if (!SameScalar(*a.args[i], *b.args[i])) {
			return false;
		}
	}
	return true;
}

// A value read per row of a grouped query that is no group key yet: reading
// it in a grouped query groups by it too (a grouped variable's other columns
// depend on its key, so the groups stay the same).
bool NeedsGrouping(const plan::Scalar &value, const std::vector<plan::ScalarPtr> &groups) {
	bool aggregate = false;
	plan::VisitScalars(value, [&](const plan::Scalar &scalar) {
		aggregate = aggregate || scalar.kind == plan::ScalarKind::Aggregate ||
		            scalar.kind == plan::ScalarKind::Window || scalar.kind == plan::ScalarKind::Star;
	});
	if (aggregate || value.kind == plan::ScalarKind::Literal || value.kind == plan::ScalarKind::Subquery) {
		return false;
	}
	for (auto &group : groups) {
		if (SameScalar(*group, value)) {
			return false;
		}
	}
	return true;
}

// A value that reads a derived table's columns and otherwise only group keys:
// it is the same on every row of a group.
bool ComputedFromGroups(const plan::Scalar &value, const std::vector<plan::ScalarPtr> &groups,
                        const std::set<std::string> &derived) {
	bool reads_derived = false, grouped = true;
	plan::VisitScalars(value, [&](const plan::Scalar &scalar) {
		switch (scalar.kind) {
		case plan::ScalarKind::Column: {
			reads_derived = reads_derived || derived.count(scalar.alias);
			bool found = false;
			for (auto &group : groups) {
				found = found || SameScalar(*group, scalar);
			}
			grouped = grouped && found;
			break;
		}
		case plan::ScalarKind::Star:
		case plan::ScalarKind::Exists:
		case plan::ScalarKind::Subquery:
		case plan::ScalarKind::Aggregate:
		case plan::ScalarKind::Window:
		case plan::ScalarKind::RawSql:
			grouped = false;
			break;
		case plan::ScalarKind::Literal:
		case plan::ScalarKind::Compare:
		case plan::ScalarKind::Arithmetic:
		case plan::ScalarKind::And:
		case plan::ScalarKind::Or:
		case plan::ScalarKind::Not:
		case plan::ScalarKind::IsNull:
		case plan::ScalarKind::IsNotNull:
		case plan::ScalarKind::In:
		case plan::ScalarKind::List:
		case plan::ScalarKind::Cast:
		case plan::ScalarKind::TryCast:
		case plan::ScalarKind::BitwiseNot:
		case plan::ScalarKind::Match:
		case plan::ScalarKind::NamedCall:
		case plan::ScalarKind::Lambda:
		case plan::ScalarKind::Subscript:
		case plan::ScalarKind::Function:
		case plan::ScalarKind::Case:
			break;
		}
	});
	return reads_derived && grouped;
}

// A filter that relates or brings in rows rather than testing values:
// relationship calls, negations (scopes of their own) and bare variables.
bool RelatesRows(const Expr &expr) {
	switch (StripAlias(expr).kind) {
	case ExprKind::RelationshipCall:
	case ExprKind::ValuedRelationshipCall:
	case ExprKind::Not:
	case ExprKind::And:
	case ExprKind::Variable:
		return true;
	case ExprKind::Column:
	case ExprKind::Compare:
	case ExprKind::Arithmetic:
	case ExprKind::Membership:
	case ExprKind::Or:
	case ExprKind::IsNotNull:
	case ExprKind::Alias:
	case ExprKind::Literal:
	case ExprKind::List:
	case ExprKind::EntityCreation:
	case ExprKind::GraphAlgorithmCall:
	case ExprKind::FunctionCall:
	case ExprKind::Query:
	case ExprKind::SetOperation:
		return false;
	}
	return false;
}

// Whether `value` is a group key, or reads only the `grouped` variables.
bool ReadsOnlyGroups(const Expr &value, const std::vector<Expr> &group_keys, const std::set<std::string> &grouped) {
	for (auto &group : group_keys) {
		if (StripAlias(group).Fingerprint() == StripAlias(value).Fingerprint()) {
			return true;
		}
	}
	std::set<std::string> read;
	CollectAliases(value, read);
	for (auto &alias : read) {
		if (!grouped.count(alias)) {
			return false;
		}
	}
	return true;
}

// The variables that are group keys themselves.
std::set<std::string> GroupedVariables(const std::vector<Expr> &group_keys) {
	std::set<std::string> grouped;
	for (auto &group : group_keys) {
		const Expr &stripped = StripAlias(group);
		if (stripped.kind == ExprKind::Variable && !stripped.primitive) {
			grouped.insert(stripped.name);
		}
	}
	return grouped;
}

// A sort key of an aggregated query that orders its groups: it reads an
// aggregate, is a group key, or reads only variables the query is grouped by
// (a grouped variable's columns depend on its key). Any other key orders the
// rows the aggregates read.
bool OrdersGroups(const Expr &key, const std::vector<Expr> &group_keys) {
	return HoldsAggregate(key) || ReadsOnlyGroups(key, group_keys, GroupedVariables(group_keys));
}

// Whether sort keys order rows only: none of them orders the groups.
template <class Keys, class Get>
bool OrdersRows(const Keys &keys, const std::vector<Expr> &group_keys, Get get) {
	if (keys.empty()) {
		return false;
	}
	for (auto &key : keys) {
		if (OrdersGroups(get(key), group_keys)) {
			return false;
		}
	}
	return true;
}

// Whether an aggregate is read anywhere inside `expr`, a window's argument included.
bool ReadsAggregate(const Expr &expr) {
	if (expr.kind == ExprKind::Query || expr.kind == ExprKind::SetOperation) {
		return false;
	}
	if (expr.kind == ExprKind::FunctionCall && expr.call == bound::CallKind::Aggregate) {
		return true;
	}
	bool found = false;
	for (auto &arg : expr.args) {
		found = found || ReadsAggregate(arg);
	}
	bound::ForEachCallPart(expr, [&](const Expr &part) { found = found || ReadsAggregate(part); });
	return found;
}

// A window condition of an aggregated query that tests the rows the aggregates
// read rather than the groups: it reads no aggregate, and reads a variable the
// query is not grouped by.
bool TestsRows(const Expr &filter, const std::vector<Expr> &group_keys) {
	return !ReadsAggregate(filter) && !OrdersGroups(filter, group_keys);
}

bool MentionsAlias(const Expr &expr, const std::string &alias) {
	std::set<std::string> read;
	CollectAliases(expr, read);
	return read.count(alias) > 0;
}

// The alias a column is read through, as users see it: the variable's own alias
// for a relationship property read through its join-table alias.
std::string VisibleAlias(const std::string &alias) {
	size_t last = alias.rfind('\x01');
	return alias.starts_with("jt_") && last != std::string::npos ? alias.substr(last + 1) : alias;
}

} // namespace

[[noreturn]] void RefuseAt(const bound::Expr &expr, const std::string &message) {
	throw CompileError("drev: " + message + " (at byte " + std::to_string(expr.offset) + ")");
}

StatementLowerer::StatementLowerer(const CatalogSnapshot &catalog, const CompileOptions &options,
                                   std::set<std::string> &aliases)
    : catalog_(catalog), options_(options), aliases_(aliases) {
}

plan::Statement StatementLowerer::Lower(const bound::Statement &statement) {
	if (statement.query) {
		return LowerQuery(*statement.query);
	}
	return LowerSetOperation(*statement.set_operation);
}

std::string StatementLowerer::CheckedSql(const std::string &sql, const std::string &context) {
	if (!options_.check_select) {
		throw CompileError("drev: " + context + " holds SQL text, and no SQL checker is set to accept it");
	}
	(*options_.check_select)(sql, context);
	return sql;
}

std::vector<plan::Cte> StatementLowerer::LowerCtes(const bound::Query &query) {
	std::vector<plan::Cte> ctes;
	for (auto &cte : query.ctes) {
		if (!cte_names_.insert(cte.name).second) {
			throw CompileError("drev: the CTE '" + cte.name + "' is defined twice (at byte " +
			                   std::to_string(cte.offset) + ")");
		}
		ctes.push_back({cte.name, CheckedSql(cte.sql, "CTE '" + cte.name + "'")});
	}
	return ctes;
}

plan::Statement StatementLowerer::LowerQuery(const bound::Query &query) {
	// a nested query (a CTE, a split part) settles its own counts
	struct RestoreCounts {
		std::vector<EntityCount> &slot;
		std::vector<EntityCount> saved;
		~RestoreCounts() {
			slot = std::move(saved);
		}
	} restore_counts {entity_counts_, std::exchange(entity_counts_, {})};
	query_ = &query;
	plan::Statement statement;
	statement.ctes = LowerCtes(query);
	FindOwners(query);
	for (auto &alias : kept_in_query_) {
		auto owner = owners_.find(alias);
		if (owner != owners_.end()) {
			owner->second = nullptr;
		}
	}
	FindPerKeyTables(query);

	// The filters: conditions on rows (WHERE), on aggregates (HAVING) and on
	// window values (QUALIFY).
	std::vector<const Expr *> row_filters, having_filters, qualify_filters;
	std::vector<const Expr *> stack;
	for (auto it = query.filters.rbegin(); it != query.filters.rend(); ++it) {
		stack.push_back(&*it);
	}
	while (!stack.empty()) {
		const Expr *filter = stack.back();
		stack.pop_back();
		if (filter->kind == ExprKind::And) {
			for (auto it = filter->args.rbegin(); it != filter->args.rend(); ++it) {
				stack.push_back(&*it);
			}
		} else if (HoldsWindow(*filter)) {
			qualify_filters.push_back(filter);
		} else if (ReadsGroups(*filter)) {
			having_filters.push_back(filter);
		} else {
			row_filters.push_back(filter);
		}
	}
	bool aggregated = !having_filters.empty();
	for (auto &projection : query.projections) {
		aggregated = aggregated || HoldsAggregate(projection);
	}
	for (auto &key : query.options.sort_keys) {
		aggregated = aggregated || HoldsAggregate(key.expr);
	}
	grouped_ = !query.group_keys.empty() || aggregated;
	group_fingerprints_.clear();
	for (auto &key : query.group_keys) {
		group_fingerprints_.insert(key.Fingerprint());
	}
	if (aggregated) {
		FindExistentialVariables(query, row_filters);
		auto classes = RepeatedRowClasses(query, having_filters);
		if (!classes.empty() && !keep_one_join_) {
			return LowerSplitAggregates(query, classes, having_filters);
		}
	}

	Scope scope;
	scope.kind = Scope::Kind::Query;
	AddOwnedVariables(nullptr, scope);
	std::vector<const Expr *> plain, existential;
	for (auto *filter : row_filters) {
		bool quantified = false;
		for (auto &[alias, owner] : owners_) {
			quantified = quantified || (owner == &existential_ && MentionsAlias(*filter, alias));
		}
		(quantified ? existential : plain).push_back(filter);
	}
	// In an aggregated query a condition on values is lowered after everything
	// the query reads: a join it shares with a projection or an aggregate (a
	// multi-valued read) constrains that value, and a join only it needs stays
	// existential inside it, so it cannot multiply the rows the aggregates see.
	std::vector<const Expr *> deferred;
	if (aggregated) {
		FindPrimitiveBindings(plain, scope);
		for (auto *filter : plain) {
			if (RelatesRows(*filter) || scope.binding_conjuncts.count(filter)) {
				LowerConjunct(*filter, scope);
			} else {
				deferred.push_back(filter);
			}
		}
	} else {
		LowerConjunctList(plain, scope);
	}
	bool existential_variables = false;
	for (auto &[alias, owner] : owners_) {
		existential_variables = existential_variables || owner == &existential_;
	}
	if (existential_variables) {
		Scope rows;
		rows.kind = Scope::Kind::Branch;
		rows.parent = &scope;
		AddOwnedVariables(&existential_, rows);
		LowerConjunctList(existential, rows);
		AddConjunct(scope, Collapse(rows));
	}

	for (auto &key : query.group_keys) {
		if (HoldsAggregateBesides(key, per_key_tables_)) {
			RefuseAt(key, kGroupedByOwnAggregate);
		}
	}
	auto items = LowerProjections(query.projections, scope);
	std::vector<plan::ScalarPtr> groups;
	for (auto &key : query.group_keys) {
		groups.push_back(LowerValue(key, scope));
	}
	std::vector<plan::ScalarPtr> having, qualify, row_picks;
	for (auto *filter : having_filters) {
		having.push_back(LowerValue(*filter, scope));
	}
	for (auto *filter : qualify_filters) {
		const Expr &stripped = StripAlias(*filter);
		bool top = stripped.kind == ExprKind::FunctionCall && stripped.call == bound::CallKind::TopPerGroup;
		// a per-group top ordered by row values picks the rows the aggregates read
		if (top && grouped_ && OrdersRows(stripped.sort, query.group_keys, [](const Expr &key) -> const Expr & {
			    return key;
		    })) {
			row_picks.push_back(LowerTop(stripped, scope));
		} else if (!top && grouped_ && TestsRows(*filter, query.group_keys)) {
			// a window over row values keeps rows before they are aggregated; after
			// the GROUP BY those values no longer exist
			row_picks.push_back(LowerValue(*filter, scope));
		} else {
			qualify.push_back(top ? LowerTop(stripped, scope) : LowerValue(*filter, scope));
		}
	}
	// An aggregated query without groups and without row values has one row:
	// a limit without sort keys can only mean the rows its aggregates read. Sort keys over row
	// values order rows, never groups: with a limit they pick the rows too.
	bool row_order = OrdersRows(query.options.sort_keys, query.group_keys,
	                            [](const bound::SortKey &key) -> const Expr & { return key.expr; });
	bool one_row = query.group_keys.empty();
	for (auto &projection : query.projections) {
		one_row = one_row && (HoldsAggregate(projection) || StripAlias(projection).kind == ExprKind::Literal);
	}
	bool limit_first = aggregated && !query.rollup && query.options.limit &&
	                   (query.options.sort_keys.empty() ? one_row : row_order);
	std::vector<plan::SortItem> sort;
	for (auto &key : query.options.sort_keys) {
		bool descending = key.descending != query.options.bottom;
		// ascending keys put missing values last, descending keys first
		sort.push_back({LowerValue(key.expr, scope), descending, descending});
	}
	for (auto *filter : deferred) {
		AddConjunct(scope, LowerCondition(*filter, scope));
	}
	LowerNegations(scope);
	if (grouped_ && !query.rollup) {
		// a derived table's value depends on its keys, which the groups hold; so
		// does a value computed from it and the groups
		std::set<std::string> per_key_aliases;
		for (auto *unit : per_key_units_) {
			plan::ScalarPtr value = plan::MakeColumn(unit->alias, "drev_value");
			// grouped by a value computed from it (customers per their count of
			// orders, a missing count read as 0), the groups are that value's:
			// the column itself would split them
			bool grouped_through = false;
			for (auto &group : groups) {
				plan::VisitScalars(*group, [&](const plan::Scalar &node) {
					grouped_through = grouped_through || (node.kind == plan::ScalarKind::Column && node.alias == unit->alias);
				});
			}
			if (!grouped_through && NeedsGrouping(*value, groups)) {
				groups.push_back(std::move(value));
			}
			per_key_aliases.insert(unit->alias);
		}
		// A query is grouped by its projected values too. Beside an aggregate
		// the query's own rows compute per its .per keys, only a value those
		// keys fix (it reads grouped variables only) is: the groups stay as
		// they were. Any other value would split them (`P.id` beside
		// `count(P).per(P.d)` would count one row per group); it is left out
		// of the groups, so the statement is refused for it rather than
		// answering another question.
		bool per_groups = ProjectsJoinedPerAggregate(query);
		std::set<std::string> fixed = per_groups ? FixedByGroups(query) : std::set<std::string> {};
		for (size_t i = 0; i < items.size(); ++i) {
			auto &item = items[i];
			if (NeedsGrouping(*item.expr, groups) && !ComputedFromGroups(*item.expr, groups, per_key_aliases) &&
			    (!per_groups || ReadsOnlyGroups(query.projections[i], query.group_keys, fixed))) {
				groups.push_back(item.expr->Clone());
			}
		}
		for (auto &key : sort) {
			if (!limit_first && NeedsGrouping(*key.expr, groups) &&
			    !ComputedFromGroups(*key.expr, groups, per_key_aliases)) {
				groups.push_back(key.expr->Clone());
			}
		}
		GroupHavingReads(query, scope, having_filters, having, groups);
	}

	if (aggregated) {
		// A variable only aggregates read, and no condition ties to the query's
		// rows, is joined with LEFT JOIN: when it has no entities the
		// aggregates see none (a count of 0, an existence test that fails), and
		// the groups stay.
		std::set<std::string> only = AggregateOnlyVariables(query, row_filters, having_filters);
		std::set<std::string> tied;
		for (auto &conjunct : scope.conjuncts) {
			plan::VisitScalars(*conjunct.expr, [&](const plan::Scalar &node) {
				if (node.kind == plan::ScalarKind::Column || node.kind == plan::ScalarKind::Star) {
					tied.insert(node.alias);
				}
			});
		}
		for (auto &unit : scope.units) {
			if (unit->role == Unit::Role::Variable && only.count(unit->alias) && !tied.count(unit->alias)) {
				unit->optional = true;
			}
		}
	}
	HeldPerKeyTables per_key_tables = HoldPerKeyTables(scope);
	CountUniqueEntities(scope, groups, query.rollup);
	// beside derived tables alone, rows one per group need no grouping
	bool group_rows = grouped_ && !GroupedOnlyForRowValues(query, aggregated);
	if (grouped_ && !per_key_tables.scans.empty() && having.empty() && qualify.empty() && row_picks.empty() &&
	    !limit_first && !query.rollup) {
		std::vector<const plan::Scalar *> values;
		for (auto &item : items) {
			values.push_back(item.expr.get());
		}
		for (auto &key : sort) {
			values.push_back(key.expr.get());
		}
		group_rows = !RowsAreGroups(scope, groups, values);
	}
	Placed placed = PlaceJoins(scope);
	JoinPerKeyTables(placed, std::move(per_key_tables));
	plan::RelPtr rel;
	if (!row_picks.empty() || limit_first) {
		std::vector<plan::ScalarPtr *> readers;
		for (auto &item : items) {
			readers.push_back(&item.expr);
		}
		for (auto *list : {&groups, &having, &qualify}) {
			for (auto &scalar : *list) {
				readers.push_back(&scalar);
			}
		}
		std::vector<plan::SortItem> row_sort;
		if (limit_first) {
			row_sort = std::move(sort);
			sort.clear();
		}
		for (auto &key : sort) {
			readers.push_back(&key.expr);
		}
		rel = ChooseRowsFirst(std::move(placed), std::move(row_picks), std::move(row_sort),
		                      limit_first ? query.options.limit : std::nullopt, readers);
		FillScalarAggregates(*rel, *plan::MakeLiteral(plan::LiteralKind::True), groups);
	} else {
		FillScalarAggregates(*placed.from, *placed.where, groups);
		rel = std::move(placed.from);
		if (!plan::IsTrue(*placed.where)) {
			rel = plan::MakeUnary(plan::RelKind::Filter, std::move(rel));
			rel->condition = std::move(placed.where);
		}
	}
	if (group_rows) {
		rel = plan::MakeUnary(plan::RelKind::Aggregate, std::move(rel));
		rel->groups = std::move(groups);
		rel->rollup = query.rollup;
	}
	if (!having.empty()) {
		rel = plan::MakeUnary(plan::RelKind::Filter, std::move(rel));
		rel->condition = plan::MakeAnd(std::move(having));
	}
	if (!qualify.empty()) {
		rel = plan::MakeUnary(plan::RelKind::Filter, std::move(rel));
		rel->condition = plan::MakeAnd(std::move(qualify));
		rel->qualify = true;
	}
	rel = plan::MakeUnary(plan::RelKind::Project, std::move(rel));
	rel->items = std::move(items);
	rel->distinct = query.distinct;
	if (!sort.empty()) {
		rel = plan::MakeUnary(plan::RelKind::Sort, std::move(rel));
		rel->keys = std::move(sort);
	}
	if (query.options.limit && !limit_first) {
		rel = plan::MakeUnary(plan::RelKind::Limit, std::move(rel));
		rel->limit = *query.options.limit;
	}
	statement.root = std::move(rel);
	return statement;
}

// A condition on the groups reads values beside its aggregates (`sum(i.value)
// .per(b) <= b.cap`). A column of a variable the groups fix (grouped by its
// key, or reached from one by a step with one value) is the same on every row
// of a group: grouping by it too keeps the groups, and the database can read
// it after the GROUP BY. Any other value differs between the rows of a group,
// so the condition has no one value per group: refused here, naming the
// aggregate, never left for the database to reject.
void StatementLowerer::GroupHavingReads(const bound::Query &query, const Scope &scope,
                                        const std::vector<const bound::Expr *> &having_filters,
                                        const std::vector<plan::ScalarPtr> &having,
                                        std::vector<plan::ScalarPtr> &groups) const {
	std::set<std::string> fixed;
	bool fixed_known = false;
	for (size_t i = 0; i < having.size(); ++i) {
		std::vector<const plan::Scalar *> reads;
		std::function<void(const plan::Scalar &)> walk = [&](const plan::Scalar &node) {
			switch (node.kind) {
			case plan::ScalarKind::Aggregate:
			case plan::ScalarKind::Window:
			case plan::ScalarKind::Subquery:
			case plan::ScalarKind::Exists:
				return;
			case plan::ScalarKind::Column:
			case plan::ScalarKind::Star:
				reads.push_back(&node);
				return;
			default:
				break;
			}
			for (auto &arg : node.args) {
				walk(*arg);
			}
		};
		walk(*having[i]);
		for (auto *read : reads) {
			if (!NeedsGrouping(*read, groups)) {
				continue;
			}
			if (!fixed_known) {
				fixed = FixedByGroups(query);
				fixed_known = true;
			}
			const Unit *unit = nullptr;
			for (auto &candidate : scope.units) {
				unit = candidate->alias == read->alias ? candidate.get() : unit;
			}
			bool grouped_variable = read->kind == plan::ScalarKind::Column && unit &&
			                        unit->role == Unit::Role::Variable && fixed.count(unit->alias);
			if (!grouped_variable) {
				std::string aggregate = "an aggregate";
				std::function<void(const Expr &)> find = [&](const Expr &expr) {
					if (expr.kind == ExprKind::FunctionCall && expr.call == bound::CallKind::Aggregate) {
						aggregate = aggregate == "an aggregate" ? expr.name + "(...)" : aggregate;
						return;
					}
					bound::ForEachChild(expr, find);
				};
				find(*having_filters[i]);
				RefuseAt(*having_filters[i],
				         "a condition on " + aggregate + " reads '" + read->name + "' of '" + VisibleAlias(read->alias) +
				             "' beside it, a value that differs between the rows of one group (the query is "
				             "grouped by the aggregate's .per keys), so the condition has no one value per "
				             "group: compare the aggregate with a value its .per keys fix");
			}
			groups.push_back(read->Clone());
		}
	}
}

// A query grouped by nothing but the .per keys of aggregates its row
// conditions read as values of each row (correlated subqueries), and
// aggregating nothing else, answers its rows as it would without those
// conditions: one per binding, never merged by a grouping it did not ask for.
bool StatementLowerer::GroupedOnlyForRowValues(const bound::Query &query, bool aggregated) const {
	if (aggregated || !per_key_subquery_lowered_ || query.rollup) {
		return false;
	}
	std::set<std::string> per_keys;
	for (auto *aggregate : per_key_subqueries_) {
		for (auto &key : aggregate->keys) {
			per_keys.insert(StripAlias(key).Fingerprint());
		}
	}
	for (auto &key : query.group_keys) {
		if (!per_keys.count(StripAlias(key).Fingerprint())) {
			return false;
		}
	}
	return true;
}

// Column names follow the library's naming of projections: an alias names its
// column; a property read names it by the property, prefixed with the
// variable's alias when two projections would share the name; a primitive
// variable by its own name; an entity creation by its fields' columns; a
// variable projects its table's columns; anything else is "val".
// Whether a projection holds an aggregate with .per keys computed over the
// query's own rows (not in a per-key table of its own).
bool StatementLowerer::ProjectsJoinedPerAggregate(const bound::Query &query) const {
	bool found = false;
	std::function<void(const Expr &)> walk = [&](const Expr &expr) {
		if (found || expr.kind == ExprKind::Query || expr.kind == ExprKind::SetOperation) {
			return;
		}
		if (expr.kind == ExprKind::FunctionCall && expr.call == bound::CallKind::Aggregate) {
			found = !expr.keys.empty() && !per_key_tables_.count(&expr);
			return;
		}
		bound::ForEachChild(expr, walk);
	};
	for (auto &projection : query.projections) {
		walk(projection);
	}
	return found;
}

// The variables whose every value the groups of `query` fix: a variable that
// is a group key or grouped by its key column, and what a navigation reaches
// from one of them or by a step that is a group key (`p.city` grouping by the
// city `p.city.name` reads) or by a relationship with one end per row of a
// fixed one; the groups stay as they are when its values are added.
std::set<std::string> StatementLowerer::FixedByGroups(const bound::Query &query) const {
	std::set<std::string> fixed = GroupedVariables(query.group_keys);
	std::map<std::string, const ConceptEntry *> entries;
	for (auto &variable : query.concepts) {
		if (!variable.primitive) {
			entries[variable.name] = FindConcept(catalog_, variable.value);
		}
	}
	for (auto &group : query.group_keys) {
		const Expr &stripped = StripAlias(group);
		auto entry = entries.find(stripped.value);
		if (stripped.kind == ExprKind::Column && stripped.args.empty() && entry != entries.end() && entry->second &&
		    KeyColumn(*entry->second) == stripped.name) {
			fixed.insert(stripped.value);
		}
	}
	std::set<std::string> group_fingerprints;
	for (auto &group : query.group_keys) {
		group_fingerprints.insert(StripAlias(group).Fingerprint());
	}
	// The relationship calls among the query's own conditions whose key column
	// names one end per row of the other: the source's column (FK) gives one
	// target per source, the target's column (FKT) one source per target.
	std::vector<std::pair<std::string, std::string>> functional; // (from, to)
	std::vector<const Expr *> conditions;
	for (auto &filter : query.filters) {
		conditions.push_back(&filter);
	}
	while (!conditions.empty()) {
		const Expr &condition = StripAlias(*conditions.back());
		conditions.pop_back();
		if (condition.kind == ExprKind::And) {
			for (auto &arg : condition.args) {
				conditions.push_back(&arg);
			}
			continue;
		}
		auto source = entries.find(condition.value);
		if (condition.kind != ExprKind::RelationshipCall || condition.optional || source == entries.end() ||
		    !source->second) {
			continue;
		}
		Member member = FindMember(catalog_, *source->second, condition.name);
		if (!member.relationship) {
			continue;
		}
		MappingKind kind = member.relationship->mapping.kind;
		if (kind == MappingKind::FK) {
			functional.emplace_back(condition.value, condition.extra);
		} else if (kind == MappingKind::FKT) {
			functional.emplace_back(condition.extra, condition.value);
		}
	}
	for (bool grew = true; grew;) {
		grew = false;
		for (auto &variable : query.concepts) {
			if (variable.primitive || !variable.path || fixed.count(variable.name)) {
				continue;
			}
			// reached from a fixed variable, or by the very step the query is grouped by
			const Expr &step = StripAlias(*variable.path);
			if (step.kind == ExprKind::Column &&
			    (fixed.count(step.value) || group_fingerprints.count(step.Fingerprint()))) {
				grew = fixed.insert(variable.name).second || grew;
			}
		}
		for (auto &[from, to] : functional) {
			if (fixed.count(from)) {
				grew = fixed.insert(to).second || grew;
			}
		}
	}
	return fixed;
}

std::vector<plan::ProjectItem> StatementLowerer::LowerProjections(const std::vector<bound::Expr> &projections,
                                                                  Scope &scope) {
	std::map<std::string, int> counts;
	for (auto &projection : projections) {
		if (projection.kind == ExprKind::Alias && !projection.name.empty()) {
			++counts[projection.name];
		} else if (StripAlias(projection).kind == ExprKind::Column) {
			++counts[StripAlias(projection).name];
		}
	}
	std::vector<plan::ProjectItem> items;
	for (auto &projection : projections) {
		if (projection.kind == ExprKind::Alias && !projection.name.empty()) {
			items.push_back({LowerValue(projection.args[0], scope), projection.name});
			continue;
		}
		const Expr &expr = StripAlias(projection);
		switch (expr.kind) {
		case ExprKind::Column: {
			std::string name = counts[expr.name] > 1 ? VisibleAlias(expr.value) + "_" + expr.name : expr.name;
			items.push_back({LowerValue(expr, scope), name});
			break;
		}
		case ExprKind::Variable:
			if (expr.primitive) {
				items.push_back({LowerValue(expr, scope), expr.name});
			} else if (grouped_) {
				Unit *unit = FindVariable(scope, expr.name, expr);
				plan::ScalarPtr key = VariableKey(*unit, expr);
				std::string name = key->name;
				items.push_back({std::move(key), name});
			} else {
				FindVariable(scope, expr.name, expr);
				auto star = std::make_unique<plan::Scalar>();
				star->kind = plan::ScalarKind::Star;
				star->alias = expr.name;
				items.push_back({std::move(star), ""});
			}
			break;
		case ExprKind::EntityCreation:
			for (auto &field : expr.args) {
				plan::ScalarPtr value = field.args.empty() ? plan::MakeLiteral(plan::LiteralKind::Null)
				                                           : LowerValue(field.args[0], scope);
				items.push_back({std::move(value), field.name});
			}
			break;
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
		case ExprKind::RelationshipCall:
		case ExprKind::ValuedRelationshipCall:
		case ExprKind::GraphAlgorithmCall:
		case ExprKind::FunctionCall:
		case ExprKind::Query:
		case ExprKind::SetOperation:
			items.push_back({LowerValue(expr, scope), "val"});
			break;
		}
	}
	return items;
}

plan::Statement LowerStatement(const bound::Statement &statement, const CatalogSnapshot &catalog,
                               const CompileOptions &options) {
	std::set<std::string> aliases;
	CollectAliases(statement, aliases);
	return StatementLowerer(catalog, options, aliases).Lower(statement);
}

} // namespace drev
