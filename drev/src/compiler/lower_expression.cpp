// Lowering of scalar expressions and conditions.
//
// A condition at the top of a scope's conjunct list is lowered into that
// scope: its joins join the scope. A condition anywhere else (an operand of a
// disjunction, a condition used as a value) gets a scope of its own, so the
// joins only it needs stay existential: EXISTS when it has any, the plain
// condition when it has none.
#include "compiler/compile_error.hpp"
#include "compiler/function_vocabulary.hpp"
#include "compiler/lower_function.hpp"
#include "compiler/lower.hpp"

namespace drev {

namespace {

using bound::Expr;
using bound::ExprKind;

plan::CompareOp ToPlan(bound::CompareOp op) {
	switch (op) {
	case bound::CompareOp::Eq:
		return plan::CompareOp::Eq;
	case bound::CompareOp::NotEq:
		return plan::CompareOp::NotEq;
	case bound::CompareOp::Lt:
		return plan::CompareOp::Lt;
	case bound::CompareOp::Gt:
		return plan::CompareOp::Gt;
	case bound::CompareOp::LtEq:
		return plan::CompareOp::LtEq;
	case bound::CompareOp::GtEq:
		return plan::CompareOp::GtEq;
	}
	return plan::CompareOp::Eq;
}

plan::ArithmeticOp ToPlan(bound::ArithmeticOp op) {
	switch (op) {
	case bound::ArithmeticOp::Add:
		return plan::ArithmeticOp::Add;
	case bound::ArithmeticOp::Sub:
		return plan::ArithmeticOp::Sub;
	case bound::ArithmeticOp::Mul:
		return plan::ArithmeticOp::Mul;
	case bound::ArithmeticOp::Div:
		return plan::ArithmeticOp::Div;
	}
	return plan::ArithmeticOp::Add;
}

plan::ScalarPtr LowerLiteral(const Expr &expr) {
	switch (expr.literal) {
	case bound::LiteralKind::Null:
		return plan::MakeLiteral(plan::LiteralKind::Null);
	case bound::LiteralKind::True:
		return plan::MakeLiteral(plan::LiteralKind::True);
	case bound::LiteralKind::False:
		return plan::MakeLiteral(plan::LiteralKind::False);
	case bound::LiteralKind::Number:
		return plan::MakeLiteral(plan::LiteralKind::Number, expr.value);
	case bound::LiteralKind::String:
		return plan::MakeLiteral(plan::LiteralKind::String, expr.value);
	case bound::LiteralKind::DateTime: {
		auto scalar = plan::MakeLiteral(plan::LiteralKind::DateTime, expr.value);
		scalar->extra = expr.extra;
		return scalar;
	}
	case bound::LiteralKind::Infinity:
		return plan::MakeLiteral(plan::LiteralKind::Infinity);
	case bound::LiteralKind::NegativeInfinity:
		return plan::MakeLiteral(plan::LiteralKind::NegativeInfinity);
	case bound::LiteralKind::NaN:
		return plan::MakeLiteral(plan::LiteralKind::NaN);
	}
	return plan::MakeLiteral(plan::LiteralKind::Null);
}

bool IsNullLiteral(const Expr &expr) {
	return expr.kind == ExprKind::Literal && expr.literal == bound::LiteralKind::Null;
}

bool IsPrimitive(const Expr &expr) {
	return expr.kind == ExprKind::Variable && expr.primitive;
}

bool Mentions(const Expr &expr, const std::string &primitive) {
	if (IsPrimitive(expr) && expr.name == primitive) {
		return true;
	}
	for (auto &arg : expr.args) {
		if (Mentions(arg, primitive)) {
			return true;
		}
	}
	return false;
}

// A disjunction whose operands are conditions is a logical OR; one over values
// is the null-coalescing idiom (`optional | default`).
bool IsConditionShaped(const Expr &expr) {
	switch (expr.kind) {
	case ExprKind::Compare:
	case ExprKind::Membership:
	case ExprKind::And:
	case ExprKind::Or:
	case ExprKind::Not:
	case ExprKind::IsNotNull:
	case ExprKind::RelationshipCall:
	case ExprKind::ValuedRelationshipCall:
	case ExprKind::GraphAlgorithmCall:
		return true;
	case ExprKind::Literal:
		return expr.literal == bound::LiteralKind::True || expr.literal == bound::LiteralKind::False;
	case ExprKind::Alias:
		return IsConditionShaped(expr.args[0]);
	case ExprKind::Variable:
	case ExprKind::Column:
	case ExprKind::Arithmetic:
	case ExprKind::List:
	case ExprKind::EntityCreation:
	case ExprKind::FunctionCall:
	case ExprKind::Query:
	case ExprKind::SetOperation:
		return false;
	}
	return false;
}

void Flatten(const Expr &expr, std::vector<const Expr *> &out) {
	if (expr.kind == ExprKind::And) {
		for (auto &arg : expr.args) {
			Flatten(arg, out);
		}
		return;
	}
	out.push_back(&expr);
}

} // namespace

void StatementLowerer::AddConjunct(Scope &scope, plan::ScalarPtr condition, bool link) {
	std::vector<plan::ScalarPtr> parts;
	plan::SplitConjuncts(std::move(condition), parts);
	for (auto &part : parts) {
		scope.conjuncts.push_back({std::move(part), link});
	}
}

void StatementLowerer::LowerConjuncts(const std::vector<bound::Expr> &conjuncts, Scope &scope) {
	std::vector<const Expr *> flat;
	for (auto &conjunct : conjuncts) {
		Flatten(conjunct, flat);
	}
	FindPrimitiveBindings(flat, scope);
	for (auto *conjunct : flat) {
		LowerConjunct(*conjunct, scope);
	}
}

void StatementLowerer::LowerConjunct(const bound::Expr &expr, Scope &scope) {
	switch (expr.kind) {
	case ExprKind::And:
		for (auto &arg : expr.args) {
			LowerConjunct(arg, scope);
		}
		return;
	case ExprKind::Not:
		scope.pending_negations.push_back(&expr);
		return;
	case ExprKind::RelationshipCall:
		scope.relates = true;
		LowerRelationshipCall(expr, scope);
		return;
	case ExprKind::ValuedRelationshipCall:
		scope.relates = true;
		LowerValuedCall(expr, scope);
		return;
	case ExprKind::GraphAlgorithmCall:
		scope.relates = true;
		LowerGraphCall(expr, scope);
		return;
	case ExprKind::Or: {
		if (NegatedEquality(expr) && OwnsVariables(expr)) {
			scope.pending_negations.push_back(&expr);
			return;
		}
		std::vector<plan::ScalarPtr> operands;
		for (auto &arg : expr.args) {
			operands.push_back(LowerCondition(arg, scope));
		}
		auto disjunction = std::make_unique<plan::Scalar>();
		disjunction->kind = plan::ScalarKind::Or;
		disjunction->args = std::move(operands);
		AddConjunct(scope, std::move(disjunction));
		return;
	}
	case ExprKind::Compare:
		if (scope.binding_conjuncts.count(&expr)) {
			// the equality that gives a primitive variable its value: the value must exist
			for (auto &side : expr.args) {
				const Expr &operand = StripAlias(side);
				PrimitiveBinding *binding = IsPrimitive(operand) ? FindBinding(scope, operand.name) : nullptr;
				if (binding && binding->conjunct == &expr) {
					AddConjunct(scope, plan::MakeUnary(plan::ScalarKind::IsNotNull, LowerPrimitive(operand, scope)));
					return;
				}
			}
		}
		break;
	case ExprKind::Variable:
	case ExprKind::Column:
	case ExprKind::Arithmetic:
	case ExprKind::Membership:
	case ExprKind::IsNotNull:
	case ExprKind::Alias:
	case ExprKind::Literal:
	case ExprKind::List:
	case ExprKind::EntityCreation:
	case ExprKind::FunctionCall:
	case ExprKind::Query:
	case ExprKind::SetOperation:
		break;
	}
	if (expr.kind == ExprKind::Variable && !expr.primitive) {
		// a bare variable as a condition: the row exists
		AddConjunct(scope, LowerPresence(expr, scope));
		return;
	}
	if (expr.kind == ExprKind::EntityCreation) {
		RefuseAt(expr, "an entity creation is not a condition (the library writes its key equality instead)");
	}
	AddConjunct(scope, LowerValue(expr, scope));
}

void StatementLowerer::LowerConjunctList(const std::vector<const bound::Expr *> &conjuncts, Scope &scope) {
	std::vector<const Expr *> flat;
	for (auto *conjunct : conjuncts) {
		Flatten(*conjunct, flat);
	}
	FindPrimitiveBindings(flat, scope);
	for (auto *conjunct : flat) {
		LowerConjunct(*conjunct, scope);
	}
}

void StatementLowerer::LowerConjunctTree(const bound::Expr &expr, Scope &scope) {
	std::vector<const Expr *> flat;
	Flatten(expr, flat);
	FindPrimitiveBindings(flat, scope);
	for (auto *conjunct : flat) {
		LowerConjunct(*conjunct, scope);
	}
}

plan::ScalarPtr StatementLowerer::LowerCondition(const bound::Expr &expr, Scope &scope) {
	Scope branch;
	branch.kind = Scope::Kind::Branch;
	branch.parent = &scope;
	LowerConjunctTree(expr, branch);
	return Collapse(branch);
}

void StatementLowerer::FindPrimitiveBindings(const std::vector<const bound::Expr *> &conjuncts, Scope &scope) {
	for (auto *conjunct : conjuncts) {
		if (conjunct->kind == ExprKind::Compare && conjunct->compare == bound::CompareOp::Eq) {
			for (size_t side = 0; side < 2; ++side) {
				const Expr &variable = StripAlias(conjunct->args[side]);
				const Expr &other = conjunct->args[1 - side];
				if (!IsPrimitive(variable) || FindBinding(scope, variable.name) || Mentions(other, variable.name)) {
					continue;
				}
				scope.primitives[variable.name] = {conjunct, &other, "", false, nullptr};
				scope.binding_conjuncts.insert(conjunct);
				break;
			}
			// `source.member[index values] = value`, the call of an indexed member:
			// a primitive in an index slot takes that bridge row's index column
			for (size_t side = 0; side < 2; ++side) {
				BindIndexSlots(StripAlias(conjunct->args[side]), scope);
			}
		} else if (conjunct->kind == ExprKind::GraphAlgorithmCall && conjunct->graph) {
			// a value argument takes the value column of the algorithm's rows
			for (size_t i = 0; i < conjunct->args.size() && i < conjunct->graph->columns.size(); ++i) {
				const Expr &slot = conjunct->args[i];
				if (slot.primitive && !FindBinding(scope, slot.name)) {
					scope.primitives[slot.name] = {conjunct, nullptr, conjunct->graph->columns[i], false, nullptr};
				}
			}
		} else if (conjunct->kind == ExprKind::ValuedRelationshipCall) {
			// a primitive in the value or an index slot takes that bridge column's value
			Unit *source = FindVariableOrNull(scope, conjunct->value);
			if (!source || !source->entry) {
				continue;
			}
			Member member = FindMember(catalog_, *source->entry, conjunct->name);
			if (!member.relationship || member.relationship->mapping.kind != MappingKind::JT) {
				continue;
			}
			const Mapping &mapping = member.relationship->mapping;
			size_t indexes = mapping.index_keys.size();
			bool has_value = conjunct->args.size() == indexes + 1;
			for (size_t i = 0; i < conjunct->args.size(); ++i) {
				const Expr &slot = StripAlias(conjunct->args[i]);
				if (!IsPrimitive(slot) || FindBinding(scope, slot.name)) {
					continue;
				}
				std::string column;
				if (has_value && i == 0) {
					column = mapping.value_column;
				} else if (i - (has_value ? 1 : 0) < indexes) {
					column = mapping.index_keys[i - (has_value ? 1 : 0)];
				}
				if (!column.empty()) {
					scope.primitives[slot.name] = {conjunct, nullptr, column, false, nullptr};
				}
			}
		}
	}
}

void StatementLowerer::BindIndexSlots(const bound::Expr &column, Scope &scope) {
	if (column.kind != ExprKind::Column || column.args.empty()) {
		return;
	}
	Unit *source = FindVariableOrNull(scope, column.value);
	if (!source || source->role != Unit::Role::Variable || !source->entry) {
		return;
	}
	Member member = FindMember(catalog_, *source->entry, column.name);
	if (!member.relationship) {
		return;
	}
	const Mapping &mapping = member.relationship->mapping;
	if (mapping.kind != MappingKind::JT && mapping.kind != MappingKind::JV) {
		return;
	}
	for (size_t i = 0; i < column.args.size() && i < mapping.index_keys.size(); ++i) {
		const Expr &slot = StripAlias(column.args[i]);
		if (IsPrimitive(slot) && !FindBinding(scope, slot.name)) {
			scope.primitives[slot.name] = {&column, nullptr, mapping.index_keys[i], false, nullptr};
		}
	}
}

Unit *StatementLowerer::IndexedMemberBridge(const bound::Expr &column, Scope &scope) {
	Unit *source = FindVariable(scope, column.value, column);
	const RelationshipEntry &relationship = RequireRelationship(*source, column.name, column);
	std::vector<const Expr *> index_values;
	for (auto &index : column.args) {
		index_values.push_back(&index);
	}
	return RelationshipJoin(scope, *source, relationship, nullptr, index_values, false, column);
}

PrimitiveBinding *StatementLowerer::FindBinding(Scope &scope, const std::string &name, Scope **owner) {
	for (Scope *current = &scope; current; current = current->parent) {
		auto it = current->primitives.find(name);
		if (it != current->primitives.end()) {
			if (owner) {
				*owner = current;
			}
			return &it->second;
		}
	}
	return nullptr;
}

plan::ScalarPtr StatementLowerer::LowerPrimitive(const bound::Expr &variable, Scope &scope) {
	Scope *owner = nullptr;
	PrimitiveBinding *binding = FindBinding(scope, variable.name, &owner);
	if (!binding) {
		RefuseAt(variable, "the primitive variable '" + variable.name +
		                       "' is not bound: equate it with a value in the query's conditions");
	}
	if (!binding->lowered) {
		if (binding->lowering) {
			RefuseAt(variable, "the primitive variable '" + variable.name + "' is bound only through itself");
		}
		binding->lowering = true;
		plan::ScalarPtr value;
		if (binding->value) {
			value = LowerValue(*binding->value, *owner);
		} else {
			Unit *bridge = nullptr;
			if (binding->conjunct->kind == ExprKind::GraphAlgorithmCall) {
				bridge = LowerGraphCall(*binding->conjunct, *owner);
			} else if (binding->conjunct->kind == ExprKind::Column) {
				bridge = IndexedMemberBridge(*binding->conjunct, *owner);
			} else {
				bridge = LowerValuedCall(*binding->conjunct, *owner);
			}
			value = plan::MakeColumn(bridge->alias, binding->bridge_column);
		}
		// lowering the value may have moved the map; look the binding up again
		binding = FindBinding(*owner, variable.name);
		binding->lowering = false;
		binding->lowered = std::move(value);
	}
	return binding->lowered->Clone();
}

plan::ScalarPtr StatementLowerer::LowerValue(const bound::Expr &expr, Scope &scope, bool optional_context) {
	switch (expr.kind) {
	case ExprKind::Variable:
		if (expr.primitive) {
			return LowerPrimitive(expr, scope);
		}
		return VariableKey(*FindVariable(scope, expr.name, expr), expr);
	case ExprKind::Column:
		return LowerColumn(expr, scope, optional_context);
	case ExprKind::Compare:
		return LowerCompare(expr, scope, optional_context);
	case ExprKind::Arithmetic: {
		auto scalar = std::make_unique<plan::Scalar>();
		scalar->kind = plan::ScalarKind::Arithmetic;
		scalar->arithmetic = ToPlan(expr.arithmetic);
		scalar->args.push_back(LowerValue(expr.args[0], scope, optional_context));
		scalar->args.push_back(LowerValue(expr.args[1], scope, optional_context));
		return scalar;
	}
	case ExprKind::Membership: {
		const Expr &list = expr.args[1];
		if (list.args.empty()) {
			// nothing is in the empty list
			return plan::MakeLiteral(expr.negated ? plan::LiteralKind::True : plan::LiteralKind::False);
		}
		auto scalar = std::make_unique<plan::Scalar>();
		scalar->kind = plan::ScalarKind::In;
		scalar->negated = expr.negated;
		scalar->args.push_back(LowerValue(expr.args[0], scope, optional_context));
		for (auto &item : list.args) {
			scalar->args.push_back(LowerValue(item, scope, optional_context));
		}
		return scalar;
	}
	case ExprKind::And:
	case ExprKind::Not:
	case ExprKind::RelationshipCall:
	case ExprKind::ValuedRelationshipCall:
		return LowerCondition(expr, scope);
	case ExprKind::Or:
		if (NegatedEquality(expr) && OwnsVariables(expr)) {
			return LowerCondition(expr, scope);
		}
		return LowerDisjunction(expr, scope, optional_context);
	case ExprKind::IsNotNull:
		return LowerPresence(expr, scope);
	case ExprKind::Alias:
		return LowerValue(expr.args[0], scope, optional_context);
	case ExprKind::Literal:
		return LowerLiteral(expr);
	case ExprKind::List: {
		auto scalar = std::make_unique<plan::Scalar>();
		scalar->kind = plan::ScalarKind::List;
		for (auto &item : expr.args) {
			scalar->args.push_back(LowerValue(item, scope, optional_context));
		}
		return scalar;
	}
	case ExprKind::EntityCreation:
		RefuseAt(expr, "an entity creation of '" + expr.name + "' is only a projection, not a value");
	case ExprKind::GraphAlgorithmCall:
		RefuseAt(expr, "the graph algorithm '" + expr.name +
		                   "' is a condition that binds its arguments, not a value; call it in the query's conditions");
	case ExprKind::FunctionCall:
		return LowerFunction(expr, scope, optional_context);
	case ExprKind::Query:
	case ExprKind::SetOperation:
		return LowerEmbedded(expr);
	}
	RefuseAt(expr, std::string("cannot compile a ") + bound::ExprKindName(expr.kind));
}

// A comparison with a missing operand: = and == test for null, != for a value;
// any other comparison with null is SQL's (unknown, so false in a filter).
plan::ScalarPtr StatementLowerer::LowerCompare(const bound::Expr &expr, Scope &scope, bool optional_context) {
	if (const Expr *count = ExistenceCount(expr)) {
		return LowerExistence(expr, *count, scope);
	}
	const Expr &left = expr.args[0], &right = expr.args[1];
	bool left_null = IsNullLiteral(StripAlias(left)), right_null = IsNullLiteral(StripAlias(right));
	if ((left_null || right_null) &&
	    (expr.compare == bound::CompareOp::Eq || expr.compare == bound::CompareOp::NotEq)) {
		const Expr &operand = right_null ? left : right;
		auto kind = expr.compare == bound::CompareOp::Eq ? plan::ScalarKind::IsNull : plan::ScalarKind::IsNotNull;
		return plan::MakeUnary(kind, LowerValue(operand, scope, optional_context));
	}
	return plan::MakeCompare(ToPlan(expr.compare), LowerValue(left, scope, optional_context),
	                         LowerValue(right, scope, optional_context));
}

plan::ScalarPtr StatementLowerer::LowerDisjunction(const bound::Expr &expr, Scope &scope, bool optional_context) {
	bool logical = false;
	for (auto &arg : expr.args) {
		logical = logical || IsConditionShaped(arg);
	}
	auto scalar = std::make_unique<plan::Scalar>();
	if (logical) {
		scalar->kind = plan::ScalarKind::Or;
		for (auto &arg : expr.args) {
			scalar->args.push_back(LowerCondition(arg, scope));
		}
		return scalar;
	}
	// joins needed by an operand of a coalesce are optional: the next operand
	// stands in where they find nothing
	scalar->kind = plan::ScalarKind::Function;
	scalar->name = "coalesce";
	for (auto &arg : expr.args) {
		scalar->args.push_back(LowerValue(arg, scope, true));
	}
	(void)optional_context;
	return scalar;
}

// IS NOT NULL of a bare variable asks whether its row exists: always, unless
// the variable is joined optionally.
plan::ScalarPtr StatementLowerer::LowerPresence(const bound::Expr &expr, Scope &scope) {
	const Expr &operand = StripAlias(expr.kind == ExprKind::IsNotNull ? expr.args[0] : expr);
	if (IsExistenceCount(operand)) {
		return plan::MakeLiteral(plan::LiteralKind::True); // a count is never null
	}
	if (operand.kind == ExprKind::Variable && !operand.primitive) {
		Unit *unit = FindVariable(scope, operand.name, operand);
		if (!unit->optional) {
			return plan::MakeLiteral(plan::LiteralKind::True);
		}
		return plan::MakeUnary(plan::ScalarKind::IsNotNull, VariableKey(*unit, operand));
	}
	return plan::MakeUnary(plan::ScalarKind::IsNotNull, LowerValue(operand, scope));
}

plan::ScalarPtr StatementLowerer::LowerFunction(const bound::Expr &expr, Scope &scope, bool optional_context) {
	switch (expr.call) {
	case bound::CallKind::Scalar:
		break;
	case bound::CallKind::Aggregate:
		return LowerAggregate(expr, scope);
	case bound::CallKind::Window:
		return LowerWindow(expr, scope);
	case bound::CallKind::CaseArm:
		return LowerCaseArm(expr, scope);
	case bound::CallKind::TopPerGroup:
		RefuseAt(expr, "a per-group '" + expr.name + "' is a filter of the query, not a value");
	}
	const FunctionInfo *function = FindFunction(expr.name);
	bool coalesce = function->sql_name == "coalesce";
	std::vector<plan::ScalarPtr> args;
	for (auto &arg : expr.args) {
		args.push_back(LowerValue(arg, scope, optional_context || coalesce));
	}
	return LowerVocabularyCall(*function, expr, std::move(args),
	                           [this](const std::string &sql, const std::string &context) { return CheckedSql(sql, context); });
}

plan::ScalarPtr StatementLowerer::LowerEmbedded(const bound::Expr &expr) {
	StatementLowerer inner(catalog_, options_, aliases_);
	auto scalar = std::make_unique<plan::Scalar>();
	scalar->kind = plan::ScalarKind::Subquery;
	scalar->statement = std::make_shared<plan::Statement>(inner.Lower(*expr.statement));
	return scalar;
}

} // namespace drev
