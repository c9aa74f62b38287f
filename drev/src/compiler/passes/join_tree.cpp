// The flat FROM list of a block and its placement as one join tree.
#include "compiler/passes/join_tree.hpp"

#include <algorithm>

namespace drev {

using namespace plan;

// Flattens inner and cross joins (and, with `filters_allowed`, anti and semi
// joins down the left spine); any other relation is one opaque item.
void Flatten(RelPtr rel, Flat &flat, bool filters_allowed) {
	if (rel->kind == RelKind::Join && (rel->join == JoinKind::Inner || rel->join == JoinKind::Cross)) {
		Flatten(std::move(rel->left), flat, false);
		Flatten(std::move(rel->right), flat, false);
		if (rel->condition) {
			SplitConjuncts(std::move(rel->condition), flat.conditions);
		}
		return;
	}
	if (filters_allowed && rel->kind == RelKind::Join && (rel->join == JoinKind::Anti || rel->join == JoinKind::Semi)) {
		Flatten(std::move(rel->left), flat, true);
		flat.filters.push_back({rel->join, std::move(rel->right), std::move(rel->condition)});
		return;
	}
	flat.items.push_back(std::move(rel));
}

void CollectAliases(const Rel &rel, std::set<std::string> &aliases) {
	if (rel.kind == RelKind::Join) {
		CollectAliases(*rel.left, aliases);
		CollectAliases(*rel.right, aliases);
	} else if (!rel.alias.empty()) {
		aliases.insert(rel.alias);
	}
}


// The items as one join tree: each next item is the first a condition ties
// to those placed (else the first left, a CROSS JOIN); each join's ON takes
// the conditions that complete with it. Conditions no join takes go to
// `where`; the anti and semi joins follow. With `keep_order` the items keep
// their order (a derived table may read the relations before it).
RelPtr PlaceJoins(Flat &flat, std::vector<ScalarPtr> &where, bool keep_order) {
	std::vector<std::set<std::string>> item_aliases(flat.items.size());
	std::set<std::string> all;
	for (size_t i = 0; i < flat.items.size(); ++i) {
		CollectAliases(*flat.items[i], item_aliases[i]);
		all.insert(item_aliases[i].begin(), item_aliases[i].end());
	}
	struct Info {
		std::set<std::string> reads; // aliases of the items it reads
		bool used = false;
	};
	std::vector<Info> info(flat.conditions.size());
	for (size_t c = 0; c < flat.conditions.size(); ++c) {
		bool nested = false;
		for (auto &alias : ReadAliases(*flat.conditions[c], nested)) {
			if (all.count(alias)) {
				info[c].reads.insert(alias);
			}
		}
	}
	std::set<std::string> placed;
	auto completes = [&](size_t c, size_t i) {
		bool touches = false;
		for (auto &alias : info[c].reads) {
			if (item_aliases[i].count(alias)) {
				touches = true;
			} else if (!placed.count(alias)) {
				return false;
			}
		}
		return touches;
	};
	std::vector<bool> used(flat.items.size(), false);
	RelPtr tree;
	for (size_t step = 0; step < flat.items.size(); ++step) {
		size_t next = flat.items.size();
		for (size_t i = 0; tree && !keep_order && i < flat.items.size() && next == flat.items.size(); ++i) {
			if (used[i]) {
				continue;
			}
			for (size_t c = 0; c < info.size(); ++c) {
				bool relates = std::any_of(info[c].reads.begin(), info[c].reads.end(),
				                           [&](const std::string &alias) { return placed.count(alias) > 0; });
				if (!info[c].used && relates && completes(c, i)) {
					next = i;
					break;
				}
			}
		}
		for (size_t i = 0; i < flat.items.size() && next == flat.items.size(); ++i) {
			next = used[i] ? next : i;
		}
		used[next] = true;
		if (!tree) {
			tree = std::move(flat.items[next]);
			placed.insert(item_aliases[next].begin(), item_aliases[next].end());
			continue;
		}
		std::vector<ScalarPtr> on;
		for (size_t c = 0; c < info.size(); ++c) {
			if (!info[c].used && completes(c, next)) {
				info[c].used = true;
				on.push_back(std::move(flat.conditions[c]));
			}
		}
		auto join = std::make_unique<Rel>();
		join->kind = RelKind::Join;
		join->join = on.empty() ? JoinKind::Cross : JoinKind::Inner;
		join->left = std::move(tree);
		join->right = std::move(flat.items[next]);
		if (!on.empty()) {
			join->condition = MakeAnd(std::move(on));
		}
		tree = std::move(join);
		placed.insert(item_aliases[next].begin(), item_aliases[next].end());
	}
	for (size_t c = 0; c < info.size(); ++c) {
		if (!info[c].used) {
			where.push_back(std::move(flat.conditions[c]));
		}
	}
	if (!tree) {
		tree = std::make_unique<Rel>();
		tree->kind = RelKind::Single;
	}
	for (auto &filter : flat.filters) {
		auto join = std::make_unique<Rel>();
		join->kind = RelKind::Join;
		join->join = filter.kind;
		join->left = std::move(tree);
		join->right = std::move(filter.right);
		join->condition = std::move(filter.condition);
		tree = std::move(join);
	}
	return tree;
}

namespace {

RelPtr &FindOwnerSlot(RelPtr &top, Rel *target) {
	RelPtr *slot = &top;
	while ((*slot)->input && (*slot)->input.get() != target) {
		slot = &(*slot)->input;
	}
	return (*slot)->input;
}

} // namespace

void SetWhere(RelPtr &top, std::vector<ScalarPtr> conditions) {
	Rel *from = nullptr;
	Block<Rel> block = ReadBlock(*top, from);
	if (block.where) {
		RelPtr &slot = block.where == top.get() ? top : FindOwnerSlot(top, block.where);
		if (conditions.empty()) {
			slot = std::move(block.where->input);
		} else {
			block.where->condition = MakeAnd(std::move(conditions));
		}
		return;
	}
	if (conditions.empty()) {
		return;
	}
	RelPtr &from_slot = block.owner ? block.owner->input : top;
	RelPtr filter = MakeUnary(RelKind::Filter, std::move(from_slot));
	filter->condition = MakeAnd(std::move(conditions));
	from_slot = std::move(filter);
}

bool RunInDerivedBlocks(RelPtr &rel, const std::function<bool(RelPtr &block, const Statement *member)> &run) {
	switch (rel->kind) {
	case RelKind::Join: {
		bool left = RunInDerivedBlocks(rel->left, run);
		return RunInDerivedBlocks(rel->right, run) || left;
	}
	case RelKind::Project:
		return run(rel, nullptr);
	case RelKind::SetOperation: {
		bool changed = false;
		for (auto &member : rel->members) {
			changed = (member->root && run(member->root, member.get())) || changed;
		}
		return changed;
	}
	case RelKind::Single:
	case RelKind::Scan:
	case RelKind::Filter:
	case RelKind::Aggregate:
	case RelKind::Sort:
	case RelKind::Limit:
		break;
	}
	return false;
}

} // namespace drev
