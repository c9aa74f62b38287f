// A finished scope as one join tree: units in FROM order, each condition at
// the first join where all of its units are present.
//
// The first required unit starts the tree. Each next unit is the first
// required one (in the order units were declared or created) that a
// condition connects to what is already placed, or else the first required
// one (a CROSS JOIN, which only a query without relating conditions asks
// for); optional units follow with LEFT JOIN once what they hang on is
// placed. A join's ON clause takes the conditions that complete with it and
// relate it to placed units (or that bring it in); conditions on one unit
// alone, and conditions holding a subquery, stay in WHERE. Negated scopes of
// one unit become ANTI JOINs; any other negated scope becomes NOT EXISTS.
#include <algorithm>

#include "compiler/lower.hpp"

namespace drev {

namespace {

struct ConjunctInfo {
	std::set<const Unit *> units; // units of this scope it reads
	bool subquery = false;
	bool used = false;
};

bool Reads(const plan::Scalar &scalar, const std::map<std::string, const Unit *> &by_alias,
           std::set<const Unit *> &units) {
	bool subquery = false;
	plan::VisitScalars(scalar, [&](const plan::Scalar &node) {
		if (node.kind == plan::ScalarKind::Column || node.kind == plan::ScalarKind::Star) {
			auto it = by_alias.find(node.alias);
			if (it != by_alias.end()) {
				units.insert(it->second);
			}
		} else if (node.kind == plan::ScalarKind::Exists || node.kind == plan::ScalarKind::Subquery) {
			subquery = true;
		}
	});
	return subquery;
}

bool Subset(const std::set<const Unit *> &units, const std::set<const Unit *> &placed, const Unit *adding) {
	return std::all_of(units.begin(), units.end(), [&](const Unit *u) { return u == adding || placed.count(u); });
}

} // namespace

StatementLowerer::Placed StatementLowerer::PlaceJoins(Scope &scope) {
	LowerNegations(scope);
	std::map<std::string, const Unit *> by_alias;
	for (auto &unit : scope.units) {
		by_alias[unit->alias] = unit.get();
	}
	std::vector<ConjunctInfo> info(scope.conjuncts.size());
	for (size_t i = 0; i < scope.conjuncts.size(); ++i) {
		info[i].subquery = Reads(*scope.conjuncts[i].expr, by_alias, info[i].units);
	}

	std::set<const Unit *> placed;
	std::vector<Unit *> remaining;
	for (auto &unit : scope.units) {
		remaining.push_back(unit.get());
	}
	auto connects = [&](const Unit *unit, bool link_only) {
		for (size_t i = 0; i < info.size(); ++i) {
			if (!info[i].used && !info[i].subquery && info[i].units.count(unit) && info[i].units.size() >= 2 &&
			    Subset(info[i].units, placed, unit) && (!link_only || scope.conjuncts[i].link)) {
				return true;
			}
		}
		return false;
	};

	plan::RelPtr tree;
	while (!remaining.empty()) {
		auto pick = remaining.end();
		if (!tree) {
			pick = std::find_if(remaining.begin(), remaining.end(), [](Unit *u) { return !u->optional; });
		} else {
			pick = std::find_if(remaining.begin(), remaining.end(),
			                    [&](Unit *u) { return !u->optional && connects(u, false); });
			if (pick == remaining.end()) {
				pick = std::find_if(remaining.begin(), remaining.end(), [](Unit *u) { return !u->optional; });
			}
			if (pick == remaining.end()) {
				pick = std::find_if(remaining.begin(), remaining.end(), [&](Unit *u) { return connects(u, true); });
			}
		}
		if (pick == remaining.end()) {
			pick = remaining.begin();
		}
		Unit *unit = *pick;
		remaining.erase(pick);
		if (!tree) {
			tree = std::move(unit->scan);
			placed.insert(unit);
			continue;
		}
		std::vector<plan::ScalarPtr> on;
		for (size_t i = 0; i < info.size(); ++i) {
			bool relates = info[i].units.size() >= 2 || scope.conjuncts[i].link;
			if (!info[i].used && !info[i].subquery && info[i].units.count(unit) && relates &&
			    Subset(info[i].units, placed, unit)) {
				info[i].used = true;
				on.push_back(std::move(scope.conjuncts[i].expr));
			}
		}
		auto join = std::make_unique<plan::Rel>();
		join->kind = plan::RelKind::Join;
		join->join = unit->optional ? plan::JoinKind::Left : on.empty() ? plan::JoinKind::Cross : plan::JoinKind::Inner;
		join->left = std::move(tree);
		join->right = std::move(unit->scan);
		if (!on.empty()) {
			join->condition = plan::MakeAnd(std::move(on));
		}
		tree = std::move(join);
		placed.insert(unit);
	}

	std::vector<plan::ScalarPtr> where;
	for (size_t i = 0; i < info.size(); ++i) {
		if (!info[i].used) {
			where.push_back(std::move(scope.conjuncts[i].expr));
		}
	}
	for (auto &negation : scope.negations) {
		bool anti = tree && negation->units.size() == 1 && negation->negations.empty() &&
		            negation->pending_negations.empty();
		for (auto &conjunct : negation->conjuncts) {
			std::set<const Unit *> ignored;
			anti = anti && !Reads(*conjunct.expr, {}, ignored);
		}
		if (!anti) {
			where.push_back(plan::MakeNot(Collapse(*negation)));
			continue;
		}
		std::vector<plan::ScalarPtr> on;
		for (auto &conjunct : negation->conjuncts) {
			on.push_back(std::move(conjunct.expr));
		}
		auto join = std::make_unique<plan::Rel>();
		join->kind = plan::RelKind::Join;
		join->join = plan::JoinKind::Anti;
		join->left = std::move(tree);
		join->right = std::move(negation->units[0]->scan);
		join->condition = plan::MakeAnd(std::move(on));
		tree = std::move(join);
	}
	if (!tree) {
		tree = std::make_unique<plan::Rel>();
		tree->kind = plan::RelKind::Single;
	}
	return {std::move(tree), plan::MakeAnd(std::move(where))};
}

} // namespace drev
