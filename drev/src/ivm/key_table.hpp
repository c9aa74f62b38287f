// A flat, open-addressed table of fixed-width keys of small integers (the
// value ids of a view's rows and answers): each key is stored once, in one
// contiguous array, and keeps its place (its index) for as long as it is
// held, so that parallel arrays can hold what belongs to it.
//
// Layout: `keys_` holds key i at [i * width, (i + 1) * width); the slots (a
// power of two of them) hold 32 bits of the key's hash (a key of one word:
// the key itself) beside its index plus one, 0 for a slot never used and a
// tombstone for one whose key was erased.
// Probing is linear. An erased key leaves a tombstone in its slot and its
// index on a free list, taken by the next key inserted; tombstones count
// towards the load, and the slots are rebuilt (grown, or at the same size
// when most of the load is tombstones) once the load passes 1/2: near 3/4,
// one probe in nine of a held key ran past the four slots a batch's lookup
// asks for ahead (see Likely), and the probes' runs filled whole cache
// lines. Memory: the key's words, plus 16 to 32 bytes of slots per key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drev::ivm {

class KeyTable {
public:
	static constexpr uint32_t kAbsent = 0xFFFFFFFFu;

	explicit KeyTable(size_t width = 0) : width_(width) {
	}

	size_t Width() const {
		return width_;
	}
	// Keys held.
	size_t Size() const {
		return size_;
	}
	// One past the largest index ever given: indexes below it are held or free.
	size_t End() const {
		return live_.size();
	}
	bool Held(uint32_t index) const {
		return live_[index];
	}
	const uint32_t *Key(uint32_t index) const {
		return keys_.data() + size_t(index) * width_;
	}
	// Slots in use or tombstoned, and slots in all: for tests of growth.
	size_t Capacity() const {
		return slots_.size();
	}
	size_t Tombstones() const {
		return tombstones_;
	}

	// Inline, with the probes below: a view's rows call them several times
	// each, and a call per probe was a good part of a row's cost.
	static uint64_t Hash(const uint32_t *key, size_t width) {
		uint64_t hash = 0x9E3779B97F4A7C15ull;
		for (size_t at = 0; at < width; ++at) {
			hash = (hash ^ uint64_t(key[at])) * 0xFF51AFD7ED558CCDull;
			hash ^= hash >> 32;
		}
		// a final mix, so that the low bits (the slot) and the high ones (the tag) both vary
		hash *= 0xC4CEB9FE1A85EC53ull;
		return hash ^ (hash >> 29);
	}
	uint64_t Hash(const uint32_t *key) const {
		return Hash(key, width_);
	}

	// The index of `key` (`width` words), or kAbsent.
	uint32_t Find(const uint32_t *key) const {
		return Find(key, Hash(key));
	}
	// The same, with the key's Hash given.
	uint32_t Find(const uint32_t *key, uint64_t hash) const {
		if (slots_.empty()) {
			return kAbsent;
		}
		uint64_t tag = Tag(key, hash);
		size_t mask = slots_.size() - 1;
		for (size_t slot = size_t(hash) & mask;; slot = (slot + 1) & mask) {
			uint64_t entry = slots_[slot];
			uint32_t index = uint32_t(entry);
			if (index == 0) {
				return kAbsent;
			}
			if (index != kTombstone && (entry >> 32) == tag && (width_ == 1 || Equal(index - 1, key))) {
				return index - 1;
			}
		}
	}
	// Asks the processor for the slot a key of this hash starts its probe
	// at, for a Find or Insert of it a little later (a batch's rows, looked
	// up one after another, then wait for memory once each rather than in
	// turn).
	void Prefetch(uint64_t hash) const {
		if (!slots_.empty()) {
			__builtin_prefetch(slots_.data() + (size_t(hash) & (slots_.size() - 1)));
		}
	}
	void Prefetch(const uint32_t *key) const {
		Prefetch(Hash(key));
	}
	// The index in the first slot of the probe whose tag is the hash's, or
	// kAbsent: most likely the key's own, for asking the processor for what
	// is kept by its index before the key is looked up (its slot asked for
	// first, by Prefetch).
	uint32_t Likely(const uint32_t *key, uint64_t hash) const {
		if (slots_.empty()) {
			return kAbsent;
		}
		uint64_t tag = Tag(key, hash);
		size_t mask = slots_.size() - 1;
		for (size_t slot = size_t(hash) & mask, probes = 0; probes < 4; slot = (slot + 1) & mask, ++probes) {
			uint64_t entry = slots_[slot];
			uint32_t index = uint32_t(entry);
			if (index == 0) {
				return kAbsent;
			}
			if (index != kTombstone && (entry >> 32) == tag) {
				return index - 1;
			}
		}
		return kAbsent;
	}
	// Whether `index` holds `key`: a hint (from Likely) confirmed without a probe.
	bool Holds(uint32_t index, const uint32_t *key) const {
		return index < live_.size() && live_[index] && Equal(index, key);
	}
	void PrefetchKey(uint32_t index) const {
		__builtin_prefetch(keys_.data() + size_t(index) * width_);
	}
	// The index of `key`, inserted when absent; `added` says which.
	uint32_t Insert(const uint32_t *key, bool &added) {
		return Insert(key, Hash(key), added);
	}
	uint32_t Insert(const uint32_t *key, uint64_t hash, bool &added) {
		added = false;
		if ((size_ + tombstones_ + 1) * 2 > slots_.size()) {
			Grow();
		}
		uint64_t tag = Tag(key, hash);
		size_t mask = slots_.size() - 1;
		size_t target = slots_.size(); // the first tombstone passed, reused
		size_t slot = size_t(hash) & mask;
		for (;; slot = (slot + 1) & mask) {
			uint64_t entry = slots_[slot];
			uint32_t index = uint32_t(entry);
			if (index == 0) {
				break;
			}
			if (index == kTombstone) {
				if (target == slots_.size()) {
					target = slot;
				}
				continue;
			}
			if ((entry >> 32) == tag && (width_ == 1 || Equal(index - 1, key))) {
				return index - 1;
			}
		}
		added = true;
		return Place(key, tag, target == slots_.size() ? slot : target, target != slots_.size());
	}
	// Erases the key at `index` (held): its slot becomes a tombstone, its
	// index free for the next key inserted.
	void Erase(uint32_t index);

private:
	static constexpr uint32_t kTombstone = 0xFFFFFFFFu;
	size_t width_;
	size_t size_ = 0, tombstones_ = 0;
	std::vector<uint32_t> keys_;
	std::vector<bool> live_;
	std::vector<uint32_t> free_;
	// high 32 bits: the key's Tag; low 32: index + 1, or 0 (never used), or
	// kTombstone
	std::vector<uint64_t> slots_;

	// What a slot keeps of its key beside its index: a key of one word
	// itself, which then needs no read of the key to compare; else 32 bits
	// of its hash.
	uint64_t Tag(const uint32_t *key, uint64_t hash) const {
		return width_ == 1 ? uint64_t(key[0]) : hash >> 32;
	}
	bool Equal(uint32_t index, const uint32_t *key) const {
		const uint32_t *held = Key(index);
		for (size_t at = 0; at < width_; ++at) {
			if (held[at] != key[at]) {
				return false;
			}
		}
		return true;
	}
	// Makes room for one more key: grown while the keys alone pass a third
	// of the slots, else rebuilt at the same size (only the tombstones go).
	void Grow();
	// Puts a new key in `slot` (a tombstone's when `reused`): its index is
	// a freed one or the next.
	uint32_t Place(const uint32_t *key, uint64_t tag, size_t slot, bool reused);
	// The slot holding `index`, whose key hashes to `hash`.
	size_t SlotOf(uint32_t index, uint64_t hash) const;
	void Rebuild(size_t capacity);
};

} // namespace drev::ivm
