// The flat key table under incremental views: random inserts and erases
// against a std::map, through growth, tombstones and their clearing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "ivm/key_table.hpp"

using drev::ivm::KeyTable;

TEST(IvmKeyTable, RandomInsertsAndErasesMatchAMap) {
	for (size_t width : {0u, 1u, 3u}) {
		std::mt19937 random(5 + unsigned(width));
		KeyTable table(width);
		std::map<std::vector<uint32_t>, uint32_t> expected; // key -> index
		std::vector<bool> given;                             // by index: held now
		size_t grown = 0, cleared = 0, capacity = 0;
		for (int step = 0; step < 60000; ++step) {
			// one of 3000 keys (one key in all at width 0): many finds, re-inserts and erases
			uint32_t pick = uint32_t(random() % 3000);
			std::vector<uint32_t> key(width);
			for (size_t at = 0; at < width; ++at) {
				key[at] = at == 0 ? pick : pick * 2654435761u + uint32_t(at);
			}
			bool erase = random() % 5 < 2; // enough erases to fill the slots with tombstones
			auto found = expected.find(key);
			ASSERT_EQ(table.Find(key.data()), found == expected.end() ? KeyTable::kAbsent : found->second);
			size_t tombstones = table.Tombstones();
			if (erase && found != expected.end()) {
				table.Erase(found->second);
				given[found->second] = false;
				expected.erase(found);
				ASSERT_EQ(table.Tombstones(), tombstones + 1);
			} else if (!erase) {
				bool added = false;
				uint32_t index = table.Insert(key.data(), added);
				ASSERT_EQ(added, found == expected.end());
				if (found != expected.end()) {
					ASSERT_EQ(index, found->second); // a held key keeps its index
				} else {
					ASSERT_TRUE(index >= given.size() || !given[index]) << "an index given twice";
					given.resize(std::max(given.size(), size_t(index) + 1));
					given[index] = true;
					expected[key] = index;
				}
				grown += table.Capacity() > capacity;
				cleared += table.Capacity() == capacity && table.Tombstones() < tombstones;
				capacity = table.Capacity();
			}
			ASSERT_EQ(table.Size(), expected.size());
			ASSERT_LE((table.Size() + table.Tombstones()) * 2, table.Capacity());
		}
		for (auto &[key, index] : expected) {
			ASSERT_TRUE(table.Held(index));
			ASSERT_TRUE(std::equal(key.begin(), key.end(), table.Key(index)));
		}
		// freed indexes are taken again: never more of them than keys there are
		EXPECT_LE(table.End(), width == 0 ? 1u : 3000u);
		if (width > 0) {
			EXPECT_GT(grown, 2u) << "the slots never grew";
			EXPECT_GT(cleared, 0u) << "tombstones were never cleared at the same size";
		}
	}
}
