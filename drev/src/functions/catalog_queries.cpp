// drev_get_constraints and the per-connection compile probes.
#include "engine/scalar.hpp"
#include "functions/functions.hpp"

namespace drev {

void RegisterCatalogQueries(duckdb_connection connection, const StatePtr &state) {
	RegisterScalar(connection, state,
	               {"drev_get_constraints", 0, DUCKDB_TYPE_VARCHAR,
	                [](CallContext &call, const std::vector<Arg> &) -> ScalarOutput {
		                return call.state.catalog.ConstraintsJson();
	                }});
	RegisterScalar(connection, state,
	               {"drev_last_compile_was_contradiction", 0, DUCKDB_TYPE_BOOLEAN,
	                [](CallContext &call, const std::vector<Arg> &) -> ScalarOutput {
		                return call.state.Probe(call.connection_id).last_compile_was_contradiction;
	                }});
	RegisterScalar(connection, state,
	               {"drev_asserted_key_compile_count", 0, DUCKDB_TYPE_BIGINT,
	                [](CallContext &call, const std::vector<Arg> &) -> ScalarOutput {
		                return call.state.Probe(call.connection_id).asserted_key_compile_count;
	                }});
}

} // namespace drev
