// The function vocabulary: which function names the AST text may use and what
// each becomes in SQL. The list itself is data, in function_vocabulary.def.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace drev {

enum class FunctionKind : uint8_t { Scalar, Aggregate, Window };

// What plan scalar a call of a scalar function becomes (the .def describes each).
enum class FunctionForm : uint8_t {
	Call,
	LambdaCall,
	NamedPairs,
	Cast,
	TryCast,
	CastTo,
	TryCastTo,
	CastDecimal,
	TryCastDecimal,
	RawSql,
	AnchoredMatch,
	ReplaceAll,
	DecodeUtf8,
	Modulo,
	BitwiseNot,
	BitwiseAnd,
	BitwiseOr,
	ShiftLeft,
	ShiftRight,
	Like,
	ILike,
	Glob,
	Clip,
	IsClose,
	Haversine,
};

struct FunctionInfo {
	std::string_view name;     // as written in the AST text, lower case
	std::string_view sql_name; // a SQL function or type name the form reads, or "!" and a reason (see the .def)
	FunctionKind kind;
	int min_args;
	int max_args; // -1: no upper bound
	FunctionForm form;
};

// The function of that name (case-insensitive), or nullptr.
const FunctionInfo *FindFunction(std::string_view name);

// Whether the vocabulary lists `name` (case-insensitive) as an aggregate: its
// value reads a whole group of rows, so it can change when rows are added.
bool IsAggregate(std::string_view name);

// Every function of the vocabulary, in table order.
std::span<const FunctionInfo> AllFunctions();

} // namespace drev
