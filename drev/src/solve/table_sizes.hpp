// How many rows the tables of a database held when a grounding last printed
// them: what a later problem's first grounding chooses its road by (its
// queries read in one statement, or each on its own) before any print of its
// own has counted them. A size is only ever a guess: a table that grew since
// costs the slower road once, never a wrong answer, and its next print
// corrects it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace drev::solve {

class TableSizes {
public:
	// A few thousand tables are more than any model holds; past that the
	// sizes are forgotten and counted again.
	static constexpr size_t kMostTables = 4096;

	std::optional<uint64_t> Rows(const std::vector<std::string> &table) const {
		std::lock_guard lock(mutex_);
		auto found = rows_.find(table);
		if (found == rows_.end()) {
			return std::nullopt;
		}
		return found->second;
	}

	void Note(const std::vector<std::string> &table, uint64_t rows) {
		std::lock_guard lock(mutex_);
		if (rows_.size() >= kMostTables && !rows_.count(table)) {
			rows_.clear();
		}
		rows_[table] = rows;
	}

private:
	mutable std::mutex mutex_;
	std::map<std::vector<std::string>, uint64_t> rows_;
};

} // namespace drev::solve
