// Reading a table's pairs of keys straight into a bit matrix, from many
// threads at once: each thread encodes its rows with a dictionary that no one
// changes meanwhile (lookups only) and sets bits with an atomic OR; a pair
// with a key the dictionary lacks is put aside, to be encoded on one thread
// when every row is in. Free of DuckDB.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "datalog/memory.hpp"

namespace drev::memory {

class PairCollector {
public:
	// `into` must be a bit matrix over the dictionary's codes; both are
	// read (and `into` set) by Add, and only changed again by Finish.
	PairCollector(const KeyDictionary &keys, PairSet &into);
	// Collects into a list instead, in no particular order (a pair read twice
	// is there twice): for sparse relations, whose matrix would be mostly zeros.
	PairCollector(const KeyDictionary &keys, std::vector<std::pair<Code, Code>> &into);

	// Takes `count` pairs (left[i], right[i]); a row whose validity bit is
	// clear in either mask (a null mask: all valid) is no pair. Safe to call
	// from many threads at once.
	void Add(const int64_t *left, const int64_t *right, const uint64_t *left_valid, const uint64_t *right_valid,
	         size_t count);

	// After the last Add: encodes the pairs put aside, giving new keys their
	// codes in `keys` (the dictionary given above), and adds them to the set,
	// which grows to the dictionary's size, or to the list. Returns the number
	// of pairs put aside.
	size_t Finish(KeyDictionary &keys);

private:
	const KeyDictionary &keys_;
	PairSet *into_ = nullptr;
	std::vector<std::pair<Code, Code>> *list_ = nullptr;
	std::mutex aside_mutex_;
	std::vector<std::pair<int64_t, int64_t>> aside_;
};

} // namespace drev::memory
