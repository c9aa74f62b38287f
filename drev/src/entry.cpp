// Entry point of the drev extension: creates the database's engine state and
// registers every function, setting and the query table. Listed once, here.
#include <exception>
#include <memory>
#include <mutex>

#include "engine/capi.hpp"
#include "engine/internal_sql.hpp"
#include "engine/interrupt.hpp"
#include "engine/optimizer_settings.hpp"
#include "engine/state.hpp"
#include "functions/functions.hpp"

namespace {

bool Load(duckdb_extension_info info, duckdb_extension_access *access) {
	duckdb_database *database = access->get_database(info);
	if (!database) {
		access->set_error(info, "drev: no database to load into");
		return false;
	}
	duckdb_connection registration = nullptr;
	if (duckdb_connect(*database, &registration) == DuckDBError) {
		access->set_error(info, "drev: could not open a connection to register functions");
		return false;
	}
	try {
		// Once per process: a handler the host installs later stays in front
		// until the host asks for the counting one again.
		static std::once_flag watching;
		std::call_once(watching, [] { drev::WatchForInterruptSignal(); });
		auto state = std::make_shared<drev::ExtensionState>(drev::OpenInternalSql(*database));
		drev::DisableMisMergingOptimizers(registration);
		drev::RegisterSettings(registration);
		drev::RegisterCatalogRegistration(registration, state);
		drev::RegisterClosing(registration, state);
		drev::RegisterForeignKeyRegistration(registration, state);
		drev::RegisterForeignKeyGate(registration, state);
		drev::RegisterCatalogQueries(registration, state);
		drev::RegisterCatalogReadback(registration, state);
		drev::RegisterEdgeCache(registration, state);
		drev::RegisterCompile(registration, state);
		drev::RegisterSoundex(registration, state);
		drev::RegisterRollups(registration);
		drev::RegisterGeometry(registration);
		drev::RegisterDatalog(registration, state);
		drev::RegisterDatalogRows(registration);
		drev::RegisterDatalogCollect(registration);
		drev::RegisterDatalogValues(registration);
		drev::RegisterIncrementalViews(registration, state);
		drev::RegisterPathSearch(registration, state);
		drev::RegisterGraphAlgorithms(registration, state);
		drev::RegisterGraphEdges(registration, state);
		drev::RegisterGraphCatalogue(registration, state);
		drev::RegisterSolver(registration);
		drev::RegisterPrescriptiveSolve(registration, state);
		drev::RegisterSolveKeptValue(registration, state);
		drev::RegisterSolveFeed(registration, state);
		drev::RegisterOnnxRuntime(registration);
		drev::RegisterGnnInfer(registration, state);
		drev::RegisterOnnxQuantileRegress(registration, state);
		drev::RegisterQueryScan(*database, state);
	} catch (const std::exception &error) {
		duckdb_disconnect(&registration);
		access->set_error(info, drev::MessageOf(error).c_str());
		return false;
	}
	duckdb_disconnect(&registration);
	return true;
}

} // namespace

DUCKDB_EXTENSION_ENTRYPOINT_CUSTOM(duckdb_extension_info info, struct duckdb_extension_access *access) {
	try {
		return Load(info, access);
	} catch (...) {
		access->set_error(info, "drev: unexpected error while loading");
		return false;
	}
}
