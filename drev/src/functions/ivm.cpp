// The SQL surface of incremental views (ivm/): creating them, handing them
// rows, asking which views read a table, reading a view, and the transaction
// reports of the connection's proxy.
//
// DuckDB gives a function no way to run SQL inside its caller's transaction,
// so a view's state is the engine's own, per database (ivm::Registry). A
// connection's proxy reports BEGIN, COMMIT and ROLLBACK with
// drev_fivm_transaction, and the rows handed over inside a transaction change
// only that connection's copy of the views until it commits.
#include "functions/functions.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json.hpp"
#include "common/sql_text.hpp"
#include "ivm/recursive_view.hpp"
#include "ivm/registry.hpp"
#include "ivm/view.hpp"
#include "ivm/view_query.hpp"

namespace drev {

namespace {

constexpr const char *kCreate = "drev_create_incremental_view";
constexpr const char *kCreateRecursive = "drev_create_incremental_view_recursive";
constexpr const char *kAddRule = "drev_add_incremental_view_rule";
constexpr const char *kDrop = "drev_drop_incremental_view";
constexpr const char *kPropagate = "drev_fivm_propagate";
constexpr const char *kViewsFor = "drev_fivm_views_for_table";
constexpr const char *kBooleanViewsFor = "drev_fivm_boolean_views_for_table";
constexpr const char *kTransaction = "drev_fivm_transaction";
constexpr const char *kLastRefusal = "drev_fivm_last_refusal";
constexpr const char *kViewRows = "drev_fivm_view";

struct TableShape {
	std::vector<std::string> names, types;
};

// A table of the main schema as the engine's connection sees it (committed).
std::optional<TableShape> ReadTable(SqlSession &sql, const std::string &table) {
	auto rows = sql.Query("SELECT column_name, data_type FROM duckdb_columns() WHERE database_name = "
	                      "current_database() AND schema_name = 'main' AND lower(table_name) = lower($1) "
	                      "ORDER BY column_index",
	                      {table});
	if (rows.empty()) {
		return std::nullopt;
	}
	TableShape shape;
	for (auto &row : rows) {
		shape.names.push_back(row[0].value_or(""));
		shape.types.push_back(row[1].value_or("VARCHAR"));
	}
	return shape;
}

// The parse tree of `select_sql`, read as a view's query. `self` (when set)
// is the view's own relation: its name and columns.
struct ReadQuery {
	ivm::ViewQuery query;
	std::vector<std::vector<std::string>> columns; // per relation
	std::vector<std::string> output_types;
};

ReadQuery ReadQueryOf(SqlSession &sql, const std::string &view, const std::string &select_sql,
                      const std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> &self = {}) {
	auto rows = sql.Query("SELECT json_serialize_sql($1::VARCHAR)::VARCHAR", {select_sql});
	auto tree = rows.empty() || !rows[0][0] ? std::nullopt : ParseJson(*rows[0][0]);
	if (!tree) {
		throw FunctionError("drev: incremental view '" + view + "': its SQL could not be read");
	}
	std::map<std::string, TableShape> shapes; // by lower-cased name
	auto columns_of = [&](const std::string &table) -> std::optional<std::vector<std::string>> {
		auto key = AsciiLower(table);
		if (self && key == AsciiLower(view)) {
			shapes[key] = {self->first, self->second};
			return self->first;
		}
		auto shape = ReadTable(sql, table);
		if (!shape) {
			return std::nullopt;
		}
		shapes[key] = *shape;
		return shape->names;
	};
	ReadQuery out;
	try {
		out.query = ivm::ReadViewQuery(*tree, view, columns_of);
	} catch (const ivm::ViewQueryError &error) {
		throw FunctionError(error.what());
	}
	for (auto &relation : out.query.relations) {
		out.columns.push_back(shapes.at(AsciiLower(relation.table)).names);
	}
	for (auto &output : out.query.outputs) {
		if (!output.column) {
			using Kind = ivm::Literal::Kind;
			auto kind = output.constant.kind;
			out.output_types.push_back(kind == Kind::Bool     ? "BOOLEAN"
			                           : kind == Kind::Number ? "DOUBLE"
			                                                  : "VARCHAR");
			continue;
		}
		auto &shape = shapes.at(AsciiLower(out.query.relations[output.column->relation].table));
		std::string type = "VARCHAR";
		for (size_t c = 0; c < shape.names.size(); ++c) {
			if (AsciiLower(shape.names[c]) == AsciiLower(output.column->column)) {
				type = shape.types[c];
			}
		}
		out.output_types.push_back(type);
	}
	return out;
}

ivm::Semiring SemiringArg(const std::string &view, const std::string &name) {
	auto semiring = ivm::SemiringNamed(name);
	if (!semiring) {
		throw FunctionError("drev: incremental view '" + view + "': unknown semiring '" + name +
		                    "' (boolean, natural, counting, tropical or real)");
	}
	return *semiring;
}

void RequireNewView(ivm::Registry &views, const std::string &function, const std::string &view) {
	if (view.empty()) {
		throw FunctionError(function + ": the view's name must not be empty");
	}
	if (views.Exists(view)) {
		throw FunctionError(function + ": incremental view '" + view + "' exists already");
	}
}

std::vector<ScalarOutput> CreateView(CallContext &call, std::vector<std::vector<TypedArg>> &rows) {
	std::vector<ScalarOutput> out;
	for (auto &args : rows) {
		auto view = RequireText(kCreate, args[0], "view");
		auto select_sql = RequireText(kCreate, args[1], "select_sql");
		auto semiring = SemiringArg(view, RequireText(kCreate, args[2], "semiring"));
		auto &views = call.state.incremental_views;
		RequireNewView(views, kCreate, view);
		SqlSession sql(call.state.Sql(), call.connection_id);
		auto read = ReadQueryOf(sql, view, select_sql);
		try {
			views.Create(std::make_unique<ivm::View>(view, std::move(read.query), semiring, std::move(read.columns)),
			             std::move(read.output_types));
		} catch (const ivm::ViewError &error) {
			throw FunctionError(error.what());
		}
		out.emplace_back(view);
	}
	return out;
}

std::vector<ScalarOutput> DropView(CallContext &call, std::vector<std::vector<TypedArg>> &rows) {
	std::vector<ScalarOutput> out;
	for (auto &args : rows) {
		auto view = RequireText(kDrop, args[0], "view");
		try {
			call.state.incremental_views.Drop(view);
		} catch (const ivm::ViewError &error) {
			throw FunctionError(error.what());
		}
		out.emplace_back(view);
	}
	return out;
}

std::vector<ScalarOutput> CreateRecursiveView(CallContext &call, std::vector<std::vector<TypedArg>> &rows) {
	std::vector<ScalarOutput> out;
	for (auto &args : rows) {
		auto view = RequireText(kCreateRecursive, args[0], "view");
		auto schema_text = RequireText(kCreateRecursive, args[1], "schema");
		auto recursive_sql = RequireText(kCreateRecursive, args[2], "sql");
		auto semiring = SemiringArg(view, RequireText(kCreateRecursive, args[3], "semiring"));
		auto &views = call.state.incremental_views;
		RequireNewView(views, kCreateRecursive, view);
		try {
			auto schema = ivm::ReadViewSchema(schema_text, view);
			std::vector<std::string> names, types;
			for (auto &[name, type] : schema) {
				names.push_back(name);
				types.push_back(type);
			}
			SqlSession sql(call.state.Sql(), call.connection_id);
			auto read = ReadQueryOf(sql, view, recursive_sql, std::make_pair(names, types));
			views.Create(std::make_unique<ivm::RecursiveView>(view, names, std::move(read.query), semiring,
			                                                  std::move(read.columns)),
			             std::move(types));
		} catch (const ivm::ViewError &error) {
			throw FunctionError(error.what());
		}
		out.emplace_back(view);
	}
	return out;
}

std::vector<ScalarOutput> AddRule(CallContext &call, std::vector<std::vector<TypedArg>> &rows) {
	std::vector<ScalarOutput> out;
	for (auto &args : rows) {
		auto view = RequireText(kAddRule, args[0], "view");
		auto rule_sql = RequireText(kAddRule, args[1], "sql");
		auto &views = call.state.incremental_views;
		if (!views.Exists(view)) {
			throw FunctionError(std::string(kAddRule) + ": no incremental view is named '" + view + "'");
		}
		SqlSession sql(call.state.Sql(), call.connection_id);
		auto read = ReadQueryOf(sql, view, rule_sql);
		try {
			views.Change(view, [&](ivm::IncrementalView &target) {
				auto *recursive = dynamic_cast<ivm::RecursiveView *>(&target);
				if (!recursive) {
					throw ivm::ViewError("drev: incremental view '" + view +
					                     "': rules are added to recursive views only; this one has its query");
				}
				recursive->AddRule(std::move(read.query), std::move(read.columns));
			});
		} catch (const ivm::ViewError &error) {
			throw FunctionError(error.what());
		}
		out.emplace_back(view);
	}
	return out;
}


// Rows of one chunk are handed over together, as runs of rows for the same
// view, table, op and payload: a row of the wrong form refuses the whole
// chunk before any of it is taken.
// The batch a row of `width` values for these arguments goes to, checked:
// the last one when it is for the same view, table, op, payload and width,
// else a new one. `has_row`: the row's values came (not a NULL list).
ivm::FlatRows &BatchFor(std::vector<ivm::Registry::Batch> &batches, const char *function, const TypedArg &view_arg,
                        const TypedArg &table_arg, const TypedArg &op_arg, const TypedArg &payload_arg,
                        bool has_row, size_t width) {
	if (!std::holds_alternative<std::string_view>(view_arg)) {
		RequireText(function, view_arg, "view"); // the refusal of a NULL
	}
	auto view = std::get<std::string_view>(view_arg);
	auto fail = [&](const std::string &why) {
		return FunctionError("drev: incremental view '" + std::string(view) + "': " + function + ": " + why);
	};
	if (!std::holds_alternative<std::string_view>(table_arg)) {
		throw fail("the table must be a name, not NULL");
	}
	auto table = std::get<std::string_view>(table_arg);
	if (!std::holds_alternative<int64_t>(op_arg)) {
		throw fail("op must be 1 or -1, not NULL");
	}
	auto op = std::get<int64_t>(op_arg);
	if (op != 1 && op != -1) {
		throw fail("op must be 1 (a row that now exists) or -1 (one that no longer does), not " + std::to_string(op));
	}
	if (!has_row) {
		throw fail("the row's values must be a list, not NULL");
	}
	std::optional<std::string_view> payload;
	if (std::holds_alternative<std::string_view>(payload_arg)) {
		payload = std::get<std::string_view>(payload_arg);
	}
	bool same = !batches.empty() && batches.back().view == view && batches.back().table == table &&
	            batches.back().op == op && batches.back().payload == payload && batches.back().rows.width == width;
	if (!same) {
		batches.push_back({std::string(view), std::string(table), int(op), ivm::FlatRows(width),
		                   payload ? std::optional<std::string>(std::string(*payload)) : std::nullopt});
	}
	return batches.back().rows;
}

void PropagateBatches(CallContext &call, const std::vector<ivm::Registry::Batch> &batches) {
	try {
		call.state.incremental_views.PropagateAll(call.connection_id, batches);
	} catch (const ivm::ViewError &error) {
		throw FunctionError(error.what());
	}
}

std::vector<ScalarOutput> Propagate(CallContext &call, std::vector<std::vector<TypedArg>> &rows) {
	std::vector<ivm::Registry::Batch> batches;
	for (auto &args : rows) {
		bool has_row = std::holds_alternative<TextList>(args[3]);
		auto *values = has_row ? &std::get<TextList>(args[3]) : nullptr;
		BatchFor(batches, kPropagate, args[0], args[1], args[2], args[4], has_row, values ? values->size() : 0)
		    .Add(values ? values->data() : nullptr);
	}
	PropagateBatches(call, batches);
	return std::vector<ScalarOutput>(rows.size(), true);
}

// With `quiet`, a refused chunk answers false for each of its rows instead of
// raising (nothing of it is taken), and drev_fivm_last_refusal() gives the
// reason. A caller working inside a user's transaction asks for this, since
// any error would abort the user's transaction and lose their writes.
template <class Run>
bool TakenUnlessQuietlyRefused(CallContext &call, bool quiet, Run run) {
	if (!quiet) {
		run();
		return true;
	}
	try {
		run();
		return true;
	} catch (const FunctionError &error) {
		std::string message = error.what();
		call.state.incremental_views.NoteRefusal(call.connection_id,
		                                         message.rfind("drev: ", 0) == 0 ? message : "drev: " + message);
		return false;
	}
}

// The six-argument form's last argument, `quiet` (see TakenUnlessQuietlyRefused).
std::vector<ScalarOutput> PropagateQuietly(CallContext &call, std::vector<std::vector<TypedArg>> &rows) {
	bool quiet = !rows.empty() && std::holds_alternative<bool>(rows[0][5]) && std::get<bool>(rows[0][5]);
	std::vector<ScalarOutput> out;
	bool taken = TakenUnlessQuietlyRefused(call, quiet, [&] { out = Propagate(call, rows); });
	return taken ? out : std::vector<ScalarOutput>(rows.size(), false);
}

// drev_fivm_propagate_values(view, table, op, payload, quiet, begin, value...):
// the six-argument form of drev_fivm_propagate (quiet as there) with the
// row's values as arguments of their own, uncast: what a write's RETURNING
// clause hands over, sparing DuckDB a text and a list per row. Integers and
// Booleans are written as DuckDB's cast to VARCHAR writes them (small
// integers go along as integers too: see ivm::FlatRows::small); any other
// type must come as text (a value of another type is refused, naming it).
// `begin`: the rows open a transaction for the views on the caller's
// connection when none is open, as drev_fivm_transaction('begin') would, for
// the caller to commit or roll back with the write's outcome; this spares a
// write its own statement to begin one.
constexpr const char *kPropagateValues = "drev_fivm_propagate_values";
// drev_fivm_propagate_read_values(view, table, op, payload, quiet, begin,
// width, value...): the same with the values of only the columns the view
// reads (drev_fivm_columns_read), in the table's order, the others then NULL
// to it, so that DuckDB evaluates no argument for them; `width`, the number
// of the table's columns now, must be the view's (a table changed since the
// view was made is refused as a row of the wrong width would be). The rows
// of one call go to one view and table.
constexpr const char *kPropagateReadValues = "drev_fivm_propagate_read_values";
// drev_fivm_keep(handle, value...): drev_fivm_propagate_read_values with its
// seven leading arguments named by one number, which
// drev_fivm_keep_handle(view, table, op, payload, quiet, begin, width) gives
// (the same number for the same arguments, for as long as the database is
// open). DuckDB writes a constant argument out in full for every row of a
// chunk, and a write's RETURNING clause is parsed at every write: one small
// constant costs less in both than seven. The rows of one call name one
// handle.
constexpr const char *kKeep = "drev_fivm_keep";
constexpr const char *kKeepHandle = "drev_fivm_keep_handle";

// A value column of a chunk, with its data and validity taken once.
struct ValueColumn {
	duckdb_type type = DUCKDB_TYPE_VARCHAR;
	void *data = nullptr;
	uint64_t *validity = nullptr;
	// The mask read in place (a bit per row, as the C API lays it out): a
	// call into DuckDB per value was a good part of a batch's cost.
	bool Valid(idx_t row) const {
		return type != DUCKDB_TYPE_SQLNULL && (!validity || (validity[row / 64] >> (row % 64)) & 1);
	}
};

template <class Integer>
uint32_t SmallOf(Integer value) {
	if constexpr (std::is_signed_v<Integer>) {
		if (value < 0) {
			return 0;
		}
	}
	return uint64_t(value) < (uint64_t(1) << 31) ? uint32_t(value) + 1 : 0;
}

// The longest text of a 64-bit integer ("-9223372036854775808").
constexpr size_t kIntegerDigits = 20;

// Writes column `c` of every row to its place: `value_at[row]` is the row's
// values in its batch, `small_at[row]` its integers (see
// ivm::FlatRows::small), or null when the batch keeps none. Every place is
// written, NULL included, so the arrays need no clearing first. An integer
// is written as DuckDB's cast to VARCHAR writes it, into `digits` (room for
// kIntegerDigits a row), and goes along as an integer too when small enough
// to be its own id.
template <class Integer, class Written = Integer>
void FillIntegers(const ValueColumn &column, size_t c, idx_t rows, ivm::ValueView *const *value_at,
                  uint32_t *const *small_at, char *&digits) {
	auto *data = static_cast<const Integer *>(column.data);
	for (idx_t row = 0; row < rows; ++row) {
		if (!column.Valid(row)) {
			value_at[row][c] = std::nullopt;
			small_at[row][c] = 0;
			continue;
		}
		Integer value = data[row];
		char *end = std::to_chars(digits, digits + kIntegerDigits, Written(value)).ptr;
		value_at[row][c] = std::string_view(digits, size_t(end - digits));
		digits = end;
		small_at[row][c] = SmallOf(value);
	}
}

void FillColumn(const ValueColumn &column, size_t c, idx_t rows, ivm::ValueView *const *value_at,
                uint32_t *const *small_at, char *&digits) {
	switch (column.type) {
	case DUCKDB_TYPE_SQLNULL:
		for (idx_t row = 0; row < rows; ++row) {
			value_at[row][c] = std::nullopt;
		}
		break;
	case DUCKDB_TYPE_VARCHAR: {
		auto *data = static_cast<duckdb_string_t *>(column.data);
		for (idx_t row = 0; row < rows; ++row) {
			value_at[row][c] = column.Valid(row) ? ivm::ValueView(std::string_view(duckdb_string_t_data(&data[row]),
			                                                                       duckdb_string_t_length(data[row])))
			                                     : std::nullopt;
		}
		break;
	}
	case DUCKDB_TYPE_BOOLEAN: {
		auto *data = static_cast<bool *>(column.data);
		for (idx_t row = 0; row < rows; ++row) {
			value_at[row][c] =
			    column.Valid(row) ? ivm::ValueView(std::string_view(data[row] ? "true" : "false")) : std::nullopt;
		}
		break;
	}
	case DUCKDB_TYPE_TINYINT:
		return FillIntegers<int8_t, int>(column, c, rows, value_at, small_at, digits);
	case DUCKDB_TYPE_SMALLINT:
		return FillIntegers<int16_t>(column, c, rows, value_at, small_at, digits);
	case DUCKDB_TYPE_INTEGER:
		return FillIntegers<int32_t>(column, c, rows, value_at, small_at, digits);
	case DUCKDB_TYPE_BIGINT:
		return FillIntegers<int64_t>(column, c, rows, value_at, small_at, digits);
	case DUCKDB_TYPE_UTINYINT:
		return FillIntegers<uint8_t, unsigned>(column, c, rows, value_at, small_at, digits);
	case DUCKDB_TYPE_USMALLINT:
		return FillIntegers<uint16_t>(column, c, rows, value_at, small_at, digits);
	case DUCKDB_TYPE_UINTEGER:
		return FillIntegers<uint32_t>(column, c, rows, value_at, small_at, digits);
	case DUCKDB_TYPE_UBIGINT:
		return FillIntegers<uint64_t>(column, c, rows, value_at, small_at, digits);
	default:
		throw std::logic_error("drev: a value column of a type not handed over as it stands");
	}
	// not an integer: none of its values is a small integer
	if (small_at[0]) {
		for (idx_t row = 0; row < rows; ++row) {
			small_at[row][c] = 0;
		}
	}
}

// The integers a batch hands over as FlatRows::integers_only: below 2^31 - 1,
// which the registry's log keeps apart from NULL.
constexpr uint64_t kIntegerRowsBound = (uint64_t(1) << 31) - 1;

// Writes column `c` of every row to `small` (rows of `full` values) as
// FlatRows::integers_only has it; false for a value out of its bounds.
// `integer` + 1 into `small` when it is a row number below kIntegerRowsBound.
template <class Integer>
inline bool SmallInteger(Integer integer, uint32_t &small) {
	if constexpr (std::is_signed_v<Integer>) {
		if (integer < 0) {
			return false;
		}
	}
	if (uint64_t(integer) >= kIntegerRowsBound) {
		return false;
	}
	small = uint32_t(integer) + 1;
	return true;
}

template <class Integer>
bool SmallIntegers(const ValueColumn &column, size_t c, size_t full, idx_t rows, uint32_t *small) {
	auto *data = static_cast<const Integer *>(column.data);
	if (!column.validity) {
		// no NULL among them: the common case, with no validity test per value
		for (idx_t row = 0; row < rows; ++row) {
			if (!SmallInteger(data[row], small[row * full + c])) {
				return false;
			}
		}
		return true;
	}
	for (idx_t row = 0; row < rows; ++row) {
		uint32_t value = 0;
		if (column.Valid(row) && !SmallInteger(data[row], value)) {
			return false;
		}
		small[row * full + c] = value;
	}
	return true;
}

// The rows of one batch as FlatRows::integers_only, when every column given is
// an integer's and every value NULL or within kIntegerRowsBound; false (the
// batch then to be written with texts) otherwise.
bool FillIntegerRows(const std::vector<ValueColumn> &columns, const std::vector<size_t> &place, size_t full,
                     idx_t rows, ivm::FlatRows &batch) {
	batch.small.resize(size_t(rows) * full);
	uint32_t *small = batch.small.data();
	if (columns.size() != full) {
		std::fill(batch.small.begin(), batch.small.end(), 0u); // the columns not given: NULL
	}
	for (size_t c = 0; c < columns.size(); ++c) {
		bool fits = false;
		switch (columns[c].type) {
		case DUCKDB_TYPE_TINYINT:
			fits = SmallIntegers<int8_t>(columns[c], place[c], full, rows, small);
			break;
		case DUCKDB_TYPE_SMALLINT:
			fits = SmallIntegers<int16_t>(columns[c], place[c], full, rows, small);
			break;
		case DUCKDB_TYPE_INTEGER:
			fits = SmallIntegers<int32_t>(columns[c], place[c], full, rows, small);
			break;
		case DUCKDB_TYPE_BIGINT:
			fits = SmallIntegers<int64_t>(columns[c], place[c], full, rows, small);
			break;
		case DUCKDB_TYPE_UTINYINT:
			fits = SmallIntegers<uint8_t>(columns[c], place[c], full, rows, small);
			break;
		case DUCKDB_TYPE_USMALLINT:
			fits = SmallIntegers<uint16_t>(columns[c], place[c], full, rows, small);
			break;
		case DUCKDB_TYPE_UINTEGER:
			fits = SmallIntegers<uint32_t>(columns[c], place[c], full, rows, small);
			break;
		case DUCKDB_TYPE_UBIGINT:
			fits = SmallIntegers<uint64_t>(columns[c], place[c], full, rows, small);
			break;
		default:
			break; // text, a Boolean or a bare NULL: written as texts
		}
		if (!fits) {
			return false;
		}
	}
	batch.values.clear();
	batch.integers_only = true;
	return true;
}

bool IsInteger(duckdb_type type) {
	return type != DUCKDB_TYPE_VARCHAR && type != DUCKDB_TYPE_BOOLEAN && type != DUCKDB_TYPE_SQLNULL;
}

bool HandedAsIs(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_BOOLEAN:
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UTINYINT:
	case DUCKDB_TYPE_USMALLINT:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_UBIGINT:
	case DUCKDB_TYPE_VARCHAR:
	case DUCKDB_TYPE_SQLNULL: // a bare NULL: every value NULL
		return true;
	default:
		return false;
	}
}

TypedArg TextAt(duckdb_vector vector, idx_t row) {
	uint64_t *validity = duckdb_vector_get_validity(vector);
	if (validity && !duckdb_validity_row_is_valid(validity, row)) {
		return std::monostate {};
	}
	auto *data = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector));
	return std::string_view(duckdb_string_t_data(&data[row]), duckdb_string_t_length(data[row]));
}

// A text argument's vector, read row by row with its data and validity
// taken once.
struct TextColumn {
	duckdb_string_t *data;
	uint64_t *validity;
	explicit TextColumn(duckdb_vector vector)
	    : data(static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector))),
	      validity(duckdb_vector_get_validity(vector)) {
	}
	TypedArg At(idx_t row) const {
		if (validity && !duckdb_validity_row_is_valid(validity, row)) {
			return std::monostate {};
		}
		return std::string_view(duckdb_string_t_data(&data[row]), duckdb_string_t_length(data[row]));
	}
	// Whether every row holds row 0's bytes (so the same value): a write's
	// view, table and payload arguments are one constant each.
	bool AllAsFirst(idx_t rows) const {
		if (validity) {
			return false; // the rare case: told row by row
		}
		// as two words each: a call of memcmp per row cost more than the compare
		uint64_t first[2];
		std::memcpy(first, &data[0], sizeof first);
		static_assert(sizeof(duckdb_string_t) == sizeof first);
		uint64_t differs = 0;
		for (idx_t row = 1; row < rows; ++row) {
			uint64_t here[2];
			std::memcpy(here, &data[row], sizeof here);
			differs |= (here[0] ^ first[0]) | (here[1] ^ first[1]);
		}
		return differs == 0;
	}
	// Whether rows `a` and `b` hold the same value (both NULL included): a
	// text repeated down a column mostly has the same bytes in both places
	// (inline, or the same pointer), which spares reading it.
	bool Same(idx_t a, idx_t b) const {
		bool valid_a = !validity || duckdb_validity_row_is_valid(validity, a);
		bool valid_b = !validity || duckdb_validity_row_is_valid(validity, b);
		if (valid_a != valid_b) {
			return false;
		}
		return !valid_a || std::memcmp(&data[a], &data[b], sizeof(duckdb_string_t)) == 0 || At(a) == At(b);
	}
};

// What one thread's calls of drev_fivm_propagate_values keep between chunks,
// so that a chunk allocates nothing: the integers' texts, and the arrays of a
// batch of rows (lent to the chunk's first batch and taken back after).
struct ValuesScratch {
	std::vector<char> digits;
	std::vector<ivm::ValueView> values;
	std::vector<uint32_t> small;
	std::vector<ivm::ValueView *> value_at;
	std::vector<uint32_t *> small_at;
	std::vector<uint32_t> batch_of;
};

enum class ValuesForm {
	Every,  // drev_fivm_propagate_values
	Read,   // drev_fivm_propagate_read_values
	Handle, // drev_fivm_keep
};

// The arguments a handle names (drev_fivm_keep); refused unless the rows
// of the chunk name one handle that exists.
std::shared_ptr<const ivm::Registry::Handed> HandedOf(CallContext &call, duckdb_vector handles, idx_t rows) {
	auto *numbers = static_cast<const int64_t *>(duckdb_vector_get_data(handles));
	uint64_t *valid = duckdb_vector_get_validity(handles);
	bool one = !valid && std::all_of(numbers + 1, numbers + rows, [&](int64_t number) { return number == numbers[0]; });
	if (!one) {
		throw FunctionError(std::string("drev: ") + kKeep + ": the rows of one call name one handle (not NULL)");
	}
	auto handed = call.state.incremental_views.HandleNamed(numbers[0]);
	if (!handed) {
		throw FunctionError(std::string("drev: ") + kKeep + ": no handle is numbered " + std::to_string(numbers[0]) +
		                    " (see " + kKeepHandle + ")");
	}
	return handed;
}

void PropagateValuesOf(CallContext &call, duckdb_data_chunk input, duckdb_vector output, ValuesForm form) {
	const char *function = form == ValuesForm::Every  ? kPropagateValues
	                       : form == ValuesForm::Read ? kPropagateReadValues
	                                                  : kKeep;
	size_t values_from = form == ValuesForm::Every ? 6 : form == ValuesForm::Read ? 7 : 1;
	idx_t rows = duckdb_data_chunk_get_size(input);
	size_t width = size_t(duckdb_data_chunk_get_column_count(input)) - values_from;
	auto *answers = static_cast<bool *>(duckdb_vector_get_data(output));
	if (rows == 0) {
		return;
	}
	std::shared_ptr<const ivm::Registry::Handed> handed;
	bool quiet = false, begin = false;
	duckdb_vector view = nullptr, table = nullptr, op = nullptr, payload = nullptr;
	if (form == ValuesForm::Handle) {
		handed = HandedOf(call, duckdb_data_chunk_get_vector(input, 0), rows); // not quiet: its setting is unknown
		quiet = handed->quiet;
		begin = handed->begin;
	} else {
		auto *quiet_valid = duckdb_vector_get_validity(duckdb_data_chunk_get_vector(input, 4));
		quiet = (!quiet_valid || duckdb_validity_row_is_valid(quiet_valid, 0)) &&
		        static_cast<bool *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(input, 4)))[0];
		auto *begin_valid = duckdb_vector_get_validity(duckdb_data_chunk_get_vector(input, 5));
		begin = (!begin_valid || duckdb_validity_row_is_valid(begin_valid, 0)) &&
		        static_cast<bool *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(input, 5)))[0];
		view = duckdb_data_chunk_get_vector(input, 0);
		table = duckdb_data_chunk_get_vector(input, 1);
		op = duckdb_data_chunk_get_vector(input, 2);
		payload = duckdb_data_chunk_get_vector(input, 3);
	}
	if (begin) {
		call.state.incremental_views.Begin(call.connection_id); // a second begin keeps the first
	}
	// Read through a reference: a thread_local named inside the loops below
	// costs a lookup of the thread's block at every use.
	thread_local ValuesScratch thread_scratch;
	ValuesScratch &scratch = thread_scratch;
	std::vector<ivm::Registry::Batch> batches;
	// The first batch's arrays are the scratch's, given back however the chunk ends.
	struct GiveBack {
		std::vector<ivm::Registry::Batch> &batches;
		ValuesScratch &scratch;
		~GiveBack() {
			if (!batches.empty()) {
				scratch.values.swap(batches.front().rows.values);
				scratch.small.swap(batches.front().rows.small);
			}
		}
	} give_back {batches, scratch};
	bool taken = TakenUnlessQuietlyRefused(call, quiet, [&] {
		std::vector<ValueColumn> columns(width);
		bool integers = false;
		for (size_t c = 0; c < width; ++c) {
			duckdb_vector vector = duckdb_data_chunk_get_vector(input, idx_t(values_from + c));
			LogicalType type(duckdb_vector_get_column_type(vector));
			columns[c] = {duckdb_get_type_id(type.get()), duckdb_vector_get_data(vector),
			              duckdb_vector_get_validity(vector)};
			if (!HandedAsIs(columns[c].type)) {
				auto name = handed ? TypedArg(std::string_view(handed->view)) : TextAt(view, 0);
				throw FunctionError("drev: incremental view '" +
				                    std::string(std::holds_alternative<std::string_view>(name)
				                                    ? std::get<std::string_view>(name)
				                                    : std::string_view("NULL")) +
				                    "': " + function + ": value " + std::to_string(c + 1) +
				                    " is of a type handed over as text only: cast it to VARCHAR");
			}
			integers = integers || IsInteger(columns[c].type);
		}
		// The view, table, op and payload of each row: the chunk's, or the handle's
		const int64_t *ops = nullptr;
		uint64_t *op_valid = nullptr;
		std::optional<TextColumn> views, tables, payloads;
		if (!handed) {
			ops = static_cast<int64_t *>(duckdb_vector_get_data(op));
			op_valid = duckdb_vector_get_validity(op);
			views.emplace(view);
			tables.emplace(table);
			payloads.emplace(payload);
		}
		auto view_at = [&](idx_t row) -> TypedArg {
			return handed ? TypedArg(std::string_view(handed->view)) : views->At(row);
		};
		auto table_at = [&](idx_t row) -> TypedArg {
			return handed ? TypedArg(std::string_view(handed->table)) : tables->At(row);
		};
		auto payload_at = [&](idx_t row) -> TypedArg {
			if (handed) {
				return handed->payload ? TypedArg(std::string_view(*handed->payload)) : TypedArg(std::monostate {});
			}
			return payloads->At(row);
		};
		auto op_at = [&](idx_t row) -> TypedArg {
			if (handed) {
				return int64_t(handed->op);
			}
			if (op_valid && !duckdb_validity_row_is_valid(op_valid, row)) {
				return std::monostate {};
			}
			return ops[row];
		};
		auto same_op = [&](idx_t a, idx_t b) {
			bool valid_a = !op_valid || duckdb_validity_row_is_valid(op_valid, a);
			bool valid_b = !op_valid || duckdb_validity_row_is_valid(op_valid, b);
			return valid_a == valid_b && (!valid_a || ops[a] == ops[b]);
		};
		// Each row's batch: a row with the same view, table, op and payload as
		// the one before (a write's rows all are) goes to the same batch,
		// checked already.
		bool one_batch = handed || (views->AllAsFirst(rows) && tables->AllAsFirst(rows) && payloads->AllAsFirst(rows) &&
		                            !op_valid && std::all_of(ops + 1, ops + rows, [&](int64_t value) {
			                            return value == ops[0];
		                            }));
		// The values given: every column's, or in the read form those of the
		// columns the view reads; `place` is each given value's column.
		size_t full = width;
		std::vector<size_t> place(width);
		std::iota(place.begin(), place.end(), size_t(0));
		bool integer_rows = false; // the view takes rows of integers only (Places::integer_rows)
		if (form != ValuesForm::Every) {
			auto view_name = view_at(0), table_name = table_at(0);
			if (!one_batch || !std::holds_alternative<std::string_view>(view_name) ||
			    !std::holds_alternative<std::string_view>(table_name)) {
				throw FunctionError(std::string("drev: ") + function +
				                    ": the rows of one call go to one view and table, named (not NULL)");
			}
			std::string view_text(std::get<std::string_view>(view_name));
			std::string table_text(std::get<std::string_view>(table_name));
			auto fail = [&](const std::string &why) {
				return FunctionError("drev: incremental view '" + view_text + "': " + function + ": " + why);
			};
			std::optional<ivm::IncrementalView::Places> places;
			try {
				places = call.state.incremental_views.PlacesRead(view_text, table_text);
			} catch (const ivm::ViewError &error) {
				throw FunctionError(error.what()); // no such view
			}
			if (!places) {
				throw fail("it reads whole rows of '" + table_text + "' (or not that table): hand over every "
				           "column's value with " + kPropagateValues);
			}
			int64_t table_width = 0;
			if (handed) {
				table_width = handed->width;
			} else {
				duckdb_vector width_vector = duckdb_data_chunk_get_vector(input, 6);
				auto *width_valid = duckdb_vector_get_validity(width_vector);
				if (width_valid && !duckdb_validity_row_is_valid(width_valid, 0)) {
					throw fail("the table's width must not be NULL");
				}
				table_width = static_cast<int64_t *>(duckdb_vector_get_data(width_vector))[0];
			}
			if (table_width != int64_t(places->width)) {
				throw fail("a row of '" + table_text + "' has " + std::to_string(places->width) + " columns, not " +
				           std::to_string(table_width));
			}
			if (places->read.size() != width) {
				throw fail("it reads " + std::to_string(places->read.size()) + " columns of '" + table_text +
				           "', not " + std::to_string(width));
			}
			full = places->width;
			place = places->read;
			integer_rows = places->integer_rows;
		}
		scratch.batch_of.resize(rows);
		ivm::FlatRows *last = nullptr;
		for (idx_t row = 0; row < rows; ++row) {
			if (!last || (!one_batch && (!views->Same(row, row - 1) || !tables->Same(row, row - 1) ||
			                             !same_op(row, row - 1) || !payloads->Same(row, row - 1)))) {
				bool first = batches.empty();
				last = &BatchFor(batches, function, view_at(row), table_at(row), op_at(row), payload_at(row), true, full);
				if (first) {
					last->values.swap(scratch.values);
					last->small.swap(scratch.small);
				}
				if (one_batch) {
					last->count = size_t(rows);
					break;
				}
			}
			scratch.batch_of[row] = uint32_t(batches.size() - 1);
			++last->count;
		}
		if (one_batch) {
			if (integer_rows && FillIntegerRows(columns, place, full, rows, batches.front().rows)) {
				PropagateBatches(call, batches);
				return;
			}
			std::fill(scratch.batch_of.begin(), scratch.batch_of.end(), 0u);
		}
		// Every value is written in place below, column by column; the arrays
		// keep what they held (the scratch's, from an earlier chunk) until then.
		for (auto &batch : batches) {
			batch.rows.values.resize(batch.rows.count * full);
			if (integers) {
				batch.rows.small.resize(batch.rows.values.size());
			} else {
				batch.rows.small.clear();
			}
			batch.rows.count = 0;
		}
		scratch.value_at.resize(rows);
		scratch.small_at.resize(rows);
		for (idx_t row = 0; row < rows; ++row) {
			auto &batch = batches[scratch.batch_of[row]].rows;
			scratch.value_at[row] = batch.values.data() + batch.count * full;
			scratch.small_at[row] = integers ? batch.small.data() + batch.count * full : nullptr;
			++batch.count;
		}
		size_t integer_columns = size_t(std::count_if(columns.begin(), columns.end(),
		                                              [](const ValueColumn &column) { return IsInteger(column.type); }));
		if (scratch.digits.size() < size_t(rows) * integer_columns * kIntegerDigits) {
			scratch.digits.resize(size_t(rows) * integer_columns * kIntegerDigits);
		}
		char *digits = scratch.digits.data();
		for (size_t c = 0; c < width; ++c) {
			FillColumn(columns[c], place[c], rows, scratch.value_at.data(), scratch.small_at.data(), digits);
		}
		if (full != width) {
			// the columns the view never reads: NULL to it
			std::vector<bool> given(full, false);
			for (auto column : place) {
				given[column] = true;
			}
			for (size_t column = 0; column < full; ++column) {
				if (given[column]) {
					continue;
				}
				for (idx_t row = 0; row < rows; ++row) {
					scratch.value_at[row][column] = ivm::ValueView();
				}
				if (integers) {
					for (idx_t row = 0; row < rows; ++row) {
						scratch.small_at[row][column] = 0;
					}
				}
			}
		}
		PropagateBatches(call, batches);
	});
	for (idx_t row = 0; row < rows; ++row) {
		answers[row] = taken;
	}
	if (handed) {
		auto handle = static_cast<const int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(input, 0)))[0];
		call.state.incremental_views.NoteHanded(call.connection_id, handle, int64_t(rows), !taken);
	}
}

void PropagateValues(CallContext &call, duckdb_data_chunk input, duckdb_vector output) {
	PropagateValuesOf(call, input, output, ValuesForm::Every);
}

void PropagateReadValues(CallContext &call, duckdb_data_chunk input, duckdb_vector output) {
	PropagateValuesOf(call, input, output, ValuesForm::Read);
}

void Keep(CallContext &call, duckdb_data_chunk input, duckdb_vector output) {
	PropagateValuesOf(call, input, output, ValuesForm::Handle);
}

// The view is looked for now, so that a handle for none is refused here,
// not at the write; its table and width are checked at each call, as the
// read form checks them.
std::vector<ScalarOutput> KeepHandle(CallContext &call, std::vector<std::vector<TypedArg>> &rows) {
	std::vector<ScalarOutput> out;
	for (auto &args : rows) {
		ivm::Registry::Handed handed;
		handed.view = RequireText(kKeepHandle, args[0], "view");
		handed.table = RequireText(kKeepHandle, args[1], "table");
		handed.op = int(RequireInteger(kKeepHandle, args[2], "op"));
		if (handed.op != 1 && handed.op != -1) {
			throw FunctionError(std::string(kKeepHandle) + ": op must be 1 or -1, not " +
			                    std::to_string(std::get<int64_t>(args[2])));
		}
		if (std::holds_alternative<std::string_view>(args[3])) {
			handed.payload = std::string(std::get<std::string_view>(args[3]));
		}
		handed.quiet = std::holds_alternative<bool>(args[4]) && std::get<bool>(args[4]);
		handed.begin = std::holds_alternative<bool>(args[5]) && std::get<bool>(args[5]);
		handed.width = RequireInteger(kKeepHandle, args[6], "width");
		if (!call.state.incremental_views.Exists(handed.view)) {
			throw FunctionError(std::string(kKeepHandle) + ": no incremental view is named '" + handed.view + "'");
		}
		out.emplace_back(call.state.incremental_views.HandleFor(std::move(handed)));
	}
	return out;
}

std::vector<ScalarOutput> LastRefusal(CallContext &call, std::vector<std::vector<TypedArg>> &rows) {
	auto refusal = call.state.incremental_views.LastRefusal(call.connection_id);
	return std::vector<ScalarOutput>(rows.size(), refusal ? ScalarOutput(*refusal) : ScalarOutput());
}

// `plain_rows_only`: the views a row handed over with no payload keeps
// exactly: Boolean views, and counting views, where such a row counts once.
// These are the views a plain INSERT, UPDATE or DELETE can keep current.
std::vector<ScalarOutput> ViewsFor(CallContext &call, std::vector<std::vector<TypedArg>> &rows,
                                   bool plain_rows_only) {
	auto &views = call.state.incremental_views;
	std::vector<ScalarOutput> out;
	for (auto &args : rows) {
		if (!std::holds_alternative<std::string_view>(args[0])) {
			out.emplace_back(std::vector<std::string> {});
			continue;
		}
		std::string table(std::get<std::string_view>(args[0]));
		if (!plain_rows_only) {
			out.emplace_back(views.ViewsReading(table));
			continue;
		}
		out.emplace_back(views.PlainRowViewsReading(table));
	}
	return out;
}

// drev_fivm_columns_read(view, table): the columns of `table` the view reads
// values of, in the table's order, or NULL when it reads whole rows (or not
// that table); a caller may hand the others over as NULL.
constexpr const char *kColumnsRead = "drev_fivm_columns_read";

std::vector<ScalarOutput> ColumnsRead(CallContext &call, std::vector<std::vector<TypedArg>> &rows) {
	std::vector<ScalarOutput> out;
	for (auto &args : rows) {
		auto view = RequireText(kColumnsRead, args[0], "view");
		auto table = RequireText(kColumnsRead, args[1], "table");
		try {
			auto read = call.state.incremental_views.ColumnsRead(view, table);
			out.emplace_back(read ? ScalarOutput(std::move(*read)) : ScalarOutput());
		} catch (const ivm::ViewError &error) {
			throw FunctionError(error.what()); // names the view that is missing
		}
	}
	return out;
}

std::vector<ScalarOutput> Transaction(CallContext &call, std::vector<std::vector<TypedArg>> &rows) {
	auto &views = call.state.incremental_views;
	for (auto &args : rows) {
		auto action = AsciiLower(RequireText(kTransaction, args[0], "action"));
		if (action == "begin") {
			views.Begin(call.connection_id);
		} else if (action == "commit") {
			views.Commit(call.connection_id);
		} else if (action == "rollback") {
			std::optional<int64_t> settled;
			if (args.size() > 1 && std::holds_alternative<int64_t>(args[1])) {
				settled = std::get<int64_t>(args[1]);
			}
			views.Rollback(call.connection_id, settled);
		} else {
			throw FunctionError(std::string(kTransaction) + ": action must be 'begin', 'commit' or 'rollback', not '" +
			                    action + "'");
		}
	}
	return std::vector<ScalarOutput>(rows.size(), true);
}

// drev_fivm_settle(count, token): ends the views' transaction of the
// caller's connection as the last step of the statement that wrote its rows
// (see ivm::Registry::Settle) and answers `count`. It belongs in that
// statement after everything else, e.g. over an aggregate of the write's
// RETURNING rows, so that it runs once, when every row is in; should the
// statement then fail, drev_fivm_transaction('rollback', token) takes its
// rows back.
constexpr const char *kSettle = "drev_fivm_settle";

std::vector<ScalarOutput> Settle(CallContext &call, std::vector<std::vector<TypedArg>> &rows) {
	std::vector<ScalarOutput> out;
	for (auto &args : rows) {
		if (!std::holds_alternative<int64_t>(args[1])) {
			throw FunctionError(std::string(kSettle) + ": the token must not be NULL");
		}
		call.state.incremental_views.Settle(call.connection_id, std::get<int64_t>(args[1]));
		out.emplace_back(std::holds_alternative<int64_t>(args[0]) ? std::get<int64_t>(args[0]) : int64_t(0));
	}
	return out;
}

// drev_fivm_view(view): the view's rows as the caller's connection sees
// them, its columns typed as created, then `payload`.

// Types the read-out writes as themselves; any other column is read out as
// text, which DuckDB casts where the caller inserts or compares it.
duckdb_type OutputType(const std::string &sql_type) {
	auto type = AsciiLower(sql_type);
	if (type == "boolean" || type == "bool") {
		return DUCKDB_TYPE_BOOLEAN;
	}
	if (type == "tinyint" || type == "smallint" || type == "integer" || type == "int" || type == "bigint" ||
	    type == "int8" || type == "int4" || type == "int2" || type == "long" || type == "utinyint" ||
	    type == "usmallint" || type == "uinteger") {
		return DUCKDB_TYPE_BIGINT;
	}
	if (type == "double" || type == "float" || type == "real" || type == "float8" || type == "float4") {
		return DUCKDB_TYPE_DOUBLE;
	}
	return DUCKDB_TYPE_VARCHAR;
}

duckdb_type PayloadType(ivm::Semiring semiring) {
	switch (semiring) {
	case ivm::Semiring::Boolean:
		return DUCKDB_TYPE_BOOLEAN;
	case ivm::Semiring::Counting:
		return DUCKDB_TYPE_BIGINT;
	case ivm::Semiring::Tropical:
	case ivm::Semiring::Real:
		return DUCKDB_TYPE_DOUBLE;
	}
	return DUCKDB_TYPE_VARCHAR;
}

struct ViewRowsBind {
	std::string view;
	uint64_t connection = 0;
	std::vector<duckdb_type> types; // the columns', then the payload's
};

struct ViewRowsScan {
	std::vector<std::pair<ivm::Row, std::string>> rows;
	size_t at = 0;
};

void BindViewRows(duckdb_bind_info info) noexcept {
	try {
		auto *state = static_cast<StatePtr *>(duckdb_bind_get_extra_info(info));
		Value name(duckdb_bind_get_parameter(info, 0));
		if (!name || duckdb_is_null_value(name.get())) {
			throw std::runtime_error(std::string("drev: ") + kViewRows + ": the view's name must not be NULL");
		}
		auto data = std::make_unique<ViewRowsBind>();
		data->view = TakeVarchar(name.get());
		duckdb_client_context raw_context = nullptr;
		duckdb_table_function_get_client_context(info, &raw_context);
		ClientContext context(raw_context);
		if (context) {
			data->connection = duckdb_client_context_get_connection_id(context.get());
		}
		auto &views = (*state)->incremental_views;
		if (!views.Exists(data->view)) {
			throw std::runtime_error(std::string("drev: ") + kViewRows + ": no incremental view is named '" +
			                         data->view + "'");
		}
		auto names = views.Columns(data->view);
		auto sql_types = views.ColumnTypes(data->view);
		for (size_t c = 0; c < names.size(); ++c) {
			data->types.push_back(c < sql_types.size() ? OutputType(sql_types[c]) : DUCKDB_TYPE_VARCHAR);
			LogicalType type = MakeType(data->types.back());
			duckdb_bind_add_result_column(info, names[c].c_str(), type.get());
		}
		data->types.push_back(PayloadType(views.SemiringOf(data->view)));
		LogicalType payload = MakeType(data->types.back());
		duckdb_bind_add_result_column(info, "payload", payload.get());
		duckdb_bind_set_bind_data(info, data.release(), [](void *ptr) { delete static_cast<ViewRowsBind *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, MessageOf(error).c_str());
	}
}

void InitViewRows(duckdb_init_info info) noexcept {
	try {
		auto *state = static_cast<StatePtr *>(duckdb_init_get_extra_info(info));
		auto *bind = static_cast<ViewRowsBind *>(duckdb_init_get_bind_data(info));
		auto scan = std::make_unique<ViewRowsScan>();
		scan->rows = (*state)->incremental_views.Rows(bind->connection, bind->view);
		duckdb_init_set_init_data(info, scan.release(), [](void *ptr) { delete static_cast<ViewRowsScan *>(ptr); });
		duckdb_init_set_max_threads(info, 1);
	} catch (const std::exception &error) {
		duckdb_init_set_error(info, MessageOf(error).c_str());
	}
}

template <class T>
T ParseNumber(const std::string &text, const std::string &view) {
	T value {};
	auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
	if (error != std::errc() || at != text.data() + text.size()) {
		throw std::runtime_error(std::string("drev: ") + kViewRows + ": incremental view '" + view + "' holds '" + text +
		                         "', which its column's type cannot read");
	}
	return value;
}

void WriteValue(duckdb_vector vector, duckdb_type type, idx_t row, const ivm::Value &value, const std::string &view) {
	if (!value) {
		duckdb_vector_ensure_validity_writable(vector);
		duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
		return;
	}
	switch (type) {
	case DUCKDB_TYPE_BOOLEAN: {
		auto text = AsciiLower(*value);
		static_cast<bool *>(duckdb_vector_get_data(vector))[row] = text == "true" || text == "t" || text == "1";
		return;
	}
	case DUCKDB_TYPE_BIGINT:
		static_cast<int64_t *>(duckdb_vector_get_data(vector))[row] = ParseNumber<int64_t>(*value, view);
		return;
	case DUCKDB_TYPE_DOUBLE: {
		auto number = AsciiLower(*value);
		double parsed = number == "inf" || number == "infinity" ? HUGE_VAL
		                : number == "-inf" || number == "-infinity" ? -HUGE_VAL
		                                                            : ParseNumber<double>(*value, view);
		static_cast<double *>(duckdb_vector_get_data(vector))[row] = parsed;
		return;
	}
	default:
		duckdb_vector_assign_string_element_len(vector, row, value->data(), value->size());
		return;
	}
}

void ScanViewRows(duckdb_function_info info, duckdb_data_chunk output) noexcept {
	try {
		auto *bind = static_cast<ViewRowsBind *>(duckdb_function_get_bind_data(info));
		auto &scan = *static_cast<ViewRowsScan *>(duckdb_function_get_init_data(info));
		size_t count = std::min<size_t>(duckdb_vector_size(), scan.rows.size() - scan.at);
		size_t width = bind->types.size() - 1;
		for (size_t i = 0; i < count; ++i) {
			auto &[values, payload] = scan.rows[scan.at + i];
			for (size_t c = 0; c < width; ++c) {
				WriteValue(duckdb_data_chunk_get_vector(output, c), bind->types[c], i,
				           c < values.size() ? values[c] : std::nullopt, bind->view);
			}
			WriteValue(duckdb_data_chunk_get_vector(output, width), bind->types[width], i, payload, bind->view);
		}
		scan.at += count;
		duckdb_data_chunk_set_size(output, count);
	} catch (const std::exception &error) {
		duckdb_function_set_error(info, MessageOf(error).c_str());
	}
}

void RegisterViewRows(duckdb_connection connection, const StatePtr &state) {
	TableFunction function(duckdb_create_table_function());
	duckdb_table_function_set_name(function.get(), kViewRows);
	LogicalType text = MakeType(DUCKDB_TYPE_VARCHAR);
	duckdb_table_function_add_parameter(function.get(), text.get());
	duckdb_table_function_set_extra_info(function.get(), new StatePtr(state),
	                                     [](void *ptr) { delete static_cast<StatePtr *>(ptr); });
	duckdb_table_function_set_bind(function.get(), BindViewRows);
	duckdb_table_function_set_init(function.get(), InitViewRows);
	duckdb_table_function_set_function(function.get(), ScanViewRows);
	if (duckdb_register_table_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + kViewRows);
	}
}

// drev_fivm_commit_count(count): commits the views' transaction of the
// caller's connection (as drev_fivm_transaction('commit') does; none open:
// nothing) and answers one row, "Count" = `count`: what a write kept inside
// its statement answers its caller, made by the statement that settles the
// views, as a table function, which DuckDB answers in full.
constexpr const char *kCommitCount = "drev_fivm_commit_count";

struct CommitCountBind {
	int64_t count = 0;
	uint64_t connection = 0;
};

void BindCommitCount(duckdb_bind_info info) noexcept {
	try {
		Value count(duckdb_bind_get_parameter(info, 0));
		if (!count || duckdb_is_null_value(count.get())) {
			throw std::runtime_error(std::string("drev: ") + kCommitCount + ": the count must not be NULL");
		}
		auto data = std::make_unique<CommitCountBind>();
		data->count = duckdb_get_int64(count.get());
		duckdb_client_context raw_context = nullptr;
		duckdb_table_function_get_client_context(info, &raw_context);
		ClientContext context(raw_context);
		if (context) {
			data->connection = duckdb_client_context_get_connection_id(context.get());
		}
		LogicalType bigint = MakeType(DUCKDB_TYPE_BIGINT);
		duckdb_bind_add_result_column(info, "Count", bigint.get());
		duckdb_bind_set_bind_data(info, data.release(), [](void *ptr) { delete static_cast<CommitCountBind *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, MessageOf(error).c_str());
	}
}

// The commit is made once, when the statement runs (a bound statement
// prepared and never run commits nothing).
void InitCommitCount(duckdb_init_info info) noexcept {
	try {
		auto *state = static_cast<StatePtr *>(duckdb_init_get_extra_info(info));
		auto *bind = static_cast<CommitCountBind *>(duckdb_init_get_bind_data(info));
		(*state)->incremental_views.Commit(bind->connection);
		duckdb_init_set_init_data(info, new bool(false), [](void *ptr) { delete static_cast<bool *>(ptr); });
		duckdb_init_set_max_threads(info, 1);
	} catch (const std::exception &error) {
		duckdb_init_set_error(info, MessageOf(error).c_str());
	}
}

void ScanCommitCount(duckdb_function_info info, duckdb_data_chunk output) noexcept {
	auto *bind = static_cast<CommitCountBind *>(duckdb_function_get_bind_data(info));
	auto &answered = *static_cast<bool *>(duckdb_function_get_init_data(info));
	if (answered) {
		duckdb_data_chunk_set_size(output, 0);
		return;
	}
	static_cast<int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 0)))[0] = bind->count;
	duckdb_data_chunk_set_size(output, 1);
	answered = true;
}

void RegisterCommitCount(duckdb_connection connection, const StatePtr &state) {
	TableFunction function(duckdb_create_table_function());
	duckdb_table_function_set_name(function.get(), kCommitCount);
	LogicalType bigint = MakeType(DUCKDB_TYPE_BIGINT);
	duckdb_table_function_add_parameter(function.get(), bigint.get());
	duckdb_table_function_set_extra_info(function.get(), new StatePtr(state),
	                                     [](void *ptr) { delete static_cast<StatePtr *>(ptr); });
	duckdb_table_function_set_bind(function.get(), BindCommitCount);
	duckdb_table_function_set_init(function.get(), InitCommitCount);
	duckdb_table_function_set_function(function.get(), ScanCommitCount);
	if (duckdb_register_table_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + kCommitCount);
	}
}

// The views of each database by a number of its own, for a host to commit a
// connection's transaction for them by a plain call (drev_fivm_commit below)
// rather than by a statement: a write whose RETURNING clause handed its rows
// over is then the only statement it costs. The numbers are random, so that
// one of another copy of the engine in the process finds nothing here; the
// states are held weakly, so that a closed database's finds nothing either.
struct CommittableViews {
	std::mutex mutex;
	std::map<int64_t, std::weak_ptr<ExtensionState>> states;
	std::mt19937_64 numbers {std::random_device {}()};
};

CommittableViews &Committable() {
	static auto *views = new CommittableViews; // never destroyed: a call at exit finds it
	return *views;
}

int64_t NumberFor(const StatePtr &state) {
	auto &committable = Committable();
	std::lock_guard lock(committable.mutex);
	for (auto at = committable.states.begin(); at != committable.states.end();) {
		at = at->second.expired() ? committable.states.erase(at) : std::next(at);
	}
	int64_t number = 0;
	while (number == 0 || committable.states.count(number)) {
		number = int64_t(committable.numbers() >> 1);
	}
	committable.states.emplace(number, state);
	return number;
}

// The state of the views numbered `views` (see NumberFor), or null.
StatePtr StateNumbered(int64_t views) {
	auto &committable = Committable();
	std::lock_guard lock(committable.mutex);
	auto found = committable.states.find(views);
	return found == committable.states.end() ? nullptr : found->second.lock();
}

// drev_fivm_caller(): "<number> <connection>", what the caller passes to
// drev_fivm_commit to commit its connection's transaction for the views.
constexpr const char *kCaller = "drev_fivm_caller";

// Every refusal of these functions begins "drev: ", as the proxy's records
// and users' handlers expect.
TypedChunkHandler Named(TypedChunkHandler handler) {
	return [handler = std::move(handler)](CallContext &call, std::vector<std::vector<TypedArg>> &rows) {
		try {
			return handler(call, rows);
		} catch (const FunctionError &error) {
			std::string message = error.what();
			if (message.rfind("drev: ", 0) == 0) {
				throw;
			}
			throw FunctionError("drev: " + message);
		}
	};
}

} // namespace

void RegisterIncrementalViews(duckdb_connection connection, const StatePtr &state) {
	using P = ParamType;
	RegisterTypedScalars(connection, state, kCreate,
	                     {{{P::Text, P::Text, P::Text}, DUCKDB_TYPE_VARCHAR, Named(CreateView)}});
	RegisterTypedScalars(connection, state, kCreateRecursive,
	                     {{{P::Text, P::Text, P::Text, P::Text}, DUCKDB_TYPE_VARCHAR, Named(CreateRecursiveView)}});
	RegisterTypedScalars(connection, state, kAddRule, {{{P::Text, P::Text}, DUCKDB_TYPE_VARCHAR, Named(AddRule)}});
	RegisterTypedScalars(connection, state, kDrop, {{{P::Text}, DUCKDB_TYPE_VARCHAR, Named(DropView)}});
	RegisterTypedScalars(connection, state, kPropagate,
	                     {{{P::Text, P::Text, P::Integer, P::TextList, P::Text}, DUCKDB_TYPE_BOOLEAN, Named(Propagate)},
	                      {{P::Text, P::Text, P::Integer, P::TextList, P::Text, P::Boolean}, DUCKDB_TYPE_BOOLEAN,
	                       Named(PropagateQuietly)}});
	RegisterContextScalar(connection, state, kPropagateValues,
	                      {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_VARCHAR,
	                       DUCKDB_TYPE_BOOLEAN, DUCKDB_TYPE_BOOLEAN},
	                      true, DUCKDB_TYPE_BOOLEAN, PropagateValues);
	RegisterContextScalar(connection, state, kPropagateReadValues,
	                      {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_VARCHAR,
	                       DUCKDB_TYPE_BOOLEAN, DUCKDB_TYPE_BOOLEAN, DUCKDB_TYPE_BIGINT},
	                      true, DUCKDB_TYPE_BOOLEAN, PropagateReadValues);
	RegisterContextScalar(connection, state, kKeep, {DUCKDB_TYPE_BIGINT}, true, DUCKDB_TYPE_BOOLEAN, Keep);
	RegisterTypedScalars(connection, state, kKeepHandle,
	                     {{{P::Text, P::Text, P::Integer, P::Text, P::Boolean, P::Boolean, P::Integer},
	                       DUCKDB_TYPE_BIGINT, Named(KeepHandle)}});
	RegisterTypedScalars(connection, state, kLastRefusal, {{{}, DUCKDB_TYPE_VARCHAR, LastRefusal}});
	RegisterTypedScalars(connection, state, kViewsFor,
	                     {{{P::Text}, DUCKDB_TYPE_LIST, [](CallContext &call, auto &rows) {
		                       return ViewsFor(call, rows, false);
	                       }}});
	RegisterTypedScalars(connection, state, kBooleanViewsFor,
	                     {{{P::Text}, DUCKDB_TYPE_LIST, [](CallContext &call, auto &rows) {
		                       return ViewsFor(call, rows, true);
	                       }}});
	RegisterTypedScalars(connection, state, kColumnsRead,
	                     {{{P::Text, P::Text}, DUCKDB_TYPE_LIST, Named(ColumnsRead)}});
	RegisterTypedScalars(connection, state, kTransaction,
	                     {{{P::Text}, DUCKDB_TYPE_BOOLEAN, Named(Transaction)},
	                      {{P::Text, P::Integer}, DUCKDB_TYPE_BOOLEAN, Named(Transaction)}});
	RegisterTypedScalars(connection, state, kSettle,
	                     {{{P::Integer, P::Integer}, DUCKDB_TYPE_BIGINT, Named(Settle)}});
	RegisterViewRows(connection, state);
	RegisterCommitCount(connection, state);
	int64_t number = NumberFor(state);
	RegisterTypedScalars(connection, state, kCaller,
	                     {{{}, DUCKDB_TYPE_VARCHAR, [number](CallContext &call, auto &rows) {
		                       return std::vector<ScalarOutput>(
		                           rows.size(), std::to_string(number) + " " + std::to_string(call.connection_id));
	                       }}});
}

} // namespace drev

// Commits the transaction of connection `connection` for the views numbered
// `views` (drev_fivm_caller), as drev_fivm_transaction('commit') would: 1
// when done, 0 when no views have that number (their database closed, or
// another engine's), -1 when the commit failed. Never throws.
extern "C" __attribute__((visibility("default"))) int drev_fivm_commit(int64_t views, uint64_t connection) {
	try {
		drev::StatePtr state = drev::StateNumbered(views);
		if (!state) {
			return 0;
		}
		state->incremental_views.Commit(connection);
		return 1;
	} catch (...) {
		return -1;
	}
}

// The rows connection `connection`'s write handed to the views numbered
// `views` by drev_fivm_keep since its transaction for them began, in
// `*rows`, and in `*refused` 1 when a view quietly refused some of them (see
// Registry::TakeHanded): 1 when done, 0 when no views have that number, -1
// on failure. Waits for nothing, so that the caller may commit later. Never
// throws.
extern "C" __attribute__((visibility("default"))) int drev_fivm_handed(int64_t views, uint64_t connection,
                                                                       int64_t *rows, int32_t *refused) {
	try {
		drev::StatePtr state = drev::StateNumbered(views);
		if (!state) {
			return 0;
		}
		auto handover = state->incremental_views.TakeHanded(connection);
		*rows = handover.rows;
		*refused = handover.refused ? 1 : 0;
		return 1;
	} catch (...) {
		return -1;
	}
}
