// The variable rows of a connection's last solve, kept for that connection to
// read with a statement of its own (drev_solve_variable) instead of as rows of
// the solve's result.
//
// A solve's result holds one row per instance and solution, nine columns wide
// with the row's kind, the variable's name and the status on each: a million
// instances are a million such rows, written and read again by every statement
// that splits them up. Handed over, the caller reads one variable's rows at a
// time, five typed columns, straight into what it keeps of them, and each
// constraint's rows (drev_solve_constraint) into its table.
//
// Kept per database by connection, the last answer of each, for a few
// connections: a connection reads its answer right after its solve, while it
// holds its own statement lock, so only a connection that stopped in between
// leaves one behind, and the least recently handed leave first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "solve/lp_model.hpp"
#include "solve/problem_grounding.hpp"

namespace drev::solve {

struct HandedAnswer {
	// Per decision variable, in the problem's order: its name, its instances'
	// keys and its first column.
	std::vector<std::string> names;
	std::vector<SharedKeys> keys;
	std::vector<int32_t> first_column;
	// Every solution found, the first first.
	std::vector<Solution> solutions;
	// Per constraint, its instances' rows as the result reports them.
	struct ConstraintRows {
		std::string name;
		std::vector<std::string> keys;
		std::vector<std::optional<double>> shadow_prices;
		std::vector<int64_t> in_conflict;
	};
	std::vector<ConstraintRows> constraints;
};

class HandedAnswers {
public:
	explicit HandedAnswers(size_t max_connections) : max_(max_connections) {
	}

	// `answer` becomes `connection`'s (null: it has none), replacing its last.
	void Put(uint64_t connection, std::shared_ptr<const HandedAnswer> answer) {
		std::lock_guard<std::mutex> lock(mutex_);
		entries_.remove_if([&](const Entry &entry) { return entry.first == connection; });
		if (!answer) {
			return;
		}
		entries_.emplace_front(connection, std::move(answer));
		while (entries_.size() > max_) {
			entries_.pop_back();
		}
	}

	// `connection`'s last answer, or null.
	std::shared_ptr<const HandedAnswer> Get(uint64_t connection) {
		std::lock_guard<std::mutex> lock(mutex_);
		for (auto &entry : entries_) {
			if (entry.first == connection) {
				return entry.second;
			}
		}
		return nullptr;
	}

	void Clear() {
		std::lock_guard<std::mutex> lock(mutex_);
		entries_.clear();
	}

private:
	using Entry = std::pair<uint64_t, std::shared_ptr<const HandedAnswer>>;
	size_t max_;
	std::mutex mutex_;
	std::list<Entry> entries_;
};

} // namespace drev::solve
