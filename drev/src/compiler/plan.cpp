// Plan constructors, deep copies and walkers.
#include "compiler/plan.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string_view>

#include "common/sql_text.hpp"

namespace drev::plan {

ScalarPtr Scalar::Clone() const {
	auto copy = std::make_unique<Scalar>();
	copy->kind = kind;
	copy->alias = alias;
	copy->name = name;
	copy->text = text;
	copy->extra = extra;
	copy->literal = literal;
	copy->compare = compare;
	copy->arithmetic = arithmetic;
	copy->match = match;
	copy->names = names;
	copy->negated = negated;
	copy->distinct = distinct;
	for (auto &arg : args) {
		copy->args.push_back(arg->Clone());
	}
	copy->filter = filter ? filter->Clone() : nullptr;
	for (auto &key : partition) {
		copy->partition.push_back(key->Clone());
	}
	for (auto &key : order) {
		copy->order.push_back(key->Clone());
	}
	copy->order_descending = order_descending;
	copy->frame = frame;
	if (subquery) {
		copy->subquery = subquery->Clone();
	}
	if (statement) {
		copy->statement = statement->Clone();
	}
	return copy;
}

RelPtr Rel::Clone() const {
	auto copy = std::make_unique<Rel>();
	copy->kind = kind;
	copy->source = source;
	copy->table = table;
	copy->sql = sql;
	copy->alias = alias;
	copy->function = function;
	for (auto &argument : arguments) {
		copy->arguments.push_back(argument->Clone());
	}
	copy->columns = columns;
	copy->listed_table = listed_table;
	copy->listed_key = listed_key;
	copy->listed_columns = listed_columns;
	copy->join = join;
	copy->left = left ? left->Clone() : nullptr;
	copy->right = right ? right->Clone() : nullptr;
	copy->condition = condition ? condition->Clone() : nullptr;
	copy->qualify = qualify;
	copy->input = input ? input->Clone() : nullptr;
	for (auto &group : groups) {
		copy->groups.push_back(group->Clone());
	}
	copy->rollup = rollup;
	for (auto &item : items) {
		copy->items.push_back({item.expr->Clone(), item.name});
	}
	copy->distinct = distinct;
	for (auto &key : keys) {
		copy->keys.push_back({key.expr->Clone(), key.descending, key.nulls_first});
	}
	copy->limit = limit;
	copy->set_op = set_op;
	for (auto &member : members) {
		copy->members.push_back(member->Clone());
	}
	return copy;
}

std::unique_ptr<Statement> Statement::Clone() const {
	auto copy = std::make_unique<Statement>();
	copy->ctes = ctes;
	copy->root = root ? root->Clone() : nullptr;
	return copy;
}

ScalarPtr MakeColumn(std::string alias, std::string name) {
	auto scalar = std::make_unique<Scalar>();
	scalar->kind = ScalarKind::Column;
	scalar->alias = std::move(alias);
	scalar->name = std::move(name);
	return scalar;
}

ScalarPtr MakeLiteral(LiteralKind kind, std::string text) {
	auto scalar = std::make_unique<Scalar>();
	scalar->kind = ScalarKind::Literal;
	scalar->literal = kind;
	scalar->text = std::move(text);
	return scalar;
}

ScalarPtr MakeCompare(CompareOp op, ScalarPtr left, ScalarPtr right) {
	auto scalar = std::make_unique<Scalar>();
	scalar->kind = ScalarKind::Compare;
	scalar->compare = op;
	scalar->args.push_back(std::move(left));
	scalar->args.push_back(std::move(right));
	return scalar;
}

ScalarPtr MakeUnary(ScalarKind kind, ScalarPtr operand) {
	auto scalar = std::make_unique<Scalar>();
	scalar->kind = kind;
	scalar->args.push_back(std::move(operand));
	return scalar;
}

ScalarPtr MakeFunction(std::string name, std::vector<ScalarPtr> args) {
	auto scalar = std::make_unique<Scalar>();
	scalar->kind = ScalarKind::Function;
	scalar->name = std::move(name);
	scalar->args = std::move(args);
	return scalar;
}

ScalarPtr MakeArithmetic(ArithmeticOp op, ScalarPtr left, ScalarPtr right) {
	auto scalar = std::make_unique<Scalar>();
	scalar->kind = ScalarKind::Arithmetic;
	scalar->arithmetic = op;
	scalar->args.push_back(std::move(left));
	scalar->args.push_back(std::move(right));
	return scalar;
}

ScalarPtr MakeCast(ScalarPtr value, std::string type, bool try_cast) {
	if (!IsSqlTypeName(type)) {
		throw std::invalid_argument("'" + type + "' is not a SQL type name");
	}
	auto out = std::make_unique<Scalar>();
	out->kind = try_cast ? ScalarKind::TryCast : ScalarKind::Cast;
	out->text = std::move(type);
	out->args.push_back(std::move(value));
	return out;
}

ScalarPtr MakeNamedCall(std::string name, std::vector<std::string> fields, std::vector<ScalarPtr> values) {
	std::set<std::string> seen;
	for (auto &field : fields) {
		if (field.empty() || field.find('\0') != std::string::npos) {
			throw std::invalid_argument("a field name must be non-empty text without a NUL character");
		}
		if (!seen.insert(field).second) {
			throw std::invalid_argument("the field name '" + field + "' is given twice");
		}
	}
	auto out = std::make_unique<Scalar>();
	out->kind = ScalarKind::NamedCall;
	out->name = std::move(name);
	out->names = std::move(fields);
	out->args = std::move(values);
	return out;
}

ScalarPtr MakeLambda(std::vector<std::string> params, ScalarPtr body) {
	if (params.empty()) {
		throw std::invalid_argument("a lambda takes at least one parameter");
	}
	for (auto &param : params) {
		if (param.empty()) {
			throw std::invalid_argument("a lambda parameter needs a name");
		}
	}
	auto out = std::make_unique<Scalar>();
	out->kind = ScalarKind::Lambda;
	out->names = std::move(params);
	out->args.push_back(std::move(body));
	return out;
}

ScalarPtr MakeNot(ScalarPtr condition) {
	if (condition->kind == ScalarKind::Exists) {
		condition->negated = !condition->negated;
		return condition;
	}
	if (IsTrue(*condition)) {
		return MakeLiteral(LiteralKind::False);
	}
	if (IsFalse(*condition)) {
		return MakeLiteral(LiteralKind::True);
	}
	return MakeUnary(ScalarKind::Not, std::move(condition));
}

ScalarPtr MakeAnd(std::vector<ScalarPtr> conditions) {
	std::vector<ScalarPtr> flat;
	for (auto &condition : conditions) {
		SplitConjuncts(std::move(condition), flat);
	}
	if (flat.empty()) {
		return MakeLiteral(LiteralKind::True);
	}
	if (flat.size() == 1) {
		return std::move(flat[0]);
	}
	auto scalar = std::make_unique<Scalar>();
	scalar->kind = ScalarKind::And;
	scalar->args = std::move(flat);
	return scalar;
}

RelPtr MakeScan(std::vector<std::string> table, std::string alias) {
	auto rel = std::make_unique<Rel>();
	rel->kind = RelKind::Scan;
	rel->source = ScanSource::Table;
	rel->table = std::move(table);
	rel->alias = std::move(alias);
	return rel;
}

RelPtr MakeFunctionScan(std::string name, std::vector<ScalarPtr> arguments, std::string alias,
                        std::vector<std::string> columns) {
	if (std::find(std::begin(kScanFunctions), std::end(kScanFunctions), name) == std::end(kScanFunctions)) {
		throw std::invalid_argument("drev: '" + name + "' is not a table function a plan scans");
	}
	for (auto &argument : arguments) {
		if (!argument || argument->kind != ScalarKind::Literal) {
			throw std::invalid_argument("drev: an argument of " + name + " is not a literal");
		}
	}
	auto rel = std::make_unique<Rel>();
	rel->kind = RelKind::Scan;
	rel->source = ScanSource::Function;
	rel->function = std::move(name);
	rel->arguments = std::move(arguments);
	rel->alias = std::move(alias);
	rel->columns = std::move(columns);
	return rel;
}

RelPtr MakeUnary(RelKind kind, RelPtr input) {
	auto rel = std::make_unique<Rel>();
	rel->kind = kind;
	rel->input = std::move(input);
	return rel;
}

bool IsTrue(const Scalar &scalar) {
	return scalar.kind == ScalarKind::Literal && scalar.literal == LiteralKind::True;
}

bool IsFalse(const Scalar &scalar) {
	return scalar.kind == ScalarKind::Literal && scalar.literal == LiteralKind::False;
}

bool IsParameterLiteral(const Scalar &scalar) {
	static constexpr std::string_view kPrefix = "__DREV_PARAM_", kSuffix = "__";
	const std::string &text = scalar.text;
	return scalar.kind == ScalarKind::Literal && scalar.literal == LiteralKind::String &&
	       text.size() > kPrefix.size() + kSuffix.size() && text.starts_with(kPrefix) && text.ends_with(kSuffix);
}

bool HoldsParameter(const Scalar &scalar) {
	bool found = false;
	VisitScalars(scalar, [&found](const Scalar &visited) { found = found || IsParameterLiteral(visited); });
	return found;
}

std::set<std::string> ReadAliases(const Scalar &scalar, bool &nested) {
	std::set<std::string> aliases;
	VisitScalars(scalar, [&](const Scalar &node) {
		switch (node.kind) {
		case ScalarKind::Column:
		case ScalarKind::Star:
			aliases.insert(node.alias);
			break;
		case ScalarKind::Exists:
		case ScalarKind::Subquery:
		case ScalarKind::Aggregate:
		case ScalarKind::Window:
			nested = true;
			break;
		case ScalarKind::Literal:
		case ScalarKind::Compare:
		case ScalarKind::Arithmetic:
		case ScalarKind::And:
		case ScalarKind::Or:
		case ScalarKind::Not:
		case ScalarKind::IsNull:
		case ScalarKind::IsNotNull:
		case ScalarKind::In:
		case ScalarKind::List:
		case ScalarKind::Function:
		case ScalarKind::RawSql:
		case ScalarKind::Case:
		case ScalarKind::Cast:
		case ScalarKind::TryCast:
		case ScalarKind::BitwiseNot:
		case ScalarKind::Match:
		case ScalarKind::NamedCall:
		case ScalarKind::Lambda:
		case ScalarKind::Subscript:
			break;
		}
	});
	return aliases;
}

void SplitConjuncts(ScalarPtr condition, std::vector<ScalarPtr> &out) {
	if (!condition || IsTrue(*condition)) {
		return;
	}
	if (condition->kind == ScalarKind::And) {
		for (auto &arg : condition->args) {
			SplitConjuncts(std::move(arg), out);
		}
		return;
	}
	out.push_back(std::move(condition));
}

void VisitScalars(const Scalar &scalar, const std::function<void(const Scalar &)> &visit) {
	visit(scalar);
	for (auto &arg : scalar.args) {
		VisitScalars(*arg, visit);
	}
	if (scalar.filter) {
		VisitScalars(*scalar.filter, visit);
	}
	for (auto *list : {&scalar.partition, &scalar.order}) {
		for (auto &key : *list) {
			VisitScalars(*key, visit);
		}
	}
	if (scalar.subquery) {
		VisitScalars(*scalar.subquery, visit);
	}
	if (scalar.statement && scalar.statement->root) {
		VisitScalars(*scalar.statement->root, visit);
	}
}

void VisitScalars(const Rel &rel, const std::function<void(const Scalar &)> &visit) {
	for (const Rel *child : {rel.left.get(), rel.right.get(), rel.input.get()}) {
		if (child) {
			VisitScalars(*child, visit);
		}
	}
	if (rel.condition) {
		VisitScalars(*rel.condition, visit);
	}
	for (auto &group : rel.groups) {
		VisitScalars(*group, visit);
	}
	for (auto &item : rel.items) {
		VisitScalars(*item.expr, visit);
	}
	for (auto &key : rel.keys) {
		VisitScalars(*key.expr, visit);
	}
	for (auto &member : rel.members) {
		if (member->root) {
			VisitScalars(*member->root, visit);
		}
	}
}

void RewriteScalars(ScalarPtr &scalar, const std::function<void(ScalarPtr &)> &rewrite) {
	for (auto &arg : scalar->args) {
		RewriteScalars(arg, rewrite);
	}
	if (scalar->filter) {
		RewriteScalars(scalar->filter, rewrite);
	}
	for (auto *list : {&scalar->partition, &scalar->order}) {
		for (auto &key : *list) {
			RewriteScalars(key, rewrite);
		}
	}
	if (scalar->subquery) {
		RewriteScalars(*scalar->subquery, rewrite);
	}
	rewrite(scalar);
}

void RewriteScalars(Rel &rel, const std::function<void(ScalarPtr &)> &rewrite) {
	for (Rel *child : {rel.left.get(), rel.right.get(), rel.input.get()}) {
		if (child) {
			RewriteScalars(*child, rewrite);
		}
	}
	if (rel.condition) {
		RewriteScalars(rel.condition, rewrite);
	}
	for (auto &group : rel.groups) {
		RewriteScalars(group, rewrite);
	}
	for (auto &item : rel.items) {
		RewriteScalars(item.expr, rewrite);
	}
	for (auto &key : rel.keys) {
		RewriteScalars(key.expr, rewrite);
	}
}

void RewriteCorrelatedReads(Rel &rel, const std::function<void(ScalarPtr &)> &rewrite) {
	RewriteScalars(rel, [&](ScalarPtr &scalar) {
		if (scalar->kind != ScalarKind::Subquery || !scalar->statement || !scalar->statement->root) {
			return;
		}
		Rel &root = *scalar->statement->root;
		std::set<std::string> declared;
		DeclaredAliases(root, declared);
		RewriteScalars(root, [&](ScalarPtr &inner) {
			if ((inner->kind == ScalarKind::Column || inner->kind == ScalarKind::Star) && !declared.count(inner->alias)) {
				rewrite(inner);
			}
		});
		RewriteCorrelatedReads(root, [&](ScalarPtr &inner) {
			if (!declared.count(inner->alias)) {
				rewrite(inner);
			}
		});
	});
}

void DeclaredAliases(const Rel &rel, std::set<std::string> &out) {
	if (!rel.alias.empty()) {
		out.insert(rel.alias);
	}
	for (const Rel *child : {rel.left.get(), rel.right.get(), rel.input.get()}) {
		if (child) {
			DeclaredAliases(*child, out);
		}
	}
	for (auto &member : rel.members) {
		if (member->root) {
			DeclaredAliases(*member->root, out);
		}
	}
	VisitScalars(rel, [&](const Scalar &scalar) {
		if (scalar.subquery) {
			DeclaredAliases(*scalar.subquery, out);
		}
		if (scalar.statement && scalar.statement->root) {
			DeclaredAliases(*scalar.statement->root, out);
		}
	});
}

} // namespace drev::plan
