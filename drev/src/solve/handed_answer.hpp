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

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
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

// Of variable `variable` of `now`, the instances of the first solution whose
// value is not the one `before` (its variable `earlier`) gives them: none
// when the two cannot be compared instance by instance (no answer before,
// other instances, no solution on either side).
inline std::optional<std::vector<uint32_t>> MovedInstances(const HandedAnswer &now, size_t variable,
                                                           const HandedAnswer *before, size_t earlier) {
	// The same instances in the same order: the grounding kept the key list,
	// or read the same keys again (a variable's query re-run for its bounds).
	if (!before || before->solutions.empty() || now.solutions.empty()) {
		return std::nullopt;
	}
	const SharedKeys &keys_then = before->keys[earlier], &keys_now = now.keys[variable];
	if (keys_then != keys_now && (!keys_then || !keys_now || !(*keys_then == *keys_now))) {
		return std::nullopt;
	}
	const std::vector<double> &values = now.solutions[0].column_values;
	const std::vector<double> &then = before->solutions[0].column_values;
	size_t at_now = static_cast<size_t>(now.first_column[variable]);
	size_t at_then = static_cast<size_t>(before->first_column[earlier]);
	size_t count = now.keys[variable]->size();
	std::vector<uint32_t> moved;
	for (size_t i = 0; i < count; ++i) {
		double a = values[at_now + i], b = then[at_then + i];
		if (!(a == b) && !(std::isnan(a) && std::isnan(b))) {
			moved.push_back(static_cast<uint32_t>(i));
		}
	}
	return moved;
}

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

// The answers the solution and variable views of a connection read
// (drev_solve_kept): per variable, the answer of its last solve asked to keep
// it, and the one it replaced until the caller has written the new one back.
//
// A view over a kept answer spares the write-back a table of every instance
// each solve. A constraint's instances (their duals and conflict flags) are
// kept the same way, under the constraint's name, for its table's view
// (drev_solve_kept_constraint): a re-solve rewrites no constraint table. The caller's write-back is a transaction the engine cannot see
// end: when it fails, or the solve does not count, the caller puts the one
// before back (Revert), and when its problem is let go, it lets go of the
// variable's (Forget). A connection that closes leaves its entries behind;
// past `max_entries` the least recently kept go first.
class KeptAnswers {
public:
	explicit KeptAnswers(size_t max_entries) : max_(max_entries) {
	}

	// What is kept under a name: a variable's rows, or a constraint's.
	enum class Kind { Variable, Constraint };

	// Every variable and constraint of `answer` is read from it from now on on `connection`.
	void Keep(uint64_t connection, const std::shared_ptr<const HandedAnswer> &answer) {
		std::lock_guard<std::mutex> lock(mutex_);
		auto keep = [&](Kind kind, const std::string &name, size_t index,
		                const std::shared_ptr<const HandedAnswer> &from) {
			Key key {connection, kind, name};
			auto at = entries_.find(key);
			if (at == entries_.end()) {
				at = entries_.emplace(key, Entry {}).first;
			}
			at->second.before = std::move(at->second.now);
			at->second.now = {from, index};
			at->second.kept = ++clock_;
		};
		for (size_t v = 0; v < answer->names.size(); ++v) {
			keep(Kind::Variable, answer->names[v], v, answer);
		}
		if (!answer->constraints.empty()) {
			// A constraint's view outlives its problem's variables: it holds its
			// own rows, never the variables' solutions.
			auto rows = std::make_shared<HandedAnswer>();
			rows->constraints = answer->constraints;
			for (size_t c = 0; c < rows->constraints.size(); ++c) {
				keep(Kind::Constraint, rows->constraints[c].name, c, rows);
			}
		}
		while (entries_.size() > max_) {
			auto oldest = entries_.begin();
			for (auto at = entries_.begin(); at != entries_.end(); ++at) {
				if (at->second.kept < oldest->second.kept) {
					oldest = at;
				}
			}
			entries_.erase(oldest);
		}
	}

	// The variable's (or constraint's) kept answer and its index there; a null answer when none.
	std::pair<std::shared_ptr<const HandedAnswer>, size_t> Find(uint64_t connection, const std::string &name,
	                                                            Kind kind = Kind::Variable) {
		std::lock_guard<std::mutex> lock(mutex_);
		auto at = entries_.find({connection, kind, name});
		if (at == entries_.end()) {
			return {nullptr, 0};
		}
		return at->second.now;
	}

	// The answer the last replaced, while the caller has not put it back; a
	// null answer when none.
	std::pair<std::shared_ptr<const HandedAnswer>, size_t> FindBefore(uint64_t connection, const std::string &name) {
		std::lock_guard<std::mutex> lock(mutex_);
		auto at = entries_.find({connection, Kind::Variable, name});
		if (at == entries_.end()) {
			return {nullptr, 0};
		}
		return at->second.before;
	}

	// The answer kept before the last is the variable's (or constraint's) again
	// (none: it has none).
	void Revert(uint64_t connection, const std::string &name, Kind kind = Kind::Variable) {
		std::lock_guard<std::mutex> lock(mutex_);
		auto at = entries_.find({connection, kind, name});
		if (at == entries_.end()) {
			return;
		}
		if (!at->second.before.first) {
			entries_.erase(at);
			return;
		}
		at->second.now = std::move(at->second.before);
		at->second.before = {nullptr, 0};
	}

	void Forget(uint64_t connection, const std::string &name, Kind kind = Kind::Variable) {
		std::lock_guard<std::mutex> lock(mutex_);
		entries_.erase({connection, kind, name});
	}

	void Clear() {
		std::lock_guard<std::mutex> lock(mutex_);
		entries_.clear();
	}

private:
	using Key = std::tuple<uint64_t, Kind, std::string>;
	using Held = std::pair<std::shared_ptr<const HandedAnswer>, size_t>;
	struct Entry {
		Held now {nullptr, 0};
		Held before {nullptr, 0};
		uint64_t kept = 0;
	};
	size_t max_;
	uint64_t clock_ = 0;
	std::mutex mutex_;
	std::map<Key, Entry> entries_;
};

} // namespace drev::solve
