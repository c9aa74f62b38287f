// Registration of row-wise scalar functions over VARCHAR arguments.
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

#include "engine/capi.hpp"
#include "engine/state.hpp"

namespace drev {

// Thrown by handlers for a refusal; the message reaches the user as written.
class FunctionError : public std::runtime_error {
public:
	explicit FunctionError(const std::string &message) : std::runtime_error(message) {
	}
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
};

using ScalarOutput = std::variant<std::monostate, bool, int64_t, std::string>;
using RowHandler = std::function<ScalarOutput(CallContext &, const std::vector<Arg> &)>;
// Answers every row of one input chunk at once, in row order: for a function
// whose rows are cheaper judged together than one by one.
using ChunkHandler =
    std::function<std::vector<ScalarOutput>(CallContext &, const std::vector<std::vector<Arg>> &)>;

struct ScalarDefinition {
	std::string name;
	size_t arity;             // number of VARCHAR parameters
	duckdb_type return_type;  // DUCKDB_TYPE_BOOLEAN, DUCKDB_TYPE_BIGINT or DUCKDB_TYPE_VARCHAR
	RowHandler handler;
	ChunkHandler chunk_handler = nullptr; // when set, used instead of `handler`
};

// Registers the function on `connection`; throws std::runtime_error on failure.
void RegisterScalar(duckdb_connection connection, const StatePtr &state, ScalarDefinition definition);

// The argument as text, or a FunctionError naming the function and parameter.
std::string RequireText(const std::string &function, const Arg &arg, const char *parameter);

// Names of the engine's settings.
inline constexpr const char *kSettingEnableJoin = "enable_drev_join";
inline constexpr const char *kSettingOnnxPath = "drev_onnxruntime_override_path";
inline constexpr const char *kSettingNoAssertedKeyElimination = "drev_no_asserted_key_elimination";
inline constexpr const char *kSettingDatalogEvaluator = "drev_datalog_evaluator";
inline constexpr const char *kSettingDatalogWrite = "drev_datalog_write";

} // namespace drev
