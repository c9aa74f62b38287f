// See small_difference.hpp.
#include "datalog/small_difference.hpp"

#include <unordered_set>

#include "datalog/difference_rule.hpp"

namespace drev {

SmallDifference ChooseSmallDifference(const std::vector<std::string> &derived, const std::vector<std::string> &tracked,
                                      const std::vector<std::string> &stored) {
	std::unordered_set<std::string> now, before(tracked.begin(), tracked.end()),
	    held(stored.begin(), stored.end());
	SmallDifference out;
	for (size_t i = 0; i < derived.size(); ++i) {
		if (!now.insert(derived[i]).second) {
			continue; // derived by another rule, or twice by one
		}
		auto changes = datalog::ChangesOf({true, before.count(derived[i]) > 0, held.count(derived[i]) > 0});
		if (changes.insert) {
			out.insert.push_back(i);
		}
		if (changes.track) {
			out.track.push_back(i);
		}
	}
	// A row both derived and tracked needs nothing here (the loop above saw it).
	std::unordered_set<std::string> seen;
	for (size_t i = 0; i < tracked.size(); ++i) {
		if (now.count(tracked[i]) || !seen.insert(tracked[i]).second) {
			continue;
		}
		auto changes = datalog::ChangesOf({false, true, held.count(tracked[i]) > 0});
		if (changes.remove) {
			out.remove.push_back(i);
		}
		if (changes.untrack) {
			out.untrack.push_back(i);
		}
	}
	return out;
}

} // namespace drev
