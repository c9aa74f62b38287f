// Lowering of set operations: each member is a statement of its own (its own
// variables, CTEs and scopes); optional projections select from the combined
// rows, read through the one alias their columns name.
#include "compiler/compile_error.hpp"
#include "compiler/lower.hpp"

namespace drev {

namespace {

plan::SetOpKind ToPlan(bound::SetOpKind kind) {
	switch (kind) {
	case bound::SetOpKind::Union:
		return plan::SetOpKind::Union;
	case bound::SetOpKind::UnionAll:
		return plan::SetOpKind::UnionAll;
	case bound::SetOpKind::Intersect:
		return plan::SetOpKind::Intersect;
	case bound::SetOpKind::Except:
		return plan::SetOpKind::Except;
	}
	return plan::SetOpKind::Union;
}

void ColumnAliases(const bound::Expr &expr, std::set<std::string> &aliases) {
	if (expr.kind == bound::ExprKind::Column) {
		aliases.insert(expr.value);
	}
	for (auto &arg : expr.args) {
		ColumnAliases(arg, aliases);
	}
}

} // namespace

plan::Statement StatementLowerer::LowerSetOperation(const bound::SetOperation &set_operation) {
	auto combined = std::make_unique<plan::Rel>();
	combined->kind = plan::RelKind::SetOperation;
	combined->set_op = ToPlan(set_operation.kind);
	for (auto &member : set_operation.members) {
		StatementLowerer lowerer(catalog_, options_, aliases_);
		combined->members.push_back(std::make_unique<plan::Statement>(lowerer.Lower(member)));
	}
	plan::Statement statement;
	if (set_operation.projections.empty()) {
		statement.root = std::move(combined);
		return statement;
	}
	std::set<std::string> read;
	for (auto &projection : set_operation.projections) {
		ColumnAliases(projection, read);
	}
	if (read.size() > 1) {
		throw CompileError("drev: the projections of a set operation read its combined rows through one alias, "
		                   "got " + std::to_string(read.size()) + " (at byte " + std::to_string(set_operation.offset) +
		                   ")");
	}
	std::string alias = read.empty() ? UniqueAlias("set") : *read.begin();
	combined->alias = alias;
	Scope scope;
	auto unit = std::make_unique<Unit>();
	unit->role = Unit::Role::Wrapper;
	unit->alias = alias;
	unit->scan = std::move(combined);
	scope.variables[alias] = unit.get();
	scope.units.push_back(std::move(unit));
	auto items = LowerProjections(set_operation.projections, scope);
	Placed placed = PlaceJoins(scope);
	statement.root = plan::MakeUnary(plan::RelKind::Project, std::move(placed.from));
	statement.root->items = std::move(items);
	return statement;
}

} // namespace drev
