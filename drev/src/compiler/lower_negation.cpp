// Negation: which scope each variable is quantified in, and negated scopes.
//
// A variable belongs to the innermost negation that holds every one of its
// occurrences (the query scope when an occurrence stands outside every
// negation). A negation's own variables are joined inside it and never in the
// outer FROM list, so "no p with ..." is an anti join or NOT EXISTS, never a
// cross product filtered by a negated condition.
#include <optional>

#include "compiler/compile_error.hpp"
#include "compiler/lower.hpp"

namespace drev {

namespace {

using bound::Expr;
using bound::ExprKind;

using NegationPath = std::vector<const Expr *>;

class OwnerFinder {
public:
	explicit OwnerFinder(const std::map<std::string, const Expr *> &declarations) : declarations_(declarations) {
	}

	void Walk(const Expr &expr, NegationPath &path) {
		switch (expr.kind) {
		case ExprKind::Variable:
			if (!expr.primitive) {
				Note(expr.name, path);
			}
			break;
		case ExprKind::Column:
			Note(expr.value, path);
			NoteJoinTableAlias(expr.value, path);
			break;
		case ExprKind::RelationshipCall:
		case ExprKind::ValuedRelationshipCall:
			Note(expr.value, path);
			Note(expr.extra, path);
			break;
		case ExprKind::GraphAlgorithmCall: // its arguments are Variables
			break;
		case ExprKind::Not:
			path.push_back(&expr);
			Walk(expr.args[0], path);
			path.pop_back();
			return;
		case ExprKind::Query:
		case ExprKind::SetOperation:
			return; // compiled on its own
		case ExprKind::Compare:
			if (const Expr *count = ExistenceCount(expr)) {
				// an existence test quantifies its count's variables inside it
				path.push_back(count);
				for (auto &arg : count->args) {
					Walk(arg, path);
				}
				for (auto &filter : count->filters) {
					Walk(filter, path);
				}
				path.pop_back();
				return;
			}
			break;
		case ExprKind::IsNotNull:
			if (IsExistenceCount(expr.args[0])) {
				return; // a count is never null: the test holds without reading it
			}
			break;
		case ExprKind::FunctionCall:
			if (expr.call == bound::CallKind::Aggregate || expr.call == bound::CallKind::CaseArm) {
				// variables only in an aggregate's or a case arm's own conditions are quantified there
				for (auto &arg : expr.args) {
					Walk(arg, path);
				}
				path.push_back(&expr);
				for (auto &filter : expr.filters) {
					Walk(filter, path);
				}
				path.pop_back();
				for (auto &key : expr.keys) {
					Walk(key, path);
				}
				if (expr.separator) {
					Walk(*expr.separator, path);
				}
				return;
			}
			bound::ForEachCallPart(expr, [&](const Expr &part) { Walk(part, path); });
			break;
		case ExprKind::Or:
			if (NegatedEquality(expr)) {
				// a negated equality quantifies the variables only it mentions
				path.push_back(&expr);
				for (auto &arg : expr.args) {
					Walk(arg, path);
				}
				path.pop_back();
				return;
			}
			break;
		case ExprKind::Arithmetic:
		case ExprKind::Membership:
		case ExprKind::And:
		case ExprKind::Alias:
		case ExprKind::Literal:
		case ExprKind::List:
		case ExprKind::EntityCreation:
			break;
		}
		for (auto &arg : expr.args) {
			Walk(arg, path);
		}
	}

	// Each declared variable's path into the negations; a variable never used
	// stays in the query scope.
	std::map<std::string, NegationPath> Finish(const std::vector<Expr> &concepts) {
		// a navigation step's source is used wherever the variable it reaches
		// lives; a variable used only as a source (a step of a step) is placed
		// by what it reaches before an unused one falls back to the query scope
		auto propagate = [&] {
			bool changed = true;
			while (changed) {
				changed = false;
				for (auto &variable : concepts) {
					if (!variable.path || !paths_.count(variable.name)) {
						continue;
					}
					auto before = paths_;
					NegationPath path = paths_[variable.name];
					Walk(*variable.path, path);
					changed = changed || before != paths_;
				}
			}
		};
		propagate();
		for (auto &variable : concepts) {
			if (!variable.primitive && !paths_.count(variable.name)) {
				paths_[variable.name] = {};
			}
		}
		propagate();
		return paths_;
	}

private:
	const std::map<std::string, const Expr *> &declarations_;
	std::map<std::string, NegationPath> paths_;

	void Note(const std::string &alias, const NegationPath &path) {
		if (!declarations_.count(alias)) {
			return;
		}
		auto it = paths_.find(alias);
		if (it == paths_.end()) {
			paths_[alias] = path;
			return;
		}
		// the deepest negation holding both occurrences
		size_t common = 0;
		while (common < it->second.size() && common < path.size() && it->second[common] == path[common]) {
			++common;
		}
		it->second.resize(common);
	}

	void NoteJoinTableAlias(const std::string &alias, const NegationPath &path) {
		if (!alias.starts_with("jt_")) {
			return;
		}
		size_t first = alias.find('\x01', 3);
		size_t second = first == std::string::npos ? first : alias.find('\x01', first + 1);
		if (second != std::string::npos) {
			Note(alias.substr(3, first - 3), path);
			Note(alias.substr(second + 1), path);
		}
	}
};

} // namespace

const bound::Expr *NegatedEquality(const bound::Expr &expr) {
	if (expr.kind != ExprKind::Or || expr.args.size() != 2) {
		return nullptr;
	}
	const Expr &differs = StripAlias(expr.args[0]);
	const Expr &missing = StripAlias(expr.args[1]);
	if (differs.kind != ExprKind::Compare || differs.compare != bound::CompareOp::NotEq ||
	    missing.kind != ExprKind::Not || missing.args.size() != 1) {
		return nullptr;
	}
	const Expr &present = StripAlias(missing.args[0]);
	const Expr &right = StripAlias(differs.args[1]);
	if (present.kind != ExprKind::IsNotNull || present.args.size() != 1 ||
	    (right.kind == ExprKind::Literal && right.literal == bound::LiteralKind::Null) ||
	    present.args[0].Fingerprint() != differs.args[0].Fingerprint()) {
		return nullptr;
	}
	return &differs;
}

bool StatementLowerer::OwnsVariables(const bound::Expr &owner) const {
	for (auto &[alias, found] : owners_) {
		if (found == &owner) {
			return true;
		}
	}
	return false;
}

void StatementLowerer::FindOwners(const bound::Query &query) {
	declarations_.clear();
	owners_.clear();
	for (auto &variable : query.concepts) {
		if (variable.primitive) {
			continue;
		}
		if (!declarations_.emplace(variable.name, &variable).second) {
			RefuseAt(variable, "the alias '" + variable.name + "' names two variables of the query");
		}
	}
	OwnerFinder finder(declarations_);
	NegationPath path;
	for (auto *list : {&query.filters, &query.projections, &query.group_keys}) {
		for (auto &expr : *list) {
			finder.Walk(expr, path);
		}
	}
	for (auto &key : query.options.sort_keys) {
		finder.Walk(key.expr, path);
	}
	for (auto &[alias, negations] : finder.Finish(query.concepts)) {
		owners_[alias] = negations.empty() ? nullptr : negations.back();
	}
}

void StatementLowerer::AddOwnedVariables(const bound::Expr *owner, Scope &scope) {
	std::vector<const Expr *> added;
	for (auto &variable : query_->concepts) {
		auto it = owners_.find(variable.name);
		if (!variable.primitive && it != owners_.end() && it->second == owner) {
			AddVariable(scope, variable);
			added.push_back(&variable);
		}
	}
	for (auto *variable : added) {
		if (variable->path) {
			LowerNavigation(*variable, scope);
		}
		if (variable->walk) {
			LinkWalk(*variable, scope);
		}
	}
}

std::unique_ptr<Scope> StatementLowerer::LowerNegatedScope(const bound::Expr &negation, Scope &outer) {
	auto inner = std::make_unique<Scope>();
	inner->kind = Scope::Kind::Negation;
	inner->parent = &outer;
	AddOwnedVariables(&negation, *inner);
	if (const Expr *differs = NegatedEquality(negation)) {
		// no binding of its own variables makes the two sides equal
		AddConjunct(*inner, plan::MakeCompare(plan::CompareOp::Eq, LowerValue(differs->args[0], *inner),
		                                      LowerValue(differs->args[1], *inner)));
		LowerNegations(*inner);
		return inner;
	}
	LowerConjunctTree(negation.args[0], *inner);
	LowerNegations(*inner);
	return inner;
}

void StatementLowerer::LowerNegations(Scope &scope) {
	while (!scope.pending_negations.empty()) {
		auto pending = std::move(scope.pending_negations);
		scope.pending_negations.clear();
		for (auto *negation : pending) {
			scope.negations.push_back(LowerNegatedScope(*negation, scope));
		}
	}
}

// Whether the scope has a satisfying row: EXISTS over its units, or its
// conditions alone when it has none.
plan::ScalarPtr StatementLowerer::Collapse(Scope &scope) {
	LowerNegations(scope);
	if (scope.units.empty()) {
		std::vector<plan::ScalarPtr> conditions;
		for (auto &conjunct : scope.conjuncts) {
			conditions.push_back(std::move(conjunct.expr));
		}
		for (auto &negation : scope.negations) {
			conditions.push_back(plan::MakeNot(Collapse(*negation)));
		}
		plan::ScalarPtr all = plan::MakeAnd(std::move(conditions));
		if (scope.kind == Scope::Kind::Negation && scope.relates && !plan::IsTrue(*all) && !plan::IsFalse(*all)) {
			// "no such relationship" holds where the relationship is unknown (a
			// missing key), as it does when the relationship is a bridge table
			std::vector<plan::ScalarPtr> args;
			args.push_back(std::move(all));
			args.push_back(plan::MakeLiteral(plan::LiteralKind::False));
			return plan::MakeFunction("coalesce", std::move(args));
		}
		return all;
	}
	Placed placed = PlaceJoins(scope);
	plan::RelPtr body = std::move(placed.from);
	if (!plan::IsTrue(*placed.where)) {
		body = plan::MakeUnary(plan::RelKind::Filter, std::move(body));
		body->condition = std::move(placed.where);
	}
	auto exists = std::make_unique<plan::Scalar>();
	exists->kind = plan::ScalarKind::Exists;
	exists->subquery = std::move(body);
	return exists;
}

} // namespace drev
