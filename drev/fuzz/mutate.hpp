// Mutations of a fuzz input shared by the fuzz drivers: byte flips, deleted
// runs, inserted tokens (the caller's vocabulary), duplicated slices and
// truncation, one to four per call, from the caller's seeded generator.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace drev::fuzz {

template <size_t N>
std::string Mutate(std::string text, std::mt19937_64 &rng, const char *const (&tokens)[N]) {
	std::uniform_int_distribution<int> op(0, 4);
	int edits = 1 + static_cast<int>(rng() % 4);
	for (int e = 0; e < edits; ++e) {
		size_t pos = text.empty() ? 0 : rng() % (text.size() + 1);
		switch (op(rng)) {
		case 0: // flip a byte
			if (!text.empty() && pos < text.size()) {
				text[pos] = static_cast<char>(rng() & 0xFF);
			}
			break;
		case 1: // delete a run
			if (pos < text.size()) {
				text.erase(pos, 1 + rng() % 8);
			}
			break;
		case 2: // insert a token
			text.insert(pos, tokens[rng() % N]);
			break;
		case 3: // duplicate a slice
			if (!text.empty()) {
				size_t from = rng() % text.size();
				text.insert(pos, text.substr(from, 1 + rng() % 16));
			}
			break;
		default: // truncate
			text.resize(pos);
			break;
		}
	}
	return text;
}

} // namespace drev::fuzz
