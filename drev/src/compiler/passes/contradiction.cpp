// Contradiction: proves a query's filters unsatisfiable from what they say
// about constants and columns, and drops conditions that always hold.
//
// Proved unsatisfiable: FALSE or NULL as a condition; a comparison of two
// constants that does not hold; one column equal to two different constants,
// equal to a constant and NULL, NULL and not NULL, equal to and different from
// one constant, or equal to a constant missing from an IN list it must be in.
// The WHERE clause then becomes FALSE (with the conditions that read query
// parameters, so that the SQL takes the values its query takes): the SQL still
// runs and returns no rows, and the compile reports the contradiction. A set operation is contradictory
// when its result must be empty: every member of a union, any member of an
// intersection, the first member of a difference.
#include <cstdlib>
#include <map>
#include <optional>

#include "compiler/passes/pass.hpp"

namespace drev {

namespace {

using namespace plan;

struct Constant {
	enum class Kind { Null, Number, String, Boolean } kind;
	long double number = 0;
	std::string text;
	bool boolean = false;
};

std::optional<Constant> ConstantOf(const Scalar &scalar) {
	// A parameter's value is not known here: two of them may well be equal.
	if (scalar.kind != ScalarKind::Literal || IsParameterLiteral(scalar)) {
		return std::nullopt;
	}
	switch (scalar.literal) {
	case LiteralKind::Null:
		return Constant {Constant::Kind::Null, 0, "", false};
	case LiteralKind::True:
	case LiteralKind::False:
		return Constant {Constant::Kind::Boolean, 0, "", scalar.literal == LiteralKind::True};
	case LiteralKind::Number:
		return Constant {Constant::Kind::Number, std::strtold(scalar.text.c_str(), nullptr), "", false};
	case LiteralKind::String:
		return Constant {Constant::Kind::String, 0, scalar.text, false};
	case LiteralKind::DateTime:
	case LiteralKind::Infinity:
	case LiteralKind::NegativeInfinity:
	case LiteralKind::NaN:
		return std::nullopt;
	}
	return std::nullopt;
}

// -1, 0 or 1; nullopt when the two cannot be compared without knowing casts.
std::optional<int> Order(const Constant &a, const Constant &b) {
	if (a.kind != b.kind || a.kind == Constant::Kind::Null) {
		return std::nullopt;
	}
	switch (a.kind) {
	case Constant::Kind::Number:
		return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
	case Constant::Kind::String:
		return a.text < b.text ? -1 : a.text > b.text ? 1 : 0;
	case Constant::Kind::Boolean:
		return static_cast<int>(a.boolean) - static_cast<int>(b.boolean);
	case Constant::Kind::Null:
		break;
	}
	return std::nullopt;
}

enum class Truth { True, False, Unknown };

Truth Holds(CompareOp op, int order) {
	bool result = false;
	switch (op) {
	case CompareOp::Eq:
		result = order == 0;
		break;
	case CompareOp::NotEq:
		result = order != 0;
		break;
	case CompareOp::Lt:
		result = order < 0;
		break;
	case CompareOp::Gt:
		result = order > 0;
		break;
	case CompareOp::LtEq:
		result = order <= 0;
		break;
	case CompareOp::GtEq:
		result = order >= 0;
		break;
	case CompareOp::IsDistinctFrom:
		result = order != 0;
		break;
	case CompareOp::IsNotDistinctFrom:
		result = order == 0;
		break;
	}
	return result ? Truth::True : Truth::False;
}

// What a condition on constants alone is worth in a WHERE clause.
Truth Evaluate(const Scalar &condition) {
	if (auto constant = ConstantOf(condition)) {
		if (constant->kind == Constant::Kind::Boolean) {
			return constant->boolean ? Truth::True : Truth::False;
		}
		return constant->kind == Constant::Kind::Null ? Truth::False : Truth::Unknown;
	}
	if (condition.kind == ScalarKind::Compare) {
		auto left = ConstantOf(*condition.args[0]), right = ConstantOf(*condition.args[1]);
		if (left && right) {
			if (left->kind == Constant::Kind::Null || right->kind == Constant::Kind::Null) {
				if (condition.compare == CompareOp::IsDistinctFrom || condition.compare == CompareOp::IsNotDistinctFrom) {
					return Truth::Unknown; // a missing value compared as a value
				}
				return Truth::False; // NULL, which no row satisfies
			}
			if (auto order = Order(*left, *right)) {
				return Holds(condition.compare, *order);
			}
		}
	}
	if (condition.kind == ScalarKind::IsNull || condition.kind == ScalarKind::IsNotNull) {
		if (auto constant = ConstantOf(*condition.args[0])) {
			bool null = constant->kind == Constant::Kind::Null;
			return null == (condition.kind == ScalarKind::IsNull) ? Truth::True : Truth::False;
		}
	}
	return Truth::Unknown;
}

struct ColumnFacts {
	std::vector<Constant> equal, different;
	std::vector<std::vector<Constant>> within; // IN lists of constants
	bool null = false, not_null = false;
};

std::string ColumnKey(const Scalar &scalar) {
	return scalar.alias + '\x01' + scalar.name;
}

void Record(const Scalar &condition, std::map<std::string, ColumnFacts> &facts) {
	if (condition.kind == ScalarKind::Compare &&
	    (condition.compare == CompareOp::Eq || condition.compare == CompareOp::NotEq)) {
		for (int side = 0; side < 2; ++side) {
			const Scalar &column = *condition.args[side];
			auto constant = ConstantOf(*condition.args[1 - side]);
			if (column.kind == ScalarKind::Column && constant && constant->kind != Constant::Kind::Null) {
				auto &fact = facts[ColumnKey(column)];
				(condition.compare == CompareOp::Eq ? fact.equal : fact.different).push_back(*constant);
				return;
			}
		}
	} else if ((condition.kind == ScalarKind::IsNull || condition.kind == ScalarKind::IsNotNull) &&
	           condition.args[0]->kind == ScalarKind::Column) {
		auto &fact = facts[ColumnKey(*condition.args[0])];
		(condition.kind == ScalarKind::IsNull ? fact.null : fact.not_null) = true;
	} else if (condition.kind == ScalarKind::In && !condition.negated &&
	           condition.args[0]->kind == ScalarKind::Column) {
		std::vector<Constant> list;
		for (size_t i = 1; i < condition.args.size(); ++i) {
			auto constant = ConstantOf(*condition.args[i]);
			if (!constant) {
				return;
			}
			list.push_back(*constant);
		}
		facts[ColumnKey(*condition.args[0])].within.push_back(std::move(list));
	}
}

bool Contradicts(const ColumnFacts &fact) {
	if (fact.null && (fact.not_null || !fact.equal.empty())) {
		return true;
	}
	for (auto &a : fact.equal) {
		for (auto &b : fact.equal) {
			auto order = Order(a, b);
			if (order && *order != 0) {
				return true;
			}
		}
		for (auto &b : fact.different) {
			auto order = Order(a, b);
			if (order && *order == 0) {
				return true;
			}
		}
		for (auto &list : fact.within) {
			bool comparable = true, found = false;
			for (auto &item : list) {
				auto order = Order(a, item);
				comparable = comparable && order.has_value();
				found = found || (order && *order == 0);
			}
			if (comparable && !found) {
				return true;
			}
		}
	}
	return false;
}

// Rewrites one WHERE condition; returns whether it is contradictory.
bool Simplify(ScalarPtr &condition, bool &changed) {
	std::vector<ScalarPtr> conjuncts;
	SplitConjuncts(std::move(condition), conjuncts);
	std::vector<ScalarPtr> kept;
	std::map<std::string, ColumnFacts> facts;
	bool contradiction = false;
	for (auto &conjunct : conjuncts) {
		Truth truth = Evaluate(*conjunct);
		if (truth == Truth::True) {
			changed = true;
			continue;
		}
		contradiction = contradiction || truth == Truth::False;
		Record(*conjunct, facts);
		kept.push_back(std::move(conjunct));
	}
	for (auto &entry : facts) {
		contradiction = contradiction || Contradicts(entry.second);
	}
	if (contradiction) {
		// FALSE, and the conditions that read parameters: the SQL text still
		// takes every value its query takes.
		std::vector<ScalarPtr> left;
		left.push_back(MakeLiteral(LiteralKind::False));
		bool false_first = !kept.empty() && IsFalse(*kept[0]);
		size_t before = kept.size();
		for (auto &conjunct : kept) {
			if (!IsFalse(*conjunct) && HoldsParameter(*conjunct)) {
				left.push_back(std::move(conjunct));
			}
		}
		changed = changed || !(false_first && left.size() == before);
		condition = MakeAnd(std::move(left));
		return true;
	}
	condition = MakeAnd(std::move(kept));
	return false;
}

bool Analyse(RelPtr &top, bool &changed);

bool AnalyseSetOperation(Rel &set_operation, bool &changed) {
	std::vector<bool> empty;
	for (auto &member : set_operation.members) {
		empty.push_back(Analyse(member->root, changed));
	}
	bool any = false, all = true;
	for (bool member : empty) {
		any = any || member;
		all = all && member;
	}
	switch (set_operation.set_op) {
	case SetOpKind::Union:
	case SetOpKind::UnionAll:
		return all;
	case SetOpKind::Intersect:
		return any;
	case SetOpKind::Except:
		return !empty.empty() && empty[0];
	}
	return false;
}

bool Analyse(RelPtr &top, bool &changed) {
	if (top->kind == RelKind::SetOperation) {
		return AnalyseSetOperation(*top, changed);
	}
	Rel *from = nullptr;
	Block<Rel> block = ReadBlock(*top, from);
	bool contradiction = from->kind == RelKind::SetOperation && AnalyseSetOperation(*from, changed);
	if (block.owner && (from->kind == RelKind::Project || from->kind == RelKind::Limit)) {
		// rows chosen before aggregating: their conditions simplify alike, but
		// no chosen rows still make one aggregated row, so the query is no contradiction
		Analyse(block.owner->input, changed);
	}
	if (!block.where) {
		return contradiction;
	}
	contradiction = Simplify(block.where->condition, changed) || contradiction;
	if (IsTrue(*block.where->condition)) {
		// nothing is left of the WHERE clause: splice the filter out
		RelPtr *slot = &top;
		while (slot->get() != block.where) {
			slot = &(*slot)->input;
		}
		RelPtr input = std::move(block.where->input);
		*slot = std::move(input);
	}
	return contradiction;
}

} // namespace

bool RunContradiction(plan::Statement &statement, PassContext &context) {
	bool changed = false;
	context.contradiction = Analyse(statement.root, changed) || context.contradiction;
	return changed;
}

} // namespace drev
