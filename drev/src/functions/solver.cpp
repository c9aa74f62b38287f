// The LP/MIP solver as the SQL surface sees it: the setting that says where its
// library is, and drev_has_highs(), whether that library loads.
#include <memory>
#include <stdexcept>
#include <string>

#include "functions/functions.hpp"
#include "solve/highs_library.hpp"

namespace drev {

namespace {

struct LibraryPath {
	std::string path;
};

void BindLibraryPath(duckdb_bind_info info) noexcept {
	try {
		auto data = std::make_unique<LibraryPath>();
		duckdb_client_context raw_context = nullptr;
		duckdb_scalar_function_get_client_context(info, &raw_context);
		ClientContext context(raw_context);
		if (context) {
			duckdb_config_option_scope scope = DUCKDB_CONFIG_OPTION_SCOPE_INVALID;
			Value value(duckdb_client_context_get_config_option(context.get(), solve::kSettingHighsLibraryPath, &scope));
			if (value && !duckdb_is_null_value(value.get())) {
				data->path = TakeVarchar(value.get());
			}
		}
		duckdb_scalar_function_set_bind_data(info, data.release(),
		                                     [](void *ptr) { delete static_cast<LibraryPath *>(ptr); });
		// A copied call (a filter pushed down) keeps the path the statement bound.
		duckdb_scalar_function_set_bind_data_copy(
		    info, [](void *ptr) -> void * { return new LibraryPath(*static_cast<const LibraryPath *>(ptr)); });
	} catch (const std::exception &error) {
		duckdb_scalar_function_bind_set_error(info, MessageOf(error).c_str());
	}
}

void HasHighs(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) noexcept {
	auto *bind = static_cast<LibraryPath *>(duckdb_scalar_function_get_bind_data(info));
	bool available = solve::HighsAvailable(bind ? bind->path : std::string());
	auto *out = static_cast<bool *>(duckdb_vector_get_data(output));
	idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; ++row) {
		out[row] = available;
	}
}

} // namespace

void RegisterSolver(duckdb_connection connection) {
	ConfigOption option(duckdb_create_config_option());
	duckdb_config_option_set_name(option.get(), solve::kSettingHighsLibraryPath);
	LogicalType varchar = MakeType(DUCKDB_TYPE_VARCHAR);
	duckdb_config_option_set_type(option.get(), varchar.get());
	Value empty(duckdb_create_varchar(""));
	duckdb_config_option_set_default_value(option.get(), empty.get());
	duckdb_config_option_set_description(option.get(),
	                                     "Path of the HiGHS shared library (or its directory) for LP/MIP solving; "
	                                     "empty looks beside the drev extension, then on the system's library path");
	if (duckdb_register_config_option(connection, option.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register setting ") + solve::kSettingHighsLibraryPath);
	}

	ScalarFunction function(duckdb_create_scalar_function());
	duckdb_scalar_function_set_name(function.get(), "drev_has_highs");
	LogicalType boolean = MakeType(DUCKDB_TYPE_BOOLEAN);
	duckdb_scalar_function_set_return_type(function.get(), boolean.get());
	// Volatile: the answer follows the setting and the files on disk.
	duckdb_scalar_function_set_volatile(function.get());
	duckdb_scalar_function_set_bind(function.get(), BindLibraryPath);
	duckdb_scalar_function_set_function(function.get(), HasHighs);
	if (duckdb_register_scalar_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error("drev: could not register function drev_has_highs");
	}
}

} // namespace drev
