// drev_has_onnxruntime(): whether the ONNX Runtime library loads, from the
// place the setting drev_onnxruntime_override_path names or the default ones
// (inference/onnx_runtime.hpp). The answer is honest: it loads the library.
#include <memory>
#include <stdexcept>
#include <string>

#include "functions/functions.hpp"
#include "inference/onnx_runtime.hpp"

namespace drev {

namespace {

struct RuntimePath {
	std::string path;
};

void BindRuntimePath(duckdb_bind_info info) noexcept {
	try {
		auto data = std::make_unique<RuntimePath>();
		duckdb_client_context raw_context = nullptr;
		duckdb_scalar_function_get_client_context(info, &raw_context);
		ClientContext context(raw_context);
		data->path = OnnxRuntimePathSetting(context.get());
		duckdb_scalar_function_set_bind_data(info, data.release(),
		                                     [](void *ptr) { delete static_cast<RuntimePath *>(ptr); });
		// A copied call (a filter pushed down) keeps the path the statement bound.
		duckdb_scalar_function_set_bind_data_copy(
		    info, [](void *ptr) -> void * { return new RuntimePath(*static_cast<const RuntimePath *>(ptr)); });
	} catch (const std::exception &error) {
		duckdb_scalar_function_bind_set_error(info, MessageOf(error).c_str());
	}
}

void HasOnnxRuntime(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) noexcept {
	auto *bind = static_cast<RuntimePath *>(duckdb_scalar_function_get_bind_data(info));
	bool available = inference::RuntimeAvailable(bind ? bind->path : std::string());
	auto *out = static_cast<bool *>(duckdb_vector_get_data(output));
	idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; ++row) {
		out[row] = available;
	}
}

} // namespace

std::string OnnxRuntimePathSetting(duckdb_client_context context) {
	if (!context) {
		return "";
	}
	duckdb_config_option_scope scope = DUCKDB_CONFIG_OPTION_SCOPE_INVALID;
	Value value(duckdb_client_context_get_config_option(context, kSettingOnnxPath, &scope));
	if (!value || duckdb_is_null_value(value.get())) {
		return "";
	}
	return TakeVarchar(value.get());
}

void BindModelCall(duckdb_bind_info info, const std::string &function, const std::vector<const char *> &names,
                   const std::vector<std::string *> &fields, ModelCaller &caller) {
	for (idx_t i = 0; i < names.size(); ++i) {
		Value value(duckdb_bind_get_parameter(info, i));
		if (!value || duckdb_is_null_value(value.get())) {
			throw std::invalid_argument(function + ": the " + names[i] + " must not be NULL");
		}
		*fields[i] = TakeVarchar(value.get());
	}
	duckdb_client_context raw_context = nullptr;
	duckdb_table_function_get_client_context(info, &raw_context);
	ClientContext context(raw_context);
	if (context) {
		caller.connection = duckdb_client_context_get_connection_id(context.get());
		caller.runtime_path = OnnxRuntimePathSetting(context.get());
	}
}

void RegisterOnnxRuntime(duckdb_connection connection) {
	ScalarFunction function(duckdb_create_scalar_function());
	duckdb_scalar_function_set_name(function.get(), "drev_has_onnxruntime");
	LogicalType boolean = MakeType(DUCKDB_TYPE_BOOLEAN);
	duckdb_scalar_function_set_return_type(function.get(), boolean.get());
	// Volatile: the answer follows the setting and the files on disk.
	duckdb_scalar_function_set_volatile(function.get());
	duckdb_scalar_function_set_bind(function.get(), BindRuntimePath);
	duckdb_scalar_function_set_function(function.get(), HasOnnxRuntime);
	if (duckdb_register_scalar_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error("drev: could not register function drev_has_onnxruntime");
	}
}

} // namespace drev
