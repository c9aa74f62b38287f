// drev_get_constraints, the per-connection compile probes and drev_cache_stats.
#include "common/json.hpp"
#include "engine/scalar.hpp"
#include "functions/functions.hpp"

namespace drev {

void RegisterCatalogQueries(duckdb_connection connection, const StatePtr &state) {
	RegisterScalar(connection, state,
	               {"drev_get_constraints", 0, DUCKDB_TYPE_VARCHAR,
	                [](CallContext &call, const std::vector<Arg> &) -> ScalarOutput {
		                return call.state.catalog.ConstraintsJson();
	                }});
	// Sizes of the database's caches, as JSON: for tests, benchmarks and tuning.
	RegisterScalar(connection, state,
	               {"drev_cache_stats", 0, DUCKDB_TYPE_VARCHAR,
	                [](CallContext &call, const std::vector<Arg> &) -> ScalarOutput {
		                auto plans = call.state.plans.Snapshot();
		                auto edges = call.state.edges.Snapshot();
		                JsonObjectWriter plan_json, edge_json, json;
		                plan_json.RawField("entries", std::to_string(plans.entries));
		                plan_json.RawField("bytes", std::to_string(plans.bytes));
		                plan_json.RawField("hits", std::to_string(plans.hits));
		                plan_json.RawField("misses", std::to_string(plans.misses));
		                edge_json.RawField("edges", std::to_string(edges.edges));
		                edge_json.RawField("bytes", std::to_string(edges.bytes));
		                edge_json.RawField("max_bytes", std::to_string(edges.max_bytes));
		                edge_json.RawField("complete", edges.complete ? "true" : "false");
		                auto graphs = call.state.graphs.Stats();
		                JsonObjectWriter graph_json;
		                graph_json.RawField("graphs", std::to_string(graphs.graphs));
		                graph_json.RawField("edge_lists", std::to_string(graphs.edge_lists));
		                graph_json.RawField("answers", std::to_string(graphs.answers));
		                graph_json.RawField("pinned", std::to_string(graphs.pinned));
		                graph_json.RawField("pinned_bytes", std::to_string(graphs.pinned_bytes));
		                graph_json.RawField("bytes", std::to_string(graphs.bytes));
		                graph_json.RawField("max_bytes", std::to_string(graphs.budget));
		                graph_json.RawField("hits", std::to_string(graphs.hits));
		                graph_json.RawField("misses", std::to_string(graphs.misses));
		                graph_json.RawField("evictions", std::to_string(graphs.evictions));
		                graph_json.RawField("updates", std::to_string(graphs.updates));
		                auto solvers = call.state.solvers.Stats();
		                JsonObjectWriter solver_json;
		                solver_json.RawField("solvers", std::to_string(solvers.solvers));
		                solver_json.RawField("bytes", std::to_string(solvers.bytes));
		                solver_json.RawField("max_solvers", std::to_string(solvers.max_solvers));
		                solver_json.RawField("max_bytes", std::to_string(solvers.max_bytes));
		                solver_json.RawField("hits", std::to_string(solvers.hits));
		                solver_json.RawField("misses", std::to_string(solvers.misses));
		                solver_json.RawField("in_place", std::to_string(solvers.in_place));
		                solver_json.RawField("evictions", std::to_string(solvers.evictions));
		                json.RawField("plans", plan_json.Finish());
		                json.RawField("edges", edge_json.Finish());
		                json.RawField("graphs", graph_json.Finish());
		                json.RawField("solvers", solver_json.Finish());
		                return json.Finish();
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
