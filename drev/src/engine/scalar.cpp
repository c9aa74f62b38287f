// Trampolines between DuckDB's scalar-function callbacks and row handlers.
#include "engine/scalar.hpp"

#include <memory>

#include "graph/graph_cache.hpp"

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
	std::string graph_cache_bytes;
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

namespace {

// The bind data of a call: the caller's connection, and with `read_settings`
// the engine's settings as the statement sees them.
void BindCaller(duckdb_bind_info info, bool read_settings) noexcept {
	try {
		duckdb_client_context raw_context = nullptr;
		duckdb_scalar_function_get_client_context(info, &raw_context);
		ClientContext context(raw_context);
		auto data = std::make_unique<BindData>();
		if (context) {
			data->connection_id = duckdb_client_context_get_connection_id(context.get());
		}
		if (context && read_settings) {
			data->options.enable_join_optimizer = ReadBoolSetting(context.get(), kSettingEnableJoin, true);
			data->options.no_asserted_key_elimination =
			    ReadBoolSetting(context.get(), kSettingNoAssertedKeyElimination, false);
			data->datalog_evaluator = ReadTextSetting(context.get(), kSettingDatalogEvaluator, "auto");
			data->datalog_write = ReadTextSetting(context.get(), kSettingDatalogWrite, "auto");
			data->graph_cache_bytes = ReadTextSetting(context.get(), graph::kSettingGraphCacheBytes, "");
		}
		duckdb_scalar_function_set_bind_data(
		    info, data.release(), [](void *ptr) { delete static_cast<BindData *>(ptr); });
		// A filter the optimizer pushes down or rewrites is a copy of the call:
		// without its own copy of the bind data it would run as no connection,
		// with the default settings.
		duckdb_scalar_function_set_bind_data_copy(
		    info, [](void *ptr) -> void * { return new BindData(*static_cast<const BindData *>(ptr)); });
	} catch (const std::exception &error) {
		duckdb_scalar_function_bind_set_error(info, MessageOf(error).c_str());
	} catch (...) {
		duckdb_scalar_function_bind_set_error(info, "drev: unknown error while binding");
	}
}

} // namespace

void Bind(duckdb_bind_info info) noexcept {
	BindCaller(info, true);
}

// The bind of functions that read only who calls them (the incremental views'):
// the connection alone, sparing a statement the settings' lookups at each call
// it makes of them.
void BindConnection(duckdb_bind_info info) noexcept {
	BindCaller(info, false);
}

CallContext MakeCall(ExtensionState &state, const BindData *bind) {
	return CallContext {state, bind ? bind->connection_id : 0, bind ? bind->options : CompileOptions {},
	                    bind ? bind->datalog_evaluator : std::string("auto"),
	                    bind ? bind->datalog_write : std::string("auto"),
	                    bind ? bind->graph_cache_bytes : std::string()};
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
	case DUCKDB_TYPE_LIST: {
		// Appended after the rows before it, which were written in order.
		auto &items = std::get<std::vector<std::string>>(value);
		duckdb_vector child = duckdb_list_vector_get_child(output);
		idx_t offset = duckdb_list_vector_get_size(output);
		duckdb_list_vector_reserve(output, offset + items.size());
		for (size_t i = 0; i < items.size(); ++i) {
			duckdb_vector_assign_string_element_len(child, offset + i, items[i].data(), items[i].size());
		}
		duckdb_list_vector_set_size(output, offset + items.size());
		static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output))[row] = {offset, items.size()};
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
		CallContext call = MakeCall(*function.state, bind);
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
		duckdb_scalar_function_set_error(info, MessageOf(error).c_str());
	} catch (...) {
		duckdb_scalar_function_set_error(info, "drev: unknown error");
	}
}


struct TypedFunctionInfo {
	StatePtr state;
	std::string name;
	TypedScalarDefinition definition;
};

std::string_view StringAt(duckdb_string_t *data, idx_t row) {
	return std::string_view(duckdb_string_t_data(&data[row]), duckdb_string_t_length(data[row]));
}

bool Valid(duckdb_vector vector, idx_t row) {
	uint64_t *validity = duckdb_vector_get_validity(vector);
	return !validity || duckdb_validity_row_is_valid(validity, row);
}

TypedArg ReadTyped(ParamType type, duckdb_vector vector, idx_t row) {
	if (!Valid(vector, row)) {
		return std::monostate {};
	}
	switch (type) {
	case ParamType::Text:
		return StringAt(static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector)), row);
	case ParamType::Integer:
		return static_cast<int64_t *>(duckdb_vector_get_data(vector))[row];
	case ParamType::Boolean:
		return static_cast<bool *>(duckdb_vector_get_data(vector))[row];
	case ParamType::TextList: {
		auto entry = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(vector))[row];
		duckdb_vector child = duckdb_list_vector_get_child(vector);
		auto *data = static_cast<duckdb_string_t *>(duckdb_vector_get_data(child));
		TextList items;
		items.reserve(entry.length);
		for (idx_t i = entry.offset; i < entry.offset + entry.length; ++i) {
			items.push_back(Valid(child, i) ? std::optional<std::string_view>(StringAt(data, i)) : std::nullopt);
		}
		return items;
	}
	}
	return std::monostate {};
}

LogicalType TypeOf(ParamType type) {
	switch (type) {
	case ParamType::Text:
		return MakeType(DUCKDB_TYPE_VARCHAR);
	case ParamType::Integer:
		return MakeType(DUCKDB_TYPE_BIGINT);
	case ParamType::Boolean:
		return MakeType(DUCKDB_TYPE_BOOLEAN);
	case ParamType::TextList: {
		LogicalType text = MakeType(DUCKDB_TYPE_VARCHAR);
		return LogicalType(duckdb_create_list_type(text.get()));
	}
	}
	return MakeType(DUCKDB_TYPE_VARCHAR);
}

LogicalType ReturnTypeOf(duckdb_type type) {
	if (type == DUCKDB_TYPE_LIST) {
		return TypeOf(ParamType::TextList);
	}
	return MakeType(type);
}

void ExecuteTyped(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) noexcept {
	try {
		auto &function = *static_cast<TypedFunctionInfo *>(duckdb_scalar_function_get_extra_info(info));
		auto *bind = static_cast<BindData *>(duckdb_scalar_function_get_bind_data(info));
		CallContext call = MakeCall(*function.state, bind);
		idx_t rows = duckdb_data_chunk_get_size(input);
		auto &params = function.definition.params;
		std::vector<std::vector<TypedArg>> all(rows, std::vector<TypedArg>(params.size()));
		for (size_t c = 0; c < params.size(); ++c) {
			duckdb_vector vector = duckdb_data_chunk_get_vector(input, c);
			for (idx_t row = 0; row < rows; ++row) {
				all[row][c] = ReadTyped(params[c], vector, row);
			}
		}
		auto results = function.definition.handler(call, all);
		if (results.size() != rows) {
			throw std::logic_error("drev: " + function.name + " answered the wrong number of rows");
		}
		for (idx_t row = 0; row < rows; ++row) {
			WriteOutput(function.definition.return_type, output, row, results[row]);
		}
	} catch (const std::exception &error) {
		duckdb_scalar_function_set_error(info, MessageOf(error).c_str());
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
	LogicalType return_type = ReturnTypeOf(definition.return_type);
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
		throw Error(Stage::Engine, "drev: could not register function " + name);
	}
}

void RegisterVectorScalar(duckdb_connection connection, const char *name, const std::vector<duckdb_type> &params,
                          duckdb_type return_type, duckdb_scalar_function_t body, void *extra_info,
                          duckdb_delete_callback_t destroy) {
	ScalarFunction function(duckdb_create_scalar_function());
	duckdb_scalar_function_set_name(function.get(), name);
	for (auto param : params) {
		LogicalType type = MakeType(param);
		duckdb_scalar_function_add_parameter(function.get(), type.get());
	}
	LogicalType answer = MakeType(return_type);
	duckdb_scalar_function_set_return_type(function.get(), answer.get());
	duckdb_scalar_function_set_volatile(function.get());
	duckdb_scalar_function_set_special_handling(function.get());
	duckdb_scalar_function_set_function(function.get(), body);
	if (extra_info) {
		duckdb_scalar_function_set_extra_info(function.get(), extra_info, destroy);
	}
	if (duckdb_register_scalar_function(connection, function.get()) == DuckDBError) {
		throw Error(Stage::Engine, std::string("drev: could not register function ") + name);
	}
}

namespace {

struct ContextFunctionInfo {
	StatePtr state;
	VectorHandler handler;
};

void ExecuteContext(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) noexcept {
	try {
		auto &function = *static_cast<ContextFunctionInfo *>(duckdb_scalar_function_get_extra_info(info));
		auto *bind = static_cast<BindData *>(duckdb_scalar_function_get_bind_data(info));
		CallContext call = MakeCall(*function.state, bind);
		function.handler(call, input, output);
	} catch (const std::exception &error) {
		duckdb_scalar_function_set_error(info, MessageOf(error).c_str());
	} catch (...) {
		duckdb_scalar_function_set_error(info, "drev: unknown error");
	}
}

} // namespace

void RegisterContextScalar(duckdb_connection connection, const StatePtr &state, const std::string &name,
                           const std::vector<duckdb_type> &params, bool any_varargs, duckdb_type return_type,
                           VectorHandler handler) {
	ScalarFunction function(duckdb_create_scalar_function());
	duckdb_scalar_function_set_name(function.get(), name.c_str());
	for (auto param : params) {
		LogicalType type = MakeType(param);
		duckdb_scalar_function_add_parameter(function.get(), type.get());
	}
	if (any_varargs) {
		LogicalType any = MakeType(DUCKDB_TYPE_ANY);
		duckdb_scalar_function_set_varargs(function.get(), any.get());
	}
	LogicalType answer = MakeType(return_type);
	duckdb_scalar_function_set_return_type(function.get(), answer.get());
	duckdb_scalar_function_set_volatile(function.get());
	duckdb_scalar_function_set_special_handling(function.get());
	duckdb_scalar_function_set_bind(function.get(), BindConnection);
	duckdb_scalar_function_set_function(function.get(), ExecuteContext);
	auto info = std::make_unique<ContextFunctionInfo>(ContextFunctionInfo {state, std::move(handler)});
	duckdb_scalar_function_set_extra_info(function.get(), info.release(),
	                                      [](void *ptr) { delete static_cast<ContextFunctionInfo *>(ptr); });
	if (duckdb_register_scalar_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error("drev: could not register function " + name);
	}
}

void RegisterTypedScalars(duckdb_connection connection, const StatePtr &state, const std::string &name,
                          std::vector<TypedScalarDefinition> overloads) {
	ScalarFunctionSet set(duckdb_create_scalar_function_set(name.c_str()));
	for (auto &definition : overloads) {
		ScalarFunction function(duckdb_create_scalar_function());
		duckdb_scalar_function_set_name(function.get(), name.c_str());
		for (auto param : definition.params) {
			LogicalType type = TypeOf(param);
			duckdb_scalar_function_add_parameter(function.get(), type.get());
		}
		LogicalType return_type = ReturnTypeOf(definition.return_type);
		duckdb_scalar_function_set_return_type(function.get(), return_type.get());
		duckdb_scalar_function_set_volatile(function.get());
		duckdb_scalar_function_set_special_handling(function.get());
		duckdb_scalar_function_set_bind(function.get(), BindConnection);
		duckdb_scalar_function_set_function(function.get(), ExecuteTyped);
		auto info = std::make_unique<TypedFunctionInfo>(TypedFunctionInfo {state, name, std::move(definition)});
		duckdb_scalar_function_set_extra_info(function.get(), info.release(),
		                                      [](void *ptr) { delete static_cast<TypedFunctionInfo *>(ptr); });
		if (duckdb_add_scalar_function_to_set(set.get(), function.get()) == DuckDBError) {
			throw Error(Stage::Engine, "drev: could not add an overload of " + name);
		}
	}
	if (duckdb_register_scalar_function_set(connection, set.get()) == DuckDBError) {
		throw Error(Stage::Engine, "drev: could not register function " + name);
	}
}

namespace {

template <class T>
const T &RequireTyped(const std::string &function, const TypedArg &arg, const char *parameter, const char *kind) {
	if (std::holds_alternative<std::monostate>(arg)) {
		throw FunctionError(function + ": " + parameter + " must not be NULL");
	}
	if (!std::holds_alternative<T>(arg)) {
		throw FunctionError(function + ": " + parameter + " must be " + kind);
	}
	return std::get<T>(arg);
}

} // namespace

std::string RequireText(const std::string &function, const TypedArg &arg, const char *parameter) {
	return std::string(RequireTyped<std::string_view>(function, arg, parameter, "text"));
}

int64_t RequireInteger(const std::string &function, const TypedArg &arg, const char *parameter) {
	return RequireTyped<int64_t>(function, arg, parameter, "an integer");
}

const TextList &RequireTextList(const std::string &function, const TypedArg &arg, const char *parameter) {
	return RequireTyped<TextList>(function, arg, parameter, "a list of texts");
}

} // namespace drev
