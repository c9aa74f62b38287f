// The function vocabulary: which function names the AST text may use and what
// each becomes in SQL. The list itself is data, in function_vocabulary.def.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace drev {

enum class FunctionKind : uint8_t { Scalar, Aggregate, Window };

struct FunctionInfo {
	std::string_view name;     // as written in the AST text, lower case
	std::string_view sql_name; // a SQL function name, a SQL form, or "!" and a reason (see the .def)
	FunctionKind kind;
	int min_args;
	int max_args; // -1: no upper bound
};

// The function of that name (case-insensitive), or nullptr.
const FunctionInfo *FindFunction(std::string_view name);

// Every function of the vocabulary, in table order.
std::span<const FunctionInfo> AllFunctions();

} // namespace drev
