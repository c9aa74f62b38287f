// The DuckDB C extension API, and owning handles for its objects.
//
// Every DuckDB object the engine creates is held by a unique_ptr whose deleter
// calls the matching duckdb_destroy_*; nothing is freed by hand.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "common/utf8.hpp"
#include "duckdb_extension.h"

DUCKDB_EXTENSION_EXTERN

namespace drev {

#define DREV_OWNED_HANDLE(NAME, TYPE, DESTROY)                                                                        \
	struct NAME##Deleter {                                                                                             \
		void operator()(TYPE handle) const {                                                                           \
			if (handle) {                                                                                              \
				DESTROY(&handle);                                                                                      \
			}                                                                                                          \
		}                                                                                                              \
	};                                                                                                                 \
	using NAME = std::unique_ptr<std::remove_pointer_t<TYPE>, NAME##Deleter>;

DREV_OWNED_HANDLE(LogicalType, duckdb_logical_type, duckdb_destroy_logical_type)
DREV_OWNED_HANDLE(ScalarFunction, duckdb_scalar_function, duckdb_destroy_scalar_function)
DREV_OWNED_HANDLE(TableFunction, duckdb_table_function, duckdb_destroy_table_function)
DREV_OWNED_HANDLE(ScalarFunctionSet, duckdb_scalar_function_set, duckdb_destroy_scalar_function_set)
DREV_OWNED_HANDLE(AggregateFunction, duckdb_aggregate_function, duckdb_destroy_aggregate_function)
DREV_OWNED_HANDLE(AggregateFunctionSet, duckdb_aggregate_function_set, duckdb_destroy_aggregate_function_set)
DREV_OWNED_HANDLE(Value, duckdb_value, duckdb_destroy_value)
DREV_OWNED_HANDLE(ClientContext, duckdb_client_context, duckdb_destroy_client_context)
DREV_OWNED_HANDLE(ConfigOption, duckdb_config_option, duckdb_destroy_config_option)
DREV_OWNED_HANDLE(PreparedStatement, duckdb_prepared_statement, duckdb_destroy_prepare)
DREV_OWNED_HANDLE(ExtractedStatements, duckdb_extracted_statements, duckdb_destroy_extracted)
DREV_OWNED_HANDLE(TableDescription, duckdb_table_description, duckdb_table_description_destroy)

#undef DREV_OWNED_HANDLE

inline LogicalType MakeType(duckdb_type type) {
	return LogicalType(duckdb_create_logical_type(type));
}

// Text of a VARCHAR value handed out by DuckDB; frees DuckDB's copy.
inline std::string TakeVarchar(duckdb_value value) {
	char *text = duckdb_get_varchar(value);
	std::string out = text ? text : "";
	duckdb_free(text);
	return out;
}

// An error's text as it is handed to DuckDB's *_set_error calls: valid UTF-8
// whatever bytes of the caller's text a message quotes, since a client decodes
// it (Python's would raise UnicodeDecodeError in place of the database error);
// and naming the engine ("drev: "), also when it passes on the words of
// DuckDB itself about a statement the engine ran for the caller.
inline std::string MessageOf(const std::exception &error) {
	std::string text = Utf8Valid(error.what());
	if (!text.starts_with("drev")) {
		text = "drev: " + text;
	}
	return text;
}

} // namespace drev
