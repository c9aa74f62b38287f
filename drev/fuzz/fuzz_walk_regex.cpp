// Fuzz target for path patterns: any text either compiles to an automaton or
// is refused with the engine's own error ("drev: "); an automaton that
// compiles is searched over a small graph with cycles under every selector
// and restrictor, within a small budget, and may stop only at that budget.
// Run by ctest with a fixed seed; a libFuzzer build links
// LLVMFuzzerTestOneInput alone.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mutate.hpp"
#include "paths/walk.hpp"

namespace {

using namespace drev::paths;

uint64_t compiled = 0, refused = 0;

void Expect(bool holds) {
	if (!holds) {
		__builtin_trap();
	}
}

const std::vector<std::string> kLabels {"a", "b", "c d"};

const Graph &SmallGraph() {
	static const Graph graph = [] {
		Graph g;
		g.node_count = 5;
		uint32_t edges[][3] = {{0, 1, 0}, {1, 2, 1}, {2, 0, 0}, {2, 2, 2}, {1, 3, 0}, {3, 4, 1}, {4, 1, 2}, {0, 1, 1}};
		for (auto &e : edges) {
			g.edges.push_back({e[0], e[1], e[2], kNoField});
		}
		return g;
	}();
	return graph;
}

void Drive(const Pattern &pattern, uint64_t seed) {
	static const Selector kSelectors[] = {Selector::Any,       Selector::AnyShortest,     Selector::AllShortest,
	                                      Selector::Reachable, Selector::ShortestK,       Selector::ShortestKGroups,
	                                      Selector::AnyK,      Selector::AllWalks};
	static const Restrictor kRestrictors[] = {Restrictor::Walk, Restrictor::Trail, Restrictor::Simple,
	                                          Restrictor::Acyclic};
	SearchOptions options;
	options.selector = kSelectors[seed % 8];
	options.restrictor = kRestrictors[(seed / 8) % 4];
	options.k = seed % 3;
	options.budget = 2000;
	options.threads = 1 + (seed / 32) % 2;
	uint64_t last_length = 0;
	uint32_t last_source = 0;
	try {
		Search(SmallGraph(), pattern, {2, 0, 4, 2}, options, [&](const FoundPath &p) {
			if (p.source == last_source) {
				Expect(p.length >= last_length); // each source's paths by length
			}
			last_source = p.source;
			last_length = p.length;
			if (options.selector != Selector::Reachable) {
				Expect(p.hops.size() == p.length);
			}
		});
	} catch (const PathError &error) {
		Expect(std::string_view(error.what()).find("drev: the path search expanded more than 2000") == 0);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	std::string text(reinterpret_cast<const char *>(data), size);
	try {
		Pattern pattern(text, kLabels);
		++compiled;
		Expect(pattern.StateCount() >= 1);
		Drive(pattern, size);
	} catch (const PathError &error) {
		++refused;
		Expect(std::string_view(error.what()).starts_with("drev: "));
	}
	return 0;
}

#ifndef DREV_LIBFUZZER
namespace {

const char *const kCorpus[] = {
    "(`a`) . (`b`)",        "(`a`) . ((`b`)|(`a`))", "(`a`)*",     "(`a`)+",        "(`a`)?",
    "(`a`){2,}",            "(`a`){2,5}",            "(`a`){0,0}", "(`c d`){1,1}",  "`a`",
    "((`a`)|(`b`)) . ((`c d`)*)", "`a` . `b`|`c d`{2}", "((`a`)+){3,1}", "(`a`) . (`x`)", ""};

const char *const kTokens[] = {"`a`", "`b`", "`c d`", "`", "(", ")", ".", "|", "*", "+", "?", "{", "}", ",", "{2,3}",
                               "{0,}", "{1}", "9", " ", "{100}", "\\"};

} // namespace

// --seed N --iterations N
int main(int argc, char **argv) {
	uint64_t seed = 1, iterations = 10000;
	for (int i = 1; i + 1 < argc; i += 2) {
		if (!std::strcmp(argv[i], "--seed")) {
			seed = std::stoull(argv[i + 1]);
		} else if (!std::strcmp(argv[i], "--iterations")) {
			iterations = std::stoull(argv[i + 1]);
		}
	}
	std::mt19937_64 rng(seed);
	for (const char *text : kCorpus) {
		LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(text), std::strlen(text));
	}
	for (uint64_t i = 0; i < iterations; ++i) {
		auto input = drev::fuzz::Mutate(std::string(kCorpus[rng() % std::size(kCorpus)]), rng, kTokens);
		LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
	}
	std::printf("fuzz_walk_regex: %llu inputs (%llu compiled, %llu refused), seed %llu: no failure\n",
	            static_cast<unsigned long long>(iterations + std::size(kCorpus)),
	            static_cast<unsigned long long>(compiled), static_cast<unsigned long long>(refused),
	            static_cast<unsigned long long>(seed));
	return 0;
}
#endif
