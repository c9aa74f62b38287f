// Registration of row-wise scalar functions: over VARCHAR arguments, or over
// typed ones (text, BIGINT, BOOLEAN, lists of text) for the few that need them.
//
// Every function is volatile (never folded, cached or deduplicated) and receives
// NULL arguments. The bind step captures the caller's connection id and the
// engine's settings, so per-connection state works inside any statement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "engine/capi.hpp"
#include "engine/state.hpp"

namespace drev {

// Thrown by handlers for a refusal; the message reaches the user as written.
class FunctionError : public StageError<Stage::Engine> {
public:
	using StageError::StageError;
};

using Arg = std::optional<std::string_view>;

struct CallContext {
	ExtensionState &state;
	uint64_t connection_id;
	CompileOptions options;
	// setting drev_datalog_evaluator: "auto", "memory" or "sql"
	std::string datalog_evaluator = "auto";
	// setting drev_datalog_write: "auto", "rebuild" or "insert"
	std::string datalog_write = "auto";
	// setting drev_graph_cache_bytes as the caller has it (empty: unknown)
	std::string graph_cache_bytes;
};

// NULL, or a value of the function's return type; a list of texts answers a
// LIST(VARCHAR) function.
using ScalarOutput = std::variant<std::monostate, bool, int64_t, std::string, std::vector<std::string>>;
using RowHandler = std::function<ScalarOutput(CallContext &, const std::vector<Arg> &)>;
// Answers every row of one input chunk at once, in row order: for a function
// whose rows are cheaper judged together than one by one.
using ChunkHandler =
    std::function<std::vector<ScalarOutput>(CallContext &, const std::vector<std::vector<Arg>> &)>;

struct ScalarDefinition {
	std::string name;
	size_t arity;             // number of VARCHAR parameters
	// DUCKDB_TYPE_BOOLEAN, DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_VARCHAR, or
	// DUCKDB_TYPE_LIST for LIST(VARCHAR)
	duckdb_type return_type;
	RowHandler handler;
	ChunkHandler chunk_handler = nullptr; // when set, used instead of `handler`
};

// Registers the function on `connection`; throws std::runtime_error on failure.
void RegisterScalar(duckdb_connection connection, const StatePtr &state, ScalarDefinition definition);

// A function that reads DuckDB's vectors itself, for the hot paths the row
// handlers above would slow: volatile, and NULL arguments reach it. `extra_info`
// (owned by the function once registered, freed by `destroy`) may be null.
// Throws std::runtime_error on failure.
void RegisterVectorScalar(duckdb_connection connection, const char *name, const std::vector<duckdb_type> &params,
                          duckdb_type return_type, duckdb_scalar_function_t body, void *extra_info = nullptr,
                          duckdb_delete_callback_t destroy = nullptr);

// A function that reads DuckDB's vectors itself and knows its caller's
// connection (not the settings the row handlers read), for hot paths: `params`
// first, then, with `any_varargs`, any number of arguments of any type,
// which reach the handler uncast. Volatile; NULL arguments reach it. The
// handler writes every row of `output`; a FunctionError (or any exception)
// becomes the statement's error.
using VectorHandler = std::function<void(CallContext &, duckdb_data_chunk input, duckdb_vector output)>;
void RegisterContextScalar(duckdb_connection connection, const StatePtr &state, const std::string &name,
                           const std::vector<duckdb_type> &params, bool any_varargs, duckdb_type return_type,
                           VectorHandler handler);

// Typed parameters. DuckDB casts the caller's values to these (an INTEGER
// literal to BIGINT, a list of numbers to a list of texts).
enum class ParamType { Text, Integer, Boolean, TextList };
using TextList = std::vector<std::optional<std::string_view>>;
// NULL, or the argument as its parameter type reads it.
using TypedArg = std::variant<std::monostate, std::string_view, int64_t, bool, TextList>;
// The arguments are the handler's to move from.
using TypedChunkHandler = std::function<std::vector<ScalarOutput>(CallContext &, std::vector<std::vector<TypedArg>> &)>;

struct TypedScalarDefinition {
	std::vector<ParamType> params;
	duckdb_type return_type; // as in ScalarDefinition
	// Answers every row of one input chunk at once, in row order.
	TypedChunkHandler handler;
};

// Registers the overloads of one function name (one per parameter count or
// types); throws std::runtime_error on failure. The handler's CallContext
// holds the caller's connection, not its settings.
void RegisterTypedScalars(duckdb_connection connection, const StatePtr &state, const std::string &name,
                          std::vector<TypedScalarDefinition> overloads);

// Readers of typed arguments: the value, or a FunctionError naming the
// function and parameter (NULL or the wrong type).
std::string RequireText(const std::string &function, const TypedArg &arg, const char *parameter);
int64_t RequireInteger(const std::string &function, const TypedArg &arg, const char *parameter);
const TextList &RequireTextList(const std::string &function, const TypedArg &arg, const char *parameter);

// The argument as text, or a FunctionError naming the function and parameter.
std::string RequireText(const std::string &function, const Arg &arg, const char *parameter);

// Names of the engine's settings.
inline constexpr const char *kSettingEnableJoin = "enable_drev_join";
inline constexpr const char *kSettingOnnxPath = "drev_onnxruntime_override_path";
inline constexpr const char *kSettingNoAssertedKeyElimination = "drev_no_asserted_key_elimination";
inline constexpr const char *kSettingDatalogEvaluator = "drev_datalog_evaluator";
inline constexpr const char *kSettingDatalogWrite = "drev_datalog_write";

} // namespace drev
