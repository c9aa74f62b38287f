// Reading and writing DuckDB vectors in the engine's aggregate functions (path
// search, graph algorithms): the C API hands an aggregate flat vectors, and
// its answer is a LIST of STRUCTs written element by element.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/threads.hpp"
#include "engine/capi.hpp"

namespace drev::aggregate_rows {

// An aggregate's state: a pointer to its input, made on the state's first row.
template <class Input>
Input *&InputOf(duckdb_aggregate_state state) {
	return *reinterpret_cast<Input **>(state);
}

inline idx_t PointerStateSize(duckdb_function_info) {
	return sizeof(void *);
}

template <class Input>
void InitInput(duckdb_function_info, duckdb_aggregate_state state) {
	InputOf<Input>(state) = nullptr;
}

template <class Input>
void DestroyInputs(duckdb_aggregate_state *states, idx_t count) {
	for (idx_t i = 0; i < count; ++i) {
		delete InputOf<Input>(states[i]);
		InputOf<Input>(states[i]) = nullptr;
	}
}

template <class Input>
Input &Claim(duckdb_aggregate_state state) {
	auto *&input = InputOf<Input>(state);
	if (!input) {
		input = new Input();
	}
	return *input;
}

// An aggregate's combine: each source state that holds input is merged into
// its target by `merge(into, from)`; a failure is the statement's error.
template <class Input, class Merge>
void CombineInputs(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_aggregate_state *target,
                   idx_t count, Merge &&merge) noexcept {
	try {
		for (idx_t i = 0; i < count; ++i) {
			Input *from = InputOf<Input>(source[i]);
			if (from) {
				merge(Claim<Input>(target[i]), *from);
			}
		}
	} catch (const std::exception &error) {
		duckdb_aggregate_function_set_error(info, MessageOf(error).c_str());
	}
}

inline bool IsValid(duckdb_vector vector, idx_t row) {
	uint64_t *validity = duckdb_vector_get_validity(vector);
	return !validity || duckdb_validity_row_is_valid(validity, row);
}

inline std::string Text(duckdb_string_t &value) {
	return std::string(duckdb_string_t_data(&value), duckdb_string_t_length(value));
}

inline std::string TextAt(duckdb_vector vector, idx_t row) {
	return Text(static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector))[row]);
}

// A list of texts; a missing list is empty, a missing element is left out.
inline std::vector<std::string> TextsAt(duckdb_vector vector, idx_t row) {
	std::vector<std::string> out;
	if (!IsValid(vector, row)) {
		return out;
	}
	auto entry = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(vector))[row];
	duckdb_vector child = duckdb_list_vector_get_child(vector);
	for (uint64_t i = 0; i < entry.length; ++i) {
		if (IsValid(child, entry.offset + i)) {
			out.push_back(TextAt(child, entry.offset + i));
		}
	}
	return out;
}


// A vector's values and validity, read once per chunk rather than once per row.
struct Column {
	explicit Column(duckdb_vector vector)
	    : vector(vector), data(vector ? duckdb_vector_get_data(vector) : nullptr),
	      validity(vector ? duckdb_vector_get_validity(vector) : nullptr) {
	}
	// The mask's bit read in place, not through a call into DuckDB per row and column.
	bool Valid(idx_t row) const {
		return !validity || ((validity[row >> 6] >> (row & 63)) & 1) != 0;
	}
	duckdb_vector vector;
	void *data;
	uint64_t *validity;
};

template <class Key>
Key KeyAt(const Column &column, idx_t row);

template <>
inline int64_t KeyAt<int64_t>(const Column &column, idx_t row) {
	return static_cast<const int64_t *>(column.data)[row];
}

template <>
inline std::string KeyAt<std::string>(const Column &column, idx_t row) {
	return Text(static_cast<duckdb_string_t *>(column.data)[row]);
}


template <class T>
void Append(std::vector<T> &into, std::vector<T> &from) {
	if (into.empty()) {
		into.swap(from);
	} else {
		into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
	}
	from.clear();
}


// The edges an aggregate collects (graph algorithms, path searches), end by
// end in arrival order; a state's edges join another's when states merge.
template <class Key>
struct EdgeEnds {
	std::vector<Key> source, target;

	size_t Size() const {
		return source.size();
	}
	void Add(const Column &sources, const Column &targets, idx_t row) {
		source.push_back(KeyAt<Key>(sources, row));
		target.push_back(KeyAt<Key>(targets, row));
	}
	void Absorb(EdgeEnds &other) {
		Append(source, other.source);
		Append(target, other.target);
	}
	// `before`, then every end: the values a graph over these edges interns.
	std::vector<Key> Values(const std::vector<Key> &before = {}) const {
		std::vector<Key> values;
		values.reserve(before.size() + 2 * source.size());
		values.insert(values.end(), before.begin(), before.end());
		values.insert(values.end(), source.begin(), source.end());
		values.insert(values.end(), target.begin(), target.end());
		return values;
	}
};

// ---------------------------------------------------------------------------
// Fingerprints: what a kept graph is built from, as a multiset
// ---------------------------------------------------------------------------

inline uint64_t Mix(uint64_t x) {
	x += 0x9e3779b97f4a7c15ULL;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
	return x ^ (x >> 31);
}

inline uint64_t HashKey(int64_t value) {
	return Mix(uint64_t(value));
}

inline uint64_t HashKey(const std::string &value) {
	return Mix(std::hash<std::string_view>()(value));
}

// Sums of two independent hashes of each element: equal for equal multisets
// whatever order the rows arrived in.
struct MultisetHash {
	uint64_t a = 0, b = 0;
	void Add(uint64_t h) {
		a += Mix(h ^ 0x243f6a8885a308d3ULL);
		b += Mix(h * 0x13198a2e03707345ULL + 0xa4093822299f31d0ULL);
	}
};

// Every node value with its dense id, ids in the order of the values.
template <class Key>
class NodeIds {
public:
	explicit NodeIds(std::vector<Key> values) : values_(std::move(values)) {
		std::sort(values_.begin(), values_.end());
		values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
	}
	uint32_t Id(const Key &value) const {
		return uint32_t(std::lower_bound(values_.begin(), values_.end(), value) - values_.begin());
	}
	// The id of any value, or none when the ids were not built from it.
	std::optional<uint32_t> Find(const Key &value) const {
		auto at = std::lower_bound(values_.begin(), values_.end(), value);
		if (at == values_.end() || *at != value) {
			return std::nullopt;
		}
		return uint32_t(at - values_.begin());
	}
	const Key &Value(uint32_t id) const {
		return values_[id];
	}
	uint32_t Count() const {
		return uint32_t(values_.size());
	}
	size_t Bytes() const {
		return values_.capacity() * sizeof(Key);
	}

private:
	std::vector<Key> values_;
};

// Text keys repeat (every edge names two nodes): the distinct values are
// found by hashing, in shards by hash on threads of their own, only they are
// sorted, and a value's id is a lookup in its shard.
template <>
class NodeIds<std::string> {
public:
	explicit NodeIds(std::vector<std::string> values) {
		const size_t shards = ThreadsFor(values.size(), size_t(1) << 16);
		index_.resize(shards);
		// Each part hashes a slice of the values into one list per shard.
		const size_t parts = shards;
		std::vector<std::vector<std::vector<std::string_view>>> routed(parts,
		                                                                std::vector<std::vector<std::string_view>>(shards));
		RunParts(parts, [&](size_t part) {
			size_t begin = values.size() * part / parts, end = values.size() * (part + 1) / parts;
			for (size_t i = begin; i < end; ++i) {
				routed[part][Shard(values[i])].push_back(values[i]);
			}
		});
		std::vector<std::vector<std::string_view>> distinct(shards);
		RunParts(shards, [&](size_t shard) {
			std::unordered_set<std::string_view> seen;
			for (size_t part = 0; part < parts; ++part) {
				for (auto value : routed[part][shard]) {
					if (seen.insert(value).second) {
						distinct[shard].push_back(value);
					}
				}
			}
		});
		for (auto &shard : distinct) {
			for (auto value : shard) {
				values_.emplace_back(value);
			}
		}
		std::sort(values_.begin(), values_.end());
		// Views into values_, which no longer changes.
		RunParts(shards, [&](size_t shard) {
			index_[shard].reserve(distinct[shard].size());
			for (uint32_t id = 0; id < values_.size(); ++id) {
				if (Shard(values_[id]) == shard) {
					index_[shard].emplace(values_[id], id);
				}
			}
		});
	}
	// Only values the ids were built from are asked for.
	uint32_t Id(const std::string &value) const {
		return index_[Shard(value)].find(value)->second;
	}
	std::optional<uint32_t> Find(const std::string &value) const {
		auto &shard = index_[Shard(value)];
		auto at = shard.find(value);
		if (at == shard.end()) {
			return std::nullopt;
		}
		return at->second;
	}
	const std::string &Value(uint32_t id) const {
		return values_[id];
	}
	uint32_t Count() const {
		return uint32_t(values_.size());
	}
	// An estimate: each value's text and string, and a hash node per value.
	size_t Bytes() const {
		size_t bytes = values_.capacity() * sizeof(std::string);
		for (auto &value : values_) {
			bytes += value.capacity() > 15 ? value.capacity() : 0;
		}
		return bytes + values_.size() * (sizeof(std::string_view) + sizeof(uint32_t) + 3 * sizeof(void *));
	}

private:
	size_t Shard(std::string_view value) const {
		// The high bits: the shard's own table hashes by the low ones.
		return index_.size() == 1 ? 0 : (std::hash<std::string_view>()(value) >> 40) % index_.size();
	}

	std::vector<std::string> values_;
	std::vector<std::unordered_map<std::string_view, uint32_t>> index_;
};

// Integer keys are mostly dense (generated ids): when their range is not much
// wider than their number, a value's id is read from an array over the range,
// built in one pass with no sort; ids still follow the order of the values.
template <>
class NodeIds<int64_t> {
public:
	explicit NodeIds(std::vector<int64_t> values) {
		if (values.empty()) {
			return;
		}
		auto [low, high] = std::minmax_element(values.begin(), values.end());
		low_ = *low;
		// Unsigned: a range across the whole of int64 must not overflow.
		uint64_t span = uint64_t(*high) - uint64_t(*low);
		if (span < 4 * uint64_t(values.size()) + 1024) {
			dense_.assign(span + 1, kAbsent);
			for (int64_t value : values) {
				dense_[uint64_t(value) - uint64_t(low_)] = 0;
			}
			for (uint64_t at = 0; at <= span; ++at) {
				if (dense_[at] != kAbsent) {
					dense_[at] = uint32_t(values_.size());
					values_.push_back(int64_t(uint64_t(low_) + at));
				}
			}
			return;
		}
		values_ = std::move(values);
		std::sort(values_.begin(), values_.end());
		values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
	}
	// Only values the ids were built from are asked for.
	uint32_t Id(int64_t value) const {
		if (!dense_.empty()) {
			return dense_[uint64_t(value) - uint64_t(low_)];
		}
		return uint32_t(std::lower_bound(values_.begin(), values_.end(), value) - values_.begin());
	}
	std::optional<uint32_t> Find(int64_t value) const {
		if (!dense_.empty()) {
			uint64_t at = uint64_t(value) - uint64_t(low_);
			if (at >= dense_.size() || dense_[at] == kAbsent) {
				return std::nullopt;
			}
			return dense_[at];
		}
		auto at = std::lower_bound(values_.begin(), values_.end(), value);
		if (at == values_.end() || *at != value) {
			return std::nullopt;
		}
		return uint32_t(at - values_.begin());
	}
	int64_t Value(uint32_t id) const {
		return values_[id];
	}
	uint32_t Count() const {
		return uint32_t(values_.size());
	}
	size_t Bytes() const {
		return dense_.capacity() * sizeof(uint32_t) + values_.capacity() * sizeof(int64_t);
	}

private:
	static constexpr uint32_t kAbsent = UINT32_MAX;
	int64_t low_ = 0;
	std::vector<uint32_t> dense_;
	std::vector<int64_t> values_;
};

// A vector's validity mask, made writable once for the rows about to be written.
class Nulls {
public:
	explicit Nulls(duckdb_vector vector) : vector_(vector) {
	}
	void Set(idx_t row) {
		if (!mask_) {
			duckdb_vector_ensure_validity_writable(vector_);
			mask_ = duckdb_vector_get_validity(vector_);
		}
		duckdb_validity_set_row_invalid(mask_, row);
	}
	// Rows [begin, begin + count): a word of the mask at a time.
	void SetRange(idx_t begin, idx_t count) {
		idx_t row = begin, end = begin + count;
		for (; row < end && row % 64 != 0; ++row) {
			Set(row);
		}
		if (row + 64 <= end) {
			Set(row); // makes the mask writable
			std::fill(mask_ + row / 64, mask_ + end / 64, uint64_t(0));
			row = end / 64 * 64;
		}
		for (; row < end; ++row) {
			Set(row);
		}
	}

private:
	duckdb_vector vector_;
	uint64_t *mask_ = nullptr;
};

template <class Key>
void WriteKey(duckdb_vector vector, idx_t row, const Key &value);

template <>
inline void WriteKey<int64_t>(duckdb_vector vector, idx_t row, const int64_t &value) {
	static_cast<int64_t *>(duckdb_vector_get_data(vector))[row] = value;
}

template <>
inline void WriteKey<std::string>(duckdb_vector vector, idx_t row, const std::string &value) {
	duckdb_vector_assign_string_element_len(vector, row, value.data(), value.size());
}

inline void WriteText(duckdb_vector vector, idx_t row, const std::string &value) {
	duckdb_vector_assign_string_element_len(vector, row, value.data(), value.size());
}

// Room for `added` more elements in a list vector; the index of the first.
inline idx_t Grow(duckdb_vector list, idx_t added) {
	idx_t base = duckdb_list_vector_get_size(list);
	if (duckdb_list_vector_reserve(list, base + added) == DuckDBError ||
	    duckdb_list_vector_set_size(list, base + added) == DuckDBError) {
		throw std::runtime_error("drev: could not make room for an aggregate's answer");
	}
	return base;
}


inline LogicalType StructOf(const std::vector<std::pair<const char *, duckdb_logical_type>> &fields) {
	std::vector<duckdb_logical_type> types;
	std::vector<const char *> names;
	for (auto &[name, type] : fields) {
		names.push_back(name);
		types.push_back(type);
	}
	return LogicalType(duckdb_create_struct_type(types.data(), names.data(), idx_t(fields.size())));
}

} // namespace drev::aggregate_rows
