// A SELECT block's FROM as a flat list of inner-joined items and their
// conditions, and that list placed back as one join tree: the shape the passes
// that move tables or conditions between a block's joins rebuild it through;
// and the walks those passes share (a block's WHERE, the blocks in a FROM).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "compiler/plan.hpp"

namespace drev {

// The block's FROM as inner-joined items with their conditions, then the anti
// and semi joins that filter them, in order.
struct FilterJoin {
	plan::JoinKind kind;
	plan::RelPtr right;
	plan::ScalarPtr condition;
};

struct Flat {
	std::vector<plan::RelPtr> items;
	std::vector<plan::ScalarPtr> conditions;
	std::vector<FilterJoin> filters;
};

// Flattens inner and cross joins (and, with `filters_allowed`, anti and semi
// joins down the left spine); any other relation is one opaque item.
void Flatten(plan::RelPtr rel, Flat &flat, bool filters_allowed);

// The aliases of the scans and derived tables a join tree reads.
void CollectAliases(const plan::Rel &rel, std::set<std::string> &aliases);

// The items as one join tree: each next item is the first a condition ties
// to those placed (else the first left, a CROSS JOIN); each join's ON takes
// the conditions that complete with it. Conditions no join takes go to
// `where`; the anti and semi joins follow. With `keep_order` the items keep
// their order (a derived table may read the relations before it).
plan::RelPtr PlaceJoins(Flat &flat, std::vector<plan::ScalarPtr> &where, bool keep_order);

// Replaces the WHERE of the block whose top is `top` with the conjunction of
// `conditions` (none: no WHERE).
void SetWhere(plan::RelPtr &top, std::vector<plan::ScalarPtr> conditions);

// Runs `run` on every block a FROM holds (derived tables, and set operations'
// members, given with their statement); true when any run changed its block.
bool RunInDerivedBlocks(plan::RelPtr &rel,
                        const std::function<bool(plan::RelPtr &block, const plan::Statement *member)> &run);

} // namespace drev
