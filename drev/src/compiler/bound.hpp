// The bound query tree: the wire Node checked once per kind into typed nodes.
//
// Binding checks the shape of every node (its NAME and VALUE fields, the
// number and kinds of its children, the literal grammar) and nothing about the
// catalog; lowering resolves names against the catalog. Every later stage can
// rely on what is checked here and never looks at the wire text again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reader/ast.hpp"

namespace drev::bound {

enum class ExprKind : uint8_t {
	Variable,               // [0,alias,concept(path)(optional)]; [0,x,Primitive]; [0,w,w] (a data wrapper)
	Column,                 // [1,column,alias(index nodes)]
	Compare,                // BINARY_OP = == != < > <= >=
	Arithmetic,             // BINARY_OP + - * /
	Membership,             // BINARY_OP in / not in over a LIST
	And,                    // CONJUNCTION
	Or,                     // DISJUNCTION
	Not,                    // [6,NOT,,X]
	IsNotNull,              // [8,IS NOT NULL,,X]
	Alias,                  // [7,name,,X] and [7,name,X]
	Literal,                // [5,,text]
	List,                   // [26,,,items]
	EntityCreation,         // [25,concept,,[7,column,,value]...]
	RelationshipCall,       // [14,relationship,source,[5,,target](optional)]
	ValuedRelationshipCall, // [27,relationship,source,[5,,target]<value><index values>]
	GraphAlgorithmCall,     // [14,algorithm,first,[5,,next]...[16,algorithm,,options]]; args: one Variable per column
	FunctionCall,           // [6,name,,arguments] other than NOT
	Query,                  // an embedded [9,...]
	SetOperation,           // an embedded [17,...]
};

const char *ExprKindName(ExprKind kind);

enum class CompareOp : uint8_t { Eq, NotEq, Lt, Gt, LtEq, GtEq };
enum class ArithmeticOp : uint8_t { Add, Sub, Mul, Div };
enum class SetOpKind : uint8_t { Union, UnionAll, Intersect, Except };

enum class LiteralKind : uint8_t {
	Null,
	True,
	False,
	Number,           // text: the decimal digits as written
	String,           // text: the decoded string (quotes removed, doubled quotes undone)
	DateTime,         // text: the type keyword; extra: the quoted part without its quotes
	Infinity,
	NegativeInfinity,
	NaN,
};

// What a FunctionCall is beyond its name.
enum class CallKind : uint8_t {
	Scalar,      // name(args)
	Aggregate,   // [6,<aggregate>,,<argument><separator><FILTERS><GROUP_KEYS or scalar flag>]
	Window,      // [6,<window>,,<argument><GROUP_KEYS><sort_keys><index, offset, default>]
	CaseArm,     // [6,,,<value>[11,,,<conditions>]]: the value where the conditions hold, else null
	TopPerGroup, // [6,top|bottom|top_distinct|bottom_distinct,<K>,<GROUP_KEYS><sort_keys>]
};

struct Statement;

// What a walk variable's marker says (a VARIABLE's OPTIONS child): a
// hop-bounded walk over one relationship, or a regular path query.
struct WalkMarker {
	bool regular = false;
	// Hop-bounded walk: the relationship, its bounds (no maximum: unbounded),
	// the concepts it runs between and the variables standing for its ends.
	std::string relationship;
	int64_t min_hops = 0;
	std::optional<int64_t> max_hops;
	std::string start_concept, end_concept, start_alias, end_alias;
	// Regular path query: the pattern's text, its selector, k and restrictor;
	// the start as literal values, a concept, or a query's SQL over one; the
	// end variable; and every (label, source concept, relationship) it reads.
	std::string regex, selector, k, restrictor;
	std::vector<std::string> start_values;
	std::string start_sql;
	struct Spec {
		std::string label, source, relationship;
	};
	std::vector<Spec> specs;
};

// What a graph-algorithm call says besides its arguments (its OPTIONS child):
// the result columns' names, the graph the algorithm runs over and the
// parameters the caller gave, as text.
struct GraphCall {
	std::vector<std::string> columns;
	std::string node_concept, edge_concept;
	std::string src_relationship, dst_relationship, weight_relationship;
	bool directed = false;
	bool weighted = false;
	std::string aggregator;
	// (name, value) in the order written; names without their "param_" prefix.
	std::vector<std::pair<std::string, std::string>> parameters;
};

struct Expr {
	ExprKind kind = ExprKind::Literal;
	uint32_t offset = 0; // byte position of the node in the AST text

	// Variable: alias. Column: column name. Alias: the alias. RelationshipCall,
	// ValuedRelationshipCall, GraphAlgorithmCall: the relationship or algorithm.
	// FunctionCall: the function name as written. EntityCreation: the concept.
	std::string name;
	// Variable: the concept name (or "Primitive", or the wrapper name). Column:
	// the variable alias. Relationship calls: the source alias. Literal: see LiteralKind.
	std::string value;
	// Relationship calls: the target alias. Literal DateTime: the quoted part.
	std::string extra;

	LiteralKind literal = LiteralKind::Null;
	CompareOp compare = CompareOp::Eq;
	ArithmeticOp arithmetic = ArithmeticOp::Add;
	bool negated = false;   // Membership: not in
	bool optional = false;  // Variable and RelationshipCall: the optional flag
	bool primitive = false; // Variable: a primitive variable ([0,x,Primitive])
	bool path_marker = false; // Variable: carries a path-traversal or regular-path marker

	// Operands, arguments, items, index values (Column), fields (EntityCreation:
	// Alias nodes whose child may be missing), value and index values
	// (ValuedRelationshipCall, in wire order after the target).
	std::vector<Expr> args;
	// Variable: the navigation step that reached it (a Column, or an Alias around one).
	std::unique_ptr<Expr> path;
	// Query, SetOperation: the embedded statement.
	std::shared_ptr<const Statement> statement;
	// Variable with a path marker: what the marker says.
	std::shared_ptr<const WalkMarker> walk;
	// GraphAlgorithmCall: the algorithm's graph, columns and parameters.
	std::shared_ptr<const GraphCall> graph;

	// FunctionCall only.
	CallKind call = CallKind::Scalar;
	bool distinct = false; // Aggregate: over the distinct values of its argument
	bool scalar = false;   // Aggregate: one value over the whole query ([5,drev_scalar_agg,true])
	// Aggregate and CaseArm: their own conditions (a FILTERS child).
	std::vector<Expr> filters;
	// Aggregate: its per keys; Window and TopPerGroup: the partition (a GROUP_KEYS child).
	std::vector<Expr> keys;
	// Window and TopPerGroup: the ORDER BY keys, and which of them are descending.
	std::vector<Expr> sort;
	std::vector<bool> sort_descending;
	// Aggregate: string_join's separator. Window: nth_value's index, lag and
	// lead's offset and default. Null when absent.
	std::unique_ptr<Expr> separator, index, shift, fallback;

	// A canonical text of the node, equal for equal subtrees; used to key shared joins.
	std::string Fingerprint() const;
};

// A deep copy of `expr`.
Expr CloneExpr(const Expr &expr);

// The expression an alias names (through nested aliases), or `expr` itself.
inline const Expr &StripAlias(const Expr &expr) {
	const Expr *current = &expr;
	while (current->kind == ExprKind::Alias && !current->args.empty()) {
		current = &current->args[0];
	}
	return *current;
}

// Calls `visit` on every child expression of a FunctionCall beyond its
// arguments: own conditions, keys, sort keys and the separator, index, offset
// and default slots.
template <class Visit>
void ForEachCallPart(const Expr &expr, Visit &&visit) {
	for (auto *list : {&expr.filters, &expr.keys, &expr.sort}) {
		for (auto &item : *list) {
			visit(item);
		}
	}
	for (auto *slot : {&expr.separator, &expr.index, &expr.shift, &expr.fallback}) {
		if (*slot) {
			visit(**slot);
		}
	}
}

struct Cte {
	std::string name;
	std::string sql; // unchecked: the compiler checks it before embedding
	uint32_t offset = 0;
};

struct SortKey {
	Expr expr;
	bool descending = false;
};

struct Options {
	std::optional<std::string> limit; // digits, or a parameter marker '__DREV_PARAM_<name>__'
	bool bottom = false;              // limit kind "bottom": every sort direction is reversed
	std::vector<SortKey> sort_keys;
};

struct Query {
	uint32_t offset = 0;
	std::vector<Expr> projections;
	std::vector<Expr> filters;
	std::vector<Expr> group_keys;
	bool rollup = false;
	bool distinct = false;      // SELECT DISTINCT: the projections came in one distinct(...)
	std::vector<Expr> concepts; // Variable nodes, in FROM order
	std::vector<Cte> ctes;
	Options options;
};

struct SetOperation {
	uint32_t offset = 0;
	SetOpKind kind = SetOpKind::Union;
	std::vector<Expr> projections;
	std::vector<Statement> members;
};

struct Statement {
	// Exactly one is set.
	std::unique_ptr<Query> query;
	std::unique_ptr<SetOperation> set_operation;
};

// Binds a whole AST text's root: a QUERY or SET_OPERATION node. Throws
// CompileError (compiler.hpp) naming the node and its byte position.
Statement BindRoot(const Node &root);

// A deep copy of `statement`; embedded statements are shared, as they are immutable.
Statement CloneStatement(const Statement &statement);

enum class HeadKind : uint8_t {
	Entity,       // [25,concept,,[7,column,,value]...]: a row of the concept's table
	Relationship, // [14,relationship,source,[5,,target]]; three participants: [5,,middle][5,,target]
	Valued,       // [27,relationship,source,[5,,target]<value>]: a pair with the value it carries
	Value,        // [2,=,,[1,property,alias]<value>]: the property set on the alias's row
};

// One head of a rule: what each row of its body writes.
struct RuleHead {
	HeadKind kind = HeadKind::Entity;
	// Entity: an EntityCreation whose fields each hold their value. Relationship:
	// a RelationshipCall (`extra` the target). Valued: a ValuedRelationshipCall
	// with its value as its one argument. Value: the Compare, args[0] the Column
	// it sets, args[1] the value.
	Expr expr;
	std::string middle; // Relationship of three participants: the middle alias
};

// [24,<name>,<addition>,...]: how a rule's values are folded across rules and rounds.
struct RuleSemiring {
	uint32_t offset = 0;
	std::string name;
	std::string add; // as written (MIN, MAX, SUM, OR, ...)
};

// A Datalog rule: heads, the body every head reads its rows from, and the
// semiring its values are folded by. The body is a QUERY whose projections
// are left to each head (a rule's own projections are ignored).
struct Rule {
	uint32_t offset = 0;
	std::string name; // as the node names it
	std::vector<RuleHead> heads;
	Statement body;
	std::optional<RuleSemiring> semiring;
};

// Binds a DATALOG_RULE node with the checks queries get; throws CompileError
// naming the node at fault and its byte position.
Rule BindRule(const Node &root);

// Calls `visit` on every expression `statement` holds itself, not on their
// parts: projections, filters, group keys, declared variables and sort keys,
// and a set operation's projections and its members' expressions.
template <class Visit>
void ForEachTopExpr(const Statement &statement, Visit &&visit) {
	if (statement.query) {
		auto &query = *statement.query;
		for (auto *list : {&query.projections, &query.filters, &query.group_keys, &query.concepts}) {
			for (auto &expr : *list) {
				visit(expr);
			}
		}
		for (auto &key : query.options.sort_keys) {
			visit(key.expr);
		}
	}
	if (statement.set_operation) {
		for (auto &expr : statement.set_operation->projections) {
			visit(expr);
		}
		for (auto &member : statement.set_operation->members) {
			ForEachTopExpr(member, visit);
		}
	}
}

// Calls `visit` on every direct part of `expr`: its arguments, a variable's
// navigation step, a call's other parts (ForEachCallPart) and the expressions
// an embedded statement holds itself (ForEachTopExpr).
template <class Visit>
void ForEachChild(const Expr &expr, Visit &&visit) {
	for (auto &arg : expr.args) {
		visit(arg);
	}
	if (expr.path) {
		visit(*expr.path);
	}
	if (expr.kind == ExprKind::FunctionCall) {
		ForEachCallPart(expr, visit);
	}
	if (expr.statement) {
		ForEachTopExpr(*expr.statement, visit);
	}
}

// `alias.column`: a column of a variable's row.
Expr MakeColumnRef(std::string column, std::string alias);
// `value AS name`, at the value's position.
Expr MakeAlias(std::string name, Expr value);
// A copy of `statement` (a query) projecting `projections` instead of its own, without DISTINCT.
Statement WithProjections(const Statement &statement, std::vector<Expr> projections);

// Calls `visit` on `expr` and on every expression under it, embedded statements included.
template <class Visit>
void VisitAll(const Expr &expr, Visit &&visit) {
	visit(expr);
	ForEachChild(expr, [&](const Expr &child) { VisitAll(child, visit); });
}

// Alias to concept name over every variable of `statement` and the
// statements it embeds (the first variable of an alias wins).
std::map<std::string, std::string> VariableConcepts(const Statement &statement);

} // namespace drev::bound
