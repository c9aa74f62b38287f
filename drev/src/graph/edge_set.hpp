// The edges of one (table, columns) group: a set of (source, target) texts
// built for a load reporting hundreds of thousands of them at once. Texts are
// packed into blocks that never move (no allocation per edge), and an
// open-addressing table of (hash, text) slots finds them; a new edge is told
// apart by its hash alone, without touching its text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace drev {

class EdgeSet {
public:
	static uint64_t Hash(std::string_view source, std::string_view target) {
		uint64_t a = std::hash<std::string_view> {}(source);
		uint64_t b = std::hash<std::string_view> {}(target);
		// splitmix64's finaliser over both: the slot index takes the low bits.
		uint64_t h = a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
		h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
		h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
		return h ^ (h >> 31);
	}

	size_t Size() const {
		return size_;
	}

	bool Contains(std::string_view source, std::string_view target, uint64_t hash) const {
		if (slots_.empty()) {
			return false;
		}
		size_t mask = slots_.size() - 1;
		for (size_t i = hash & mask;; i = (i + 1) & mask) {
			const Slot &slot = slots_[i];
			if (!slot.text) {
				return false;
			}
			if (slot.hash == hash && Matches(slot.text, source, target)) {
				return true;
			}
		}
	}

	// A hint that `hash` is looked up soon.
	void Prefetch(uint64_t hash) const {
		if (!slots_.empty()) {
			__builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
		}
	}

	// The caller has checked that the edge is not held.
	void Insert(std::string_view source, std::string_view target, uint64_t hash) {
		if ((size_ + 1) * 4 > slots_.size() * 3) {
			Grow();
		}
		Place(Slot {hash, Store(source, target)});
		++size_;
	}

private:
	struct Slot {
		uint64_t hash;
		const char *text; // lengths then bytes, in a block; null for an empty slot
	};

	static constexpr size_t kHeader = 2 * sizeof(uint32_t);
	static constexpr size_t kFirstBlockBytes = 256;
	static constexpr size_t kBlockBytes = size_t(1) << 16;
	static constexpr size_t kLargeEdgeBytes = 1024;

	static bool Matches(const char *text, std::string_view source, std::string_view target) {
		uint32_t lengths[2];
		std::memcpy(lengths, text, kHeader);
		return lengths[0] == source.size() && lengths[1] == target.size() && SameBytes(text + kHeader, source) &&
		       SameBytes(text + kHeader + source.size(), target);
	}

	static bool SameBytes(const char *held, std::string_view text) {
		return text.empty() || std::memcmp(held, text.data(), text.size()) == 0;
	}

	const char *Store(std::string_view source, std::string_view target) {
		size_t need = kHeader + source.size() + target.size();
		char *text;
		if (need > kLargeEdgeBytes) {
			// A large edge gets a block of its own, so a block's unused tail stays small.
			blocks_.push_back(std::make_unique<char[]>(need));
			text = blocks_.back().get();
		} else {
			if (block_room_ < need) {
				// Blocks start small and double, so a group of a few edges holds little.
				size_t grown = block_bytes_ ? block_bytes_ * 2 : kFirstBlockBytes;
				block_bytes_ = std::max(need, std::min(kBlockBytes, grown));
				blocks_.push_back(std::make_unique<char[]>(block_bytes_));
				block_next_ = blocks_.back().get();
				block_room_ = block_bytes_;
			}
			text = block_next_;
			block_next_ += need;
			block_room_ -= need;
		}
		uint32_t lengths[2] {static_cast<uint32_t>(source.size()), static_cast<uint32_t>(target.size())};
		std::memcpy(text, lengths, kHeader);
		if (!source.empty()) {
			std::memcpy(text + kHeader, source.data(), source.size());
		}
		if (!target.empty()) {
			std::memcpy(text + kHeader + source.size(), target.data(), target.size());
		}
		return text;
	}

	void Place(const Slot &slot) {
		size_t mask = slots_.size() - 1;
		size_t i = slot.hash & mask;
		while (slots_[i].text) {
			i = (i + 1) & mask;
		}
		slots_[i] = slot;
	}

	void Grow() {
		std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2, Slot {0, nullptr});
		old.swap(slots_);
		for (const Slot &slot : old) {
			if (slot.text) {
				Place(slot);
			}
		}
	}

	std::vector<Slot> slots_;
	std::vector<std::unique_ptr<char[]>> blocks_;
	char *block_next_ = nullptr;
	size_t block_room_ = 0;
	size_t block_bytes_ = 0;
	size_t size_ = 0;
};

} // namespace drev
