// Registration entry points of the engine's SQL surface, one per file.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "datalog/program.hpp"
#include "engine/capi.hpp"
#include "engine/scalar.hpp"
#include "engine/state.hpp"
#include "reader/ast.hpp"

namespace drev {

void RegisterCatalogRegistration(duckdb_connection connection, const StatePtr &state);
// The rows of drev_register_rows (a JSON text of [registration, arguments...]
// arrays) registered in the order given; the first refused row throws a
// FunctionError after `fn`'s name, the rows before it standing.
void RunRegistrationRows(CallContext &call, const std::string &fn, const std::string &text);
// drev_release_before_close: the engine lets go of a database whose last user closes (functions/closing.cpp).
void RegisterClosing(duckdb_connection connection, const StatePtr &state);
void RegisterForeignKeyRegistration(duckdb_connection connection, const StatePtr &state);
// drev_register_fk_of_new_table: a key over a table just made, empty (functions/register_fk.cpp).
ScalarDefinition ForeignKeyOfNewTableRegistration();
// The registered keys over the `written` tables judged again on their rows
// alone (drev_recheck_foreign_keys(written, 'rows', removed_only)): the broken
// ones are dropped and answered as a JSON array of
// {"params": [child, column, parent, key], "error": "..."}.
std::string RecheckForeignKeysOnRows(CallContext &call, const std::set<std::string> &written,
                                     const std::set<std::string> &removed_only);
// Written tables whose every write since the keys were judged updated rows in
// the named columns alone (lower case): their other columns hold what was judged.
using SetColumns = std::map<std::string, std::set<std::string>>;
// The registered keys a write of the `written` tables (lower case; every table
// without it) can have broken: those over them, less the keys whose child is a
// table that only lost rows (`removed_only`) and whose parent was not written,
// and less those neither of whose columns a table of `set_columns` had set.
std::vector<ForeignKeyEntry> ForeignKeysDueOver(const Catalog &catalog,
                                                const std::optional<std::set<std::string>> &written,
                                                const std::set<std::string> &removed_only,
                                                const SetColumns &set_columns = {});
// drev_foreign_key_gate and drev_foreign_keys_hold: the keys a write can have
// broken judged inside the statement that rests on them (functions/foreign_key_gate.cpp).
void RegisterForeignKeyGate(duckdb_connection connection, const StatePtr &state);
void RegisterCatalogQueries(duckdb_connection connection, const StatePtr &state);
void RegisterCatalogReadback(duckdb_connection connection, const StatePtr &state);
void RegisterEdgeCache(duckdb_connection connection, const StatePtr &state);
void RegisterCompile(duckdb_connection connection, const StatePtr &state);
void RegisterSoundex(duckdb_connection connection, const StatePtr &state);
// drev_true_counts and drev_number_stats: many of a group's rollups in one aggregate (functions/rollups.cpp).
void RegisterRollups(duckdb_connection connection);
// drev_st_point ... drev_st_y: the planar geometry functions over DuckDB's GEOMETRY type (geometry/spatial.hpp).
void RegisterGeometry(duckdb_connection connection);
void RegisterSettings(duckdb_connection connection);
void RegisterDatalog(duckdb_connection connection, const StatePtr &state);
// drev_datalog_rows(token): rows the rule evaluator holds in memory, scanned
// while it writes them (datalog/row_source.hpp).
void RegisterDatalogRows(duckdb_connection connection);
// drev_datalog_collect(token, s, t): pairs of BIGINT keys read into a
// collector the rule evaluator holds open (datalog/open_collector.hpp).
void RegisterDatalogCollect(duckdb_connection connection);
// drev_datalog_sets(token, key) and drev_datalog_value(token, key): values set
// by the rule evaluator, read by an UPDATE of their column (datalog/open_values.hpp).
void RegisterDatalogValues(duckdb_connection connection);
// Refuses, as `function`, a rule the evaluator could not run against the catalog as it stands.
void CheckDatalogRule(CallContext &call, const std::string &function, const std::string &name, const Node &rule);
// A rule's heads prepared against `catalog` and each body bound by DuckDB on
// the engine's connection (DESCRIBE: nothing is read): `fault` is DuckDB's
// message for the first body it refuses. A rule the engine cannot lower yet is
// a FunctionError naming `function`.
struct CheckedRule {
	std::vector<DatalogWrite> writes;
	// Per write, the tables whose added rows reach it (as CompiledReads), read
	// off the plan the check compiled.
	std::vector<std::set<std::string>> insert_reads;
	std::optional<std::string> fault;
};
CheckedRule CheckRuleBodies(CallContext &call, const std::string &function, const std::string &name,
                            const std::string &text, const CatalogSnapshot &catalog);
// The tables whose added rows reach a write's evaluation (see drev_datalog_dependencies).
std::set<std::string> CompiledReads(CallContext &call, const CatalogSnapshot &catalog, const DatalogWrite &write);
// The incremental views: creation, upkeep, read-out, transaction reports (ivm/).
void RegisterIncrementalViews(duckdb_connection connection, const StatePtr &state);
// drev_rpq_walk and drev_path_walk: path search as aggregates (paths/walk_sql.hpp).
void RegisterPathSearch(duckdb_connection connection, const StatePtr &state);
// drev_graph_algorithm: a graph algorithm as an aggregate (graph/algorithm_sql.hpp).
void RegisterGraphAlgorithms(duckdb_connection connection, const StatePtr &state);
// drev_compile_edge_read, drev_graph_edges: a query's pairs as whole arrays, kept with the graphs.
void RegisterGraphEdges(duckdb_connection connection, const StatePtr &state);
// drev_graph_algorithms_json: the graph-algorithm catalogue (graph/algorithms.hpp).
void RegisterGraphCatalogue(duckdb_connection connection, const StatePtr &state);
// drev_has_highs() and the setting naming the LP/MIP solver's library (solve/highs_library.hpp).
void RegisterSolver(duckdb_connection connection);
// drev_solve_prescriptive: a prescriptive problem grounded and solved (solve/prescriptive_solve.hpp).
void RegisterPrescriptiveSolve(duckdb_connection connection, const StatePtr &state);
// drev_solve_kept_value: a kept variable's value by its instance's integer key (functions/solve_kept_value.cpp).
void RegisterSolveKeptValue(duckdb_connection connection, const StatePtr &state);
// drev_solve_grounding_sql and drev_feed_rows: a grounding read in the caller's transaction
// (functions/solve_feed.hpp).
void RegisterSolveFeed(duckdb_connection connection, const StatePtr &state);
// drev_has_onnxruntime(): whether the ONNX Runtime library loads (inference/onnx_runtime.hpp).
void RegisterOnnxRuntime(duckdb_connection connection);
// The setting drev_onnxruntime_override_path as the caller's context holds it ("" when unset).
std::string OnnxRuntimePathSetting(duckdb_client_context context);
// Who runs a model: the caller's connection and the runtime library setting it sees.
struct ModelCaller {
	uint64_t connection = 0;
	std::string runtime_path;
};
// Reads a model function's leading text parameters into `fields` (NULL is
// refused, naming `function` and the parameter) and its caller's context.
void BindModelCall(duckdb_bind_info info, const std::string &function, const std::vector<const char *> &names,
                   const std::vector<std::string *> &fields, ModelCaller &caller);
// drev_gnn_infer: an exported graph network run over a concept's rows and the graph's edges.
void RegisterGnnInfer(duckdb_connection connection, const StatePtr &state);
// drev_onnx_quantile_regress: a quantile-regression graph run with labelled rows as context.
void RegisterOnnxQuantileRegress(duckdb_connection connection, const StatePtr &state);
void RegisterQueryScan(duckdb_database database, const StatePtr &state);

} // namespace drev
