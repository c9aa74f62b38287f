// drev_solve_kept_value(name, key, current): the value of the first solution
// of variable `name`'s last kept answer on the calling connection (see
// solve/handed_answer.hpp, KeptAnswers) at the instance whose integer key is
// `key`; `current` when no instance has that key, or `key` is NULL. The
// variable's instances must be named by one integer column (its rows'
// key_integer); `name` must be a constant.
//
// A write-back that sets a variable's column from its answer reads the table
// once and looks each row's key up, where a join to the answer's rows builds
// a hash table of every instance first:
//   UPDATE t SET v = drev_solve_kept_value('x', id, v)
//   WHERE v IS DISTINCT FROM drev_solve_kept_value('x', id, v)
// writes exactly the rows whose value differs. The answer is the one kept as
// the statement is bound, held until it ends.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "functions/functions.hpp"
#include "solve/handed_answer.hpp"

namespace drev {

namespace {

constexpr const char *kFunction = "drev_solve_kept_value";

// Keys spread over at most this many times as many integers as there are
// instances are looked up by their offset from the least; others by hashing.
constexpr int64_t kDenseSpread = 4;

struct KeptValueBind {
	std::shared_ptr<const solve::HandedAnswer> answer;
	const double *values = nullptr; // the first solution's, from the variable's first column
	// Dense keys: the instance at key - least, or -1.
	int64_t least = 0;
	std::vector<int32_t> by_offset;
	// Sparse keys: the instance of each key.
	std::unordered_map<int64_t, uint32_t> by_key;
	bool dense = false;

	// The instance named `key`, or -1.
	int64_t Instance(int64_t key) const {
		if (dense) {
			if (key < least) {
				return -1;
			}
			uint64_t offset = static_cast<uint64_t>(key) - static_cast<uint64_t>(least);
			return offset < by_offset.size() ? by_offset[offset] : -1;
		}
		auto found = by_key.find(key);
		return found == by_key.end() ? -1 : static_cast<int64_t>(found->second);
	}
};

std::string ConstantName(duckdb_bind_info info, duckdb_client_context context) {
	duckdb_expression argument = duckdb_scalar_function_bind_get_argument(info, 0);
	struct Destroy {
		duckdb_expression &expression;
		~Destroy() {
			duckdb_destroy_expression(&expression);
		}
	} destroy {argument};
	if (!duckdb_expression_is_foldable(argument)) {
		throw std::invalid_argument(std::string(kFunction) + ": the variable's name must be a constant");
	}
	duckdb_value folded = nullptr;
	duckdb_error_data error = duckdb_expression_fold(context, argument, &folded);
	Value name(folded);
	bool failed = duckdb_error_data_has_error(error);
	std::string message = failed ? duckdb_error_data_message(error) : "";
	duckdb_destroy_error_data(&error);
	if (failed) {
		throw std::invalid_argument(std::string(kFunction) + ": " + message);
	}
	if (!name || duckdb_is_null_value(name.get())) {
		throw std::invalid_argument(std::string(kFunction) + ": the variable's name must not be NULL");
	}
	return TakeVarchar(name.get());
}

void Bind(duckdb_bind_info info) noexcept {
	try {
		auto *state = static_cast<StatePtr *>(duckdb_scalar_function_bind_get_extra_info(info));
		duckdb_client_context raw_context = nullptr;
		duckdb_scalar_function_get_client_context(info, &raw_context);
		ClientContext context(raw_context);
		if (!context) {
			throw std::invalid_argument(std::string(kFunction) + ": no connection to read the answer of");
		}
		std::string wanted = ConstantName(info, context.get());
		uint64_t connection = duckdb_client_context_get_connection_id(context.get());
		auto [answer, variable] = (*state)->kept_answers.Find(connection, wanted);
		if (!answer) {
			throw std::invalid_argument(std::string(kFunction) + ": no solve on this connection kept variable '" +
			                            wanted + "'");
		}
		const solve::KeyList &keys = *answer->keys[variable];
		if (!keys.integral() || answer->solutions.empty()) {
			throw std::invalid_argument(std::string(kFunction) + ": variable '" + wanted +
			                            "' has no instances named by integers in a solution");
		}
		auto data = std::make_unique<KeptValueBind>();
		data->values = answer->solutions[0].column_values.data() + answer->first_column[variable];
		const std::vector<int64_t> &integers = keys.integers();
		uint64_t spread = 0;
		if (!integers.empty()) {
			auto [low, high] = std::minmax_element(integers.begin(), integers.end());
			// (as unsigned: two keys of opposite signs may be more than INT64_MAX apart)
			spread = static_cast<uint64_t>(*high) - static_cast<uint64_t>(*low);
			data->least = *low;
		}
		data->dense = spread < static_cast<uint64_t>(kDenseSpread) * integers.size();
		// A key named twice (never, as the engine grounds one column per key): its last instance.
		if (data->dense) {
			data->by_offset.assign(integers.empty() ? 0 : static_cast<size_t>(spread) + 1, -1);
			for (size_t i = 0; i < integers.size(); ++i) {
				data->by_offset[static_cast<uint64_t>(integers[i]) - static_cast<uint64_t>(data->least)] =
				    static_cast<int32_t>(i);
			}
		} else {
			data->by_key.reserve(integers.size());
			for (size_t i = 0; i < integers.size(); ++i) {
				data->by_key[integers[i]] = static_cast<uint32_t>(i);
			}
		}
		data->answer = std::move(answer);
		duckdb_scalar_function_set_bind_data(info, data.release(),
		                                     [](void *ptr) { delete static_cast<KeptValueBind *>(ptr); });
		// The optimizer copies a call it moves (an `= ANY(list)` beside it is
		// made a join, say): without a copy of its own the copied call would
		// find no bind data at all.
		duckdb_scalar_function_set_bind_data_copy(info, [](void *ptr) -> void * {
			return new KeptValueBind(*static_cast<const KeptValueBind *>(ptr));
		});
	} catch (const std::exception &error) {
		duckdb_scalar_function_bind_set_error(info, MessageOf(error).c_str());
	}
}

void KeptValue(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) noexcept {
	try {
		auto &bind = *static_cast<KeptValueBind *>(duckdb_scalar_function_get_bind_data(info));
		idx_t rows = duckdb_data_chunk_get_size(input);
		duckdb_vector key_vector = duckdb_data_chunk_get_vector(input, 1);
		duckdb_vector current_vector = duckdb_data_chunk_get_vector(input, 2);
		const auto *keys = static_cast<const int64_t *>(duckdb_vector_get_data(key_vector));
		const auto *current = static_cast<const double *>(duckdb_vector_get_data(current_vector));
		uint64_t *key_validity = duckdb_vector_get_validity(key_vector);
		uint64_t *current_validity = duckdb_vector_get_validity(current_vector);
		auto *out = static_cast<double *>(duckdb_vector_get_data(output));
		for (idx_t row = 0; row < rows; ++row) {
			int64_t instance = -1;
			if (!key_validity || duckdb_validity_row_is_valid(key_validity, row)) {
				instance = bind.Instance(keys[row]);
			}
			if (instance >= 0) {
				out[row] = bind.values[instance];
				continue;
			}
			if (current_validity && !duckdb_validity_row_is_valid(current_validity, row)) {
				duckdb_vector_ensure_validity_writable(output);
				duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), row);
				continue;
			}
			out[row] = current[row];
		}
	} catch (const std::exception &error) {
		duckdb_scalar_function_set_error(info, MessageOf(error).c_str());
	}
}

} // namespace

void RegisterSolveKeptValue(duckdb_connection connection, const StatePtr &state) {
	ScalarFunction function(duckdb_create_scalar_function());
	duckdb_scalar_function_set_name(function.get(), kFunction);
	LogicalType text = MakeType(DUCKDB_TYPE_VARCHAR);
	LogicalType bigint = MakeType(DUCKDB_TYPE_BIGINT);
	LogicalType real = MakeType(DUCKDB_TYPE_DOUBLE);
	duckdb_scalar_function_add_parameter(function.get(), text.get());
	duckdb_scalar_function_add_parameter(function.get(), bigint.get());
	duckdb_scalar_function_add_parameter(function.get(), real.get());
	duckdb_scalar_function_set_return_type(function.get(), real.get());
	// NULL keys and NULL current values are the function's to answer.
	duckdb_scalar_function_set_special_handling(function.get());
	duckdb_scalar_function_set_extra_info(function.get(), new StatePtr(state),
	                                      [](void *ptr) { delete static_cast<StatePtr *>(ptr); });
	duckdb_scalar_function_set_bind(function.get(), Bind);
	duckdb_scalar_function_set_function(function.get(), KeptValue);
	if (duckdb_register_scalar_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + kFunction);
	}
}

} // namespace drev
