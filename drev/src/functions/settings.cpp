// The engine's settings, readable by SET / current_setting like DuckDB's own.
#include <stdexcept>

#include "engine/scalar.hpp"
#include "functions/functions.hpp"
#include "graph/graph_cache.hpp"
#include "paths/walk_sql.hpp"

namespace drev {

namespace {

void RegisterOption(duckdb_connection connection, const char *name, duckdb_type type, Value default_value,
                    const char *description) {
	ConfigOption option(duckdb_create_config_option());
	duckdb_config_option_set_name(option.get(), name);
	LogicalType logical = MakeType(type);
	duckdb_config_option_set_type(option.get(), logical.get());
	duckdb_config_option_set_default_value(option.get(), default_value.get());
	duckdb_config_option_set_description(option.get(), description);
	if (duckdb_register_config_option(connection, option.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register setting ") + name);
	}
}

} // namespace

void RegisterSettings(duckdb_connection connection) {
	RegisterOption(connection, kSettingEnableJoin, DUCKDB_TYPE_BOOLEAN, Value(duckdb_create_bool(true)),
	               "Use drev's join optimiser in compiled SQL");
	RegisterOption(connection, kSettingOnnxPath, DUCKDB_TYPE_VARCHAR, Value(duckdb_create_varchar("")),
	               "Path of the ONNX Runtime library to use for native inference");
	RegisterOption(connection, kSettingNoAssertedKeyElimination, DUCKDB_TYPE_BOOLEAN, Value(duckdb_create_bool(false)),
	               "Do not eliminate joins on keys that were registered without verification");
	RegisterOption(connection, kSettingDatalogEvaluator, DUCKDB_TYPE_VARCHAR, Value(duckdb_create_varchar("auto")),
	               "How recursive rules are evaluated: 'auto' (in memory where the rules allow, else SQL rounds), "
	               "'memory' (refuse what the in-memory evaluator does not take) or 'sql' (SQL rounds only)");
	RegisterOption(connection, kSettingDatalogWrite, DUCKDB_TYPE_VARCHAR, Value(duckdb_create_varchar("auto")),
	               "How the in-memory evaluator writes derived rows back: 'auto' (rebuild a table in bulk when "
	               "that is cheaper than writing through its key), 'rebuild' (wherever the table allows) or "
	               "'insert' (always write the difference through the key)");
	RegisterOption(connection, paths::kSettingSearchBudget, DUCKDB_TYPE_BIGINT,
	               Value(duckdb_create_int64(paths::kDefaultSearchBudget)),
	               "How many partial paths a path search that enumerates paths (a restrictor other than WALK, "
	               "or a selector keeping several paths per pair) may expand before it stops with an error");
	RegisterOption(connection, graph::kSettingGraphCacheBytes, DUCKDB_TYPE_BIGINT,
	               Value(duckdb_create_int64(graph::kDefaultGraphCacheBytes)),
	               "How many bytes the graphs kept between statements (for graph algorithms and path searches) "
	               "and their answers may hold; the least recently used leave first");
}

} // namespace drev
