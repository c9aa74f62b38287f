// What native inference hands the network as its graph: the keys' index that
// meets edge ends with their rows, and the edges' order by target.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inference/edge_order.hpp"
#include "inference/key_index.hpp"

using namespace drev::inference;

namespace {

KeyTexts Keys(const std::vector<std::optional<std::string>> &keys) {
	KeyTexts texts;
	for (const auto &key : keys) {
		texts.Append(key ? std::optional<std::string_view>(*key) : std::nullopt);
	}
	return texts;
}

std::string LongKey(size_t i) {
	// The first twelve bytes, all an index slot keeps of a key, are alike.
	return "a shared head, then " + std::to_string(i);
}

} // namespace

TEST(KeyIndex, FindsEachKeysFirstRowAndMissesTheRest) {
	const size_t missing = KeyIndex::kMissing;
	KeyTexts keys = Keys({"a", "", std::nullopt, "twelve bytes", "thirteen byte", LongKey(1), LongKey(2), LongKey(1), "a",
	                      std::nullopt});
	KeyIndex index(keys);
	std::vector<std::pair<std::string, size_t>> cases = {
	    {"a", 0},                    // met again at row 8: the first row answers
	    {"", 1},                     // the empty key, never a NULL key's row
	    {"twelve bytes", 3},         // held whole in the slot
	    {"thirteen byte", 4},        // one byte past it: compared with the text
	    {LongKey(1), 5},             // met again at row 7
	    {LongKey(2), 6},             //
	    {"b", missing},              //
	    {"A", missing},              //
	    {"twelve bytez", missing},   // same length and head but the last byte
	    {"thirteen bytf", missing},  // same head and length, longer than the slot holds
	    {LongKey(3), missing},       // same head and length as the long keys
	    {LongKey(1) + "0", missing}, // a longer key starting with one
	    {LongKey(1).substr(0, 12), missing},
	};
	for (const auto &[key, row] : cases) {
		EXPECT_EQ(index.Find(key), row) << '"' << key << '"';
	}
	KeyTexts only_null = Keys({std::nullopt});
	EXPECT_EQ(KeyIndex(only_null).Find(""), missing);
	KeyTexts none;
	EXPECT_EQ(KeyIndex(none).Find("a"), missing);
}

TEST(KeyIndex, KeysOfOneHashAreToldApartByTheirText) {
	// Every key under one hash: only the slot's bytes, then the key's text,
	// can tell them apart, so the index must compare them in full.
	struct OneHash {
		uint64_t operator()(std::string_view) const {
			return 7;
		}
	};
	KeyTexts keys = Keys({LongKey(1), LongKey(2), "short one", "short two", LongKey(1)});
	BasicKeyIndex<OneHash> index(keys);
	std::vector<std::pair<std::string, size_t>> cases = {
	    {LongKey(1), 0},  {LongKey(2), 1}, {"short one", 2}, {"short two", 3}, {LongKey(3), KeyIndex::kMissing},
	    {"short six", KeyIndex::kMissing},
	};
	for (const auto &[key, row] : cases) {
		EXPECT_EQ(index.Find(key), row) << '"' << key << '"';
	}
}

TEST(KeyIndex, ThreadsLookUpAtOnce) {
	// Enough keys that slots collide and probe on; every thread asks for every
	// key, short and long, and for keys no row has.
	KeyTexts keys;
	for (size_t i = 0; i < 20000; ++i) {
		std::string key = i % 2 ? LongKey(i) : std::to_string(i);
		keys.Append(std::string_view(key));
	}
	KeyIndex index(keys);
	std::vector<size_t> wrong(8, 0);
	std::vector<std::thread> threads;
	for (size_t t = 0; t < wrong.size(); ++t) {
		threads.emplace_back([&, t] {
			for (size_t i = 0; i < keys.Size(); ++i) {
				std::string_view key = keys.At(i);
				uint64_t hash = KeyIndex::HashOf(key);
				index.Prefetch(hash);
				wrong[t] += index.Find(key, hash) != i;
				wrong[t] += index.Find(i % 2 ? LongKey(i + 20000) : std::to_string(i + 20001)) != KeyIndex::kMissing;
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	EXPECT_EQ(wrong, std::vector<size_t>(wrong.size(), 0));
}

TEST(EdgeOrder, ByTargetThenSourceOnAnyNumberOfThreads) {
	struct Case {
		const char *name;
		size_t nodes;
		std::vector<std::pair<int64_t, int64_t>> edges; // (source, target)
	};
	std::vector<Case> cases = {
	    {"no edges", 3, {}},
	    {"one edge", 2, {{1, 0}}},
	    {"duplicates and loops", 4, {{3, 1}, {2, 2}, {3, 1}, {0, 1}, {2, 2}}},
	    {"nodes without edges", 10, {{9, 7}, {0, 3}, {5, 7}}},
	};
	// Past the size where the work is shared: a hub and many small targets.
	std::mt19937_64 random(20261219);
	Case large {"large, with a hub", 50000, {}};
	for (size_t i = 0; i < 300000; ++i) {
		int64_t source = static_cast<int64_t>(random() % large.nodes);
		large.edges.push_back({source, i % 5 == 0 ? 17 : static_cast<int64_t>(random() % large.nodes)});
	}
	cases.push_back(std::move(large));
	for (const Case &c : cases) {
		std::vector<int64_t> given;
		for (const auto &edge : c.edges) {
			given.push_back(edge.first);
		}
		for (const auto &edge : c.edges) {
			given.push_back(edge.second);
		}
		auto by_target = c.edges;
		std::sort(by_target.begin(), by_target.end(),
		          [](const auto &a, const auto &b) { return std::pair(a.second, a.first) < std::pair(b.second, b.first); });
		std::vector<int64_t> expected;
		for (const auto &edge : by_target) {
			expected.push_back(edge.first);
		}
		for (const auto &edge : by_target) {
			expected.push_back(edge.second);
		}
		for (size_t threads : {1, 3, 8}) {
			std::vector<int64_t> edges = given;
			OrderEdgesByTarget(edges, c.nodes, threads);
			EXPECT_EQ(edges, expected) << c.name << ", " << threads << " threads";
		}
	}
}
