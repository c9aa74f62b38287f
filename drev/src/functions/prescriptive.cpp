// drev_solve_prescriptive(problem_ast, conflict, solution_limit
//                         [, time_limit_sec => seconds]): grounds a PROBLEM
// node against the catalog and the data, solves it with the LP/MIP solver and
// returns its result rows (solve/prescriptive_solve.hpp).
//
// Besides the rows solve/prescriptive_solve.hpp names, a "ground_time" row
// holds the seconds spent reading the problem and its data into the matrix.
//
// With `variables => false` the "variable" rows are not in the result: they
// are handed over (solve/handed_answer.hpp) for the calling connection to read
// one variable at a time with drev_solve_variable(name), and in their place
// the result holds a "variable_rows" row per decision variable, its name, its
// instance count as the value and the number of solutions as sol_index, and
// "integer" as its key when its rows name each instance by key_integer. The
// "constraint" rows stay in the result and are handed over too, for
// drev_solve_constraint(name) to read one constraint's into its table.
// With `constraints => false` as well, they are only handed over: in their
// place the result holds a "constraint_rows" row per constraint that has
// instances, its name and its instance count as the value.
//
// With `keep => true` as well, a solve that found a solution keeps its
// answer for each of its variables and constraints (solve/handed_answer.hpp, KeptAnswers):
// drev_solve_kept(name) reads a variable's last kept rows, as
// drev_solve_variable reads the handed ones, until the next solve that keeps
// one; drev_solve_revert(name) puts back the one it replaced, and
// drev_solve_forget(name) lets go of it, and of the kept solver instance of
// every problem with a variable of that name. Its "variable_rows" rows then say 1
// in in_conflict, as its "constraint_rows" rows do: drev_solve_kept_constraint(name)
// reads a constraint's kept instances, and drev_solve_revert_constraint(name)
// puts back the ones they replaced.
//
// With `registrations => text` (drev_register_rows's rows), the bind
// registers those rows first, before anything of the problem is read; a
// refused one fails the call with a message opening
// "drev_solve_prescriptive: registrations: ", the rows before it standing.
//
// With `view_tables => [table, ...]`, the result ends with the incremental
// views over each of those tables as they stand once the solver is done, so
// the caller about to write them back needs no lookup of its own: per table a
// "table_views" row with the table's name and NULL in in_conflict, then one
// such row per view, its name as the key, with 1 in in_conflict for a view a row handed
// over without a payload keeps (drev_fivm_boolean_views_for_table) and 0 for
// one of every view reading it (drev_fivm_views_for_table).
//
// The data is read on the engine's own connection, so the problem sees what
// is committed. With `grounding => blob` it is read from the BLOB instead:
// the rows the caller's drev_feed_rows statement gathered in its own
// transaction (functions/solve_feed.hpp), which that connection cannot see;
// such a solve keeps nothing for a later one. A problem that cannot be grounded or solved is answered with
// rows saying so, never with an error: the caller records the failure as the
// solve's outcome.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <tuple>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sql_text.hpp"
#include "engine/chunk_cells.hpp"
#include "compiler/compiler.hpp"
#include "compiler/lower.hpp"
#include "compiler/printer.hpp"
#include "datalog/table_rebuild.hpp"
#include "engine/interrupt.hpp"
#include "functions/functions.hpp"
#include "functions/solve_feed.hpp"
#include "solve/basis_cache.hpp"
#include "solve/highs_library.hpp"
#include "solve/prescriptive_solve.hpp"
#include "solve/solver_threads.hpp"
#include "solve/write_stamps.hpp"

namespace drev {

namespace {

constexpr const char *kFunction = "drev_solve_prescriptive";
constexpr const char *kSettingBatchRows = "drev_grounding_batch_rows";

constexpr uint64_t kBatchRows = 200000;
// At most this many moved instances of a variable are named in a solve's
// result: the write-back sets them in one statement whose cost hardly grows
// with them (1.1 ms for 1 row, 1.7 for 250, of a table of 10,000), about
// what its join to the kept rows' changes costs (measured alike for 8 and
// 78), with no table function to bind; beyond them the rows the result
// carries, each read into Python, cost more than the join.
constexpr size_t kFewMoved = 256;
// For at most this many writes the statements of a re-solve after them are
// prepared beside a first solve: two each, with the grounding's own two, they
// fit among the kept statements.
constexpr size_t kResolveWrites = 6;

struct SolveBind {
	std::string problem;
	solve::SolveRequest request;
	uint64_t connection = 0;
	// Whether the variable rows are part of the result, or handed over.
	bool variables = true;
	// Whether the constraint rows are part of the result too, or only handed over.
	bool constraints = true;
	// Whether a handed answer with a solution is kept for the variables' views.
	bool keep = false;
	// Tables of up to this many rows have the grounding read in one statement.
	uint64_t batch_rows = kBatchRows;
	// The model's write epochs, when it vouches for them (`write_epochs => text`).
	std::optional<solve::WriteStamps> stamps;
	std::string refusal; // a parameter the call cannot run with
	// The grounding's rows as the caller read them, when it read them.
	std::shared_ptr<const solve::FedGrounding> fed;
	// The tables whose incremental views the result ends with.
	std::vector<std::string> view_tables;
};

// The report's rows point into the problem and its grounding: all three live
// as long as the scan.
struct SolveScan {
	solve::ProblemSpec problem;
	solve::GroundProblem ground;
	solve::SolveReport report;
	// Made once the report is whole.
	std::optional<solve::SolveReport::Reader> reader;
};

struct Column {
	const char *name;
	duckdb_type type;
};

constexpr Column kColumns[] = {
    {"element_type", DUCKDB_TYPE_VARCHAR}, {"name", DUCKDB_TYPE_VARCHAR},        {"key", DUCKDB_TYPE_VARCHAR},
    {"value", DUCKDB_TYPE_DOUBLE},         {"in_conflict", DUCKDB_TYPE_BIGINT},  {"status", DUCKDB_TYPE_VARCHAR},
    {"reduced_cost", DUCKDB_TYPE_DOUBLE},  {"basis_status", DUCKDB_TYPE_VARCHAR}, {"sol_index", DUCKDB_TYPE_BIGINT},
};

bool IsNullValue(const Value &value) {
	return !value || duckdb_is_null_value(value.get());
}

// The mark of a refused row of `registrations => text`: the caller then
// issues its rows again on their own, each refusal reported as theirs.
constexpr const char *kRegistrationsRefused = "drev_solve_prescriptive: registrations: ";

// `registrations => text`: the catalog registrations the caller's declarations
// queued (drev_register_rows's JSON rows), registered here before anything of
// the problem is read, instead of in a statement of their own just before.
void RegisterCarriedRows(duckdb_bind_info info) {
	Value rows(duckdb_bind_get_named_parameter(info, "registrations"));
	if (IsNullValue(rows)) {
		return;
	}
	auto *state = static_cast<StatePtr *>(duckdb_bind_get_extra_info(info));
	duckdb_client_context raw_context = nullptr;
	duckdb_table_function_get_client_context(info, &raw_context);
	ClientContext context(raw_context);
	uint64_t connection = context ? duckdb_client_context_get_connection_id(context.get()) : 0;
	CallContext call {**state, connection, CompileOptions {}};
	try {
		RunRegistrationRows(call, "drev_register_rows", TakeVarchar(rows.get()));
	} catch (const std::exception &error) {
		throw std::invalid_argument(kRegistrationsRefused + MessageOf(error));
	}
}

void Bind(duckdb_bind_info info) noexcept {
	try {
		auto data = std::make_unique<SolveBind>();
		// First of all, whatever else the call is refused for: the caller takes
		// a failure without this one's mark as a sign that its rows stand.
		RegisterCarriedRows(info);
		Value problem(duckdb_bind_get_parameter(info, 0));
		Value conflict(duckdb_bind_get_parameter(info, 1));
		Value limit(duckdb_bind_get_parameter(info, 2));
		Value time_limit(duckdb_bind_get_named_parameter(info, "time_limit_sec"));
		Value variables(duckdb_bind_get_named_parameter(info, "variables"));
		Value keep(duckdb_bind_get_named_parameter(info, "keep"));
		Value constraints(duckdb_bind_get_named_parameter(info, "constraints"));
		Value grounding(duckdb_bind_get_named_parameter(info, "grounding"));
		Value write_epochs(duckdb_bind_get_named_parameter(info, "write_epochs"));
		Value view_tables(duckdb_bind_get_named_parameter(info, "view_tables"));
		if (IsNullValue(problem)) {
			throw std::invalid_argument(std::string(kFunction) + ": the problem text must not be NULL");
		}
		data->problem = TakeVarchar(problem.get());
		data->request.conflict = !IsNullValue(conflict) && duckdb_get_bool(conflict.get());
		data->variables = IsNullValue(variables) || duckdb_get_bool(variables.get());
		data->keep = !IsNullValue(keep) && duckdb_get_bool(keep.get());
		if (data->keep && data->variables) {
			throw std::invalid_argument(std::string(kFunction) + ": keep => true needs variables => false");
		}
		data->constraints = IsNullValue(constraints) || duckdb_get_bool(constraints.get());
		if (!data->constraints && data->variables) {
			throw std::invalid_argument(std::string(kFunction) +
			                            ": constraints => false needs variables => false");
		}
		if (!IsNullValue(grounding)) {
			duckdb_blob blob = duckdb_get_blob(grounding.get());
			std::string bytes(static_cast<const char *>(blob.data), blob.size);
			duckdb_free(blob.data);
			data->fed = std::make_shared<solve::FedGrounding>(solve::DecodeFedRows(bytes));
		}
		if (!IsNullValue(write_epochs)) {
			try {
				data->stamps = solve::WriteStamps::Parse(TakeVarchar(write_epochs.get()));
			} catch (const std::invalid_argument &error) {
				throw std::invalid_argument(std::string(kFunction) + ": write_epochs: " + error.what());
			}
		}
		if (!IsNullValue(view_tables)) {
			idx_t count = duckdb_get_list_size(view_tables.get());
			for (idx_t at = 0; at < count; ++at) {
				Value table(duckdb_get_list_child(view_tables.get(), at));
				if (IsNullValue(table)) {
					throw std::invalid_argument(std::string(kFunction) + ": view_tables must not hold NULL");
				}
				data->view_tables.push_back(TakeVarchar(table.get()));
			}
		}
		data->request.solution_limit = IsNullValue(limit) ? 1 : duckdb_get_int64(limit.get());
		if (data->request.solution_limit < 1) {
			throw std::invalid_argument(std::string(kFunction) + ": solution_limit must be >= 1, got " +
			                            std::to_string(data->request.solution_limit));
		}
		if (!IsNullValue(time_limit)) {
			double seconds = duckdb_get_double(time_limit.get());
			if (!(seconds > 0.0)) {
				throw std::invalid_argument(std::string(kFunction) +
				                            ": time_limit_sec must be a positive number of seconds");
			}
			data->request.time_limit_sec = seconds;
		}
		duckdb_client_context raw_context = nullptr;
		duckdb_table_function_get_client_context(info, &raw_context);
		ClientContext context(raw_context);
		if (context) {
			data->connection = duckdb_client_context_get_connection_id(context.get());
			duckdb_config_option_scope scope = DUCKDB_CONFIG_OPTION_SCOPE_INVALID;
			Value path(duckdb_client_context_get_config_option(context.get(), solve::kSettingHighsLibraryPath, &scope));
			if (!IsNullValue(path)) {
				data->request.library_path = TakeVarchar(path.get());
			}
			Value batch_rows(duckdb_client_context_get_config_option(context.get(), kSettingBatchRows, &scope));
			if (!IsNullValue(batch_rows)) {
				int64_t rows = duckdb_get_int64(batch_rows.get());
				data->batch_rows = rows < 0 ? 0 : static_cast<uint64_t>(rows);
			}
		}
		for (const Column &column : kColumns) {
			LogicalType type = MakeType(column.type);
			duckdb_bind_add_result_column(info, column.name, type.get());
		}
		duckdb_bind_set_bind_data(info, data.release(), [](void *ptr) { delete static_cast<SolveBind *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, MessageOf(error).c_str());
	}
}

int64_t IntegerAt(const void *data, duckdb_type type, idx_t row) {
	switch (type) {
	case DUCKDB_TYPE_TINYINT:
		return static_cast<const int8_t *>(data)[row];
	case DUCKDB_TYPE_SMALLINT:
		return static_cast<const int16_t *>(data)[row];
	case DUCKDB_TYPE_INTEGER:
		return static_cast<const int32_t *>(data)[row];
	case DUCKDB_TYPE_UTINYINT:
		return static_cast<const uint8_t *>(data)[row];
	case DUCKDB_TYPE_USMALLINT:
		return static_cast<const uint16_t *>(data)[row];
	case DUCKDB_TYPE_UINTEGER:
		return static_cast<const uint32_t *>(data)[row];
	default:
		return static_cast<const int64_t *>(data)[row];
	}
}

// Reads one grounding query's chunks: VARCHAR or integer key columns from
// `first_text` on, then, when it has one, the DOUBLE coefficient in column
// `coefficient_at`. Rows `begin` to `end` only, when given (the rest of the
// chunk is another query's). The grounder gets the chunk's columns as arrays:
// a BIGINT column and the coefficients as DuckDB holds them, a narrower
// integer widened and a text column's views made once a chunk.
class ChunkReader {
public:
	// `column_at`, when given, names the chunk's column of each key column in
	// place of `first_text` + its place (a batch keeps integers and texts apart);
	// `present_at` a BOOLEAN column true on the query's own rows, when the
	// chunk holds rows of other queries too (a batch's shared branch).
	void Read(duckdb_data_chunk chunk, size_t text_columns, bool has_coefficient,
	          const std::function<void(const solve::GroundChunk &)> &emit, size_t first_text = 0,
	          std::optional<size_t> coefficient_at = std::nullopt, idx_t begin = 0,
	          std::optional<idx_t> end = std::nullopt, size_t query_rows = 0,
	          const std::vector<size_t> *column_at = nullptr, std::optional<size_t> present_at = std::nullopt) {
		idx_t rows = end ? *end : duckdb_data_chunk_get_size(chunk);
		ground_.columns.resize(text_columns);
		texts_.resize(text_columns);
		integers_.resize(text_columns);
		for (size_t c = 0; c < text_columns; ++c) {
			duckdb_vector vector =
			    duckdb_data_chunk_get_vector(chunk, column_at ? (*column_at)[c] : first_text + c);
			LogicalType type(duckdb_vector_get_column_type(vector));
			duckdb_type id = duckdb_get_type_id(type.get());
			solve::GroundColumn &column = ground_.columns[c];
			column = {};
			column.validity = duckdb_vector_get_validity(vector);
			const void *data = duckdb_vector_get_data(vector);
			if (id == DUCKDB_TYPE_BIGINT) {
				column.integers = static_cast<const int64_t *>(data);
			} else if (FitsInBigint(id)) {
				integers_[c].resize(rows);
				for (idx_t r = begin; r < rows; ++r) {
					integers_[c][r] = IntegerAt(data, id, r);
				}
				column.integers = integers_[c].data();
			} else {
				auto *strings = static_cast<duckdb_string_t *>(const_cast<void *>(data));
				texts_[c].resize(rows);
				for (idx_t r = begin; r < rows; ++r) {
					if (column.Valid(r)) {
						texts_[c][r] = std::string_view(duckdb_string_t_data(&strings[r]),
						                                duckdb_string_t_length(strings[r]));
					}
				}
				column.texts = texts_[c].data();
			}
		}
		ground_.coefficients = nullptr;
		ground_.coefficient_validity = nullptr;
		if (has_coefficient) {
			duckdb_vector vector =
			    duckdb_data_chunk_get_vector(chunk, coefficient_at ? *coefficient_at : first_text + text_columns);
			ground_.coefficients = static_cast<const double *>(duckdb_vector_get_data(vector));
			ground_.coefficient_validity = duckdb_vector_get_validity(vector);
		}
		ground_.present = nullptr;
		if (present_at) {
			duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, *present_at);
			const bool *flags = static_cast<const bool *>(duckdb_vector_get_data(vector));
			const uint64_t *validity = duckdb_vector_get_validity(vector);
			present_.assign(rows, 0);
			for (idx_t r = begin; r < rows; ++r) {
				present_[r] = flags[r] && (!validity || ((validity[r / 64] >> (r % 64)) & 1) != 0);
			}
			ground_.present = present_.data();
		}
		ground_.begin = begin;
		ground_.end = rows;
		ground_.rows = query_rows;
		emit(ground_);
	}

private:
	solve::GroundChunk ground_;
	std::vector<std::vector<std::string_view>> texts_;
	std::vector<std::vector<int64_t>> integers_;
	std::vector<uint8_t> present_;
};

// The tables the last grounding read cannot all be read any more.
struct StaleGrounding {};

// A grounding begun as one statement would need a second: it is begun again
// inside a transaction, so that every read sees one snapshot.
struct NeedsSnapshot {};


// A query's fingerprint from the prints of the table parts it reads; none
// while a part has no print yet.
std::optional<std::string> FingerprintOf(const std::vector<solve::TablePart> &parts,
                                         const std::function<const std::string *(const solve::TablePart &)> &print_of) {
	std::string fingerprint;
	for (auto &part : parts) {
		const std::string *print = print_of(part);
		if (!print) {
			return std::nullopt;
		}
		fingerprint += *print + ':';
	}
	return fingerprint;
}

// A grounding's queries read in one statement: a UNION ALL of every query,
// each row tagged with its branch's place (column 0), its text keys in the
// text columns after it, its integer keys in the integer columns after those
// (a key read as an integer stays one: no text made and hashed a row), its
// coefficient in the number columns after those and, for a query sharing its
// branch with others, whether the row is one of its own last, padded with
// NULLs. A column the query casts already (its coefficient, a key it reads as
// text) is not cast again: each cast is bound and planned again, a tenth of a
// first solve's planning of the statement. There are as many columns of each
// kind as the branch with the most of them has, none when no branch has one:
// a column of NULLs only costs DuckDB its planning and every row's copy of
// it, a third of a small batch's statement.
//
// Queries that select from the same rows (one table, joined the same way,
// each under a WHERE of its own or none) share one branch: the table is
// scanned once and each of them takes its columns of the rows its own WHERE
// keeps (see SharedBranchOf). A transport problem's variables, its two sums
// over routes and its costs all read the routes: one scan where there were
// four, and half the statement's planning and running on a first solve.
//
// DuckDB keeps each branch's rows in order, one branch after another, so the
// statement is read as a stream, each query's rows when the grounder asks for
// them; a shared branch's rows are kept for its later queries. Over tables of
// up to kBatchRows rows (the drev_grounding_batch_rows setting): a statement
// less is worth more than the rows cost, while a million-row query is faster
// read whole on its own than streamed beside the others.
using SharedChunk = std::shared_ptr<std::remove_pointer_t<duckdb_data_chunk>>;

struct BatchRows {
	// Per planned query, the batch's column of each of its key columns, of its
	// coefficient (none: the query has none), and of the flag that marks its
	// rows in a shared branch (none: every row of its branch is its own).
	std::vector<std::vector<size_t>> columns;
	std::vector<std::optional<size_t>> coefficient_at, present_at;
	// Per planned query, the first query of its branch, whose place tags the rows.
	std::vector<int32_t> leader;
	std::unique_ptr<ChunkStream> stream;
	SharedChunk pending; // fetched and not yet read to its end
	idx_t pending_at = 0;
	// A shared branch's rows as its first query read them, for the others; by
	// that query's place, with how many of the others are still to read them.
	struct KeptRows {
		std::vector<std::tuple<SharedChunk, idx_t, idx_t>> ranges;
		size_t readers_left = 0;
	};
	std::map<int32_t, KeptRows> kept;
};

const int32_t *TagsOf(duckdb_data_chunk chunk) {
	return static_cast<const int32_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
}

// Hands the rows of query `at`'s branch, in order, to `read(chunk, begin, end)`.
void ReadQuery(BatchRows &batch, int32_t at, const std::function<void(duckdb_data_chunk, idx_t, idx_t)> &read) {
	int32_t tag = batch.leader[at];
	if (tag != at) {
		auto kept = batch.kept.find(tag);
		if (kept == batch.kept.end()) {
			throw std::logic_error("drev: the grounding asked for a shared branch's rows before its first query");
		}
		for (auto &[chunk, begin, end] : kept->second.ranges) {
			read(chunk.get(), begin, end);
		}
		if (--kept->second.readers_left == 0) {
			batch.kept.erase(kept);
		}
		return;
	}
	size_t readers = static_cast<size_t>(std::count(batch.leader.begin(), batch.leader.end(), tag)) - 1;
	BatchRows::KeptRows *keep = readers ? &batch.kept[tag] : nullptr;
	if (keep) {
		keep->readers_left = readers;
	}
	while (true) {
		if (!batch.pending) {
			batch.pending = SharedChunk(batch.stream->Next());
			batch.pending_at = 0;
			if (!batch.pending) {
				return;
			}
		}
		duckdb_data_chunk chunk = batch.pending.get();
		idx_t rows = duckdb_data_chunk_get_size(chunk);
		const int32_t *tags = TagsOf(chunk);
		idx_t begin = batch.pending_at;
		if (tags[begin] != tag) {
			if (tags[begin] >= 0 && tags[begin] < tag) {
				throw std::logic_error("drev: the grounding asked for its queries out of the planned order");
			}
			return; // a later query's rows, or the prints
		}
		idx_t end = begin;
		while (end < rows && tags[end] == tag) {
			++end;
		}
		read(chunk, begin, end);
		if (keep) {
			keep->ranges.emplace_back(batch.pending, begin, end);
		}
		if (end < rows) {
			batch.pending_at = end;
			return;
		}
		batch.pending.reset();
	}
}

// After the grounder's last query: the stream holds no rows it did not read.
void Finish(BatchRows &batch) {
	if (batch.pending || batch.stream->Next()) {
		throw std::logic_error("drev: a query of the grounding's batch was not read");
	}
	batch.stream.reset();
	batch.kept.clear();
}

// A planned query as the batch reads it: its SQL, and the plan that SQL was
// printed from when there is one.
struct BatchQuery {
	const std::string &sql;
	const plan::Statement *plan = nullptr;
};

// Whether a query's branch may be written into its own SELECT list: the tag,
// the cells and the NULL padding in place of its items, when its statement is
// one plain SELECT block whose items are the `columns` the grounder reads.
// DuckDB then binds a block a query, not a query and the block selecting from
// it: about a quarter of a first solve's planning of the batch saved. A
// DISTINCT block stays one when its cells only cast integers to BIGINT and add
// constants, which tell no two of its rows apart that it did not; a cast to
// text (`casts_text`) might (two doubles equal as numbers, not as texts).
bool InPlace(const plan::Statement &statement, size_t columns, bool casts_text) {
	if (!statement.ctes.empty() || !statement.root || statement.root->kind != plan::RelKind::Project ||
	    statement.root->items.size() != columns || (statement.root->distinct && casts_text)) {
		return false;
	}
	for (auto &item : statement.root->items) {
		if (!item.expr || item.expr->kind == plan::ScalarKind::Star) {
			return false;
		}
	}
	return true;
}

// Whether a value reads a window or an aggregate, which a WHERE taken away
// from under it would change.
bool ReadsSeveralRows(const plan::Scalar &scalar) {
	if (scalar.kind == plan::ScalarKind::Window || scalar.kind == plan::ScalarKind::Aggregate) {
		return true;
	}
	for (auto &arg : scalar.args) {
		if (arg && ReadsSeveralRows(*arg)) {
			return true;
		}
	}
	return false;
}

// A query that may share a branch: one plain SELECT block whose items are the
// `columns` the grounder reads, over rows (`from`) under a WHERE (`where`,
// null for none) and nothing else: no grouping, DISTINCT, order, limit or
// window. `key` names its rows: the block printed with no items and no WHERE,
// equal for queries over the same rows.
struct SharedBranchOf {
	std::string key;
	const plan::Scalar *where = nullptr;
	const plan::Rel *from = nullptr;
};

std::optional<SharedBranchOf> SharableQuery(const plan::Statement &statement, size_t columns) {
	if (!statement.ctes.empty() || !statement.root) {
		return std::nullopt;
	}
	const plan::Rel *from = nullptr;
	plan::Block<const plan::Rel> block = plan::ReadBlock<const plan::Rel>(*statement.root, from);
	if (!block.project || block.project != statement.root.get() || block.project->distinct || block.limit ||
	    block.sort || block.qualify || block.having || block.aggregate || !from ||
	    block.project->items.size() != columns) {
		return std::nullopt;
	}
	for (auto &item : block.project->items) {
		if (!item.expr || item.expr->kind == plan::ScalarKind::Star || ReadsSeveralRows(*item.expr)) {
			return std::nullopt;
		}
	}
	plan::Statement rows;
	auto project = std::make_unique<plan::Rel>();
	project->kind = plan::RelKind::Project;
	project->items.push_back({plan::MakeLiteral(plan::LiteralKind::Number, "1"), "drev_row"});
	project->input = from->Clone();
	rows.root = std::move(project);
	SharedBranchOf shared;
	shared.key = PrintSql(rows);
	shared.where = block.where ? block.where->condition.get() : nullptr;
	shared.from = from;
	return shared;
}

// A branch's cells of one kind (text, integer, number, flag), each a value of
// the branch's rows; a value two queries of a shared branch read alike, with
// no condition of either's over it, is one cell of both.
struct BranchCells {
	std::vector<plan::ProjectItem> items;
	std::vector<std::string> printed; // empty: not shared

	size_t Add(plan::ScalarPtr value, std::string name, bool shared) {
		std::string text = shared ? PrintValue(*value) : std::string();
		if (shared) {
			auto found = std::find(printed.begin(), printed.end(), text);
			if (found != printed.end()) {
				return static_cast<size_t>(found - printed.begin());
			}
		}
		items.push_back({std::move(value), std::move(name)});
		printed.push_back(std::move(text));
		return items.size() - 1;
	}
};

std::string BatchSql(const std::vector<solve::PlannedQuery> &planned, const std::vector<BatchQuery> &queries,
                     BatchRows &batch) {
	size_t count = planned.size();
	std::vector<std::vector<bool>> integer(count), text(count);
	std::vector<size_t> integers_of(count);
	std::vector<bool> casts_text(count);
	std::vector<std::optional<SharedBranchOf>> sharable(count);
	// The branches, each its queries in order.
	std::vector<std::vector<size_t>> branches;
	std::map<std::string, size_t> branch_of_rows;
	for (size_t i = 0; i < count; ++i) {
		const solve::PlannedQuery &query = planned[i];
		integer[i] = solve::IntegerColumnsOf(query.query, query.text_columns);
		text[i] = solve::TextColumnsOf(query.query, query.text_columns);
		integers_of[i] = std::count(integer[i].begin(), integer[i].end(), true);
		for (size_t c = 0; c < query.text_columns; ++c) {
			casts_text[i] = casts_text[i] || (!integer[i][c] && !text[i][c]);
		}
		if (queries[i].plan) {
			sharable[i] = SharableQuery(*queries[i].plan, query.text_columns + (query.has_coefficient ? 1 : 0));
		}
		if (sharable[i]) {
			auto [found, fresh] = branch_of_rows.emplace(sharable[i]->key, branches.size());
			if (!fresh) {
				branches[found->second].push_back(i);
				continue;
			}
		}
		branches.push_back({i});
	}
	enum Kind { kText, kInteger, kNumber, kFlag, kKinds };
	// Per branch: its statement when it is written into a query's own block
	// (none: the query is selected from whole), and its cells.
	struct Branch {
		std::unique_ptr<plan::Statement> statement;
		BranchCells cells[kKinds];
	};
	std::vector<Branch> written(branches.size());
	// Per query, the place of each of its cells among its branch's of their kind.
	std::vector<std::vector<std::pair<Kind, size_t>>> cell_of(count);
	std::vector<std::optional<size_t>> coefficient_cell(count), flag_cell(count);
	for (size_t b = 0; b < branches.size(); ++b) {
		const std::vector<size_t> &members = branches[b];
		Branch &branch = written[b];
		size_t leader = members.front();
		bool shared = members.size() > 1;
		if (!shared) {
			const solve::PlannedQuery &query = planned[leader];
			if (queries[leader].plan &&
			    InPlace(*queries[leader].plan, query.text_columns + (query.has_coefficient ? 1 : 0),
			            casts_text[leader])) {
				branch.statement = queries[leader].plan->Clone();
			} else {
				// Selected from whole: its columns by their kinds, in order.
				for (size_t c = 0; c < query.text_columns; ++c) {
					Kind kind = integer[leader][c] ? kInteger : kText;
					cell_of[leader].emplace_back(kind, branch.cells[kind].Add(plan::MakeLiteral(plan::LiteralKind::Null),
					                                                          "", false));
				}
				coefficient_cell[leader] = branch.cells[kNumber].Add(plan::MakeLiteral(plan::LiteralKind::Null), "", false);
				continue;
			}
		}
		for (size_t i : members) {
			const solve::PlannedQuery &query = planned[i];
			std::unique_ptr<plan::Statement> own = shared ? queries[i].plan->Clone() : nullptr;
			std::vector<plan::ProjectItem> &items = shared ? own->root->items : branch.statement->root->items;
			const plan::Scalar *where = shared ? sharable[i]->where : nullptr;
			// A value is taken on the query's own rows alone (CASE evaluates it
			// only where its condition holds) unless it cannot fail on another
			// row: a column, a column's text, an integer key's cast to BIGINT.
			auto add = [&](Kind kind, plan::ScalarPtr value, const std::string &name, bool safe) {
				bool guard = where && !safe;
				if (guard) {
					auto when = std::make_unique<plan::Scalar>();
					when->kind = plan::ScalarKind::Case;
					when->args.push_back(where->Clone());
					when->args.push_back(std::move(value));
					value = std::move(when);
				}
				return branch.cells[kind].Add(std::move(value), name, shared && !guard);
			};
			for (size_t c = 0; c < query.text_columns; ++c) {
				plan::ProjectItem &item = items[c];
				bool column = item.expr->kind == plan::ScalarKind::Column;
				bool column_text = item.expr->kind == plan::ScalarKind::Cast && item.expr->text == "VARCHAR" &&
				                   item.expr->args.size() == 1 && item.expr->args[0]->kind == plan::ScalarKind::Column;
				if (integer[i][c]) {
					cell_of[i].emplace_back(kInteger, add(kInteger, plan::MakeCast(std::move(item.expr), "BIGINT"),
					                                      item.name, true));
				} else if (text[i][c]) {
					cell_of[i].emplace_back(kText, add(kText, std::move(item.expr), item.name, column || column_text));
				} else {
					cell_of[i].emplace_back(kText, add(kText, plan::MakeCast(std::move(item.expr), "VARCHAR"),
					                                   item.name, column));
				}
			}
			if (query.has_coefficient) {
				plan::ProjectItem &item = items[query.text_columns];
				bool column = item.expr->kind == plan::ScalarKind::Column;
				coefficient_cell[i] = add(kNumber, std::move(item.expr), item.name, column);
			} else if (!shared) {
				coefficient_cell[i] = add(kNumber, plan::MakeCast(plan::MakeLiteral(plan::LiteralKind::Null), "DOUBLE"),
				                          "drev_coefficient", false);
			}
			if (where) {
				flag_cell[i] = branch.cells[kFlag].Add(where->Clone(), "", true);
			}
		}
	}
	size_t width[kKinds] = {0, 0, 0, 0};
	for (auto &branch : written) {
		for (int kind = 0; kind < kKinds; ++kind) {
			width[kind] = std::max(width[kind], branch.cells[kind].items.size());
		}
	}
	size_t first[kKinds];
	first[kText] = 1;
	for (int kind = 1; kind < kKinds; ++kind) {
		first[kind] = first[kind - 1] + width[kind - 1];
	}
	batch.columns.assign(count, {});
	batch.coefficient_at.assign(count, std::nullopt);
	batch.present_at.assign(count, std::nullopt);
	batch.leader.assign(count, 0);
	for (size_t b = 0; b < branches.size(); ++b) {
		for (size_t i : branches[b]) {
			batch.leader[i] = static_cast<int32_t>(branches[b].front());
			for (auto [kind, at] : cell_of[i]) {
				batch.columns[i].push_back(first[kind] + at);
			}
			if (planned[i].has_coefficient) {
				batch.coefficient_at[i] = first[kNumber] + *coefficient_cell[i];
			}
			if (flag_cell[i]) {
				batch.present_at[i] = first[kFlag] + *flag_cell[i];
			}
		}
	}
	static constexpr const char *kTypes[kKinds] = {"VARCHAR", "BIGINT", "DOUBLE", "BOOLEAN"};
	static constexpr const char *kPrefixes[kKinds] = {"drev_t", "drev_i", "drev_n", "drev_f"};
	std::string sql;
	for (size_t b = 0; b < branches.size(); ++b) {
		const std::vector<size_t> &members = branches[b];
		Branch &branch = written[b];
		size_t leader = members.front();
		std::string tag = std::to_string(leader);
		sql += sql.empty() ? "" : " UNION ALL ";
		if (members.size() == 1 && !branch.statement) {
			// Any other statement is selected from whole, under names of the batch's own.
			const solve::PlannedQuery &query = planned[leader];
			std::string names;
			std::vector<std::string> cells[kKinds];
			for (size_t c = 0; c < query.text_columns; ++c) {
				std::string name = "drev_c" + std::to_string(c);
				names += (c ? ", " : "") + name;
				if (integer[leader][c]) {
					cells[kInteger].push_back("CAST(" + name + " AS BIGINT)");
				} else {
					cells[kText].push_back(text[leader][c] ? name : "CAST(" + name + " AS VARCHAR)");
				}
			}
			if (query.has_coefficient) {
				names += ", drev_coefficient";
				cells[kNumber].push_back("drev_coefficient");
			}
			std::string columns;
			for (int kind = 0; kind < kKinds; ++kind) {
				cells[kind].resize(width[kind], std::string("NULL::") + kTypes[kind]);
				for (auto &cell : cells[kind]) {
					columns += ", " + cell;
				}
			}
			sql += "SELECT " + tag + "::INTEGER AS drev_query" + columns + " FROM (" + queries[leader].sql +
			       ") AS drev_rows_" + tag + "(" + names + ")";
			continue;
		}
		std::vector<plan::ProjectItem> out;
		out.push_back({plan::MakeCast(plan::MakeLiteral(plan::LiteralKind::Number, tag), "INTEGER"), "drev_query"});
		for (int kind = 0; kind < kKinds; ++kind) {
			auto &items = branch.cells[kind].items;
			for (size_t c = 0; c < width[kind]; ++c) {
				std::string name = kPrefixes[kind] + std::to_string(c);
				if (c < items.size()) {
					// A query's own name where its branch is its own (its
					// DISTINCT reads them), the batch's where queries meet.
					out.push_back({std::move(items[c].expr),
					               members.size() == 1 && !items[c].name.empty() ? items[c].name : name});
				} else {
					out.push_back({plan::MakeCast(plan::MakeLiteral(plan::LiteralKind::Null), kTypes[kind]), name});
				}
			}
		}
		if (members.size() > 1) {
			// The first query's block over the rows every one of them reads, its
			// WHERE the disjunction of theirs when each has one, else none.
			bool each_filtered = std::all_of(members.begin(), members.end(),
			                                 [&](size_t i) { return sharable[i]->where != nullptr; });
			plan::RelPtr rows = sharable[leader]->from->Clone();
			if (each_filtered) {
				auto any = std::make_unique<plan::Scalar>();
				any->kind = plan::ScalarKind::Or;
				for (size_t i : members) {
					any->args.push_back(sharable[i]->where->Clone());
				}
				auto where = std::make_unique<plan::Rel>();
				where->kind = plan::RelKind::Filter;
				where->condition = std::move(any);
				where->input = std::move(rows);
				rows = std::move(where);
			}
			branch.statement = queries[leader].plan->Clone();
			branch.statement->root->input = std::move(rows);
		}
		branch.statement->root->items = std::move(out);
		sql += PrintSql(*branch.statement);
	}
	return sql;
}

// Of the key columns `read`, those holding integers of at most 64 bits, asked
// of DuckDB's catalog in one statement over all of it. A name met in several
// schemas counts only when every one of them holds integers; read as integers
// or not, a key's text is the same, so a doubt costs only the faster read.
solve::IntegerKeys IntegerKeyColumnsOfCatalog(SqlSession &sql,
                                              const std::vector<std::pair<std::string, std::string>> &read) {
	solve::IntegerKeys integer;
	std::string pairs;
	for (auto &[table, column] : read) {
		pairs += (pairs.empty() ? "" : ", ") + std::string("(") + QuoteString(AsciiLower(table)) + ", " +
		         QuoteString(AsciiLower(column)) + ")";
	}
	auto rows = sql.Query("SELECT lower(table_name), lower(column_name), CAST(bool_and(data_type IN ('TINYINT', "
	                      "'SMALLINT', 'INTEGER', 'BIGINT', 'UTINYINT', 'USMALLINT', 'UINTEGER')) AS VARCHAR) "
	                      "FROM duckdb_columns() WHERE (lower(table_name), lower(column_name)) IN (" +
	                      pairs + ") GROUP BY ALL");
	for (auto &row : rows) {
		if (row.size() == 3 && row[0] && row[1] && row[2] && *row[2] == "true") {
			for (auto &[table, column] : read) {
				if (AsciiLower(table) == *row[0] && AsciiLower(column) == *row[1]) {
					integer.insert({table, column});
				}
			}
		}
	}
	return integer;
}

// Of the key columns `read`, those holding integers of at most 64 bits, as
// the catalog declares the columns of their tables; none when a table is not
// one the catalog describes (a view) or lacks a column named.
std::optional<solve::IntegerKeys> DeclaredIntegerKeys(SqlSession &sql,
                                                      const std::vector<std::pair<std::string, std::string>> &read) {
	solve::IntegerKeys integer;
	std::map<std::string, std::vector<std::pair<std::string, duckdb_type>>> described;
	for (auto &[table, column] : read) {
		auto columns = described.find(table);
		if (columns == described.end()) {
			auto declared = sql.DeclaredColumns(table);
			if (!declared) {
				return std::nullopt;
			}
			columns = described.emplace(table, std::move(*declared)).first;
		}
		// Names are told apart as SQL tells identifiers apart: by their letters' case folded.
		std::string name = AsciiLower(column);
		auto found = std::find_if(columns->second.begin(), columns->second.end(),
		                          [&](const auto &declared) { return AsciiLower(declared.first) == name; });
		if (found == columns->second.end()) {
			return std::nullopt;
		}
		if (FitsInBigint(found->second)) {
			integer.insert({table, column});
		}
	}
	return integer;
}

// Of the key columns `read`, those holding integers of at most 64 bits: the
// types of an empty read of each, named as the grounding queries name them,
// in one statement. Enumerating DuckDB's catalog instead binds every view it
// holds, its own system views too, and the first enumeration in a database
// makes those views: some 10 ms of a first solve of a small problem. The
// statement runs beside the grounding's transaction, which an unknown name
// would abort; then the catalog is asked as a whole, which any name survives.
// Run on the engine's own connection instead (`beside` false), it must run
// in no transaction: then an unknown name fails only its own statement, and
// the catalog's description of the tables answers first (DeclaredIntegerKeys;
// inside a transaction a name that is a view would abort it).
solve::IntegerKeys IntegerKeyColumns(SqlSession &sql, const std::vector<std::pair<std::string, std::string>> &read,
                                     bool beside = true) {
	if (read.empty()) {
		return {};
	}
	if (!beside) {
		if (std::optional<solve::IntegerKeys> declared = DeclaredIntegerKeys(sql, read)) {
			return *declared;
		}
	}
	std::vector<std::string> tables;
	std::vector<std::vector<size_t>> columns_of;
	for (size_t i = 0; i < read.size(); ++i) {
		auto at = std::find(tables.begin(), tables.end(), read[i].first);
		if (at == tables.end()) {
			tables.push_back(read[i].first);
			columns_of.emplace_back();
			at = tables.end() - 1;
		}
		columns_of[at - tables.begin()].push_back(i);
	}
	std::string from;
	std::vector<size_t> order; // the place in `read` of each result column
	for (size_t t = 0; t < tables.size(); ++t) {
		std::string projections;
		for (size_t i : columns_of[t]) {
			projections += (projections.empty() ? "" : ", ") + QuoteIdentifier(read[i].second) + " AS " +
			               QuoteIdentifier("drev_k" + std::to_string(order.size()));
			order.push_back(i);
		}
		from += (from.empty() ? "" : ", ") + std::string("(SELECT ") + projections + " FROM " +
		        QuoteIdentifier(tables[t]) + " LIMIT 0) AS " + QuoteIdentifier("drev_t" + std::to_string(t));
	}
	std::vector<duckdb_type> types;
	try {
		auto take_types = [&](const std::vector<duckdb_type> &answered) { types = answered; };
		if (beside) {
			sql.ReadBeside("SELECT * FROM " + from, take_types, [](ResultChunk) {});
		} else {
			sql.Scan("SELECT * FROM " + from, take_types, [](duckdb_data_chunk) {});
		}
	} catch (const InternalSqlError &) {
		return IntegerKeyColumnsOfCatalog(sql, read);
	}
	solve::IntegerKeys integer;
	for (size_t c = 0; c < types.size() && c < order.size(); ++c) {
		if (FitsInBigint(types[c])) {
			integer.insert(read[order[c]]);
		}
	}
	return integer;
}

// The most rows among the tables of `parts`: as `sizes` holds them, the
// tables it holds none of counted (in one statement, far cheaper than their
// prints) and noted there. A count runs beside the grounding's transaction
// while `meanwhile` runs on the calling thread: a size only chooses a road,
// so committed rows do, and the choice costs no wait on a first solve in a
// database, which prepares its grounding statements meanwhile. Should the
// count fail beside, it runs in the transaction, whose error then stands.
uint64_t LargestTable(SqlSession &sql, solve::TableSizes &sizes, const std::vector<solve::TablePart> &parts,
                      const std::function<void()> &meanwhile) {
	uint64_t largest = 0;
	std::vector<std::vector<std::string>> unknown;
	for (auto &part : parts) {
		if (std::optional<uint64_t> rows = sizes.Rows(part.first)) {
			largest = std::max(largest, *rows);
		} else if (std::find(unknown.begin(), unknown.end(), part.first) == unknown.end()) {
			unknown.push_back(part.first);
		}
	}
	if (unknown.empty()) {
		return largest;
	}
	std::string counting = TableRowCountSql(unknown);
	std::vector<InternalSql::Row> rows;
	std::future<bool> beside = std::async(std::launch::async, [&] {
		try {
			sql.ReadBeside(
			    counting, [](const std::vector<duckdb_type> &) {},
			    [&](ResultChunk chunk) {
				    duckdb_vector place = duckdb_data_chunk_get_vector(chunk.get(), 0);
				    duckdb_vector count = duckdb_data_chunk_get_vector(chunk.get(), 1);
				    for (idx_t row = 0, n = duckdb_data_chunk_get_size(chunk.get()); row < n; ++row) {
					    if (CellValid(place, row) && CellValid(count, row)) {
						    rows.push_back({std::string(CellText(place, row)), std::string(CellText(count, row))});
					    }
				    }
			    });
			return true;
		} catch (const InternalSqlError &) {
			return false;
		}
	});
	try {
		meanwhile();
	} catch (...) {
		beside.wait(); // it reads this call's locals
		throw;
	}
	if (!beside.get()) {
		rows = sql.QueryKept(counting);
	}
	for (auto &row : rows) {
		if (row.size() != 2 || !row[0] || !row[1]) {
			continue;
		}
		size_t place = std::strtoull(row[0]->c_str(), nullptr, 10);
		uint64_t count = std::strtoull(row[1]->c_str(), nullptr, 10);
		if (place < unknown.size()) {
			sizes.Note(unknown[place], count);
		}
		largest = std::max(largest, count);
	}
	return largest;
}

// Counts, beside, the rows of the tables of the concepts the problem
// mentions that `sizes` holds none of, and notes them there. Started while
// the calling thread asks which key columns hold integers, on the engine's
// own connection, the count is done by the time the grounding's queries are
// planned and their statement prepared, which wait for it no more (asked
// after them, on the connection beside, it waited behind that question). A
// count that fails notes nothing: the grounding counts what it reads then.
std::future<void> CountTablesBeside(SqlSession sql, solve::TableSizes &sizes, const solve::ProblemSpec &problem,
                                    const CatalogSnapshot &catalog) {
	std::vector<std::vector<std::string>> tables;
	for (auto &reference : problem.references) {
		auto concept_entry = catalog.concepts.find(reference.value);
		if (concept_entry == catalog.concepts.end()) {
			continue;
		}
		std::vector<std::string> name {concept_entry->second.table};
		if (!sizes.Rows(name) && std::find(tables.begin(), tables.end(), name) == tables.end()) {
			tables.push_back(std::move(name));
		}
	}
	if (tables.empty()) {
		return {};
	}
	return std::async(std::launch::async, [sql, &sizes, tables]() mutable {
		std::vector<std::pair<size_t, uint64_t>> counted;
		try {
			sql.ReadBeside(
			    TableRowCountSql(tables), [](const std::vector<duckdb_type> &) {},
			    [&](ResultChunk chunk) {
				    duckdb_vector place = duckdb_data_chunk_get_vector(chunk.get(), 0);
				    duckdb_vector count = duckdb_data_chunk_get_vector(chunk.get(), 1);
				    for (idx_t row = 0, n = duckdb_data_chunk_get_size(chunk.get()); row < n; ++row) {
					    if (CellValid(place, row) && CellValid(count, row)) {
						    counted.emplace_back(std::strtoull(std::string(CellText(place, row)).c_str(), nullptr, 10),
						                         std::strtoull(std::string(CellText(count, row)).c_str(), nullptr, 10));
					    }
				    }
			    });
		} catch (const InternalSqlError &) {
			return;
		}
		for (auto &[place, rows] : counted) {
			if (place < tables.size()) {
				sizes.Note(tables[place], rows);
			}
		}
	});
}

// The most rows a print counts ("<count>.<sum>") among `parts`.
uint64_t LargestPart(const std::function<const std::string *(const solve::TablePart &)> &print_of,
                     const std::vector<solve::TablePart> &parts) {
	uint64_t largest = 0;
	for (auto &part : parts) {
		const std::string *print = print_of(part);
		if (print) {
			largest = std::max<uint64_t>(largest, std::strtoull(print->c_str(), nullptr, 10));
		}
	}
	return largest;
}

// The solve's variable rows, out of its result and kept for its connection;
// a "variable_rows" row per variable says how many there are.
void HandOver(ExtensionState &state, const SolveBind &bind, SolveScan &scan) {
	auto answer = std::make_shared<solve::HandedAnswer>();
	const auto &variables = scan.problem.variables;
	size_t solutions = scan.report.solutions.size();
	bool kept = bind.keep && solutions > 0;
	std::vector<solve::ResultRow> counts;
	for (size_t v = 0; v < variables.size() && v < scan.ground.variable_keys.size(); ++v) {
		answer->names.push_back(variables[v].name);
		answer->keys.push_back(scan.ground.variable_keys[v]);
		answer->first_column.push_back(scan.ground.first_column[v]);
		solve::ResultRow row;
		row.element_type = "variable_rows";
		row.name = variables[v].name;
		row.value = static_cast<double>(scan.ground.variable_keys[v]->size());
		row.sol_index = static_cast<int64_t>(solutions);
		if (scan.ground.variable_keys[v]->integral()) {
			row.key = "integer"; // its rows' key_integer names each instance
		}
		if (kept) {
			row.in_conflict = 1;
		}
		counts.push_back(row);
	}
	for (auto &row : scan.report.rows) {
		if (row.element_type != "constraint") {
			continue;
		}
		if (answer->constraints.empty() || answer->constraints.back().name != row.name) {
			answer->constraints.push_back({std::string(row.name), {}, {}, {}});
		}
		auto &rows = answer->constraints.back();
		rows.keys.emplace_back(row.key);
		rows.shadow_prices.push_back(row.value);
		rows.in_conflict.push_back(row.in_conflict.value_or(0));
	}
	answer->solutions = std::move(scan.report.solutions);
	scan.report.solutions.clear();
	auto &rows = scan.report.rows;
	if (!bind.constraints) {
		// A count a constraint in place of its rows, at the first one's place
		// (after the variables' place, as every constraint row is); the names
		// stay views into the problem, as the rows' were.
		std::vector<solve::ResultRow> kept_rows;
		kept_rows.reserve(rows.size());
		for (size_t at = 0; at < rows.size(); ++at) {
			const solve::ResultRow &row = rows[at];
			if (row.element_type != "constraint") {
				kept_rows.push_back(row);
				continue;
			}
			if (at == 0 || rows[at - 1].element_type != "constraint" || rows[at - 1].name != row.name) {
				solve::ResultRow count;
				count.element_type = "constraint_rows";
				count.name = row.name;
				count.value = 0.0;
				if (kept) {
					count.in_conflict = 1; // its rows kept for its table's view
				}
				kept_rows.push_back(count);
			}
			*kept_rows.back().value += 1.0;
		}
		rows = std::move(kept_rows);
	}
	if (kept) {
		state.kept_answers.Keep(bind.connection, answer);
		// The few instances whose value moved since the answer this one
		// replaced, in the result itself: a write-back whose column holds that
		// answer sets these rows by their keys, with no join to the kept rows.
		std::vector<solve::ResultRow> moved_rows;
		for (size_t v = 0; v < answer->names.size(); ++v) {
			auto [before, earlier] = state.kept_answers.FindBefore(bind.connection, answer->names[v]);
			std::optional<std::vector<uint32_t>> moved = solve::MovedInstances(*answer, v, before.get(), earlier);
			if (!moved || moved->size() > kFewMoved) {
				continue;
			}
			solve::ResultRow count;
			count.element_type = "variable_moved_rows";
			count.name = variables[v].name;
			count.value = static_cast<double>(moved->size());
			moved_rows.push_back(count);
			const std::vector<double> &values = answer->solutions[0].column_values;
			std::string scratch;
			for (uint32_t instance : *moved) {
				solve::ResultRow row;
				row.element_type = "variable_moved";
				row.name = variables[v].name;
				row.key = scan.report.texts.emplace_back(answer->keys[v]->Text(instance, scratch));
				row.value = values[static_cast<size_t>(answer->first_column[v]) + instance];
				moved_rows.push_back(row);
			}
		}
		counts.insert(counts.end(), moved_rows.begin(), moved_rows.end());
	}
	rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(scan.report.variables_at), counts.begin(), counts.end());
	scan.report.variables_at += counts.size();
	state.handed_answers.Put(bind.connection, std::move(answer));
}

// Whether `wide`, another part of the same table, holds every column of
// `narrow` (no columns: the whole row): rows whose `wide` columns are as they
// were have `narrow` columns as they were too.
bool Covers(const solve::TablePart &wide, const solve::TablePart &narrow) {
	if (wide.first != narrow.first || wide == narrow) {
		return false;
	}
	return wide.second.empty() || (!narrow.second.empty() && std::includes(wide.second.begin(), wide.second.end(),
	                                                                       narrow.second.begin(), narrow.second.end()));
}

// Of `parts` (in order, once each), those the alone road prints beside the
// solver. Each print costs DuckDB an aggregate over its table's rows: a part
// taken as unchanged is checked by a wider one's, when one is printed (of
// `used`, taken as unchanged too); those go to `carried`, when given.
std::vector<solve::TablePart> PrintedBesideSolver(std::vector<solve::TablePart> parts,
                                                  const std::vector<solve::TablePart> &used,
                                                  const std::function<bool(const solve::TablePart &)> &unchanged,
                                                  std::vector<solve::TablePart> *carried) {
	std::erase_if(parts, [&](const solve::TablePart &part) {
		bool covered = unchanged(part) && std::any_of(used.begin(), used.end(), [&](const solve::TablePart &wide) {
			               return unchanged(wide) && Covers(wide, part);
		               });
		if (covered && carried) {
			carried->push_back(part);
		}
		return covered;
	});
	return parts;
}

// Of the parts the last grounding read, those the model's stamps say no write
// touched since, with the print they had; none under another token.
std::map<solve::TablePart, std::string> UnchangedByStamps(const SolveBind &bind, const solve::KeptGrounding &kept) {
	std::map<solve::TablePart, std::string> unchanged;
	if (!bind.stamps || bind.stamps->token() != kept.stamp_token) {
		return unchanged;
	}
	for (auto &[part, print] : kept.stamped) {
		std::optional<std::string> stamp = bind.stamps->StampOf(part.first, part.second);
		if (stamp && *stamp == print.stamp) {
			unchanged[part] = print.print;
		}
	}
	return unchanged;
}

// How many of the parts the last grounding read the stamps say were written since.
size_t ChangedByStamps(const SolveBind &bind, const solve::KeptGrounding &kept) {
	if (!bind.stamps || bind.stamps->token() != kept.stamp_token) {
		return 0;
	}
	size_t changed = 0;
	for (auto &[part, print] : kept.stamped) {
		std::optional<std::string> stamp = bind.stamps->StampOf(part.first, part.second);
		changed += stamp && *stamp != print.stamp ? 1 : 0;
	}
	return changed;
}

void SolveProblem(ExtensionState &state, const SolveBind &bind, SolveScan &scan) {
	// A request while the problem is grounded stops the solve that follows too.
	InterruptBaseline baseline(WatchStart());
	SqlSession sql(state.Sql(), bind.connection);
	if (!bind.variables) {
		// An earlier solve's rows are never read as this one's, however this one ends.
		state.handed_answers.Put(bind.connection, nullptr);
	}
	CompileOptions options;
	options.check_select = &state.CheckSelect();
	SnapshotRef catalog = state.catalog.Snapshot();
	// The problem's solver, taken out for this solve, with the rows of its
	// last grounding. It is put back only after a run that ended: one that
	// threw (an interrupt, a refused model) holds a model no copy describes.
	// A grounding from the caller's rows neither takes nor keeps it: it is
	// the committed data's, which the next solve outside compares with.
	std::unique_ptr<solve::LiveSolver> live = bind.fed ? nullptr : state.solvers.Take(bind.problem);
	if (!live) {
		live = std::make_unique<solve::LiveSolver>();
	}
	solve::KeptGrounding &kept = live->grounding;
	solve::GroundMemo next;
	// Each table part's "<count>.<sum>" in this grounding's snapshot, one a
	// table and set of columns a query reads. A part whose columns include
	// another's could stand for it (a change of any of its columns changes its
	// print, so the narrower one is never stale), but only its own print says
	// that a change of the other columns leaves its queries as they were: a new
	// cost re-runs the objective's query, not the variables' and constraints'.
	std::map<solve::TablePart, std::string> prints;
	// Those taken before the grounding's first query: what a query is judged by.
	std::map<solve::TablePart, std::string> prints_before;
	std::vector<solve::TablePart> used_parts;
	std::map<std::string, std::vector<solve::TablePart>> query_parts;
	auto print_in = [](const std::map<solve::TablePart, std::string> &known,
	                   const solve::TablePart &part) -> const std::string * {
		auto exact = known.find(part);
		if (exact != known.end()) {
			return &exact->second;
		}
		for (auto at = known.lower_bound({part.first, {}}); at != known.end() && at->first.first == part.first; ++at) {
			const std::set<std::string> &held = at->first.second;
			// No columns: the whole row, which covers every part.
			if (held.empty() || (!part.second.empty() && std::includes(held.begin(), held.end(),
			                                                           part.second.begin(), part.second.end()))) {
				return &at->second;
			}
		}
		return nullptr;
	};
	auto print_of = [&](const solve::TablePart &part) { return print_in(prints, part); };
	// On the road that takes the model's stamps: the parts printed after the
	// batch of queries, while the solver runs on the rows the batch read.
	std::vector<solve::TablePart> prints_due;
	auto print_before = [&](const solve::TablePart &part) { return print_in(prints_before, part); };
	// The parts of `parts` without a print yet, in order and once each, a
	// table's side by side so that they share its scan.
	auto missing_prints = [&](const std::vector<solve::TablePart> &parts) {
		std::vector<solve::TablePart> missing;
		for (auto &part : parts) {
			if (!prints.count(part) && std::find(missing.begin(), missing.end(), part) == missing.end()) {
				missing.push_back(part);
			}
		}
		std::sort(missing.begin(), missing.end());
		return missing;
	};
	auto keep_prints = [&](const std::vector<solve::TablePart> &missing, const std::string &text) {
		size_t at = 0;
		for (auto &part : missing) {
			size_t end = text.find(':', at);
			prints[part] = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
			at = end == std::string::npos ? text.size() : end + 1;
		}
	};
	// Every part of `parts` without a print yet, in one statement.
	auto fingerprint_parts = [&](const std::vector<solve::TablePart> &parts) {
		std::vector<solve::TablePart> missing = missing_prints(parts);
		if (missing.empty()) {
			return;
		}
		// A re-solve asks the same prints again: their statement is kept prepared.
		keep_prints(missing, TableFingerprintText(missing, sql.QueryKept(TableFingerprintSql(missing))));
	};
	// Names each query before the grounder runs it: its SQL, and its
	// fingerprint when the prints of every part it reads were taken before
	// the first query. The compiled text is handed on to `run`, and kept by
	// the query's AST text for the batch.
	std::map<std::string, std::string> sql_of;
	std::map<std::string, std::shared_ptr<const plan::Statement>> plan_of; // the same queries' plans
	const Node *identified = nullptr;
	std::string identified_sql;
	auto compile = [&](const Node &query) {
		return CompileGroundQuery(query, catalog, options);
	};
	std::map<std::string, solve::QueryIdentity> identities; // by the query's AST text
	solve::IdentifyGroundQuery identify = [&](const Node &query) {
		std::string ast = WriteAst(query);
		auto known = identities.find(ast);
		if (known != identities.end()) {
			// Planned before: the same SQL and fingerprint, compiled once.
			identified = &query;
			identified_sql = known->second.sql;
			return known->second;
		}
		if (live->compiled_catalog != catalog->version) {
			live->compiled.clear();
			live->compiled_catalog = catalog->version;
		}
		auto cached = live->compiled.find(ast);
		if (cached == live->compiled.end()) {
			CompiledPlan compiled = compile(query);
			solve::LiveSolver::CompiledQuery entry;
			entry.sql = PrintSql(compiled.plan);
			if (std::optional<TableColumns> reads = TablesRead(compiled.plan)) {
				entry.parts.emplace(reads->begin(), reads->end());
			}
			entry.plan = std::make_shared<const plan::Statement>(std::move(compiled.plan));
			cached = live->compiled.emplace(ast, std::move(entry)).first;
		}
		solve::QueryIdentity identity;
		identity.sql = cached->second.sql;
		identified = &query;
		identified_sql = identity.sql;
		sql_of[ast] = identity.sql;
		plan_of[ast] = cached->second.plan;
		if (cached->second.parts) {
			const std::vector<solve::TablePart> &parts = *cached->second.parts;
			for (auto &part : parts) {
				if (std::find(used_parts.begin(), used_parts.end(), part) == used_parts.end()) {
					used_parts.push_back(part);
				}
			}
			identity.fingerprint = FingerprintOf(parts, print_before);
			query_parts[identity.sql] = parts;
		}
		identities[ast] = identity;
		return identity;
	};
	// The batch the grounder's queries were read in, and the next one it asks for.
	std::vector<solve::PlannedQuery> planned;
	// Whether this grounding is the problem's first (no kept grounding to compare with).
	bool first_grounding = false;
	BatchRows batch;
	size_t asked = 0;
	ChunkReader reader;
	solve::RunGroundQuery run = [&](const Node &query, size_t text_columns, bool has_coefficient,
	                                const std::function<void(const solve::GroundChunk &)> &emit) {
		size_t at = asked++;
		if (batch.stream) {
			if (at >= planned.size() || planned[at].text_columns != text_columns ||
			    planned[at].has_coefficient != has_coefficient || WriteAst(planned[at].query) != WriteAst(query)) {
				throw std::logic_error("drev: the grounding ran a query its plan did not name");
			}
			ReadQuery(batch, static_cast<int32_t>(at), [&](duckdb_data_chunk chunk, idx_t begin, idx_t end) {
				reader.Read(chunk, text_columns, has_coefficient, emit, 1, batch.coefficient_at[at], begin, end, 0,
				            &batch.columns[at], batch.present_at[at]);
			});
			return;
		}
		std::string text = &query == identified ? identified_sql : PrintSql(compile(query).plan);
		sql.Scan(
		    text,
		    [&](const std::vector<duckdb_type> &types) {
			    size_t expected = text_columns + (has_coefficient ? 1 : 0);
			    bool shaped = types.size() == expected;
			    for (size_t c = 0; shaped && c < types.size(); ++c) {
				    shaped = c < text_columns ? types[c] == DUCKDB_TYPE_VARCHAR || FitsInBigint(types[c])
				                              : types[c] == DUCKDB_TYPE_DOUBLE;
			    }
			    if (!shaped) {
				    throw std::logic_error("drev: a grounding query answered columns of unexpected types");
			    }
		    },
		    [&](duckdb_data_chunk chunk, size_t rows) {
			    reader.Read(chunk, text_columns, has_coefficient, emit, 0, std::nullopt, 0, std::nullopt, rows);
		    });
	};
	// The memo's entries named by the prints of the parts their queries read.
	auto fingerprint_memo = [&] {
		for (auto &[key, entry] : next.entries) {
			auto parts = query_parts.find(entry.sql);
			if (parts != query_parts.end()) {
				entry.fingerprint = FingerprintOf(parts->second, print_of).value_or("");
			}
		}
	};
	std::map<solve::TablePart, std::string> assumed;
	// Parts taken as unchanged that are not printed: another part taken as
	// unchanged holds their columns, and its print stands for theirs.
	std::vector<solve::TablePart> carried;
	// Takes the prints due; false when a part taken as unchanged was written
	// where the model did not see it.
	auto read_due_prints = [&] {
		keep_prints(prints_due, TableFingerprintText(prints_due, sql.QueryKept(TableFingerprintSql(prints_due))));
		prints_due.clear();
		for (auto &[part, print] : assumed) {
			auto now = prints.find(part);
			if (now != prints.end() && now->second != print) {
				carried.clear();
				return false;
			}
		}
		for (auto &part : carried) {
			prints[part] = assumed.at(part);
		}
		carried.clear();
		fingerprint_memo();
		return true;
	};
	// The solve made while the prints due were read, when they held: its
	// report, or what it threw, handed on to where a solve's outcome is taken.
	std::optional<solve::SolveReport> solved_early;
	std::exception_ptr solve_error;
	std::optional<solve::SolverBasis> start;
	solve::SolveRequest request = bind.request;
	double grounding = 0.0;
	bool memo_taken = false;
	auto started = std::chrono::steady_clock::now();
	try {
		scan.problem = solve::ReadProblem(ParseAst(bind.problem));
		if (bind.fed) {
			scan.ground = GroundFromFed(scan.problem, catalog, options, *bind.fed);
		}
		// One snapshot for every read of the grounding and its fingerprints:
		// one transaction. A re-solve whose model vouches for its writes
		// (solve/write_stamps.hpp) takes the parts whose stamps stand as
		// unchanged and reads the queries over the others first; the prints
		// of every part follow in their own statement, taken while the solver
		// runs on what the queries read, and check that the parts taken as
		// unchanged are (a write the model never saw shows there, and the
		// solve then counts for nothing). The prints cost about as much as the
		// solver's run on a small problem, so they cost the call next to nothing.
		assumed = UnchangedByStamps(bind, kept);
		bool alone = !kept.parts.empty() && assumed.size() + ChangedByStamps(bind, kept) == kept.parts.size() &&
		             live->integer_keys && live->integer_keys_catalog == catalog->version;
		if (alone) {
			// Tables as big as the last grounding's prints say are read on the
			// transaction's road: no transaction is begun for this one first.
			auto last_print = [&](const solve::TablePart &part) -> const std::string * {
				auto found = kept.stamped.find(part);
				return found == kept.stamped.end() ? nullptr : &found->second.print;
			};
			alone = LargestPart(last_print, kept.parts) <= bind.batch_rows;
		}
		auto held = sql.Hold();
		// A first grounding of the problem asks which key columns hold
		// integers on the engine's connection, before its transaction begins,
		// while the tables it reads are counted beside (see CountTablesBeside).
		// In a settle's transaction both stay where the grounding asks them.
		std::future<void> counting;
		if (!bind.fed && !alone && kept.parts.empty() && !sql.InSettleTransaction() &&
		    (!live->integer_keys || live->integer_keys_catalog != catalog->version)) {
			counting = CountTablesBeside(sql, state.table_sizes, scan.problem, *catalog);
			live->integer_keys = IntegerKeyColumns(sql, solve::KeyColumnsRead(scan.problem, catalog), false);
			live->integer_keys_catalog = catalog->version;
		}
		// The queries the grounding runs are planned first, the prints of what
		// they read taken, and the queries read in one statement (small
		// tables) or one each; a later solve of the problem asks first whether
		// its tables changed. All in one transaction: one snapshot.
		auto body = [&] {
			if (alone) {
				prints = assumed;
			}
			try {
				if (!alone) {
					fingerprint_parts(kept.parts);
				}
			} catch (const InternalSqlError &) {
				throw StaleGrounding {};
			}
			prints_before = prints;
			// The keys of integer columns are read as integers: a key read as
			// text costs a cast, a text and its hash a row, and the write-back
			// then joins a text to each row's integer. Asked of the catalog once
			// for the problem's solver, again only when the catalog changed.
			if (!live->integer_keys || live->integer_keys_catalog != catalog->version) {
				live->integer_keys = IntegerKeyColumns(sql, solve::KeyColumnsRead(scan.problem, catalog));
				live->integer_keys_catalog = catalog->version;
			}
			const solve::IntegerKeys &integer_keys = *live->integer_keys;
			planned = solve::PlanGround(scan.problem, catalog, identify, kept.memo, integer_keys);
			batch = BatchRows {};
			asked = 0;
			// The prints the next grounding compares with, in this snapshot, which
			// also say how big the tables are: on their own first, or, alone, in
			// the batch's statement, sized by the last grounding's counts.
			std::vector<solve::TablePart> printed;
			if (alone) {
				auto last_print = [&](const solve::TablePart &part) -> const std::string * {
					auto found = kept.stamped.find(part);
					return found == kept.stamped.end() ? nullptr : &found->second.print;
				};
				if (LargestPart(last_print, used_parts) > bind.batch_rows ||
				    std::any_of(used_parts.begin(), used_parts.end(),
				                [&](const solve::TablePart &part) { return !last_print(part); })) {
					throw NeedsSnapshot {};
				}
				prints.clear();
				carried.clear();
				printed = PrintedBesideSolver(
				    missing_prints(used_parts), used_parts,
				    [&](const solve::TablePart &part) { return assumed.count(part) > 0; }, &carried);
			}
			// A first grounding has nothing to compare its prints with: they are
			// taken in its transaction while the solver runs on what the queries
			// read, its road chosen by the tables' sizes as earlier groundings
			// counted them (counted now, when none did).
			// The batch's statement over every planned query.
			std::optional<std::string> batch_sql;
			auto batch_text = [&]() -> const std::string & {
				if (!batch_sql) {
					std::vector<BatchQuery> queries;
					for (auto &query : planned) {
						std::string ast = WriteAst(query.query);
						queries.push_back({sql_of.at(ast), plan_of[ast].get()});
					}
					batch_sql = BatchSql(planned, queries, batch);
				}
				return *batch_sql;
			};
			std::optional<uint64_t> largest;
			first_grounding = !alone && kept.parts.empty();
			if (!alone && kept.parts.empty()) {
				if (counting.valid()) {
					// Prepared while the count begun before ends, though it may not run.
					if (!planned.empty()) {
						sql.PrepareKept(batch_text());
					}
					counting.get();
				}
				// Prepared while sizes are counted, should any be, though it may not run.
				largest = LargestTable(sql, state.table_sizes, used_parts, [&] {
					if (!planned.empty()) {
						sql.PrepareKept(batch_text());
					}
				});
				prints_due = missing_prints(used_parts);
			} else if (!alone) {
				fingerprint_parts(used_parts);
			}
			bool big = largest ? *largest > bind.batch_rows : LargestPart(print_of, used_parts) > bind.batch_rows;
			if (!printed.empty()) {
				// The queries over the changed parts first; the prints that check
				// the parts taken as unchanged are taken in the same transaction
				// while the solver runs on what the queries read.
				if (!batch_text().empty()) {
					batch.stream = sql.OpenStream(batch_text(), true);
				}
				prints_due = printed;
			} else if (!planned.empty() && !big) {
				// Kept prepared: a problem declared anew over the same tables (a
				// what-if loop's next round) grounds through the same statement.
				batch.stream = sql.OpenStream(batch_text(), true);
			}
			// The grounding takes its arrays out of the last one's memo.
			memo_taken = true;
			try {
				scan.ground = solve::Ground(scan.problem, catalog, run, identify, kept.memo, next, integer_keys);
			} catch (...) {
				batch.stream.reset(); // a rollback after it runs on a free connection
				throw;
			}
			if (batch.stream) {
				Finish(batch);
			}
			if (prints_due.empty()) {
				fingerprint_memo();
			}
		};
		// The solve of what the alone road read, started before its prints are
		// taken: the solver runs while DuckDB computes them, and its answer
		// counts only when they hold (else NeedsSnapshot, once it has ended).
		// When they hold, the transaction has read all it will: it commits
		// while the solver still runs (`finish_beside_prints` waits for it).
		std::future<void> solving;
		std::optional<solve::SolveReport> report_beside;
		auto solve_beside_prints = [&] {
			grounding = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
			start = state.bases.Find(bind.problem, scan.ground.model.ColumnCount(), scan.ground.model.RowCount());
			request.start = start ? &*start : nullptr;
			request.live = live.get();
			uint64_t watch = WatchStart();
			report_beside.reset();
			solving = solve::StartOnSolverThread([&, watch] {
				InterruptBaseline on_this_thread(watch);
				report_beside = solve::SolveGrounded(scan.problem, scan.ground, request);
			});
			bool held = false;
			try {
				held = read_due_prints();
			} catch (...) {
				solving.wait();
				throw;
			}
			if (!held) {
				solving.wait(); // its run counts for nothing: the road taken again ends it first
				throw NeedsSnapshot {};
			}
		};
		// While a first grounding's solver runs, its transaction committed, the
		// engine's connection waits for it: it prepares meanwhile the two
		// statements of a re-solve after a write to one column of a table it
		// read (the parts holding that column changed, the others taken as
		// unchanged): the batch of the queries over the changed parts, as the
		// re-solve plans them (in the order this grounding planned them), and
		// the prints beside its solver. The re-solve then neither parses nor
		// plans them. Each stands among the kept statements; none is prepared
		// once the solver has ended, so the first solve waits for one at most.
		auto prepare_resolve_statements = [&] {
			std::vector<solve::TablePart> parts = used_parts;
			std::sort(parts.begin(), parts.end());
			parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
			// The parts a write to each column changes: those holding it, or the whole row.
			std::vector<std::set<solve::TablePart>> writes;
			for (const solve::TablePart &part : parts) {
				for (const std::string &column : part.second) {
					std::set<solve::TablePart> changed;
					for (const solve::TablePart &other : parts) {
						if (other.first == part.first && (other.second.empty() || other.second.count(column))) {
							changed.insert(other);
						}
					}
					if (changed.size() < parts.size() && std::find(writes.begin(), writes.end(), changed) == writes.end()) {
						writes.push_back(std::move(changed));
					}
				}
			}
			// Writes to fewer parts first: a what-if's edit of one value column.
			std::stable_sort(writes.begin(), writes.end(),
			                 [](const auto &a, const auto &b) { return a.size() < b.size(); });
			std::vector<std::string> statements;
			for (const std::set<solve::TablePart> &changed : writes) {
				if (statements.size() >= 2 * kResolveWrites) {
					break;
				}
				std::vector<solve::PlannedQuery> over;
				std::vector<BatchQuery> texts;
				for (const solve::PlannedQuery &query : planned) {
					std::string ast = WriteAst(query.query);
					auto text = sql_of.find(ast);
					auto read = text == sql_of.end() ? query_parts.end() : query_parts.find(text->second);
					if (read != query_parts.end() && std::any_of(read->second.begin(), read->second.end(),
					                                             [&](const auto &part) { return changed.count(part); })) {
						over.push_back(query);
						auto plan = plan_of.find(ast);
						texts.push_back({text->second, plan == plan_of.end() ? nullptr : plan->second.get()});
					}
				}
				if (over.empty()) {
					continue;
				}
				BatchRows layout;
				statements.push_back(BatchSql(over, texts, layout));
				std::vector<solve::TablePart> printed = PrintedBesideSolver(
				    parts, used_parts, [&](const solve::TablePart &part) { return !changed.count(part); }, nullptr);
				if (!printed.empty()) {
					statements.push_back(TableFingerprintSql(printed));
				}
			}
			std::set<std::string> prepared;
			for (const std::string &statement : statements) {
				if (solving.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
					return;
				}
				if (!prepared.insert(statement).second) {
					continue;
				}
				try {
					sql.PrepareKept(statement);
				} catch (const InternalSqlError &) {
					// a statement the re-solve prepares itself, should it run it
				}
			}
		};
		auto finish_beside_prints = [&] {
			if (!solving.valid()) {
				return;
			}
			try {
				solving.get();
				solved_early = std::move(report_beside);
			} catch (...) {
				solve_error = std::current_exception();
			}
		};
		// The body in its transaction, and the solve beside the prints due.
		auto in_transaction = [&] {
			try {
				InTransaction(sql, [&] {
					body();
					if (!prints_due.empty()) {
						solve_beside_prints();
					}
				});
			} catch (...) {
				// the solver's thread reads this call's locals: it ends first
				if (solving.valid()) {
					solving.wait();
				}
				throw;
			}
			if (first_grounding && solving.valid()) {
				try {
					prepare_resolve_statements();
				} catch (...) {
					solving.wait(); // it reads this call's locals
					throw;
				}
			}
			finish_beside_prints();
		};
		auto ground = [&] {
			if (alone) {
				try {
					in_transaction();
					return;
				} catch (const NeedsSnapshot &) {
				} catch (const InternalSqlError &) {
					// A table read last time may be gone: the transaction's road
					// finds that out and grounds afresh.
				}
				// Planned again from the prints the transaction takes: an
				// identity names its fingerprint by the prints taken as unchanged.
				batch.stream.reset();
				prints_due.clear();
				carried.clear();
				solving = {}; // ended, if it started
				solved_early.reset();
				solve_error = nullptr;
				if (memo_taken) {
					// That grounding took its arrays out of the last one's memo (and
					// the solver may hold the model it made, which the next one
					// differs from): every query is read again.
					kept.memo = {};
					next = {};
				}
				alone = false;
				prints.clear();
				prints_before.clear();
				identities.clear();
			}
			in_transaction();
		};
		try {
			if (!bind.fed) {
				ground();
			}
			if (!solved_early && !solve_error) {
				grounding = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
			}
		} catch (const StaleGrounding &) {
			// A table the last grounding read is gone (the catalog maps the
			// problem elsewhere now): grounded afresh, as a first solve is.
			kept = {};
			alone = false;
			prints_due.clear();
			carried.clear();
			solved_early.reset();
			solve_error = nullptr;
			live->integer_keys.reset(); // the tables' columns may be of other types now
			live->compiled.clear();
			prints.clear();
			prints_before.clear();
			sql_of.clear();
			plan_of.clear();
			identities.clear();
			used_parts.clear();
			query_parts.clear();
			next = {};
			ground();
			grounding = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
		}
	} catch (const AstParseError &error) {
		scan.report = solve::FailureReport(std::string("the problem text does not parse: ") + error.what());
		return;
	} catch (const solve::ProblemError &error) {
		scan.report = solve::FailureReport(error.what());
		return;
	} catch (const InternalSqlError &error) {
		scan.report = solve::FailureReport(std::string("reading the problem's data failed: ") + error.what());
		return;
	}
	// What this grounding read is what the next one compares with.
	if (!bind.fed) {
		kept.memo = std::move(next);
		kept.parts = std::move(used_parts);
		// The stamps this grounding's prints stand at, for the next one; none
		// when the model did not vouch for its writes this time.
		kept.stamped.clear();
		kept.stamp_token = bind.stamps ? bind.stamps->token() : std::string();
		for (auto &part : kept.parts) {
			auto print = prints.find(part);
			if (print != prints.end()) {
				state.table_sizes.Note(part.first, std::strtoull(print->second.c_str(), nullptr, 10));
			}
			std::optional<std::string> stamp =
			    bind.stamps ? bind.stamps->StampOf(part.first, part.second) : std::nullopt;
			if (stamp && print != prints.end()) {
				kept.stamped[part] = {*stamp, print->second};
			}
		}
	}
	solve::BasisCache &bases = state.bases;
	try {
		if (solve_error) {
			std::rethrow_exception(solve_error);
		}
		if (solved_early) {
			scan.report = std::move(*solved_early);
		} else {
			start = bases.Find(bind.problem, scan.ground.model.ColumnCount(), scan.ground.model.RowCount());
			request.start = start ? &*start : nullptr;
			request.live = live.get();
			scan.report = solve::SolveGrounded(scan.problem, scan.ground, request);
		}
		if (live->changed_in_place()) {
			state.solvers.CountInPlace();
		}
		live->variables.clear();
		for (const auto &variable : scan.problem.variables) {
			live->variables.push_back(variable.name);
		}
		if (!bind.fed) {
			state.solvers.Keep(bind.problem, std::move(live));
			bases.Keep(bind.problem, std::move(scan.report.basis));
		}
		if (!bind.variables) {
			HandOver(state, bind, scan);
		}
		// Reading the problem and its data, and assembling the matrix: the
		// modelling layer's share of the call, beside the solver's "solve_time".
		solve::ResultRow ground_time;
		ground_time.element_type = "ground_time";
		ground_time.value = grounding;
		scan.report.rows.push_back(ground_time);
	} catch (const solve::HighsUnavailable &error) {
		scan.report = solve::FailureReport(error.what());
	} catch (const std::invalid_argument &error) {
		scan.report = solve::FailureReport(std::string("the solver refused the problem: ") + error.what());
	}
}

// The "table_views" rows of `view_tables => ...` (see the header), asked once
// the solve is done: the views then are the ones its write-back must keep.
void ReportViews(ExtensionState &state, const SolveBind &bind, solve::SolveReport &report) {
	auto text = [&](std::string value) -> std::string_view { return report.texts.emplace_back(std::move(value)); };
	auto add = [&](std::string_view table, std::string_view view, std::optional<int64_t> plain) {
		solve::ResultRow row;
		row.element_type = "table_views";
		row.name = table;
		row.key = view;
		row.in_conflict = plain;
		report.rows.push_back(row);
	};
	for (const std::string &table : bind.view_tables) {
		std::string_view name = text(table);
		add(name, {}, std::nullopt);
		for (std::string &view : state.incremental_views.PlainRowViewsReading(table)) {
			add(name, text(std::move(view)), 1);
		}
		for (std::string &view : state.incremental_views.ViewsReading(table)) {
			add(name, text(std::move(view)), 0);
		}
	}
}

void Init(duckdb_init_info info) noexcept {
	try {
		auto *state = static_cast<StatePtr *>(duckdb_init_get_extra_info(info));
		auto *bind = static_cast<SolveBind *>(duckdb_init_get_bind_data(info));
		auto scan = std::make_unique<SolveScan>();
		SolveProblem(**state, *bind, *scan);
		ReportViews(**state, *bind, scan->report);
		duckdb_init_set_init_data(info, scan.release(), [](void *ptr) { delete static_cast<SolveScan *>(ptr); });
		duckdb_init_set_max_threads(info, 1);
	} catch (const std::exception &error) {
		duckdb_init_set_error(info, MessageOf(error).c_str());
	}
}

void WriteText(duckdb_vector vector, idx_t row, std::optional<std::string_view> text) {
	if (!text) {
		duckdb_vector_ensure_validity_writable(vector);
		duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
		return;
	}
	duckdb_vector_assign_string_element_len(vector, row, text->data(), text->size());
}

// A number column of the output chunk: its vector and its data, taken once per chunk.
template <class T>
struct NumberColumn {
	duckdb_vector vector;
	T *data;

	NumberColumn(duckdb_data_chunk chunk, idx_t column)
	    : vector(duckdb_data_chunk_get_vector(chunk, column)), data(static_cast<T *>(duckdb_vector_get_data(vector))) {
	}

	void Write(idx_t row, const std::optional<T> &number) const {
		if (!number || (std::is_floating_point_v<T> && std::isnan(static_cast<double>(*number)))) {
			duckdb_vector_ensure_validity_writable(vector);
			duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
			return;
		}
		data[row] = *number;
	}
};

void Scan(duckdb_function_info info, duckdb_data_chunk output) noexcept {
	try {
		auto &scan = *static_cast<SolveScan *>(duckdb_function_get_init_data(info));
		if (!scan.reader) {
			scan.reader.emplace(scan.report);
		}
		size_t capacity = duckdb_vector_size();
		// A million instances are a million rows: each column's vector is looked up once a chunk.
		duckdb_vector element_type = duckdb_data_chunk_get_vector(output, 0);
		duckdb_vector name = duckdb_data_chunk_get_vector(output, 1);
		duckdb_vector key = duckdb_data_chunk_get_vector(output, 2);
		NumberColumn<double> value(output, 3);
		NumberColumn<int64_t> in_conflict(output, 4);
		duckdb_vector status = duckdb_data_chunk_get_vector(output, 5);
		NumberColumn<double> reduced_cost(output, 6);
		duckdb_vector basis_status = duckdb_data_chunk_get_vector(output, 7);
		NumberColumn<int64_t> sol_index(output, 8);
		std::string_view final_status(scan.report.status);
		size_t count = 0;
		solve::ResultRow row;
		for (; count < capacity && scan.reader->Next(row); ++count) {
			size_t i = count;
			WriteText(element_type, i, row.element_type);
			WriteText(name, i, row.name);
			WriteText(key, i, row.key);
			value.Write(i, row.value);
			in_conflict.Write(i, row.in_conflict);
			WriteText(status, i, final_status);
			reduced_cost.Write(i, row.reduced_cost);
			WriteText(basis_status, i, row.basis_status);
			sol_index.Write(i, row.sol_index);
		}
		duckdb_data_chunk_set_size(output, count);
	} catch (const std::exception &error) {
		duckdb_function_set_error(info, MessageOf(error).c_str());
	}
}

// drev_solve_variable(name): the handed-over rows of one variable of the
// calling connection's last solve (see the header): sol_index, key, value,
// reduced_cost, basis_status and key_integer, solution by solution, each in
// the order of the variable's instances. The basis status is an ENUM of its
// five texts: a byte a row, where a million instances' texts would each be
// stored apart. key_integer is the key as the integer the engine read it as,
// when the variable's instances are named by one integer column (its
// "variable_rows" row then says "integer" as its key), and NULL otherwise:
// a write-back joins a million rows on it without writing a text each and
// parsing it back. Only the columns a statement reads are written.

constexpr const char *kVariableFunction = "drev_solve_variable";

constexpr Column kVariableColumns[] = {
    {"sol_index", DUCKDB_TYPE_INTEGER},
    {"key", DUCKDB_TYPE_VARCHAR},
    {"value", DUCKDB_TYPE_DOUBLE},
    {"reduced_cost", DUCKDB_TYPE_DOUBLE},
};
// Where basis_status and key_integer come in a variable's rows.
constexpr idx_t kBasisStatusColumn = 4;
constexpr idx_t kKeyIntegerColumn = 5;

// The basis statuses in BasisStatus's order, the ENUM's members.
constexpr solve::BasisStatus kBasisStatuses[] = {solve::BasisStatus::Lower, solve::BasisStatus::Basic,
                                                 solve::BasisStatus::Upper, solve::BasisStatus::Zero,
                                                 solve::BasisStatus::Nonbasic};

LogicalType BasisStatusType() {
	std::vector<const char *> names;
	for (auto status : kBasisStatuses) {
		names.push_back(solve::BasisText(status));
	}
	return LogicalType(duckdb_create_enum_type(names.data(), names.size()));
}

// The columns of a variable's rows, handed or kept, and how many there are:
// the planner then sizes a join with them as it would with a table's.
void AddVariableColumns(duckdb_bind_info info, const solve::HandedAnswer &answer, size_t variable) {
	duckdb_bind_set_cardinality(info, answer.solutions.size() * answer.keys[variable]->size(), true);
	for (const Column &column : kVariableColumns) {
		LogicalType type = MakeType(column.type);
		duckdb_bind_add_result_column(info, column.name, type.get());
	}
	LogicalType basis = BasisStatusType();
	duckdb_bind_add_result_column(info, "basis_status", basis.get());
	LogicalType integer = MakeType(DUCKDB_TYPE_BIGINT);
	duckdb_bind_add_result_column(info, "key_integer", integer.get());
}

struct VariableBind {
	std::shared_ptr<const solve::HandedAnswer> answer;
	size_t variable = 0;
	// Only these instances of the first solution (drev_solve_kept_changes); none: every row.
	std::optional<std::vector<uint32_t>> changed;
};

struct VariableScan {
	size_t solution = 0, instance = 0;
};

// A variable's rows, read by several of DuckDB's threads at once: each call
// takes the next chunk's rows. A statement whose end needs the rows in order
// (a query's result, a table written) reads them on one thread; a join's
// build side of a million takes them on all.
struct VariableRowsScan {
	// The columns the statement reads, in the output chunk's order.
	std::vector<idx_t> columns;
	std::atomic<size_t> next {0}; // the first row not yet taken, counted over every solution
};

// A thread per this many rows, at most.
constexpr size_t kRowsPerScanThread = 100000;

// The id of the connection running the statement being bound.
uint64_t ConnectionOf(duckdb_bind_info info) {
	duckdb_client_context raw_context = nullptr;
	duckdb_table_function_get_client_context(info, &raw_context);
	ClientContext context(raw_context);
	return context ? duckdb_client_context_get_connection_id(context.get()) : 0;
}

// The calling connection's handed answer, or an error naming `function`.
std::shared_ptr<const solve::HandedAnswer> HandedAnswerOf(duckdb_bind_info info, const char *function) {
	auto *state = static_cast<StatePtr *>(duckdb_bind_get_extra_info(info));
	auto answer = (*state)->handed_answers.Get(ConnectionOf(info));
	if (!answer) {
		throw std::invalid_argument(std::string(function) + ": no solve on this connection handed its rows over");
	}
	return answer;
}

void BindVariable(duckdb_bind_info info) noexcept {
	try {
		Value name(duckdb_bind_get_parameter(info, 0));
		if (IsNullValue(name)) {
			throw std::invalid_argument(std::string(kVariableFunction) + ": the variable's name must not be NULL");
		}
		std::string wanted = TakeVarchar(name.get());
		auto data = std::make_unique<VariableBind>();
		data->answer = HandedAnswerOf(info, kVariableFunction);
		auto &names = data->answer->names;
		auto found = std::find(names.begin(), names.end(), wanted);
		if (found == names.end()) {
			throw std::invalid_argument(std::string(kVariableFunction) + ": the last solve on this connection has no "
			                            "variable '" + wanted + "'");
		}
		data->variable = static_cast<size_t>(found - names.begin());
		AddVariableColumns(info, *data->answer, data->variable);
		duckdb_bind_set_bind_data(info, data.release(), [](void *ptr) { delete static_cast<VariableBind *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, MessageOf(error).c_str());
	}
}

// drev_solve_kept(name): the rows of variable `name`'s last kept answer on
// the calling connection, the columns of drev_solve_variable.
constexpr const char *kKeptFunction = "drev_solve_kept";

std::string NameParameter(duckdb_bind_info info, const char *function) {
	Value name(duckdb_bind_get_parameter(info, 0));
	if (IsNullValue(name)) {
		throw std::invalid_argument(std::string(function) + ": the variable's name must not be NULL");
	}
	return TakeVarchar(name.get());
}

void BindKept(duckdb_bind_info info) noexcept {
	try {
		std::string wanted = NameParameter(info, kKeptFunction);
		auto *state = static_cast<StatePtr *>(duckdb_bind_get_extra_info(info));
		auto [answer, variable] = (*state)->kept_answers.Find(ConnectionOf(info), wanted);
		if (!answer) {
			throw std::invalid_argument(std::string(kKeptFunction) + ": no solve on this connection kept variable '" +
			                            wanted + "'");
		}
		auto data = std::make_unique<VariableBind>();
		data->answer = std::move(answer);
		data->variable = variable;
		AddVariableColumns(info, *data->answer, data->variable);
		duckdb_bind_set_bind_data(info, data.release(), [](void *ptr) { delete static_cast<VariableBind *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, MessageOf(error).c_str());
	}
}

// drev_solve_kept_changes(name [, since => other]): of variable `name`'s last
// kept answer, the rows of the first solution whose value is not the one the
// answer it replaced gives the same instance; every row when there is no such
// answer or it names other instances. With `since`, the answer compared with
// is variable `other`'s last kept one instead: a variable of a problem declared
// anew over the same column, whose first solve writes where the other's last
// wrote. The columns of drev_solve_variable. A write-back whose column holds
// the answer compared with writes these rows alone.
constexpr const char *kKeptChangesFunction = "drev_solve_kept_changes";

void BindKeptChanges(duckdb_bind_info info) noexcept {
	try {
		std::string wanted = NameParameter(info, kKeptChangesFunction);
		auto *state = static_cast<StatePtr *>(duckdb_bind_get_extra_info(info));
		uint64_t connection = ConnectionOf(info);
		auto [answer, variable] = (*state)->kept_answers.Find(connection, wanted);
		if (!answer) {
			throw std::invalid_argument(std::string(kKeptChangesFunction) +
			                            ": no solve on this connection kept variable '" + wanted + "'");
		}
		Value since(duckdb_bind_get_named_parameter(info, "since"));
		auto data = std::make_unique<VariableBind>();
		auto [before, earlier] = IsNullValue(since)
		                             ? (*state)->kept_answers.FindBefore(connection, wanted)
		                             : (*state)->kept_answers.Find(connection, TakeVarchar(since.get()));
		data->changed = solve::MovedInstances(*answer, variable, before.get(), earlier);
		data->answer = std::move(answer);
		data->variable = variable;
		AddVariableColumns(info, *data->answer, data->variable);
		if (data->changed) {
			duckdb_bind_set_cardinality(info, data->changed->size(), true);
		}
		duckdb_bind_set_bind_data(info, data.release(), [](void *ptr) { delete static_cast<VariableBind *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, MessageOf(error).c_str());
	}
}

// drev_solve_revert(name) and drev_solve_forget(name): what the calling
// connection keeps of variable `name` goes back to the answer before its last,
// or goes; one row, true. Done once per run of the statement, at its start.
// drev_solve_revert_constraint(name) does the same for constraint `name`.
struct LetGoBind {
	uint64_t connection = 0;
	std::string name;
	bool revert = false;
	solve::KeptAnswers::Kind kind = solve::KeptAnswers::Kind::Variable;
};

template <bool kRevert, bool kConstraint = false>
void BindLetGo(duckdb_bind_info info) noexcept {
	try {
		auto data = std::make_unique<LetGoBind>();
		data->name = NameParameter(info, kConstraint ? "drev_solve_revert_constraint"
		                                             : (kRevert ? "drev_solve_revert" : "drev_solve_forget"));
		data->connection = ConnectionOf(info);
		data->revert = kRevert;
		data->kind = kConstraint ? solve::KeptAnswers::Kind::Constraint : solve::KeptAnswers::Kind::Variable;
		LogicalType boolean = MakeType(DUCKDB_TYPE_BOOLEAN);
		duckdb_bind_add_result_column(info, "done", boolean.get());
		duckdb_bind_set_bind_data(info, data.release(), [](void *ptr) { delete static_cast<LetGoBind *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, MessageOf(error).c_str());
	}
}

void InitLetGo(duckdb_init_info info) noexcept {
	try {
		auto *state = static_cast<StatePtr *>(duckdb_init_get_extra_info(info));
		auto &bind = *static_cast<LetGoBind *>(duckdb_init_get_bind_data(info));
		if (bind.revert) {
			(*state)->kept_answers.Revert(bind.connection, bind.name, bind.kind);
		} else {
			(*state)->kept_answers.Forget(bind.connection, bind.name);
			// The variable's problem is gone: its solver instance goes too, and
			// with it the memory a next problem's run would otherwise take afresh.
			(*state)->solvers.LetGoOfVariable(bind.name);
		}
		duckdb_init_set_init_data(info, new VariableScan(), [](void *ptr) { delete static_cast<VariableScan *>(ptr); });
		duckdb_init_set_max_threads(info, 1);
	} catch (const std::exception &error) {
		duckdb_init_set_error(info, MessageOf(error).c_str());
	}
}

void ScanLetGo(duckdb_function_info info, duckdb_data_chunk output) noexcept {
	try {
		auto &scan = *static_cast<VariableScan *>(duckdb_function_get_init_data(info));
		idx_t count = 0;
		if (scan.instance == 0) {
			static_cast<bool *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 0)))[0] = true;
			scan.instance = 1;
			count = 1;
		}
		duckdb_data_chunk_set_size(output, count);
	} catch (const std::exception &error) {
		duckdb_function_set_error(info, MessageOf(error).c_str());
	}
}

void InitVariable(duckdb_init_info info) noexcept {
	try {
		duckdb_init_set_init_data(info, new VariableScan(), [](void *ptr) { delete static_cast<VariableScan *>(ptr); });
		duckdb_init_set_max_threads(info, 1);
	} catch (const std::exception &error) {
		duckdb_init_set_error(info, MessageOf(error).c_str());
	}
}

void InitVariableRows(duckdb_init_info info) noexcept {
	try {
		auto &bind = *static_cast<VariableBind *>(duckdb_init_get_bind_data(info));
		auto scan = std::make_unique<VariableRowsScan>();
		idx_t count = duckdb_init_get_column_count(info);
		for (idx_t i = 0; i < count; ++i) {
			scan->columns.push_back(duckdb_init_get_column_index(info, i));
		}
		size_t rows = bind.changed ? bind.changed->size()
		                           : bind.answer->solutions.size() * bind.answer->keys[bind.variable]->size();
		duckdb_init_set_init_data(info, scan.release(),
		                          [](void *ptr) { delete static_cast<VariableRowsScan *>(ptr); });
		duckdb_init_set_max_threads(info, std::max<size_t>(1, rows / kRowsPerScanThread));
	} catch (const std::exception &error) {
		duckdb_init_set_error(info, MessageOf(error).c_str());
	}
}

// Rows [first, first + count) of one solution into the output's rows from `at`,
// each column the statement reads written on its own.
void WriteVariableRows(duckdb_data_chunk output, const std::vector<idx_t> &columns, const solve::KeyList &keys,
                       const solve::Solution &solution, int32_t solution_index, size_t first_column, size_t first,
                       size_t count, size_t at) {
	std::string key_text;
	for (idx_t position = 0; position < columns.size(); ++position) {
		duckdb_vector vector = duckdb_data_chunk_get_vector(output, position);
		switch (columns[position]) {
		case 0: {
			auto *data = static_cast<int32_t *>(duckdb_vector_get_data(vector));
			std::fill(data + at, data + at + count, solution_index);
			break;
		}
		case 1:
			for (size_t i = 0; i < count; ++i) {
				WriteText(vector, at + i, keys.Text(first + i, key_text));
			}
			break;
		case 2: {
			NumberColumn<double> value(output, position);
			for (size_t i = 0; i < count; ++i) {
				value.Write(at + i, solution.column_values[first_column + first + i]);
			}
			break;
		}
		case 3: {
			NumberColumn<double> reduced_cost(output, position);
			for (size_t i = 0; i < count; ++i) {
				reduced_cost.Write(at + i, solution.has_dual ? std::optional<double>(
				                                                   solution.reduced_costs[first_column + first + i])
				                                             : std::nullopt);
			}
			break;
		}
		case kBasisStatusColumn: {
			auto *basis_status = static_cast<uint8_t *>(duckdb_vector_get_data(vector));
			for (size_t i = 0; i < count; ++i) {
				if (solution.has_basis) {
					basis_status[at + i] = static_cast<uint8_t>(solution.column_basis[first_column + first + i]);
				} else {
					duckdb_vector_ensure_validity_writable(vector);
					duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), at + i);
				}
			}
			break;
		}
		case kKeyIntegerColumn: {
			if (!keys.integral()) {
				duckdb_vector_ensure_validity_writable(vector);
				for (size_t i = 0; i < count; ++i) {
					duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), at + i);
				}
				break;
			}
			auto *data = static_cast<int64_t *>(duckdb_vector_get_data(vector));
			std::copy_n(keys.integers().begin() + static_cast<std::ptrdiff_t>(first), count, data + at);
			break;
		}
		default:
			break; // a column of no row's own (a count reads none)
		}
	}
}

void ScanVariable(duckdb_function_info info, duckdb_data_chunk output) noexcept {
	try {
		auto &bind = *static_cast<VariableBind *>(duckdb_function_get_bind_data(info));
		auto &scan = *static_cast<VariableRowsScan *>(duckdb_function_get_init_data(info));
		const solve::HandedAnswer &answer = *bind.answer;
		const solve::KeyList &keys = *answer.keys[bind.variable];
		size_t first_column = static_cast<size_t>(answer.first_column[bind.variable]);
		size_t capacity = duckdb_vector_size();
		if (bind.changed) {
			// The changed instances of the first solution, a run of consecutive ones at a time.
			const std::vector<uint32_t> &changed = *bind.changed;
			size_t start = std::min(scan.next.fetch_add(capacity), changed.size());
			size_t end = std::min(start + capacity, changed.size());
			for (size_t at = start; at < end;) {
				size_t run = 1;
				while (at + run < end && changed[at + run] == changed[at] + run) {
					++run;
				}
				WriteVariableRows(output, scan.columns, keys, answer.solutions[0], 0, first_column, changed[at], run,
				                  at - start);
				at += run;
			}
			duckdb_data_chunk_set_size(output, end - start);
			return;
		}
		size_t total = answer.solutions.size() * keys.size();
		size_t start = std::min(scan.next.fetch_add(capacity), total);
		size_t end = std::min(start + capacity, total);
		// A chunk may hold the end of one solution's rows and the start of the next's.
		for (size_t row = start; row < end;) {
			size_t solution = row / keys.size(), instance = row % keys.size();
			size_t rows = std::min(end - row, keys.size() - instance);
			WriteVariableRows(output, scan.columns, keys, answer.solutions[solution], static_cast<int32_t>(solution),
			                  first_column, instance, rows, row - start);
			row += rows;
		}
		duckdb_data_chunk_set_size(output, end - start);
	} catch (const std::exception &error) {
		duckdb_function_set_error(info, MessageOf(error).c_str());
	}
}

// drev_solve_constraint(name): the handed-over rows of one constraint of the
// calling connection's last solve: key, in_conflict (NULL for 0: not in the
// conflict) and shadow_price, in the order of its instances.

constexpr const char *kConstraintFunction = "drev_solve_constraint";

constexpr Column kConstraintColumns[] = {
    {"key", DUCKDB_TYPE_VARCHAR}, {"in_conflict", DUCKDB_TYPE_BIGINT}, {"shadow_price", DUCKDB_TYPE_DOUBLE}};

struct ConstraintBind {
	std::shared_ptr<const solve::HandedAnswer> answer;
	const solve::HandedAnswer::ConstraintRows *rows = nullptr; // null: no instances
};

void BindConstraint(duckdb_bind_info info) noexcept {
	try {
		Value name(duckdb_bind_get_parameter(info, 0));
		if (IsNullValue(name)) {
			throw std::invalid_argument(std::string(kConstraintFunction) + ": the constraint's name must not be NULL");
		}
		std::string wanted = TakeVarchar(name.get());
		auto data = std::make_unique<ConstraintBind>();
		data->answer = HandedAnswerOf(info, kConstraintFunction);
		for (auto &rows : data->answer->constraints) {
			if (rows.name == wanted) {
				data->rows = &rows;
			}
		}
		for (const Column &column : kConstraintColumns) {
			LogicalType type = MakeType(column.type);
			duckdb_bind_add_result_column(info, column.name, type.get());
		}
		duckdb_bind_set_bind_data(info, data.release(), [](void *ptr) { delete static_cast<ConstraintBind *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, MessageOf(error).c_str());
	}
}

void ScanConstraint(duckdb_function_info info, duckdb_data_chunk output) noexcept {
	try {
		auto &bind = *static_cast<ConstraintBind *>(duckdb_function_get_bind_data(info));
		auto &scan = *static_cast<VariableScan *>(duckdb_function_get_init_data(info));
		size_t count = 0;
		if (bind.rows) {
			const auto &rows = *bind.rows;
			duckdb_vector key = duckdb_data_chunk_get_vector(output, 0);
			NumberColumn<int64_t> in_conflict(output, 1);
			NumberColumn<double> shadow_price(output, 2);
			size_t capacity = duckdb_vector_size();
			for (; count < capacity && scan.instance < rows.keys.size(); ++count, ++scan.instance) {
				size_t at = scan.instance;
				WriteText(key, count, rows.keys[at]);
				in_conflict.Write(count, rows.in_conflict[at] != 0 ? std::optional<int64_t>(rows.in_conflict[at])
				                                                   : std::nullopt);
				shadow_price.Write(count, rows.shadow_prices[at]);
			}
		}
		duckdb_data_chunk_set_size(output, count);
	} catch (const std::exception &error) {
		duckdb_function_set_error(info, MessageOf(error).c_str());
	}
}

// drev_solve_kept_constraint(name): the instances of constraint `name` in
// the last answer kept on the calling connection (see the header), the
// columns of drev_solve_constraint: what the constraint table's view shows.
constexpr const char *kKeptConstraintFunction = "drev_solve_kept_constraint";

void BindKeptConstraint(duckdb_bind_info info) noexcept {
	try {
		Value name(duckdb_bind_get_parameter(info, 0));
		if (IsNullValue(name)) {
			throw std::invalid_argument(std::string(kKeptConstraintFunction) +
			                            ": the constraint's name must not be NULL");
		}
		std::string wanted = TakeVarchar(name.get());
		auto *state = static_cast<StatePtr *>(duckdb_bind_get_extra_info(info));
		auto [answer, at] =
		    (*state)->kept_answers.Find(ConnectionOf(info), wanted, solve::KeptAnswers::Kind::Constraint);
		if (!answer) {
			throw std::invalid_argument(std::string(kKeptConstraintFunction) +
			                            ": no solve on this connection kept constraint '" + wanted + "'");
		}
		auto data = std::make_unique<ConstraintBind>();
		data->answer = std::move(answer);
		data->rows = &data->answer->constraints[at];
		for (const Column &column : kConstraintColumns) {
			LogicalType type = MakeType(column.type);
			duckdb_bind_add_result_column(info, column.name, type.get());
		}
		duckdb_bind_set_bind_data(info, data.release(), [](void *ptr) { delete static_cast<ConstraintBind *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, MessageOf(error).c_str());
	}
}

void RegisterHandedRows(duckdb_connection connection, const StatePtr &state, const char *name,
                        duckdb_table_function_bind_t bind, duckdb_table_function_t scan,
                        duckdb_table_function_init_t init = InitVariable, bool projected = false,
                        const char *named_text = nullptr) {
	TableFunction function(duckdb_create_table_function());
	duckdb_table_function_set_name(function.get(), name);
	LogicalType text = MakeType(DUCKDB_TYPE_VARCHAR);
	duckdb_table_function_add_parameter(function.get(), text.get());
	if (named_text) {
		duckdb_table_function_add_named_parameter(function.get(), named_text, text.get());
	}
	duckdb_table_function_set_extra_info(function.get(), new StatePtr(state),
	                                     [](void *ptr) { delete static_cast<StatePtr *>(ptr); });
	duckdb_table_function_set_bind(function.get(), bind);
	duckdb_table_function_set_init(function.get(), init);
	duckdb_table_function_set_function(function.get(), scan);
	duckdb_table_function_supports_projection_pushdown(function.get(), projected);
	if (duckdb_register_table_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + name);
	}
}

void RegisterSolveVariable(duckdb_connection connection, const StatePtr &state) {
	RegisterHandedRows(connection, state, kVariableFunction, BindVariable, ScanVariable, InitVariableRows, true);
	RegisterHandedRows(connection, state, kConstraintFunction, BindConstraint, ScanConstraint);
	RegisterHandedRows(connection, state, kKeptFunction, BindKept, ScanVariable, InitVariableRows, true);
	RegisterHandedRows(connection, state, kKeptChangesFunction, BindKeptChanges, ScanVariable, InitVariableRows,
	                   true, "since");
	RegisterHandedRows(connection, state, "drev_solve_revert", BindLetGo<true>, ScanLetGo, InitLetGo);
	RegisterHandedRows(connection, state, "drev_solve_forget", BindLetGo<false>, ScanLetGo, InitLetGo);
	RegisterHandedRows(connection, state, kKeptConstraintFunction, BindKeptConstraint, ScanConstraint);
	RegisterHandedRows(connection, state, "drev_solve_revert_constraint", BindLetGo<true, true>, ScanLetGo,
	                   InitLetGo);
}

} // namespace

void RegisterPrescriptiveSolve(duckdb_connection connection, const StatePtr &state) {
	RegisterSolveVariable(connection, state);
	ConfigOption option(duckdb_create_config_option());
	duckdb_config_option_set_name(option.get(), kSettingBatchRows);
	LogicalType bigint = MakeType(DUCKDB_TYPE_BIGINT);
	duckdb_config_option_set_type(option.get(), bigint.get());
	Value rows(duckdb_create_int64(static_cast<int64_t>(kBatchRows)));
	duckdb_config_option_set_default_value(option.get(), rows.get());
	duckdb_config_option_set_description(option.get(),
	                                     "A problem over tables of up to this many rows has its grounding queries read "
	                                     "in one statement; over bigger ones each runs on its own, integer keys read "
	                                     "as integers");
	if (duckdb_register_config_option(connection, option.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register setting ") + kSettingBatchRows);
	}
	TableFunction function(duckdb_create_table_function());
	duckdb_table_function_set_name(function.get(), kFunction);
	LogicalType text = MakeType(DUCKDB_TYPE_VARCHAR);
	LogicalType boolean = MakeType(DUCKDB_TYPE_BOOLEAN);
	LogicalType integer = MakeType(DUCKDB_TYPE_BIGINT);
	LogicalType real = MakeType(DUCKDB_TYPE_DOUBLE);
	duckdb_table_function_add_parameter(function.get(), text.get());
	duckdb_table_function_add_parameter(function.get(), boolean.get());
	duckdb_table_function_add_parameter(function.get(), integer.get());
	duckdb_table_function_add_named_parameter(function.get(), "time_limit_sec", real.get());
	duckdb_table_function_add_named_parameter(function.get(), "variables", boolean.get());
	duckdb_table_function_add_named_parameter(function.get(), "keep", boolean.get());
	duckdb_table_function_add_named_parameter(function.get(), "constraints", boolean.get());
	LogicalType blob = MakeType(DUCKDB_TYPE_BLOB);
	duckdb_table_function_add_named_parameter(function.get(), "grounding", blob.get());
	duckdb_table_function_add_named_parameter(function.get(), "write_epochs", text.get());
	LogicalType texts(duckdb_create_list_type(text.get()));
	duckdb_table_function_add_named_parameter(function.get(), "view_tables", texts.get());
	duckdb_table_function_add_named_parameter(function.get(), "registrations", text.get());
	duckdb_table_function_set_extra_info(function.get(), new StatePtr(state),
	                                     [](void *ptr) { delete static_cast<StatePtr *>(ptr); });
	duckdb_table_function_set_bind(function.get(), Bind);
	duckdb_table_function_set_init(function.get(), Init);
	duckdb_table_function_set_function(function.get(), Scan);
	if (duckdb_register_table_function(connection, function.get()) == DuckDBError) {
		throw std::runtime_error(std::string("drev: could not register function ") + kFunction);
	}
}

} // namespace drev
