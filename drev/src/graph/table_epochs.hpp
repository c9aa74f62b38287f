// The write epochs of the tables whose content the library vouches for, per
// database: a kept graph's key takes a table's epoch in place of a count and
// hash sum of its rows where one is held here.
//
// The library holds an epoch here only while it sees every write to the table
// (a database only its model's connections use, no transaction open on any of
// them, a table no rule writes), and takes every one back before any statement
// that may write runs; a table without one is keyed by its rows, as before.
// An epoch answered is the text "e" and the library's epoch, which no row
// print ("<count>.<sum>") equals.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace drev::graph {

// drev_table_epoch(table) -> VARCHAR: the table's epoch, or NULL (read its rows).
inline constexpr const char *kTableEpochFunction = "drev_table_epoch";
// drev_held_epoch(table): the same, in a key made of held epochs alone.
inline constexpr const char *kHeldEpochFunction = "drev_held_epoch";
// drev_hold_table_epochs(tables, epochs): names and epochs joined by kEpochSeparator.
inline constexpr const char *kHoldTableEpochsFunction = "drev_hold_table_epochs";
// drev_drop_table_epochs(): every epoch held is dropped.
inline constexpr const char *kDropTableEpochsFunction = "drev_drop_table_epochs";
inline constexpr char kEpochSeparator = '\x1f';

class TableEpochs {
public:
	std::optional<std::string> Find(const std::string &table) const {
		std::lock_guard<std::mutex> lock(mutex_);
		auto found = epochs_.find(table);
		if (found == epochs_.end()) {
			return std::nullopt;
		}
		return "e" + found->second;
	}

	void Hold(const std::vector<std::string> &tables, const std::vector<std::string> &epochs) {
		std::lock_guard<std::mutex> lock(mutex_);
		for (size_t i = 0; i < tables.size() && i < epochs.size(); ++i) {
			epochs_[tables[i]] = epochs[i];
		}
	}

	void DropAll() {
		std::lock_guard<std::mutex> lock(mutex_);
		epochs_.clear();
	}

private:
	mutable std::mutex mutex_;
	std::map<std::string, std::string> epochs_;
};

} // namespace drev::graph
