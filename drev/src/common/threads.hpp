// Splitting the engine's own in-memory passes (enumerating and ordering
// derived pairs) over threads of its own, outside DuckDB's scheduler.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace drev {

// How many threads `items` units of work deserve: one below `per_thread`
// units (a thread costs more to start than it saves), else up to the
// machine's cores, at most 8.
inline size_t ThreadsFor(size_t items, size_t per_thread = size_t(1) << 18) {
	if (items < per_thread) {
		return 1;
	}
	size_t cores = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
	return std::clamp<size_t>(items / per_thread, 1, cores);
}

// Cuts groups [0, groups) into `parts` runs of about equal weight, where group
// g weighs start[g + 1] - start[g] (`start` holds groups + 1 running totals):
// run p is [bounds[p], bounds[p + 1]).
inline std::vector<size_t> BalancedRuns(const std::vector<size_t> &start, size_t parts) {
	size_t groups = start.size() - 1, total = start.back() - start.front();
	std::vector<size_t> bounds {0};
	for (size_t p = 1; p < parts; ++p) {
		size_t target = start.front() + total * p / parts;
		auto at = std::lower_bound(start.begin() + std::ptrdiff_t(bounds.back()), start.end() - 1, target);
		bounds.push_back(size_t(at - start.begin()));
	}
	bounds.push_back(groups);
	return bounds;
}

// Runs body(part) for every part in [0, parts), each on a thread of its own
// (part 0 on the caller's), and waits for all of them; the first exception
// one of them throws is thrown again here. Parts are independent of each
// other, so when the system has no more threads to give, the parts left over
// run on the caller's thread after part 0: the same answer, later.
template <class Body>
void RunParts(size_t parts, const Body &body) {
	if (parts <= 1) {
		body(size_t(0));
		return;
	}
	std::exception_ptr failure;
	std::mutex failure_mutex;
	auto guarded = [&](size_t part) {
		try {
			body(part);
		} catch (...) {
			std::lock_guard lock(failure_mutex);
			if (!failure) {
				failure = std::current_exception();
			}
		}
	};
	std::vector<std::thread> workers;
	workers.reserve(parts - 1);
	size_t started = 1;
	try {
		for (; started < parts; ++started) {
			workers.emplace_back(guarded, started);
		}
	} catch (const std::system_error &) {
		// no thread to be had: the parts from `started` on run here
	}
	guarded(0);
	for (size_t part = started; part < parts; ++part) {
		guarded(part);
	}
	for (auto &worker : workers) {
		worker.join();
	}
	if (failure) {
		std::rethrow_exception(failure);
	}
}

} // namespace drev
