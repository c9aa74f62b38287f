// The geometry functions' SQL surface: drev_st_point ... drev_st_y, one row of
// the table below each, over DuckDB's GEOMETRY type (geometry/spatial.hpp).
// The function vocabulary's st_* names call them.
//
// A geometry parameter takes any type and the bind step admits three: a
// GEOMETRY or a BLOB, read as WKB, and text, read as WKT; the rest are refused
// there by name. Numbers are DOUBLE. A NULL argument gives NULL. The functions
// are deterministic, so DuckDB may fold them over constants.
#include "functions/functions.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "geometry/spatial.hpp"

namespace drev {

namespace {

using geometry::Encoding;
using geometry::GeometryArg;

enum class Param { Geometry, Number };
enum class Answer { Geometry, Number, Truth, Text };

using ArgValue = std::variant<GeometryArg, double>;
using Result = std::variant<std::monostate, double, bool, std::string>;

struct GeometryFunction {
	const char *sql_name;
	const char *name; // as the DSL and the messages call it
	std::vector<Param> params;
	Answer answer;
	std::function<Result(const std::vector<ArgValue> &)> run;
};

const GeometryArg &G(const std::vector<ArgValue> &args, size_t i) {
	return std::get<GeometryArg>(args[i]);
}

double D(const std::vector<ArgValue> &args, size_t i) {
	return std::get<double>(args[i]);
}

Result Maybe(std::optional<double> value) {
	return value ? Result(*value) : Result(std::monostate {});
}

using A = const std::vector<ArgValue> &;
constexpr Param kG = Param::Geometry;
constexpr Param kN = Param::Number;

const std::vector<GeometryFunction> &Functions() {
	static const std::vector<GeometryFunction> functions = {
	    {"drev_st_point", "st_point", {kN, kN}, Answer::Geometry, [](A a) { return geometry::Point(D(a, 0), D(a, 1)); }},
	    {"drev_st_x", "st_x", {kG}, Answer::Number, [](A a) { return Maybe(geometry::PointX(G(a, 0))); }},
	    {"drev_st_y", "st_y", {kG}, Answer::Number, [](A a) { return Maybe(geometry::PointY(G(a, 0))); }},
	    {"drev_st_distance", "st_distance", {kG, kG}, Answer::Number,
	     [](A a) { return Maybe(geometry::Distance(G(a, 0), G(a, 1))); }},
	    {"drev_st_area", "st_area", {kG}, Answer::Number, [](A a) { return geometry::Area(G(a, 0)); }},
	    {"drev_st_intersects", "st_intersects", {kG, kG}, Answer::Truth,
	     [](A a) { return geometry::Intersects(G(a, 0), G(a, 1)); }},
	    {"drev_st_contains", "st_contains", {kG, kG}, Answer::Truth,
	     [](A a) { return geometry::Contains(G(a, 0), G(a, 1)); }},
	    {"drev_st_equals", "st_equals", {kG, kG}, Answer::Truth, [](A a) { return geometry::Equals(G(a, 0), G(a, 1)); }},
	    {"drev_st_centroid", "st_centroid", {kG}, Answer::Geometry, [](A a) { return geometry::Centroid(G(a, 0)); }},
	    {"drev_st_boundary", "st_boundary", {kG}, Answer::Geometry, [](A a) { return geometry::Boundary(G(a, 0)); }},
	    {"drev_st_buffer", "st_buffer", {kG, kN}, Answer::Geometry,
	     [](A a) { return geometry::Buffer(G(a, 0), D(a, 1)); }},
	    {"drev_st_astext", "st_astext", {kG}, Answer::Text, [](A a) { return geometry::AsText(G(a, 0)); }},
	    {"drev_st_asgeojson", "st_asgeojson", {kG}, Answer::Text, [](A a) { return geometry::AsGeoJson(G(a, 0)); }},
	};
	return functions;
}

// Whether a value of this type is read as a geometry, and how.
std::optional<Encoding> GeometryEncoding(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_GEOMETRY:
	case DUCKDB_TYPE_BLOB:
		return Encoding::Wkb;
	case DUCKDB_TYPE_VARCHAR:
	case DUCKDB_TYPE_STRING_LITERAL:
		return Encoding::Wkt;
	default:
		return std::nullopt;
	}
}

std::string TypeName(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_BOOLEAN:
		return "BOOLEAN";
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_HUGEINT:
	case DUCKDB_TYPE_UTINYINT:
	case DUCKDB_TYPE_USMALLINT:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_UHUGEINT:
	case DUCKDB_TYPE_INTEGER_LITERAL:
		return "an integer";
	case DUCKDB_TYPE_FLOAT:
	case DUCKDB_TYPE_DOUBLE:
	case DUCKDB_TYPE_DECIMAL:
		return "a number";
	case DUCKDB_TYPE_DATE:
	case DUCKDB_TYPE_TIME:
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_TZ:
		return "a date or time";
	case DUCKDB_TYPE_LIST:
	case DUCKDB_TYPE_ARRAY:
		return "a list";
	case DUCKDB_TYPE_STRUCT:
		return "a struct";
	case DUCKDB_TYPE_MAP:
		return "a map";
	default:
		return "a value of another type";
	}
}

std::string NotAGeometry(const GeometryFunction &function, size_t index, duckdb_type type) {
	return "drev: " + std::string(function.name) + " takes a geometry as argument " + std::to_string(index + 1) +
	       " (a GEOMETRY, WKB in a BLOB or WKT text), got " + TypeName(type);
}

void Bind(duckdb_bind_info info) noexcept {
	try {
		auto &function = *static_cast<const GeometryFunction *>(duckdb_scalar_function_bind_get_extra_info(info));
		for (size_t i = 0; i < function.params.size(); ++i) {
			if (function.params[i] != Param::Geometry) {
				continue;
			}
			duckdb_expression argument = duckdb_scalar_function_bind_get_argument(info, i);
			LogicalType type(duckdb_expression_return_type(argument));
			duckdb_destroy_expression(&argument);
			duckdb_type id = duckdb_get_type_id(type.get());
			if (id != DUCKDB_TYPE_SQLNULL && !GeometryEncoding(id)) {
				duckdb_scalar_function_bind_set_error(info, NotAGeometry(function, i, id).c_str());
				return;
			}
		}
	} catch (const std::exception &error) {
		duckdb_scalar_function_bind_set_error(info, error.what());
	} catch (...) {
		duckdb_scalar_function_bind_set_error(info, "drev: unknown error while binding a geometry function");
	}
}

// One input column as the rows read it.
struct Column {
	duckdb_vector vector;
	uint64_t *validity;
	std::optional<Encoding> encoding; // of a geometry column
	Param param;
	bool all_null = false;            // a column of the NULL type

	bool Null(idx_t row) const {
		return all_null || (validity && !duckdb_validity_row_is_valid(validity, row));
	}

	ArgValue At(idx_t row) const {
		if (param == Param::Number) {
			return static_cast<const double *>(duckdb_vector_get_data(vector))[row];
		}
		auto *strings = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector));
		return GeometryArg {std::string_view(duckdb_string_t_data(&strings[row]), duckdb_string_t_length(strings[row])),
		                    *encoding};
	}
};

void Write(Answer answer, duckdb_vector output, idx_t row, const Result &result) {
	if (std::holds_alternative<std::monostate>(result)) {
		duckdb_vector_ensure_validity_writable(output);
		duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), row);
		return;
	}
	switch (answer) {
	case Answer::Number:
		static_cast<double *>(duckdb_vector_get_data(output))[row] = std::get<double>(result);
		return;
	case Answer::Truth:
		static_cast<bool *>(duckdb_vector_get_data(output))[row] = std::get<bool>(result);
		return;
	case Answer::Geometry:
	case Answer::Text: {
		auto &bytes = std::get<std::string>(result);
		duckdb_vector_assign_string_element_len(output, row, bytes.data(), bytes.size());
		return;
	}
	}
}

void Execute(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) noexcept {
	try {
		auto &function = *static_cast<const GeometryFunction *>(duckdb_scalar_function_get_extra_info(info));
		std::vector<Column> columns;
		for (size_t i = 0; i < function.params.size(); ++i) {
			duckdb_vector vector = duckdb_data_chunk_get_vector(input, i);
			Column column {vector, duckdb_vector_get_validity(vector), std::nullopt, function.params[i]};
			if (column.param == Param::Geometry) {
				LogicalType type(duckdb_vector_get_column_type(vector));
				duckdb_type id = duckdb_get_type_id(type.get());
				column.encoding = GeometryEncoding(id);
				column.all_null = id == DUCKDB_TYPE_SQLNULL;
				if (!column.encoding && !column.all_null) {
					throw std::runtime_error(NotAGeometry(function, i, id));
				}
			}
			columns.push_back(column);
		}
		std::vector<ArgValue> args(columns.size(), 0.0);
		idx_t rows = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < rows; ++row) {
			bool null = false;
			for (size_t c = 0; c < columns.size() && !null; ++c) {
				null = columns[c].Null(row);
				if (!null) {
					args[c] = columns[c].At(row);
				}
			}
			Write(function.answer, output, row, null ? Result(std::monostate {}) : function.run(args));
		}
	} catch (const std::exception &error) {
		duckdb_scalar_function_set_error(info, error.what());
	} catch (...) {
		duckdb_scalar_function_set_error(info, "drev: unknown error in a geometry function");
	}
}

duckdb_type AnswerType(Answer answer) {
	switch (answer) {
	case Answer::Geometry:
		return DUCKDB_TYPE_GEOMETRY;
	case Answer::Number:
		return DUCKDB_TYPE_DOUBLE;
	case Answer::Truth:
		return DUCKDB_TYPE_BOOLEAN;
	case Answer::Text:
		return DUCKDB_TYPE_VARCHAR;
	}
	return DUCKDB_TYPE_INVALID;
}

void RegisterOne(duckdb_connection connection, const GeometryFunction &row) {
	ScalarFunction function(duckdb_create_scalar_function());
	duckdb_scalar_function_set_name(function.get(), row.sql_name);
	for (Param param : row.params) {
		LogicalType type = MakeType(param == Param::Geometry ? DUCKDB_TYPE_ANY : DUCKDB_TYPE_DOUBLE);
		duckdb_scalar_function_add_parameter(function.get(), type.get());
	}
	LogicalType answer = MakeType(AnswerType(row.answer));
	duckdb_scalar_function_set_return_type(function.get(), answer.get());
	duckdb_scalar_function_set_bind(function.get(), Bind);
	duckdb_scalar_function_set_function(function.get(), Execute);
	// the rows live as long as the process
	duckdb_scalar_function_set_extra_info(function.get(), const_cast<GeometryFunction *>(&row), nullptr);
	if (duckdb_register_scalar_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + row.sql_name);
	}
}

} // namespace

void RegisterGeometry(duckdb_connection connection) {
	for (const auto &row : Functions()) {
		RegisterOne(connection, row);
	}
}

} // namespace drev
