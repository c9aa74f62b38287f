// Lowering of statements and queries: CTEs, the query scope, projections and
// their column names, grouping, ordering and limits.
#include <map>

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
	case ExprKind::GraphAlgorithmCall:
		aliases.insert(expr.value);
		aliases.insert(expr.extra);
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

const Expr &StripAlias(const Expr &expr) {
	const Expr *current = &expr;
	while (current->kind == ExprKind::Alias && !current->args.empty()) {
		current = &current->args[0];
	}
	return *current;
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
	query_ = &query;
	plan::Statement statement;
	statement.ctes = LowerCtes(query);
	grouped_ = !query.group_keys.empty();
	FindOwners(query);

	Scope scope;
	scope.kind = Scope::Kind::Query;
	AddOwnedVariables(nullptr, scope);
	LowerConjuncts(query.filters, scope);

	auto items = LowerProjections(query.projections, scope);
	std::vector<plan::ScalarPtr> groups;
	for (auto &key : query.group_keys) {
		groups.push_back(LowerValue(key, scope));
	}
	std::vector<plan::SortItem> sort;
	for (auto &key : query.options.sort_keys) {
		bool descending = key.descending != query.options.bottom;
		// ascending keys put missing values last, descending keys first
		sort.push_back({LowerValue(key.expr, scope), descending, descending});
	}
	LowerNegations(scope);

	Placed placed = PlaceJoins(scope);
	plan::RelPtr rel = std::move(placed.from);
	if (!plan::IsTrue(*placed.where)) {
		rel = plan::MakeUnary(plan::RelKind::Filter, std::move(rel));
		rel->condition = std::move(placed.where);
	}
	if (!groups.empty()) {
		rel = plan::MakeUnary(plan::RelKind::Aggregate, std::move(rel));
		rel->groups = std::move(groups);
		rel->rollup = query.rollup;
	}
	rel = plan::MakeUnary(plan::RelKind::Project, std::move(rel));
	rel->items = std::move(items);
	if (!sort.empty()) {
		rel = plan::MakeUnary(plan::RelKind::Sort, std::move(rel));
		rel->keys = std::move(sort);
	}
	if (query.options.limit) {
		rel = plan::MakeUnary(plan::RelKind::Limit, std::move(rel));
		rel->limit = *query.options.limit;
	}
	statement.root = std::move(rel);
	return statement;
}

// Column names follow the library's naming of projections: an alias names its
// column; a property read names it by the property, prefixed with the
// variable's alias when two projections would share the name; a primitive
// variable by its own name; an entity creation by its fields' columns; a
// variable projects its table's columns; anything else is "val".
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
