// An aggregate's own conditions that every row of its block already meets are
// dropped from its FILTER.
//
// A question whose aggregates repeat the question's conditions in their own
// `.where(...)` (a share of the totals per year: the Brazilian sum and the sum
// of all, each over the same joins and dates, the first with one condition
// more) is lowered with each aggregate's conditions as its FILTER, beside the
// same conditions in the block's WHERE and its joins' ON. Every row the block
// groups has passed those already, so a FILTER conjunct that is one of them is
// true for every row the aggregate reads: dropping it leaves the aggregate's
// value as it was, and each row is no longer tested again per aggregate. A
// FILTER left with nothing is no FILTER.
//
// A condition holds for the block's rows when it is a conjunct of its WHERE,
// or of the ON of an inner join whose rows all reach the block: not one on the
// side of a left join that may be missing, nor inside an anti or semi join's
// right side. Conditions are compared as the SQL they print, inside the same
// block, and only those that give one answer for one row are dropped: none
// that holds a sub-plan, raw SQL or a draw of a random value.
#include <set>
#include <string>
#include <vector>

#include "compiler/passes/pass.hpp"
#include "compiler/printer.hpp"

namespace drev {

namespace {

using namespace plan;

// Whether a condition gives the same answer each time it is asked of one row.
bool Repeatable(const Scalar &scalar) {
	bool repeatable = true;
	VisitScalars(scalar, [&](const Scalar &node) {
		repeatable = repeatable && node.kind != ScalarKind::Exists && node.kind != ScalarKind::Subquery &&
		             node.kind != ScalarKind::RawSql && node.kind != ScalarKind::Window &&
		             node.kind != ScalarKind::Aggregate &&
		             !(node.kind == ScalarKind::Function && (node.name == "random" || node.name == "uuid" ||
		                                                      node.name == "gen_random_uuid"));
	});
	return repeatable;
}

void AddConjuncts(const Scalar &condition, std::set<std::string> &held) {
	std::vector<ScalarPtr> conjuncts;
	SplitConjuncts(condition.Clone(), conjuncts);
	for (auto &conjunct : conjuncts) {
		if (Repeatable(*conjunct)) {
			held.insert(PrintValue(*conjunct));
		}
	}
}

// The ON conjuncts every row of a FROM has met.
void HeldByJoins(const Rel &rel, std::set<std::string> &held) {
	if (rel.kind != RelKind::Join) {
		return;
	}
	HeldByJoins(*rel.left, held);
	if (rel.join == JoinKind::Inner || rel.join == JoinKind::Cross) {
		HeldByJoins(*rel.right, held);
		if (rel.condition) {
			AddConjuncts(*rel.condition, held);
		}
	}
}

// Drops the held conjuncts from the FILTER of each aggregate of `scalar`, not
// looking into sub-plans (their aggregates belong to blocks of their own).
bool DropHeld(ScalarPtr &scalar, const std::set<std::string> &held) {
	bool changed = false;
	if (scalar->kind == ScalarKind::Exists || scalar->kind == ScalarKind::Subquery) {
		return false;
	}
	for (auto &arg : scalar->args) {
		changed = DropHeld(arg, held) || changed;
	}
	for (auto *values : {&scalar->partition, &scalar->order}) {
		for (auto &value : *values) {
			changed = DropHeld(value, held) || changed;
		}
	}
	if (scalar->kind != ScalarKind::Aggregate || !scalar->filter) {
		return changed;
	}
	std::vector<ScalarPtr> conjuncts, kept;
	SplitConjuncts(scalar->filter->Clone(), conjuncts);
	for (auto &conjunct : conjuncts) {
		if (!Repeatable(*conjunct) || !held.count(PrintValue(*conjunct))) {
			kept.push_back(std::move(conjunct));
		}
	}
	if (kept.size() == conjuncts.size()) {
		return changed;
	}
	scalar->filter = kept.empty() ? nullptr : MakeAnd(std::move(kept));
	return true;
}

// The block whose top is `top`, when it aggregates.
bool SimplifyBlock(Rel &top) {
	Rel *from = nullptr;
	Block<Rel> block = ReadBlock(top, from);
	if (!block.aggregate || !from) {
		return false;
	}
	std::set<std::string> held;
	if (block.where) {
		AddConjuncts(*block.where->condition, held);
	}
	HeldByJoins(*from, held);
	if (held.empty()) {
		return false;
	}
	bool changed = false;
	if (block.project) {
		for (auto &item : block.project->items) {
			changed = DropHeld(item.expr, held) || changed;
		}
	}
	for (Rel *filter : {block.having, block.qualify}) {
		if (filter) {
			changed = DropHeld(filter->condition, held) || changed;
		}
	}
	if (block.sort) {
		for (auto &key : block.sort->keys) {
			changed = DropHeld(key.expr, held) || changed;
		}
	}
	return changed;
}

bool SimplifyAll(Rel &rel);

bool SimplifySubPlans(const ScalarPtr &scalar) {
	bool changed = false;
	if (scalar->subquery) {
		changed = SimplifyAll(*scalar->subquery) || changed;
	}
	if (scalar->statement && scalar->statement->root) {
		changed = SimplifyAll(*scalar->statement->root) || changed;
	}
	for (auto &arg : scalar->args) {
		changed = SimplifySubPlans(arg) || changed;
	}
	if (scalar->filter) {
		changed = SimplifySubPlans(scalar->filter) || changed;
	}
	for (auto *values : {&scalar->partition, &scalar->order}) {
		for (auto &value : *values) {
			changed = SimplifySubPlans(value) || changed;
		}
	}
	return changed;
}

// Every block of a relation tree, sub-plans and set operations' members
// included. A block is met once from each of its clauses above the
// aggregate; simplifying it again changes nothing.
bool SimplifyAll(Rel &rel) {
	bool changed = false;
	if (rel.kind == RelKind::Limit || rel.kind == RelKind::Sort || rel.kind == RelKind::Project) {
		changed = SimplifyBlock(rel);
	}
	for (Rel *child : {rel.left.get(), rel.right.get(), rel.input.get()}) {
		if (child) {
			changed = SimplifyAll(*child) || changed;
		}
	}
	for (auto &member : rel.members) {
		if (member->root) {
			changed = SimplifyAll(*member->root) || changed;
		}
	}
	if (rel.condition) {
		changed = SimplifySubPlans(rel.condition) || changed;
	}
	for (auto *values : {&rel.groups, &rel.arguments}) {
		for (auto &value : *values) {
			changed = SimplifySubPlans(value) || changed;
		}
	}
	for (auto &item : rel.items) {
		changed = SimplifySubPlans(item.expr) || changed;
	}
	for (auto &key : rel.keys) {
		changed = SimplifySubPlans(key.expr) || changed;
	}
	return changed;
}

} // namespace

bool RunImpliedAggregateFilters(plan::Statement &statement, PassContext &) {
	return statement.root && SimplifyAll(*statement.root);
}

} // namespace drev
