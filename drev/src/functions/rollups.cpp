// Aggregates that compute many of a group's rollups in one pass.
//
// A grouped pass that needs many statistics of one group (the feature table's
// counts, rates, category shares, sums and window sums, each an aggregate of
// its own) spends most of its time on them when groups are many: DuckDB
// updates each aggregate's states in a pass of its own over a chunk's rows,
// and a group's states do not stay in cache between the passes. These update
// all of a group's figures at once.
//
// drev_true_counts(b1, ..., bn): the group's rows, and for each argument the
// rows on which it is true (NULL is not true): STRUCT {rows, t1, ..., tn} of
// BIGINTs.
//
// drev_number_stats(x, w1, ..., wk), x a DOUBLE or a BIGINT: over the rows
// where x is known, their count, sum, minimum and maximum, and each window's
// sum (the rows where wi is true): STRUCT {known BIGINT, sum, min, max,
// sum_1, ..., sum_k}, each as DuckDB's own SUM, MIN and MAX of x would give
// it (a BIGINT's sums are HUGEINT; NULL where no value is known, but a
// window's sum is 0 then; NaN is the greatest DOUBLE, so a NaN is the
// maximum and never the minimum of others).
//
// Both count in 32 bits, which keeps a group's state small (its width is
// most of a grouped pass's cost): a group of more rows fails the statement.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/capi.hpp"
#include "functions/aggregate_rows.hpp"
#include "functions/functions.hpp"

namespace drev {

namespace {

constexpr const char *kTrueCounts = "drev_true_counts";
constexpr const char *kNumberStats = "drev_number_stats";
// drev_true_counts takes 1 to 16 Booleans, drev_number_stats 0 to 8 windows;
// a caller with more splits them over calls.
constexpr idx_t kMostConditions = 16;
constexpr idx_t kMostWindows = 8;

// The number of Boolean arguments of an overload, kept as its extra info.
idx_t FlagsOf(duckdb_function_info info) {
	return *static_cast<idx_t *>(duckdb_aggregate_function_get_extra_info(info));
}

bool IsTrue(const bool *values, const uint64_t *validity, idx_t row) {
	return (!validity || (validity[row / 64] >> (row % 64)) & 1) && values[row];
}

struct Flags {
	std::array<const bool *, kMostConditions> values {};
	std::array<const uint64_t *, kMostConditions> validity {};
	Flags(duckdb_data_chunk input, idx_t first, idx_t count) {
		for (idx_t f = 0; f < count; ++f) {
			duckdb_vector vector = duckdb_data_chunk_get_vector(input, first + f);
			values[f] = static_cast<const bool *>(duckdb_vector_get_data(vector));
			validity[f] = duckdb_vector_get_validity(vector);
		}
	}
	bool operator()(idx_t flag, idx_t row) const {
		return IsTrue(values[flag], validity[flag], row);
	}
};

// A group too big for the 32-bit counts: the statement fails, naming the aggregate.
void TooManyRows(duckdb_function_info info, const char *name) {
	std::string message = std::string("drev: ") + name + " counts at most 4294967295 rows in one group";
	duckdb_aggregate_function_set_error(info, message.c_str());
}

template <class Field>
Field *FieldOut(duckdb_vector result, idx_t field) {
	return static_cast<Field *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(result, field)));
}

void SetNull(duckdb_vector result, idx_t field, idx_t row) {
	duckdb_vector child = duckdb_struct_vector_get_child(result, field);
	duckdb_vector_ensure_validity_writable(child);
	duckdb_validity_set_row_invalid(duckdb_vector_get_validity(child), row);
}

LogicalType StructOfFields(const std::vector<std::pair<std::string, duckdb_logical_type>> &fields) {
	std::vector<std::pair<const char *, duckdb_logical_type>> named;
	for (auto &[name, type] : fields) {
		named.emplace_back(name.c_str(), type);
	}
	return aggregate_rows::StructOf(named);
}

void AddOverload(duckdb_aggregate_function_set set, const char *name, const std::vector<duckdb_logical_type> &params,
                 duckdb_logical_type answer, idx_t flags, duckdb_aggregate_state_size size,
                 duckdb_aggregate_init_t init, duckdb_aggregate_update_t update, duckdb_aggregate_combine_t combine,
                 duckdb_aggregate_finalize_t finalize) {
	AggregateFunction function(duckdb_create_aggregate_function());
	duckdb_aggregate_function_set_name(function.get(), name);
	for (auto param : params) {
		duckdb_aggregate_function_add_parameter(function.get(), param);
	}
	duckdb_aggregate_function_set_return_type(function.get(), answer);
	duckdb_aggregate_function_set_functions(function.get(), size, init, update, combine, finalize);
	duckdb_aggregate_function_set_extra_info(function.get(), new idx_t(flags),
	                                         [](void *data) { delete static_cast<idx_t *>(data); });
	// A row whose arguments are NULL is still one of the group's rows.
	duckdb_aggregate_function_set_special_handling(function.get());
	if (duckdb_add_aggregate_function_to_set(set, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not add an overload of ") + name);
	}
}

// --- drev_true_counts ---------------------------------------------------------

namespace true_counts {

// Counts of 32 bits keep a group's state small (its width is most of the
// cost); a group's rows bound every count, so only theirs can overflow.
uint32_t *CountsOf(duckdb_aggregate_state state) {
	return reinterpret_cast<uint32_t *>(state);
}

idx_t StateSize(duckdb_function_info info) {
	return (FlagsOf(info) + 1) * sizeof(uint32_t);
}

void Init(duckdb_function_info info, duckdb_aggregate_state state) {
	std::fill_n(CountsOf(state), FlagsOf(info) + 1, uint32_t(0));
}

void Update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state *states) noexcept {
	idx_t flags = FlagsOf(info), rows = duckdb_data_chunk_get_size(input);
	Flags is_true(input, 0, flags);
	for (idx_t row = 0; row < rows; ++row) {
		uint32_t *counts = CountsOf(states[row]);
		if (++counts[0] == 0) {
			--counts[0];
			return TooManyRows(info, kTrueCounts);
		}
		for (idx_t f = 0; f < flags; ++f) {
			counts[f + 1] += is_true(f, row);
		}
	}
}

void Combine(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_aggregate_state *target,
             idx_t count) noexcept {
	idx_t width = FlagsOf(info) + 1;
	for (idx_t i = 0; i < count; ++i) {
		const uint32_t *from = CountsOf(source[i]);
		uint32_t *into = CountsOf(target[i]);
		if (into[0] + from[0] < into[0]) {
			return TooManyRows(info, kTrueCounts);
		}
		for (idx_t c = 0; c < width; ++c) {
			into[c] += from[c];
		}
	}
}

void Finalize(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_vector result, idx_t count,
              idx_t offset) noexcept {
	idx_t width = FlagsOf(info) + 1;
	for (idx_t c = 0; c < width; ++c) {
		int64_t *out = FieldOut<int64_t>(result, c) + offset;
		for (idx_t i = 0; i < count; ++i) {
			out[i] = CountsOf(source[i])[c];
		}
	}
}

void Register(duckdb_connection connection) {
	AggregateFunctionSet set(duckdb_create_aggregate_function_set(kTrueCounts));
	LogicalType boolean = MakeType(DUCKDB_TYPE_BOOLEAN), bigint = MakeType(DUCKDB_TYPE_BIGINT);
	std::vector<std::pair<std::string, duckdb_logical_type>> fields = {{"rows", bigint.get()}};
	std::vector<duckdb_logical_type> params;
	for (idx_t flags = 1; flags <= kMostConditions; ++flags) {
		fields.emplace_back("t" + std::to_string(flags), bigint.get());
		params.push_back(boolean.get());
		LogicalType answer = StructOfFields(fields);
		AddOverload(set.get(), kTrueCounts, params, answer.get(), flags, StateSize, Init, Update, Combine, Finalize);
	}
	if (duckdb_register_aggregate_function_set(connection, set.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + kTrueCounts);
	}
}

} // namespace true_counts

// --- drev_number_stats --------------------------------------------------------

namespace number_stats {

// DuckDB's order of DOUBLEs, NaN above every other value.
inline bool Below(double a, double b) {
	return !std::isnan(a) && (std::isnan(b) || a < b);
}
inline bool Below(int64_t a, int64_t b) {
	return a < b;
}

// A BIGINT sum, exact, as DuckDB's HUGEINT halves: a state's fields are only
// as aligned as a word, too little for a 128-bit integer of its own.
struct Wide {
	uint64_t lower = 0;
	int64_t upper = 0;
	__int128 Get() const {
		return static_cast<__int128>((static_cast<unsigned __int128>(static_cast<uint64_t>(upper)) << 64) | lower);
	}
	void Set(__int128 value) {
		lower = static_cast<uint64_t>(static_cast<unsigned __int128>(value));
		upper = static_cast<int64_t>(value >> 64);
	}
	Wide &operator+=(int64_t value) {
		Set(Get() + value);
		return *this;
	}
	Wide &operator+=(const Wide &other) {
		Set(Get() + other.Get());
		return *this;
	}
};

template <class Value>
using SumOf = std::conditional_t<std::is_same_v<Value, double>, double, Wide>;

// A window keeps only its sum: 0 when no value is known in it.
template <class Value>
using Window = SumOf<Value>;

template <class Value>
struct Head {
	SumOf<Value> sum;
	Value min, max;
	uint32_t known; // bounded as drev_true_counts' rows
};

template <class Value>
Head<Value> *HeadOf(duckdb_aggregate_state state) {
	return reinterpret_cast<Head<Value> *>(state);
}

template <class Value>
Window<Value> *WindowsOf(duckdb_aggregate_state state) {
	return reinterpret_cast<Window<Value> *>(reinterpret_cast<char *>(state) + sizeof(Head<Value>));
}

template <class Value>
idx_t StateSize(duckdb_function_info info) {
	return sizeof(Head<Value>) + FlagsOf(info) * sizeof(Window<Value>);
}

template <class Value>
void Init(duckdb_function_info info, duckdb_aggregate_state state) {
	*HeadOf<Value>(state) = Head<Value> {SumOf<Value>(), Value(), Value(), 0};
	std::fill_n(WindowsOf<Value>(state), FlagsOf(info), Window<Value>());
}

// False when the group already holds as many values as it can count.
template <class Value>
bool Take(Head<Value> &head, Value value) {
	if (head.known == UINT32_MAX) {
		return false;
	}
	if (head.known == 0 || Below(value, head.min)) {
		head.min = value;
	}
	if (head.known == 0 || Below(head.max, value)) {
		head.max = value;
	}
	head.sum += value;
	++head.known;
	return true;
}

template <class Value>
void Update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state *states) noexcept {
	idx_t windows = FlagsOf(info), rows = duckdb_data_chunk_get_size(input);
	duckdb_vector numbers = duckdb_data_chunk_get_vector(input, 0);
	auto *values = static_cast<const Value *>(duckdb_vector_get_data(numbers));
	const uint64_t *validity = duckdb_vector_get_validity(numbers);
	Flags within(input, 1, windows);
	for (idx_t row = 0; row < rows; ++row) {
		if (validity && !((validity[row / 64] >> (row % 64)) & 1)) {
			continue;
		}
		Value value = values[row];
		if (!Take(*HeadOf<Value>(states[row]), value)) {
			return TooManyRows(info, kNumberStats);
		}
		Window<Value> *window = WindowsOf<Value>(states[row]);
		for (idx_t w = 0; w < windows; ++w) {
			if (within(w, row)) {
				window[w] += value;
			}
		}
	}
}

template <class Value>
void Combine(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_aggregate_state *target,
             idx_t count) noexcept {
	idx_t windows = FlagsOf(info);
	for (idx_t i = 0; i < count; ++i) {
		const Head<Value> &from = *HeadOf<Value>(source[i]);
		Head<Value> &into = *HeadOf<Value>(target[i]);
		if (from.known) {
			if (into.known + from.known < into.known) {
				return TooManyRows(info, kNumberStats);
			}
			if (into.known == 0 || Below(from.min, into.min)) {
				into.min = from.min;
			}
			if (into.known == 0 || Below(into.max, from.max)) {
				into.max = from.max;
			}
			into.sum += from.sum;
			into.known += from.known;
		}
		const Window<Value> *from_windows = WindowsOf<Value>(source[i]);
		Window<Value> *into_windows = WindowsOf<Value>(target[i]);
		for (idx_t w = 0; w < windows; ++w) {
			into_windows[w] += from_windows[w];
		}
	}
}

inline double Out(double sum) {
	return sum;
}
inline duckdb_hugeint Out(const Wide &sum) {
	duckdb_hugeint out;
	out.lower = sum.lower;
	out.upper = sum.upper;
	return out;
}

template <class Value>
void Finalize(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_vector result, idx_t count,
              idx_t offset) noexcept {
	using SumOut = decltype(Out(SumOf<Value>()));
	idx_t windows = FlagsOf(info);
	auto *known = FieldOut<int64_t>(result, 0) + offset;
	auto *sums = FieldOut<SumOut>(result, 1) + offset;
	auto *mins = FieldOut<Value>(result, 2) + offset;
	auto *maxes = FieldOut<Value>(result, 3) + offset;
	for (idx_t i = 0; i < count; ++i) {
		const Head<Value> &head = *HeadOf<Value>(source[i]);
		known[i] = static_cast<int64_t>(head.known);
		if (head.known == 0) {
			for (idx_t field : {1, 2, 3}) {
				SetNull(result, field, offset + i);
			}
			continue;
		}
		sums[i] = Out(head.sum);
		mins[i] = head.min;
		maxes[i] = head.max;
	}
	for (idx_t w = 0; w < windows; ++w) {
		auto *window_sums = FieldOut<SumOut>(result, 4 + w) + offset;
		for (idx_t i = 0; i < count; ++i) {
			window_sums[i] = Out(WindowsOf<Value>(source[i])[w]);
		}
	}
}

template <class Value>
void AddOverloads(duckdb_aggregate_function_set set, duckdb_type value_type, duckdb_type sum_type) {
	LogicalType boolean = MakeType(DUCKDB_TYPE_BOOLEAN), bigint = MakeType(DUCKDB_TYPE_BIGINT);
	LogicalType value = MakeType(value_type), sum = MakeType(sum_type);
	std::vector<std::pair<std::string, duckdb_logical_type>> fields = {
	    {"known", bigint.get()}, {"sum", sum.get()}, {"min", value.get()}, {"max", value.get()}};
	std::vector<duckdb_logical_type> params = {value.get()};
	for (idx_t windows = 0; windows <= kMostWindows; ++windows) {
		if (windows > 0) {
			fields.emplace_back("sum_" + std::to_string(windows), sum.get());
			params.push_back(boolean.get());
		}
		LogicalType answer = StructOfFields(fields);
		AddOverload(set, kNumberStats, params, answer.get(), windows, StateSize<Value>, Init<Value>, Update<Value>,
		            Combine<Value>, Finalize<Value>);
	}
}

void Register(duckdb_connection connection) {
	AggregateFunctionSet set(duckdb_create_aggregate_function_set(kNumberStats));
	AddOverloads<double>(set.get(), DUCKDB_TYPE_DOUBLE, DUCKDB_TYPE_DOUBLE);
	AddOverloads<int64_t>(set.get(), DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_HUGEINT);
	if (duckdb_register_aggregate_function_set(connection, set.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + kNumberStats);
	}
}

} // namespace number_stats

} // namespace

void RegisterRollups(duckdb_connection connection) {
	true_counts::Register(connection);
	number_stats::Register(connection);
}

} // namespace drev
