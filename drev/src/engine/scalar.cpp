// Trampolines between DuckDB's scalar-function callbacks and row handlers.
#include "engine/scalar.hpp"

#include <memory>

namespace drev {

namespace {

struct FunctionInfo {
	StatePtr state;
	ScalarDefinition definition;
};

struct BindData {
	uint64_t connection_id = 0;
	CompileOptions options;
	std::string datalog_evaluator = "auto";
	std::string datalog_write = "auto";
};

bool ReadBoolSetting(duckdb_client_context context, const char *name, bool fallback) {
	duckdb_config_option_scope scope = DUCKDB_CONFIG_OPTION_SCOPE_INVALID;
	Value value(duckdb_client_context_get_config_option(context, name, &scope));
	if (!value || duckdb_is_null_value(value.get())) {
		return fallback;
	}
	return duckdb_get_bool(value.get());
}

std::string ReadTextSetting(duckdb_client_context context, const char *name, const std::string &fallback) {
	duckdb_config_option_scope scope = DUCKDB_CONFIG_OPTION_SCOPE_INVALID;
	Value value(duckdb_client_context_get_config_option(context, name, &scope));
	if (!value || duckdb_is_null_value(value.get())) {
		return fallback;
	}
	char *text = duckdb_get_varchar(value.get());
	std::string out = text ? text : fallback;
	duckdb_free(text);
	return out;
}

void Bind(duckdb_bind_info info) noexcept {
	try {
		duckdb_client_context raw_context = nullptr;
		duckdb_scalar_function_get_client_context(info, &raw_context);
		ClientContext context(raw_context);
		auto data = std::make_unique<BindData>();
		if (context) {
			data->connection_id = duckdb_client_context_get_connection_id(context.get());
			data->options.enable_join_optimizer = ReadBoolSetting(context.get(), kSettingEnableJoin, true);
			data->options.no_asserted_key_elimination =
			    ReadBoolSetting(context.get(), kSettingNoAssertedKeyElimination, false);
			data->datalog_evaluator = ReadTextSetting(context.get(), kSettingDatalogEvaluator, "auto");
			data->datalog_write = ReadTextSetting(context.get(), kSettingDatalogWrite, "auto");
		}
		duckdb_scalar_function_set_bind_data(
		    info, data.release(), [](void *ptr) { delete static_cast<BindData *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_scalar_function_bind_set_error(info, error.what());
	} catch (...) {
		duckdb_scalar_function_bind_set_error(info, "drev: unknown error while binding");
	}
}

void WriteNull(duckdb_vector output, idx_t row) {
	duckdb_vector_ensure_validity_writable(output);
	duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), row);
}

void WriteOutput(duckdb_type type, duckdb_vector output, idx_t row, const ScalarOutput &value) {
	if (std::holds_alternative<std::monostate>(value)) {
		WriteNull(output, row);
		return;
	}
	switch (type) {
	case DUCKDB_TYPE_BOOLEAN:
		static_cast<bool *>(duckdb_vector_get_data(output))[row] = std::get<bool>(value);
		return;
	case DUCKDB_TYPE_BIGINT:
		static_cast<int64_t *>(duckdb_vector_get_data(output))[row] = std::get<int64_t>(value);
		return;
	case DUCKDB_TYPE_VARCHAR: {
		auto &text = std::get<std::string>(value);
		duckdb_vector_assign_string_element_len(output, row, text.data(), text.size());
		return;
	}
	default:
		throw std::logic_error("drev: unsupported scalar return type");
	}
}

void Execute(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) noexcept {
	try {
		auto &function = *static_cast<FunctionInfo *>(duckdb_scalar_function_get_extra_info(info));
		auto *bind = static_cast<BindData *>(duckdb_scalar_function_get_bind_data(info));
		CallContext call {*function.state, bind ? bind->connection_id : 0, bind ? bind->options : CompileOptions {},
		                  bind ? bind->datalog_evaluator : std::string("auto"),
		                  bind ? bind->datalog_write : std::string("auto")};
		idx_t rows = duckdb_data_chunk_get_size(input);
		size_t arity = function.definition.arity;

		std::vector<duckdb_string_t *> data(arity);
		std::vector<uint64_t *> validity(arity);
		for (size_t c = 0; c < arity; ++c) {
			duckdb_vector vector = duckdb_data_chunk_get_vector(input, c);
			data[c] = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector));
			validity[c] = duckdb_vector_get_validity(vector);
		}
		auto read_row = [&](idx_t row, std::vector<Arg> &args) {
			for (size_t c = 0; c < arity; ++c) {
				if (validity[c] && !duckdb_validity_row_is_valid(validity[c], row)) {
					args[c] = std::nullopt;
				} else {
					args[c] = std::string_view(duckdb_string_t_data(&data[c][row]), duckdb_string_t_length(data[c][row]));
				}
			}
		};
		if (function.definition.chunk_handler) {
			std::vector<std::vector<Arg>> all(rows, std::vector<Arg>(arity));
			for (idx_t row = 0; row < rows; ++row) {
				read_row(row, all[row]);
			}
			auto results = function.definition.chunk_handler(call, all);
			if (results.size() != rows) {
				throw std::logic_error("drev: " + function.definition.name + " answered the wrong number of rows");
			}
			for (idx_t row = 0; row < rows; ++row) {
				WriteOutput(function.definition.return_type, output, row, results[row]);
			}
			return;
		}
		std::vector<Arg> args(arity);
		for (idx_t row = 0; row < rows; ++row) {
			read_row(row, args);
			WriteOutput(function.definition.return_type, output, row, function.definition.handler(call, args));
		}
	} catch (const std::exception &error) {
		duckdb_scalar_function_set_error(info, error.what());
	} catch (...) {
		duckdb_scalar_function_set_error(info, "drev: unknown error");
	}
}

} // namespace

std::string RequireText(const std::string &function, const Arg &arg, const char *parameter) {
	if (!arg) {
		throw FunctionError(function + ": " + parameter + " must not be NULL");
	}
	return std::string(*arg);
}

void RegisterScalar(duckdb_connection connection, const StatePtr &state, ScalarDefinition definition) {
	ScalarFunction function(duckdb_create_scalar_function());
	duckdb_scalar_function_set_name(function.get(), definition.name.c_str());
	LogicalType varchar = MakeType(DUCKDB_TYPE_VARCHAR);
	for (size_t i = 0; i < definition.arity; ++i) {
		duckdb_scalar_function_add_parameter(function.get(), varchar.get());
	}
	LogicalType return_type = MakeType(definition.return_type);
	duckdb_scalar_function_set_return_type(function.get(), return_type.get());
	duckdb_scalar_function_set_volatile(function.get());
	duckdb_scalar_function_set_special_handling(function.get());
	duckdb_scalar_function_set_bind(function.get(), Bind);
	duckdb_scalar_function_set_function(function.get(), Execute);
	std::string name = definition.name;
	auto info = std::make_unique<FunctionInfo>(FunctionInfo {state, std::move(definition)});
	duckdb_scalar_function_set_extra_info(function.get(), info.release(),
	                                      [](void *ptr) { delete static_cast<FunctionInfo *>(ptr); });
	if (duckdb_register_scalar_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error("drev: could not register function " + name);
	}
}

} // namespace drev
