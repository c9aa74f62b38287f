// Registration entry points of the engine's SQL surface, one per file.
#pragma once

#include "engine/capi.hpp"
#include "engine/scalar.hpp"
#include "engine/state.hpp"
#include "reader/ast.hpp"

namespace drev {

void RegisterCatalogRegistration(duckdb_connection connection, const StatePtr &state);
void RegisterForeignKeyRegistration(duckdb_connection connection, const StatePtr &state);
void RegisterCatalogQueries(duckdb_connection connection, const StatePtr &state);
void RegisterCatalogReadback(duckdb_connection connection, const StatePtr &state);
void RegisterEdgeCache(duckdb_connection connection, const StatePtr &state);
void RegisterCompile(duckdb_connection connection, const StatePtr &state);
void RegisterSoundex(duckdb_connection connection, const StatePtr &state);
void RegisterSettings(duckdb_connection connection);
void RegisterDatalog(duckdb_connection connection, const StatePtr &state);
// Refuses, as `function`, a rule the evaluator could not run against the catalog as it stands.
void CheckDatalogRule(CallContext &call, const std::string &function, const std::string &name, const Node &rule);
void RegisterQueryScan(duckdb_database database, const StatePtr &state);

} // namespace drev
