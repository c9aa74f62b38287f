// Grounding a prescriptive problem: from the PROBLEM node to a linear or
// mixed-integer program over the data.
//
// A decision variable is one solver column per row of its concept that matches
// its filters. A constraint or the objective is linear in the decision
// variables: it is expanded into monomials (a data coefficient times at most one
// decision variable), and each monomial becomes one ordinary query of the
// compiler whose rows are that monomial's terms, one per binding of the concept
// variables it mentions. So every join, filter and data aggregate a constraint
// can say is compiled the way a query's is, and the engine only adds up terms.
//
// Instances. A constraint holds once per binding of its outer concept variables
// (those read outside the sums over decision variables, and the groups of those
// sums' `per`); that binding's key text names the instance in the result rows.
// A concept variable read both outside and inside a sum is the same variable:
// the sum is taken over the rows that agree with the instance.
//
// Key texts follow the write-back's join: a one-column key is its value as text;
// several columns are each escaped (backslash doubled, underscore preceded by a
// backslash) and joined with "_".
//
// A concept whose key is one integer column may have that column read as an
// integer (see IntegerKeys): its instances are then matched by the integer, and
// its key text is the integer's decimal digits, the same text DuckDB writes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/catalog.hpp"
#include "common/error.hpp"
#include "reader/ast.hpp"
#include "solve/key_list.hpp"
#include "solve/lp_model.hpp"

namespace drev::solve {

// A problem the engine cannot ground (unknown concept, a term that is not
// linear, a marker on the wrong operand); the message is for the user.
class ProblemError : public StageError<Stage::Solver> {
public:
	using StageError::StageError;
};

struct VariableSpec {
	std::string name;
	std::string type; // "cont", "int" or "bin"
	Node lower, upper;
	std::string concept_name;
	std::string property;
	std::vector<Node> where;
};

struct ConstraintSpec {
	std::string name;
	Node formula;
	std::vector<Node> filters;
	std::vector<std::string> keys;
};

struct ObjectiveSpec {
	std::string sense; // "minimize" or "maximize"
	Node expression;
	std::vector<Node> filters;
};

struct ProblemSpec {
	std::vector<VariableSpec> variables;
	std::vector<ConstraintSpec> constraints;
	std::optional<ObjectiveSpec> objective;
	// The concept variables the problem mentions, VARIABLE nodes by alias.
	std::vector<Node> references;
};

// Reads the PROBLEM node. Throws ProblemError on a node of another shape.
ProblemSpec ReadProblem(const Node &root);

// The key text of parts read from one row: see the header comment.
std::string KeyText(const std::vector<std::string> &parts);
// The same written into `out` (replacing what it held), for reading many rows
// without an allocation each.
void KeyText(const std::vector<std::string_view> &parts, std::string &out);

// Rows of a grounding query as its reader hands them over, a chunk at a time:
// its key and bound columns, then the coefficient column when the query has
// one. A column is VARCHAR, read as `texts`, or, for an integer key column,
// `integers`; `validity` has a bit per row, set when the row's value is not
// NULL (none: no value is). Rows `begin` to `end` are the query's, those of
// them `present` marks when it is given (the chunk holds other queries' rows
// among them); the arrays point into the reader's chunk and are valid during
// the callback only.
struct GroundColumn {
	const std::string_view *texts = nullptr;
	const int64_t *integers = nullptr;
	const uint64_t *validity = nullptr;

	bool Valid(size_t row) const {
		return !validity || ((validity[row / 64] >> (row % 64)) & 1) != 0;
	}
};

struct GroundChunk {
	std::vector<GroundColumn> columns;
	const double *coefficients = nullptr;
	const uint64_t *coefficient_validity = nullptr;
	const uint8_t *present = nullptr; // a byte a row, nonzero on the query's own
	size_t begin = 0, end = 0;
	// How many rows the query gives, when the reader knows (else 0): room
	// for a million is made at the first, not grown into.
	size_t rows = 0;
};

// One row of a chunk, as the grounder reads it.
struct GroundRow {
	const GroundChunk *chunk;
	size_t at;

	std::optional<double> coefficient() const {
		if (!chunk->coefficients || (chunk->coefficient_validity &&
		                             ((chunk->coefficient_validity[at / 64] >> (at % 64)) & 1) == 0)) {
			return std::nullopt;
		}
		return chunk->coefficients[at];
	}
};

// The key columns, as (table, column), that hold integers of at most 64 bits:
// a grounding projects them as they are rather than as text.
using IntegerKeys = std::set<std::pair<std::string, std::string>>;

// Runs a grounding query: compiles the QUERY node against the catalog, runs it
// and hands its rows to `rows`, a chunk at a time (a call a chunk, not a row:
// a million rows are read in a loop the grounder's own). The query's columns
// are `text_columns` VARCHARs (or integers, for the integer key columns) then,
// when `has_coefficient`, one DOUBLE, which the query casts to itself.
using RunGroundQuery = std::function<void(const Node &query, size_t text_columns, bool has_coefficient,
                                          const std::function<void(const GroundChunk &)> &rows)>;

// A grounding query as the caller names it: its SQL, and the fingerprint of
// the rows it reads now when the caller knows it already (see GroundMemo).
// A variable's instance keys, one per column in column order: held by the
// grounded model and by the memo kept for the next grounding at once, a
// million keys never copied from one to the other.
using SharedKeys = std::shared_ptr<const KeyList>;

struct QueryIdentity {
	std::string sql;
	std::optional<std::string> fingerprint;
};
using IdentifyGroundQuery = std::function<QueryIdentity(const Node &query)>;

// What each grounding query added to the problem last time, by its SQL, for
// a later grounding of the same problem: a query whose fingerprint is the
// same again adds the same again without being run or its rows read. A
// variable's query leaves its instances; a term query leaves, per row, the
// instance it names and the column and value it adds, which stand only while
// every variable's columns are the same as then (every variable query found).
struct GroundMemo {
	struct Columns {
		SharedKeys keys; // one per row the query gave, a repeated key too
		std::vector<double> lowers, uppers; // empty when the bounds are constants
		bool repeats = false; // whether a key came on several rows
	};
	// Column kAtOnly: the row names its instance and adds nothing; kConstant:
	// it adds its value to the instance's constant.
	static constexpr int32_t kAtOnly = -1;
	static constexpr int32_t kConstant = -2;
	struct Terms {
		std::vector<std::string> instance_keys; // in the order first met
		std::vector<uint32_t> instance;         // per row, into instance_keys
		std::vector<int32_t> column;
		std::vector<double> value;
	};
	struct Entry {
		std::string sql;
		std::string fingerprint; // empty until the caller sets it
		Columns columns;
		Terms terms;
	};
	// By the query's SQL and how many times the same SQL ran before it in the
	// grounding (two terms of one query may differ in their factor).
	std::map<std::string, Entry> entries;

	size_t Bytes() const;
};

// What an LP row stands for, so results and conflicts are reported per
// constraint instance.
struct RowOrigin {
	int32_t constraint = -1; // index into ProblemSpec::constraints
	int32_t instance = -1;   // index into GroundProblem::instances[constraint]
	bool main = false;       // the row whose dual is the instance's shadow price
};

struct GroundProblem {
	LpModel model;
	// Per decision variable: its columns' keys, in column order, and its first column.
	std::vector<SharedKeys> variable_keys;
	std::vector<int32_t> first_column;
	// Per constraint: the key texts of its instances.
	std::vector<std::vector<std::string>> instances;
	std::vector<RowOrigin> row_origins;
	// Columns of the decision variables that are binary, for excluding a found
	// solution when several are asked for.
	std::vector<int32_t> binary_columns;
	bool only_binary_integers = true;
};

// Grounds `problem` against the catalog, reading the data through `run`.
// Throws ProblemError.
GroundProblem Ground(const ProblemSpec &problem, const CatalogSnapshot &catalog, const RunGroundQuery &run);

// The same, answering what it can from `last` (the memo of the problem's last
// grounding) and leaving what it read in `next`, every entry's fingerprint
// empty for the caller to set. `identify` names each query before it runs.
GroundProblem Ground(const ProblemSpec &problem, const CatalogSnapshot &catalog, const RunGroundQuery &run,
                     const IdentifyGroundQuery &identify, GroundMemo &last, GroundMemo &next,
                     const IntegerKeys &integer_keys = {});

// The (table, column) of each concept key the problem's references read, for
// the caller to say which hold integers.
std::vector<std::pair<std::string, std::string>> KeyColumnsRead(const ProblemSpec &problem,
                                                                const CatalogSnapshot &catalog);

// One query a grounding runs, and the shape of its rows (see RunGroundQuery).
struct PlannedQuery {
	Node query;
	size_t text_columns = 0;
	bool has_coefficient = false;
};

// Of a grounding query's first `text_columns` columns, those it reads as
// integers (an integer key column projected as it stands) rather than as text.
std::vector<bool> IntegerColumnsOf(const Node &query, size_t text_columns);
// Of the same columns, those the query itself casts to text (a key or bound
// read as text): their type is VARCHAR as the query stands.
std::vector<bool> TextColumnsOf(const Node &query, size_t text_columns);

// The queries Ground(problem, catalog, run, identify, last, next) would run,
// in the order it would run them, with `identify` called as it would call
// it: those `last` answers are not among them. Nothing is run and `last` is
// left as it was, so the caller may run them all at once and hand each its
// rows when the grounding asks for them.
std::vector<PlannedQuery> PlanGround(const ProblemSpec &problem, const CatalogSnapshot &catalog,
                                     const IdentifyGroundQuery &identify, GroundMemo &last,
                                     const IntegerKeys &integer_keys = {});

} // namespace drev::solve
