// See small_difference.hpp.
#include "datalog/small_difference.hpp"

#include <unordered_set>

namespace drev {

SmallDifference ChooseDifference(const std::vector<std::string> &derived, const std::vector<std::string> &tracked,
                                 const std::vector<std::string> &stored) {
	std::unordered_set<std::string> now, before(tracked.begin(), tracked.end()),
	    held(stored.begin(), stored.end());
	SmallDifference out;
	for (size_t i = 0; i < derived.size(); ++i) {
		if (!now.insert(derived[i]).second) {
			continue; // derived by another rule, or twice by one
		}
		if (!held.count(derived[i])) {
			out.insert.push_back(i);
			if (!before.count(derived[i])) {
				out.track.push_back(i);
			}
		}
	}
	std::unordered_set<std::string> seen;
	for (size_t i = 0; i < tracked.size(); ++i) {
		if (!now.count(tracked[i]) && seen.insert(tracked[i]).second) {
			out.remove.push_back(i);
		}
	}
	return out;
}

} // namespace drev
