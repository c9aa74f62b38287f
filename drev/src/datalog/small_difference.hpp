// What a non-recursive stratum's head changes, chosen in the engine's memory
// from rows read in one statement: the rows its bodies derive now, the rows
// tracked as derived last time and the rows its table holds. After a small
// write the three are small, and reading them flat and choosing here costs
// fewer and cheaper statements than finding the difference in SQL. Rows are
// compared by an encoding that is equal exactly when the rows are (a missing
// value matching a missing one); each distinct row's writes are those of
// datalog/difference_rule.hpp. This file is free of DuckDB.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace drev {

// Indexes into the rows read: `insert` and `track` into the derived rows
// (each row once), `remove` and `untrack` into the tracked rows (each row once).
struct SmallDifference {
	std::vector<size_t> insert;  // derived rows the table lacks
	std::vector<size_t> track;   // those of them not tracked yet
	std::vector<size_t> remove;  // tracked rows derived no more that the table holds
	std::vector<size_t> untrack; // tracked rows derived no more
	bool Empty() const {
		return insert.empty() && untrack.empty();
	}
};

SmallDifference ChooseSmallDifference(const std::vector<std::string> &derived, const std::vector<std::string> &tracked,
                                      const std::vector<std::string> &stored);

} // namespace drev
