// Disjunctions across tables: an OR whose branches read several of a block's
// inner-joined tables moves from a join's ON to the block's WHERE, and the
// block's joins are placed again without it.
//
// Join placement puts a condition in the ON of the first join where all the
// tables it reads are present, so `(p.brand = 'a' AND l.qty <= 11) OR
// (p.brand = 'b' AND l.qty >= 10)` becomes a join condition. There the
// planner derives no single-table filter from it (every line item probes
// every part), and an OR of pairs over two references of one table relates
// the second reference at once, so it is joined early by a nested loop. In
// WHERE the planner filters each table by the OR of its own conjuncts, and
// the second reference joins where its key does. Over inner joins the OR is
// the same condition in either place.
//
// Only a FROM of inner and cross joins is rewritten: a left join's ON may not
// move. Conditions holding sub-plans, aggregates or windows are left as they
// are. Where the FROM holds a derived table (which may read the relations
// before it) the joins keep their order.
#include <algorithm>
#include <set>

#include "compiler/passes/join_tree.hpp"
#include "compiler/passes/pass.hpp"

namespace drev {

namespace {

using namespace plan;

// Whether the FROM tree is inner and cross joins over leaves with aliases.
bool InnerJoinsOnly(const Rel &rel) {
	if (rel.kind == RelKind::Join) {
		return (rel.join == JoinKind::Inner || rel.join == JoinKind::Cross) && InnerJoinsOnly(*rel.left) &&
		       InnerJoinsOnly(*rel.right);
	}
	return !rel.alias.empty();
}

// The aliases a condition reads; `plain` is false when it holds a sub-plan,
// an aggregate or a window.
std::set<std::string> PlainReads(const Scalar &scalar, bool &plain) {
	bool nested = false;
	std::set<std::string> reads = ReadAliases(scalar, nested);
	plain = !nested;
	return reads;
}

// An OR over two tables or more with no sub-plan.
bool IsCrossTableOr(const Scalar &scalar) {
	if (scalar.kind != ScalarKind::Or) {
		return false;
	}
	bool plain = false;
	return PlainReads(scalar, plain).size() >= 2 && plain;
}

// Whether a join's ON in the tree holds a cross-table OR.
bool OrInJoins(const Rel &rel) {
	if (rel.kind != RelKind::Join) {
		return false;
	}
	bool found = OrInJoins(*rel.left) || OrInJoins(*rel.right);
	if (!found && rel.condition) {
		std::vector<ScalarPtr> conjuncts;
		SplitConjuncts(rel.condition->Clone(), conjuncts);
		found = std::any_of(conjuncts.begin(), conjuncts.end(), [](const ScalarPtr &c) { return IsCrossTableOr(*c); });
	}
	return found;
}

bool RunBlock(RelPtr &top) {
	Rel *from = nullptr;
	Block<Rel> block = ReadBlock(*top, from);
	RelPtr &from_slot = block.owner ? block.owner->input : top;
	bool changed = RunInDerivedBlocks(from_slot, [](RelPtr &block, const Statement *) { return RunBlock(block); });
	if (from_slot->kind != RelKind::Join || !InnerJoinsOnly(*from_slot)) {
		return changed;
	}
	if (!OrInJoins(*from_slot)) {
		return changed;
	}
	std::vector<ScalarPtr> where;
	if (block.where) {
		SplitConjuncts(std::move(block.where->condition), where);
	}
	Flat flat;
	Flatten(std::move(from_slot), flat, false);
	std::vector<ScalarPtr> kept;
	for (auto &condition : flat.conditions) {
		(IsCrossTableOr(*condition) ? where : kept).push_back(std::move(condition));
	}
	flat.conditions = std::move(kept);
	bool keep_order = std::any_of(flat.items.begin(), flat.items.end(),
	                              [](const RelPtr &item) { return item->kind != RelKind::Scan; });
	from_slot = PlaceJoins(flat, where, keep_order);
	SetWhere(top, std::move(where));
	return true;
}

} // namespace

bool RunDisjunctionsToWhere(plan::Statement &statement, PassContext &) {
	return statement.root && RunBlock(statement.root);
}

} // namespace drev
