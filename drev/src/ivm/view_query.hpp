// The query of an incremental view, read from the parse tree DuckDB gives for
// its SELECT (json_serialize_sql): the base relations it joins, the column
// equalities joining them, the conditions on single columns, and what it
// outputs. Only this conjunctive shape is kept incrementally; anything else
// is refused when the view is created, with a message naming the view.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace drev::ivm {

// A view's query that cannot be kept incrementally, or is not a query at all.
class ViewQueryError : public StageError<Stage::Views> {
public:
	using StageError::StageError;
};

// A column of one relation of the query (by its position in `relations`).
struct ColumnRef {
	size_t relation = 0;
	std::string column;
	bool operator==(const ColumnRef &) const = default;
};

struct Literal {
	// Date and Timestamp: a string cast to DATE or TIMESTAMP, compared as points in time.
	enum class Kind { Null, Bool, Number, String, Date, Timestamp };
	Kind kind = Kind::Null;
	// Number: as written; String: the value; Bool: "true" or "false"; Date and
	// Timestamp: as DuckDB writes the value ("1990-01-01", "1990-01-01 10:30:00")
	std::string text;
	bool operator==(const Literal &) const = default;
};

enum class CompareOp { Eq, NotEq, Lt, LtEq, Gt, GtEq };

// column op value, where the value is a literal or another column.
struct Condition {
	ColumnRef column;
	CompareOp op = CompareOp::Eq;
	std::optional<ColumnRef> other;
	Literal value;
};

struct ViewQuery {
	struct Relation {
		std::string table; // as written, unquoted
		std::string alias; // as written; the table's name when none is given
	};
	std::vector<Relation> relations;
	// Equalities between columns of two different relations: the joins.
	std::vector<std::pair<ColumnRef, ColumnRef>> joins;
	// Every other condition of the WHERE and ON clauses (all of them hold).
	std::vector<Condition> conditions;
	std::vector<ColumnRef> not_null;
	struct Output {
		std::string name;
		std::optional<ColumnRef> column; // else `constant`
		Literal constant;
	};
	std::vector<Output> outputs;
	bool distinct = false;
};

// The columns of a table in order, or nothing for a table that does not exist.
using ColumnsOf = std::function<std::optional<std::vector<std::string>>(const std::string &table)>;

// Reads the parse tree (the whole json_serialize_sql answer) of the view
// named `view`. Throws ViewQueryError ("drev: incremental view '<view>': ...")
// for a statement it cannot keep: more than one statement, a set operation,
// grouping, aggregates, windows, LIMIT, subqueries, OR, outer joins, a table
// named twice, expressions other than columns and constants in the output,
// unknown or ambiguous columns.
ViewQuery ReadViewQuery(const JsonValue &parse_tree, const std::string &view, const ColumnsOf &columns_of);

} // namespace drev::ivm
