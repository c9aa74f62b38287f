// Registration entry points of the engine's SQL surface, one per file.
#pragma once

#include "engine/capi.hpp"
#include "engine/state.hpp"

namespace drev {

void RegisterCatalogRegistration(duckdb_connection connection, const StatePtr &state);
void RegisterForeignKeyRegistration(duckdb_connection connection, const StatePtr &state);
void RegisterCatalogQueries(duckdb_connection connection, const StatePtr &state);
void RegisterCatalogReadback(duckdb_connection connection, const StatePtr &state);
void RegisterEdgeCache(duckdb_connection connection, const StatePtr &state);
void RegisterCompile(duckdb_connection connection, const StatePtr &state);
void RegisterSoundex(duckdb_connection connection, const StatePtr &state);
void RegisterSettings(duckdb_connection connection);
void RegisterQueryScan(duckdb_database database, const StatePtr &state);

} // namespace drev
