// The relational plan: what lowering builds, what the passes rewrite and what
// the printer writes as SQL. Relations form a tree (scans, joins, filters,
// aggregates, projections, sorts, limits, set operations); scalar expressions
// hang off them and may hold sub-plans of their own (EXISTS, scalar subqueries).
//
// The plan holds values, never SQL text, with two exceptions: the bodies of
// CTEs and views, which arrive as SQL and are checked as single SELECT
// statements before they enter the plan, and raw SQL expressions (RawSql),
// checked as one expression the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace drev::plan {

struct Rel;
struct Scalar;
struct Statement;
using RelPtr = std::unique_ptr<Rel>;
using ScalarPtr = std::unique_ptr<Scalar>;

enum class ScalarKind : uint8_t {
	Column,     // alias.name; with no alias, a parameter of an enclosing Lambda
	Star,       // alias.*
	Literal,    // literal, text
	Compare,    // args[0] <compare> args[1]
	Arithmetic, // args[0] <arithmetic> args[1]
	BitwiseNot, // ~args[0]
	Match,      // args[0] <match> args[1]: LIKE, ILIKE, GLOB
	And,        // args, two or more
	Or,         // args, two or more
	Not,        // NOT args[0]
	IsNull,     // args[0] IS NULL
	IsNotNull,  // args[0] IS NOT NULL
	In,         // args[0] [NOT] IN (args[1..])
	List,       // [args...]
	Function,   // name(args...), name from the function vocabulary or the compiler's own set
	NamedCall,  // name(names[0] := args[0], ...): struct and union values with their field names
	Lambda,     // lambda names...: args[0], the body reading the parameters as alias-less Columns
	Subscript,  // args[0][args[1]]
	RawSql,     // text, SQL checked as one expression (raw_source)
	Exists,     // [NOT] EXISTS (subquery): SELECT 1 FROM <rel>
	Subquery,   // (statement) as a value
	Aggregate,  // name([DISTINCT] args) [FILTER (WHERE filter)]; count() is count(*)
	Window,     // name(args) OVER (PARTITION BY partition ORDER BY order frame)
	Case,       // CASE WHEN args[0] THEN args[1] WHEN args[2] THEN args[3] ... [ELSE last of an odd count] END
	Cast,       // CAST(args[0] AS text), text a checked type name (MakeCast)
	TryCast,    // TRY_CAST(args[0] AS text): NULL where the value does not convert (MakeCast)
};

// The frame of a window: the SQL default, from the partition's first row to
// the current one, or the whole partition.
enum class WindowFrame : uint8_t { Default, Running, Whole };

// IsDistinctFrom and IsNotDistinctFrom compare missing values as values
// (never NULL): no binder operator makes them, the engine's own statements do.
enum class CompareOp : uint8_t { Eq, NotEq, Lt, Gt, LtEq, GtEq, IsDistinctFrom, IsNotDistinctFrom };
// Mod and the operators after it print in parentheses of their own.
enum class ArithmeticOp : uint8_t { Add, Sub, Mul, Div, Mod, BitAnd, BitOr, ShiftLeft, ShiftRight, Concat };
enum class MatchOp : uint8_t { Like, ILike, Glob };
enum class LiteralKind : uint8_t { Null, True, False, Number, String, DateTime, Infinity, NegativeInfinity, NaN };

struct Scalar {
	ScalarKind kind = ScalarKind::Literal;
	std::string alias;  // Column, Star
	std::string name;   // Column: the column; Function, NamedCall: the SQL function name
	std::string text;   // Literal: Number digits, String value, DateTime type keyword; Cast: type; RawSql: SQL
	std::string extra;  // Literal DateTime: the quoted part
	LiteralKind literal = LiteralKind::Null;
	CompareOp compare = CompareOp::Eq;
	ArithmeticOp arithmetic = ArithmeticOp::Add;
	MatchOp match = MatchOp::Like;
	std::vector<std::string> names; // NamedCall: field names; Lambda: parameters; Function: its last arguments' names
	bool negated = false; // In: NOT IN; Exists: NOT EXISTS
	bool distinct = false; // Aggregate: over distinct values
	std::vector<ScalarPtr> args;
	ScalarPtr filter;                 // Aggregate: its own condition
	std::vector<ScalarPtr> partition; // Window
	std::vector<ScalarPtr> order;     // Window, with order_descending: descending keys put missing values first
	std::vector<bool> order_descending;
	WindowFrame frame = WindowFrame::Default;
	RelPtr subquery;                      // Exists
	std::shared_ptr<Statement> statement; // Subquery

	ScalarPtr Clone() const;
};

enum class RelKind : uint8_t {
	Single,       // one row, no columns: a query without a FROM
	Scan,         // a table (identifier parts), a checked SQL body or an engine table function, under an alias
	Join,         // left <join> right ON condition
	Filter,       // input WHERE condition (HAVING when the input is an Aggregate)
	Aggregate,    // input GROUP BY groups
	Project,      // SELECT items FROM input
	Sort,         // input ORDER BY keys
	Limit,        // input LIMIT limit
	SetOperation, // members combined; alias names it when it is read as a table
};

enum class ScanSource : uint8_t { Table, Sql, Function };
enum class JoinKind : uint8_t { Inner, Left, Cross, Semi, Anti };
enum class SetOpKind : uint8_t { Union, UnionAll, Intersect, Except };

struct ProjectItem {
	ScalarPtr expr;
	std::string name; // empty: no AS (a star)
};

struct SortItem {
	ScalarPtr expr;
	bool descending = false;
	bool nulls_first = false;
};

struct Rel {
	RelKind kind = RelKind::Single;
	// Scan
	ScanSource source = ScanSource::Table;
	std::vector<std::string> table; // identifier parts, joined by '.'
	std::string sql;                // a checked SELECT statement
	std::string alias;              // Scan, SetOperation
	// Scan of a Function: its name (one of kScanFunctions), its arguments
	// (literals) and the names its columns take (none: its own); a Scan of Sql
	// may rename its columns too
	std::string function;
	std::vector<ScalarPtr> arguments;
	std::vector<std::string> columns;
	// Join
	JoinKind join = JoinKind::Inner;
	RelPtr left, right;
	// Join (ON), Filter
	ScalarPtr condition;
	// Filter: a condition on window values, QUALIFY
	bool qualify = false;
	// Filter, Aggregate, Project, Sort, Limit
	RelPtr input;
	// Aggregate
	std::vector<ScalarPtr> groups;
	bool rollup = false;
	// Project
	std::vector<ProjectItem> items;
	bool distinct = false;
	// Sort
	std::vector<SortItem> keys;
	// Limit: digits or a parameter marker
	std::string limit;
	// SetOperation
	SetOpKind set_op = SetOpKind::Union;
	std::vector<std::unique_ptr<Statement>> members;
	// A graph call's answer: its node columns `listed_columns` (by position; a
	// column already told is empty) hold nodes, each the key (`listed_key`) of a
	// row of `listed_table` or an edge's end no row holds; the call can be told
	// to answer, in any of them, only the nodes those rows list.
	std::string listed_table, listed_key;
	std::vector<std::string> listed_columns;

	RelPtr Clone() const;
};

struct Cte {
	Cte() = default;
	Cte(std::string name, std::string sql, bool materialized = false, std::vector<std::string> reads = {})
	    : name(std::move(name)), sql(std::move(sql)), materialized(materialized), reads(std::move(reads)) {
	}
	std::string name;
	std::string sql; // a checked SELECT statement
	bool materialized = false; // evaluated once, however often it is read
	// The tables its SQL reads, when the engine wrote that SQL; empty: unknown.
	std::vector<std::string> reads;
};

struct Statement {
	std::vector<Cte> ctes;
	RelPtr root;

	std::unique_ptr<Statement> Clone() const;
};

// The clauses of one SELECT block: from the top, at most one Limit, Sort,
// Project, QUALIFY Filter, Filter over an Aggregate (HAVING), Aggregate and
// Filter (WHERE);
// `from` is the slot holding what remains. The printer and the passes read
// blocks the same way through this one function.
template <class R>
struct Block {
	R *limit = nullptr, *sort = nullptr, *project = nullptr, *qualify = nullptr, *having = nullptr,
	  *aggregate = nullptr, *where = nullptr;
	R *owner = nullptr; // the relation whose `input` is `from`, or null when `from` is the top
};

template <class R>
Block<R> ReadBlock(R &top, R *&from) {
	Block<R> block;
	R *rel = &top;
	auto step = [&](R *&slot, RelKind kind, bool (*extra)(R &)) {
		if (rel->kind == kind && (!extra || extra(*rel))) {
			slot = rel;
			block.owner = rel;
			rel = rel->input.get();
		}
	};
	step(block.limit, RelKind::Limit, nullptr);
	step(block.sort, RelKind::Sort, nullptr);
	step(block.project, RelKind::Project, nullptr);
	step(block.qualify, RelKind::Filter, [](R &r) { return r.qualify; });
	step(block.having, RelKind::Filter, [](R &r) { return r.input->kind == RelKind::Aggregate; });
	step(block.aggregate, RelKind::Aggregate, nullptr);
	step(block.where, RelKind::Filter, nullptr);
	from = rel;
	return block;
}

// Constructors for the common shapes.
ScalarPtr MakeColumn(std::string alias, std::string name);
ScalarPtr MakeLiteral(LiteralKind kind, std::string text = "");
ScalarPtr MakeCompare(CompareOp op, ScalarPtr left, ScalarPtr right);
ScalarPtr MakeUnary(ScalarKind kind, ScalarPtr operand); // Not, IsNull, IsNotNull
ScalarPtr MakeFunction(std::string name, std::vector<ScalarPtr> args);
ScalarPtr MakeArithmetic(ArithmeticOp op, ScalarPtr left, ScalarPtr right);
// CAST(value AS type), or TRY_CAST when `try_cast`; throws std::invalid_argument
// when `type` is no SQL type name.
ScalarPtr MakeCast(ScalarPtr value, std::string type, bool try_cast = false);
// name("field" := value, ...); throws std::invalid_argument on an empty field
// name, one holding a NUL, or a repeated one.
ScalarPtr MakeNamedCall(std::string name, std::vector<std::string> fields, std::vector<ScalarPtr> values);
// lambda params: body; throws std::invalid_argument on no or empty parameters.
ScalarPtr MakeLambda(std::vector<std::string> params, ScalarPtr body);
// NOT of a condition: flips an EXISTS, folds a constant.
ScalarPtr MakeNot(ScalarPtr condition);
// The conjunction of the conditions: TRUE for none, the condition itself for one.
ScalarPtr MakeAnd(std::vector<ScalarPtr> conditions);
RelPtr MakeScan(std::vector<std::string> table, std::string alias);
// The table functions a plan scans: the engine's own rows an evaluation holds
// in memory, handed to SQL while they are open, and the catalog's description
// of one table.
inline constexpr const char *kScanFunctions[] = {"drev_datalog_rows", "pragma_table_info", "drev_graph_kept_answer"};
// name(arguments) AS alias(columns); throws std::invalid_argument when `name` is
// not one of kScanFunctions or an argument is not a literal.
RelPtr MakeFunctionScan(std::string name, std::vector<ScalarPtr> arguments, std::string alias,
                        std::vector<std::string> columns = {});
RelPtr MakeUnary(RelKind kind, RelPtr input);

bool IsTrue(const Scalar &scalar);
bool IsFalse(const Scalar &scalar);
// A string literal standing for a query parameter ('__DREV_PARAM_<name>__'),
// which the library writes as $name: its value is known only when the SQL runs.
bool IsParameterLiteral(const Scalar &scalar);
// Whether a scalar tree, its sub-plans included, reads a query parameter.
bool HoldsParameter(const Scalar &scalar);
// The aliases a scalar tree's columns read, its sub-plans' included; `nested`
// is set when it holds a sub-plan, a window or an aggregate, which never serve
// as join conditions.
std::set<std::string> ReadAliases(const Scalar &scalar, bool &nested);
// The top-level conjuncts of a condition (And flattened).
void SplitConjuncts(ScalarPtr condition, std::vector<ScalarPtr> &out);

// Every alias a relation tree declares (scans, derived tables, set operations),
// its sub-plans' included.
void DeclaredAliases(const Rel &rel, std::set<std::string> &out);

// Visits every scalar of a scalar tree, sub-plans included, parents first.
void VisitScalars(const Scalar &scalar, const std::function<void(const Scalar &)> &visit);
// Visits every scalar held by a relation tree, sub-plans included.
void VisitScalars(const Rel &rel, const std::function<void(const Scalar &)> &visit);
// Rewrites every scalar held by a relation tree, bottom-up: `rewrite` may
// replace the scalar it is given.
void RewriteScalars(Rel &rel, const std::function<void(ScalarPtr &)> &rewrite);
void RewriteScalars(ScalarPtr &scalar, const std::function<void(ScalarPtr &)> &rewrite);
// Rewrites, inside the scalar subqueries a relation tree holds, the columns
// and stars read through an alias the subquery does not declare: its
// correlated reads of the enclosing statement's relations, which a pass that
// replaces or renames those relations' columns (RewriteScalars stops at a
// subquery's statement) must reach as well.
void RewriteCorrelatedReads(Rel &rel, const std::function<void(ScalarPtr &)> &rewrite);

} // namespace drev::plan
