// The compiled form of a path pattern, shared by the regex compiler and the
// search (both walk_*.cpp); nothing outside src/paths/ reads it.
//
// A deterministic automaton over the label alphabet, minimal, trimmed to the
// states from which an accepting state can still be reached: a transition
// into a state that can never accept is recorded as kDeadState, so the search
// never enters a product state that cannot lead to an answer. State 0 is the
// start; the other states are numbered in breadth-first order from it (labels
// in id order), so the same pattern text always gives the same numbering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "paths/walk.hpp"

namespace drev::paths {

inline constexpr uint32_t kDeadState = UINT32_MAX;

// The largest automata the compiler builds. A counted repeat is expanded into
// copies of its body, so `((x){100}){100}` already costs ten thousand copies;
// past these sizes the pattern is refused rather than compiled.
inline constexpr size_t kMaxNfaStates = 200'000;
inline constexpr size_t kMaxDfaStates = 10'000;
inline constexpr uint32_t kMaxRepeatBound = 100'000;

struct Automaton {
	uint32_t state_count = 0;
	uint32_t label_count = 0;
	// state * label_count + label -> next state, or kDeadState
	std::vector<uint32_t> delta;
	std::vector<uint8_t> accepting;

	uint32_t Next(uint32_t state, uint32_t label) const {
		return delta[size_t(state) * label_count + label];
	}
};

} // namespace drev::paths
