// drev_add_edge: the library reports edges as it writes them;
// drev_edge_cache_overflow: or that they would not fit.
#include <memory>
#include <vector>

#include "engine/scalar.hpp"
#include "functions/functions.hpp"
#include "graph/edge_rows.hpp"

namespace drev {

namespace {

constexpr size_t kAddEdgeArity = 5;

// A load reports every edge it writes, hundreds of thousands in one
// statement: the chunk is read straight from DuckDB's vectors and handed to
// the cache in batches, without the row-by-row wrapper's copies.
void ExecuteAddEdge(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) noexcept {
	try {
		auto &state = *static_cast<StatePtr *>(duckdb_scalar_function_get_extra_info(info));
		idx_t rows = duckdb_data_chunk_get_size(input);
		duckdb_string_t *data[kAddEdgeArity];
		uint64_t *validity[kAddEdgeArity];
		for (size_t c = 0; c < kAddEdgeArity; ++c) {
			duckdb_vector vector = duckdb_data_chunk_get_vector(input, c);
			data[c] = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector));
			validity[c] = duckdb_vector_get_validity(vector);
		}
		auto read = [&](size_t c, size_t row) -> std::optional<std::string_view> {
			if (validity[c] && !duckdb_validity_row_is_valid(validity[c], row)) {
				return std::nullopt;
			}
			return std::string_view(duckdb_string_t_data(&data[c][row]), duckdb_string_t_length(data[c][row]));
		};
		thread_local std::vector<EdgeCache::Edge> batch;
		AddEdgeRows(state->edges, rows, read, static_cast<bool *>(duckdb_vector_get_data(output)), batch);
	} catch (const std::exception &error) {
		duckdb_scalar_function_set_error(info, MessageOf(error).c_str());
	} catch (...) {
		duckdb_scalar_function_set_error(info, "drev: unknown error");
	}
}

// Every call records: never folded or deduplicated, and NULL arguments reach
// the function (a NULL end answers false, a NULL name is refused).
void RegisterAddEdge(duckdb_connection connection, const StatePtr &state) {
	RegisterVectorScalar(connection, kAddEdgeFunction, std::vector<duckdb_type>(kAddEdgeArity, DUCKDB_TYPE_VARCHAR),
	                     DUCKDB_TYPE_BOOLEAN, ExecuteAddEdge, new StatePtr(state),
	                     [](void *ptr) { delete static_cast<StatePtr *>(ptr); });
}

} // namespace

void RegisterEdgeCache(duckdb_connection connection, const StatePtr &state) {
	RegisterAddEdge(connection, state);
	// A load with more edges than the cache can hold reports this instead of its edges.
	RegisterScalar(connection, state,
	               {"drev_edge_cache_overflow", 0, DUCKDB_TYPE_BOOLEAN,
	                [](CallContext &call, const std::vector<Arg> &) -> ScalarOutput {
		                call.state.edges.MarkIncomplete();
		                return true;
	                }});
}

} // namespace drev
