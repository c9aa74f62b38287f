// The rule every road follows when it writes what a head derives: which rows
// go into its table and its track table and which go from them, decided from
// three facts about each row. The roads execute it in their own terms (rows
// compared in memory, sets of code pairs, SQL predicates); the rule itself
// is written here once. Free of DuckDB.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace drev::datalog {

// What is known of one row of a head's relation when its stratum is evaluated.
struct RowFacts {
	bool derived; // a body of the stratum derives it now
	bool tracked; // the track table holds it: the heads derived it last time
	bool stored;  // the head table holds it
};

// The four writes a row may need.
enum class Change : uint8_t {
	Insert,  // into the head table
	Remove,  // from the head table
	Track,   // into the track table
	Untrack, // from the track table
};
constexpr std::array<Change, 4> kChanges {Change::Insert, Change::Remove, Change::Track, Change::Untrack};

// What a condition asks of one fact.
enum class Need : uint8_t { Any, Holds, Fails };

// A conjunction over the three facts: the rows a change applies to.
struct Condition {
	Need derived, tracked, stored;
};

// The rule:
// - a derived row the table lacks goes in, and is tracked unless tracked
//   already (a tracked row deleted by hand comes back, tracked once);
// - a tracked row derived no more goes from the track table, and from the
//   table where the table holds it;
// - a row the table holds untracked was stored by hand: derived or not, it
//   is never taken, nor tracked.
constexpr Condition ConditionOf(Change change) {
	switch (change) {
	case Change::Insert:
		return {Need::Holds, Need::Any, Need::Fails};
	case Change::Remove:
		return {Need::Fails, Need::Holds, Need::Holds};
	case Change::Track:
		return {Need::Holds, Need::Fails, Need::Fails};
	case Change::Untrack:
		return {Need::Fails, Need::Holds, Need::Any};
	}
	return {Need::Fails, Need::Fails, Need::Fails}; // not reached: every change is named above
}

constexpr bool Meets(Need need, bool fact) {
	return need == Need::Any || (need == Need::Holds) == fact;
}

constexpr bool Applies(Change change, RowFacts facts) {
	auto condition = ConditionOf(change);
	return Meets(condition.derived, facts.derived) && Meets(condition.tracked, facts.tracked) &&
	       Meets(condition.stored, facts.stored);
}

// The writes one row needs.
struct RowChanges {
	bool insert = false, remove = false, track = false, untrack = false;
	bool operator==(const RowChanges &) const = default;
	bool Any() const {
		return insert || remove || track || untrack;
	}
};

constexpr RowChanges ChangesOf(RowFacts facts) {
	return {Applies(Change::Insert, facts), Applies(Change::Remove, facts), Applies(Change::Track, facts),
	        Applies(Change::Untrack, facts)};
}

// A condition in the terms of a road that holds each fact as a set (of rows,
// of pairs) or as a predicate: `holds` gets the facts it asks to hold and
// `fails` those it asks to fail, each in the order derived, stored,
// tracked. Every condition asks at least one fact to hold, so a road that
// selects from sets takes `holds.front()` as the set it reads.
template <class Fact>
void SortFacts(Change change, Fact derived, Fact tracked, Fact stored, std::vector<Fact> &holds,
               std::vector<Fact> &fails) {
	auto condition = ConditionOf(change);
	for (auto [need, fact] : {std::pair {condition.derived, derived}, std::pair {condition.stored, stored},
	                          std::pair {condition.tracked, tracked}}) {
		if (need == Need::Holds) {
			holds.push_back(fact);
		} else if (need == Need::Fails) {
			fails.push_back(fact);
		}
	}
}

// The rows of sets that `change` applies to: `select(of, in, out)` answers the
// rows of `of` in every set of `in` and in none of `out`.
template <class Set, class Select>
auto RowsTo(Change change, const Set &derived, const Set &tracked, const Set &stored, const Select &select) {
	std::vector<const Set *> holds, fails;
	SortFacts<const Set *>(change, &derived, &tracked, &stored, holds, fails);
	const Set *of = holds.front();
	holds.erase(holds.begin());
	return select(*of, holds, fails);
}

} // namespace drev::datalog
