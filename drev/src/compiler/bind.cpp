// Binding: every wire node is checked once, by kind, into the bound tree.
#include <algorithm>
#include <charconv>
#include <functional>
#include <string_view>
#include <utility>

#include "common/sql_text.hpp"
#include "compiler/bound.hpp"
#include "compiler/compile_error.hpp"
#include "compiler/function_vocabulary.hpp"
#include "compiler/window_forms.hpp"
#include "graph/algorithms.hpp"

namespace drev::bound {

namespace {

// Expressions nested deeper than this are refused: every later stage recurses
// over them, on whatever thread DuckDB runs the compile.
constexpr size_t kMaxExprDepth = 1000;

std::string At(const Node &node) {
	return " (at byte " + std::to_string(node.offset) + ")";
}

[[noreturn]] void Refuse(const Node &node, const std::string &message) {
	throw CompileError("drev: " + message + At(node));
}

void RequireEmptyName(const Node &node) {
	if (!node.name.empty()) {
		Refuse(node, std::string("unexpected name '") + node.name + "' in a " + NodeTypeName(node.type) + " node");
	}
}

void RequireEmptyValue(const Node &node) {
	if (!node.value.empty()) {
		Refuse(node, std::string("unexpected value '") + node.value + "' in a " + NodeTypeName(node.type) + " node");
	}
}

void RequireNoChildren(const Node &node) {
	if (!node.children.empty()) {
		Refuse(node, std::string("a ") + NodeTypeName(node.type) + " node here takes no children");
	}
}

void RequireName(const Node &node, const char *what) {
	if (node.name.empty()) {
		Refuse(node, std::string("a ") + NodeTypeName(node.type) + " node needs " + what);
	}
}

void RequireValue(const Node &node, const char *what) {
	if (node.value.empty()) {
		Refuse(node, std::string("a ") + NodeTypeName(node.type) + " node needs " + what);
	}
}

bool IsFlag(const Node &node, std::string_view name) {
	return node.type == NodeType::CONSTANT && node.name == name;
}

// The operator of a values node: a decision variable's values in one solution.
constexpr std::string_view kValuesOperator = "drev_values";

// The marker of a regular path query names itself so; a path walk's names its relationship.
constexpr std::string_view kRegularPathMarker = "__drev_rpq__";

// A marker's field held in a nameless CONSTANT child: [5,,text].
const std::string &MarkerText(const Node &marker, size_t index, const char *what) {
	if (index >= marker.children.size()) {
		Refuse(marker, std::string("a walk marker lacks its ") + what);
	}
	const Node &child = marker.children[index];
	if (child.type != NodeType::CONSTANT || !child.name.empty() || !child.children.empty()) {
		Refuse(child, std::string("a walk marker's ") + what + " is written [5,,value]");
	}
	return child.value;
}

int64_t HopCount(const Node &at, const std::string &text, const char *what) {
	int64_t value = 0;
	auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
	if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
		Refuse(at, std::string("a path's ") + what + " hop count must be an integer, not '" + text + "'");
	}
	if (value < 0) {
		Refuse(at, std::string("a path's ") + what + " hop count must not be negative, got " + text);
	}
	return value;
}

bound::WalkMarker BindWalkMarker(const Node &marker) {
	bound::WalkMarker walk;
	if (marker.name != kRegularPathMarker) {
		RequireName(marker, "the walked relationship's name");
		walk.relationship = marker.name;
		walk.min_hops = HopCount(marker, marker.value, "minimum");
		const std::string &max = MarkerText(marker, 0, "maximum hop count");
		if (!max.empty() && max != "None") {
			walk.max_hops = HopCount(marker.children[0], max, "maximum");
			if (*walk.max_hops < walk.min_hops) {
				Refuse(marker, "a path's hop bounds are reversed: at least " + std::to_string(walk.min_hops) +
				                   " and at most " + max + " hops");
			}
		}
		walk.start_concept = MarkerText(marker, 1, "start concept");
		walk.end_concept = MarkerText(marker, 2, "end concept");
		walk.start_alias = MarkerText(marker, 3, "start variable");
		walk.end_alias = MarkerText(marker, 4, "end variable");
		if (marker.children.size() != 5) {
			Refuse(marker, "a path walk's marker has five fields after its bounds");
		}
		return walk;
	}
	walk.regular = true;
	walk.regex = marker.value;
	walk.selector = MarkerText(marker, 0, "selector");
	walk.k = MarkerText(marker, 1, "k");
	walk.restrictor = MarkerText(marker, 2, "restrictor");
	auto options = [&](size_t index, const char *what) -> const Node & {
		if (index >= marker.children.size() || marker.children[index].type != NodeType::OPTIONS ||
		    !marker.children[index].children.empty()) {
			Refuse(marker, std::string("a regular path marker's ") + what + " is written [16,alias,concept]");
		}
		return marker.children[index];
	};
	const Node &end = options(3, "end");
	walk.end_alias = end.name;
	walk.end_concept = end.value;
	walk.start_concept = options(4, "start").value;
	walk.start_sql = MarkerText(marker, 5, "start query");
	for (size_t i = 6; i < marker.children.size(); ++i) {
		const Node &child = marker.children[i];
		if (child.type == NodeType::CONSTANT) {
			walk.start_values.push_back(MarkerText(marker, i, "start value"));
			continue;
		}
		if (child.type != NodeType::OPTIONS || child.children.size() != 1) {
			Refuse(child, "a regular path marker's relationship is written [16,label,source,[5,,relationship]]");
		}
		walk.specs.push_back({child.name, child.value, MarkerText(child, 0, "relationship")});
	}
	return walk;
}

// The text of a single-quoted SQL literal without its quotes and with doubled quotes undone.
std::string UnquoteString(std::string_view quoted) {
	std::string out;
	out.reserve(quoted.size());
	for (size_t i = 1; i + 1 < quoted.size(); ++i) {
		out.push_back(quoted[i]);
		if (quoted[i] == '\'') {
			++i; // the second quote of a doubled pair
		}
	}
	return out;
}

bool IsParameterMarker(std::string_view text) {
	static constexpr std::string_view kPrefix = "'__DREV_PARAM_", kSuffix = "__'";
	if (text.size() <= kPrefix.size() + kSuffix.size() || !text.starts_with(kPrefix) || !text.ends_with(kSuffix)) {
		return false;
	}
	return IsPlainName(text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size()));
}

const Expr &Unaliased(const Expr &expr) {
	const Expr *current = &expr;
	while (current->kind == ExprKind::Alias && !current->args.empty()) {
		current = &current->args[0];
	}
	return *current;
}

// An existence test (a count without per keys compared with 0) among a query's
// conditions asks about each row: the library flags its count as one value
// over the whole query when other aggregates group the query, yet the test
// reads the row's variables, so the flag is dropped here and the test stays
// a condition on each row.
void TestEachRow(Expr &expr) {
	switch (expr.kind) {
	case ExprKind::And:
	case ExprKind::Or:
	case ExprKind::Not:
	case ExprKind::Alias:
		for (auto &arg : expr.args) {
			TestEachRow(arg);
		}
		return;
	case ExprKind::Compare: {
		if (expr.compare != CompareOp::Eq && expr.compare != CompareOp::NotEq) {
			return;
		}
		for (size_t side = 0; side < 2; ++side) {
			Expr *count = &expr.args[side];
			while (count->kind == ExprKind::Alias && !count->args.empty()) {
				count = &count->args[0];
			}
			const Expr &other = Unaliased(expr.args[1 - side]);
			bool zero = other.kind == ExprKind::Literal && other.literal == LiteralKind::Number &&
			            other.value.find_first_not_of("0.") == std::string::npos &&
			            other.value.find('0') != std::string::npos;
			if (zero && count->kind == ExprKind::FunctionCall && count->call == CallKind::Aggregate &&
			    count->name == "count" && count->keys.empty() && count->scalar) {
				count->scalar = false;
			}
		}
		return;
	}
	case ExprKind::Variable:
	case ExprKind::Column:
	case ExprKind::Arithmetic:
	case ExprKind::Membership:
	case ExprKind::IsNotNull:
	case ExprKind::Literal:
	case ExprKind::List:
	case ExprKind::EntityCreation:
	case ExprKind::RelationshipCall:
	case ExprKind::ValuedRelationshipCall:
	case ExprKind::GraphAlgorithmCall:
	case ExprKind::FunctionCall:
	case ExprKind::Query:
	case ExprKind::SetOperation:
		return;
	}
}

// (a != b) | NOT (a IS NOT NULL): how the library writes the negation of a
// == b. It stays one node inside a longer disjunction, so that lowering can
// read it as the negation it is.
bool IsNegatedEquality(const Node &node) {
	if (node.type != NodeType::DISJUNCTION || node.children.size() != 2) {
		return false;
	}
	const Node &differs = node.children[0], &missing = node.children[1];
	return differs.type == NodeType::BINARY_OP && differs.name == "!=" && missing.type == NodeType::FUNCTION_CALL &&
	       missing.name == "NOT" && missing.children.size() == 1 &&
	       missing.children[0].type == NodeType::POSTFIX_OP && missing.children[0].name == "IS NOT NULL";
}

class Binder {
public:
	Statement BindRoot(const Node &root) {
		switch (root.type) {
		case NodeType::QUERY:
		case NodeType::SET_OPERATION:
			return BindStatement(root);
		case NodeType::DATALOG_RULE:
		case NodeType::PROBLEM:
			throw CompileError("drev: node type " + std::to_string(static_cast<int>(root.type)) + " (" +
			                   NodeTypeName(root.type) + ") is not compiled yet");
		case NodeType::VARIABLE:
		case NodeType::COLUMN_REF:
		case NodeType::BINARY_OP:
		case NodeType::CONJUNCTION:
		case NodeType::DISJUNCTION:
		case NodeType::CONSTANT:
		case NodeType::FUNCTION_CALL:
		case NodeType::ALIAS:
		case NodeType::POSTFIX_OP:
		case NodeType::PROJECTIONS:
		case NodeType::FILTERS:
		case NodeType::GROUP_KEYS:
		case NodeType::CONCEPTS:
		case NodeType::RELATIONSHIP_CALL:
		case NodeType::CTES:
		case NodeType::OPTIONS:
		case NodeType::VARIABLES:
		case NodeType::CONSTRAINTS:
		case NodeType::OBJECTIVES:
		case NodeType::RESERVED_23:
		case NodeType::SEMIRING:
		case NodeType::ENTITY_CREATION:
		case NodeType::LIST:
		case NodeType::VALUED_RELATIONSHIP_CALL:
			break;
		}
		throw CompileError(std::string("drev: the AST text must be a QUERY or SET_OPERATION node, got ") +
		                   NodeTypeName(root.type));
	}

	Rule BindRule(const Node &root) {
		if (root.type != NodeType::DATALOG_RULE) {
			Refuse(root, std::string("must be a DATALOG_RULE node, got ") + NodeTypeName(root.type));
		}
		Rule rule;
		rule.offset = root.offset;
		rule.name = root.name;
		// the last QUERY is the body; an earlier one stands where a head does
		const Node *body = nullptr;
		std::vector<const Node *> heads;
		for (auto &child : root.children) {
			if (child.type == NodeType::QUERY) {
				if (body) {
					heads.push_back(body);
				}
				body = &child;
			} else if (child.type == NodeType::SEMIRING) {
				if (rule.semiring) {
					Refuse(child, "it has more than one SEMIRING node");
				}
				rule.semiring = RuleSemiring {child.offset, child.name, child.value};
			} else {
				heads.push_back(&child);
			}
		}
		if (!body) {
			Refuse(root, "it has no body QUERY node");
		}
		if (heads.empty()) {
			Refuse(root, "it has no head");
		}
		for (auto *head : heads) {
			rule.heads.push_back(BindHead(*head));
		}
		DepthGuard guard(*this, *body);
		rule.body.query = std::make_unique<Query>(BindQuery(*body, true));
		return rule;
	}

private:
	size_t depth_ = 0;
	// The node being bound is a conjunct of a scope (a FILTERS entry, an
	// operand of such a conjunction, the operand of such a NOT); BindExpr
	// takes it and clears it, so it never reaches a nested operand.
	bool conjunct_ = false;
	// Per query being bound, innermost last: where the solution variables of
	// its values nodes go (null where no FROM list can hold them).
	std::vector<std::vector<Expr> *> values_frames_;
	size_t values_read_ = 0;

	struct ValuesFrame {
		Binder &binder;
		ValuesFrame(Binder &b, std::vector<Expr> *variables) : binder(b) {
			binder.values_frames_.push_back(variables);
		}
		~ValuesFrame() {
			binder.values_frames_.pop_back();
		}
	};

	static bool IsAliasArgument(const Node &node) {
		return node.type == NodeType::CONSTANT && node.name.empty() && !node.value.empty() && node.children.empty();
	}

	RuleHead BindHead(const Node &node) {
		RuleHead head;
		if (node.type == NodeType::ENTITY_CREATION) {
			head.kind = HeadKind::Entity;
			head.expr = BindEntityCreation(node);
			if (head.expr.args.empty()) {
				Refuse(node, "its head creates '" + node.name + "' with no fields");
			}
			for (size_t i = 0; i < head.expr.args.size(); ++i) {
				if (head.expr.args[i].args.empty()) {
					Refuse(node.children[i], "an entity creation's fields must be ALIAS nodes holding one value");
				}
			}
		} else if (node.type == NodeType::RELATIONSHIP_CALL) {
			RequireName(node, "a relationship name");
			RequireValue(node, "a source alias");
			size_t targets = node.children.size();
			bool aliases = std::all_of(node.children.begin(), node.children.end(), IsAliasArgument);
			if ((targets != 1 && targets != 2) || !aliases) {
				Refuse(node, "its head '" + node.name + "' must name one target variable");
			}
			head.kind = HeadKind::Relationship;
			head.expr = Make(ExprKind::RelationshipCall, node);
			head.expr.name = node.name;
			head.expr.value = node.value;
			head.expr.extra = node.children.back().value;
			if (targets == 2) {
				head.middle = node.children.front().value;
			}
		} else if (node.type == NodeType::VALUED_RELATIONSHIP_CALL) {
			head.kind = HeadKind::Valued;
			head.expr = BindValuedCall(node);
			// the value, then one value per index column of the bridge
			if (head.expr.args.empty()) {
				Refuse(node, "its head '" + node.name + "' must name one target variable and one value");
			}
		} else if (node.type == NodeType::BINARY_OP) {
			// `property = value`, or `member[index values] = value` for a member
			// whose value is indexed
			if (node.name != "=" || node.children.size() != 2 || node.children[0].type != NodeType::COLUMN_REF) {
				Refuse(node, "a head comparison must be 'property = value'");
			}
			head.kind = HeadKind::Value;
			head.expr = BindBinary(node);
		} else {
			Refuse(node, std::string("a head of kind ") + NodeTypeName(node.type) + " is not evaluated yet");
		}
		return head;
	}

	struct DepthGuard {
		Binder &binder;
		DepthGuard(Binder &b, const Node &node) : binder(b) {
			if (++binder.depth_ > kMaxExprDepth) {
				Refuse(node, "expression nested deeper than " + std::to_string(kMaxExprDepth) + " levels");
			}
		}
		~DepthGuard() {
			--binder.depth_;
		}
	};

	Statement BindStatement(const Node &node) {
		DepthGuard guard(*this, node);
		Statement statement;
		if (node.type == NodeType::QUERY) {
			statement.query = std::make_unique<Query>(BindQuery(node));
		} else {
			statement.set_operation = std::make_unique<SetOperation>(BindSetOperation(node));
		}
		return statement;
	}

	static void Assign(const Node *&slot, const Node &child) {
		if (slot) {
			throw CompileError(std::string("drev: a QUERY has more than one ") + NodeTypeName(child.type) + " node");
		}
		slot = &child;
	}

	// The conditions of a FILTERS node: each is a conjunct of the scope it filters.
	std::vector<Expr> BindConjuncts(const Node &list) {
		std::vector<Expr> out;
		out.reserve(list.children.size());
		for (auto &child : list.children) {
			conjunct_ = true;
			out.push_back(BindExpr(child));
		}
		return out;
	}

	std::vector<Expr> BindList(const Node &list) {
		std::vector<Expr> out;
		out.reserve(list.children.size());
		for (auto &child : list.children) {
			out.push_back(BindExpr(child));
		}
		return out;
	}

	// A rule's body may leave its projections out: each head supplies its own.
	Query BindQuery(const Node &node, bool rule_body = false) {
		RequireEmptyName(node);
		RequireEmptyValue(node);
		std::vector<Expr> solution_variables;
		ValuesFrame frame(*this, &solution_variables);
		const Node *projections = nullptr, *filters = nullptr, *group_keys = nullptr, *concepts = nullptr,
		           *ctes = nullptr, *options = nullptr;
		for (auto &child : node.children) {
			switch (child.type) {
			case NodeType::PROJECTIONS:
				Assign(projections, child);
				break;
			case NodeType::FILTERS:
				Assign(filters, child);
				break;
			case NodeType::GROUP_KEYS:
				Assign(group_keys, child);
				break;
			case NodeType::CONCEPTS:
				Assign(concepts, child);
				break;
			case NodeType::CTES:
				Assign(ctes, child);
				break;
			case NodeType::OPTIONS:
				Assign(options, child);
				break;
			default:
				Refuse(child, std::string("unexpected ") + NodeTypeName(child.type) + " node inside a QUERY");
			}
		}
		if (!projections && !rule_body) {
			throw CompileError("drev: a QUERY needs a PROJECTIONS node");
		}
		Query query;
		query.offset = node.offset;
		if (projections) {
			RequireEmptyName(*projections);
			RequireEmptyValue(*projections);
		}
		bool none = !projections || projections->children.empty();
		if (none && !rule_body) {
			throw CompileError("drev: a QUERY needs at least one projection");
		}
		// A lone distinct(...) projection deduplicates the rows it projects.
		const Node *only = none ? nullptr : &projections->children.front();
		if (only && projections->children.size() == 1 && only->type == NodeType::FUNCTION_CALL &&
		    only->name == "distinct") {
			if (only->children.empty()) {
				Refuse(*only, "distinct needs at least one expression");
			}
			query.distinct = true;
			query.projections = BindList(*only);
		} else if (!none) {
			query.projections = BindList(*projections);
		}
		if (filters) {
			RequireEmptyName(*filters);
			RequireEmptyValue(*filters);
			query.filters = BindConjuncts(*filters);
			for (auto &filter : query.filters) {
				TestEachRow(filter);
			}
		}
		if (group_keys) {
			if (!group_keys->name.empty() && group_keys->name != "rollup") {
				Refuse(*group_keys, "a GROUP_KEYS node is named '' or 'rollup', not '" + group_keys->name + "'");
			}
			RequireEmptyValue(*group_keys);
			query.rollup = group_keys->name == "rollup";
			query.group_keys = BindList(*group_keys);
		}
		if (concepts) {
			RequireEmptyName(*concepts);
			RequireEmptyValue(*concepts);
			for (auto &child : concepts->children) {
				if (child.type != NodeType::VARIABLE) {
					Refuse(child, std::string("a CONCEPTS node lists VARIABLE nodes, not ") + NodeTypeName(child.type));
				}
				query.concepts.push_back(BindExpr(child));
			}
		}
		MarkPrimitiveArguments(query);
		if (ctes) {
			RequireEmptyName(*ctes);
			RequireEmptyValue(*ctes);
			for (auto &cte : ctes->children) {
				if (cte.type != NodeType::CONSTANT || cte.name.empty() || cte.value.empty() || !cte.children.empty()) {
					Refuse(cte, "a CTES entry must be [5,<name>,<SQL>]");
				}
				query.ctes.push_back({cte.name, cte.value, cte.offset});
			}
		}
		if (options) {
			query.options = BindOptions(*options);
		}
		// after the declared variables: each joins the variable whose values it holds
		for (auto &variable : solution_variables) {
			query.concepts.push_back(std::move(variable));
		}
		return query;
	}

	// A graph-algorithm call names its arguments by alias alone: the columns
	// after the algorithm's node columns are values, bound like primitives.
	static void MarkPrimitiveArguments(Query &query) {
		std::function<void(Expr &)> mark = [&](Expr &expr) {
			if (expr.kind == ExprKind::GraphAlgorithmCall) {
				const graph::AlgorithmShape *shape = graph::FindAlgorithm(expr.name);
				for (size_t i = 0; shape && i < expr.args.size(); ++i) {
					Expr &argument = expr.args[i];
					argument.primitive = i >= shape->node_columns;
					if (argument.primitive) {
						argument.value = "Primitive";
					}
				}
				return;
			}
			for (auto &arg : expr.args) {
				mark(arg);
			}
		};
		for (auto &filter : query.filters) {
			mark(filter);
		}
	}

	Options BindOptions(const Node &node) {
		RequireEmptyName(node);
		RequireEmptyValue(node);
		Options options;
		bool has_kind = false;
		for (auto &option : node.children) {
			if (IsFlag(option, "limit")) {
				RequireNoChildren(option);
				if (options.limit) {
					Refuse(option, "a query has one limit");
				}
				const std::string &value = option.value;
				bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
				if (!digits && !IsParameterMarker(value)) {
					throw CompileError("drev: limit must be a non-negative integer or a query parameter, got '" +
					                   value + "'");
				}
				options.limit = value;
			} else if (IsFlag(option, "limit_kind")) {
				RequireNoChildren(option);
				if (has_kind) {
					Refuse(option, "a query has one limit kind");
				}
				has_kind = true;
				if (option.value == "bottom") {
					options.bottom = true;
				} else if (option.value == "top_distinct" || option.value == "bottom_distinct") {
					Refuse(option, "the limit kind '" + option.value +
					                   "' must be split into an inner and an outer query before compiling");
				} else if (option.value != "top") {
					Refuse(option, "unknown limit kind '" + option.value + "'");
				}
			} else if (option.type == NodeType::FUNCTION_CALL &&
			           (option.name == "sort_key_ASC" || option.name == "sort_key_DESC")) {
				RequireEmptyValue(option);
				if (option.children.size() != 1) {
					Refuse(option, "a sort key takes exactly one expression");
				}
				options.sort_keys.push_back({BindExpr(option.children[0]), option.name == "sort_key_DESC"});
			} else if (option.type == NodeType::FUNCTION_CALL && option.name.starts_with("sort_key_")) {
				Refuse(option, "unknown sort direction '" + option.name.substr(9) + "' (ASC or DESC)");
			} else {
				Refuse(option, "unknown query option '" + (option.name.empty() ? NodeTypeName(option.type) : option.name) +
				                   "'");
			}
		}
		return options;
	}

	SetOperation BindSetOperation(const Node &node) {
		RequireEmptyName(node);
		ValuesFrame frame(*this, nullptr);
		SetOperation set_operation;
		set_operation.offset = node.offset;
		if (node.value == "UNION") {
			set_operation.kind = SetOpKind::Union;
		} else if (node.value == "UNION ALL") {
			set_operation.kind = SetOpKind::UnionAll;
		} else if (node.value == "INTERSECT") {
			set_operation.kind = SetOpKind::Intersect;
		} else if (node.value == "EXCEPT") {
			set_operation.kind = SetOpKind::Except;
		} else {
			Refuse(node, "unknown set operation '" + node.value + "' (UNION, UNION ALL, INTERSECT or EXCEPT)");
		}
		for (size_t i = 0; i < node.children.size(); ++i) {
			auto &child = node.children[i];
			if (child.type == NodeType::PROJECTIONS && i == 0) {
				RequireEmptyName(child);
				RequireEmptyValue(child);
				set_operation.projections = BindList(child);
			} else if (child.type == NodeType::QUERY || child.type == NodeType::SET_OPERATION) {
				set_operation.members.push_back(BindStatement(child));
			} else {
				Refuse(child, std::string("unexpected ") + NodeTypeName(child.type) + " node inside a SET_OPERATION");
			}
		}
		if (set_operation.members.empty()) {
			Refuse(node, "a SET_OPERATION needs at least one member query");
		}
		return set_operation;
	}

	Expr Make(ExprKind kind, const Node &node) {
		Expr expr;
		expr.kind = kind;
		expr.offset = node.offset;
		return expr;
	}

	Expr BindExpr(const Node &node) {
		DepthGuard guard(*this, node);
		bool conjunct = std::exchange(conjunct_, false);
		switch (node.type) {
		case NodeType::VARIABLE:
			return BindVariable(node);
		case NodeType::COLUMN_REF: {
			RequireName(node, "a column name");
			RequireValue(node, "a variable alias");
			Expr expr = Make(ExprKind::Column, node);
			expr.name = node.name;
			expr.value = node.value;
			for (auto &index : node.children) {
				expr.args.push_back(BindExpr(index));
			}
			return expr;
		}
		case NodeType::BINARY_OP:
			if (node.name == kValuesOperator) {
				return BindSolutionValues(node, conjunct);
			}
			return BindBinary(node);
		case NodeType::CONJUNCTION:
		case NodeType::DISJUNCTION:
			return BindConnective(node, conjunct);
		case NodeType::CONSTANT:
			return BindLiteral(node);
		case NodeType::FUNCTION_CALL:
			return BindFunction(node, conjunct);
		case NodeType::ALIAS: {
			RequireEmptyValue(node);
			if (node.children.size() != 1) {
				Refuse(node, "an ALIAS takes exactly one expression");
			}
			Expr expr = Make(ExprKind::Alias, node);
			expr.name = node.name;
			expr.args.push_back(BindExpr(node.children[0]));
			return expr;
		}
		case NodeType::POSTFIX_OP: {
			if (node.name != "IS NOT NULL") {
				Refuse(node, "unknown postfix operator '" + node.name + "' (only IS NOT NULL)");
			}
			RequireEmptyValue(node);
			if (node.children.size() != 1) {
				Refuse(node, "IS NOT NULL takes exactly one operand");
			}
			Expr expr = Make(ExprKind::IsNotNull, node);
			expr.args.push_back(BindExpr(node.children[0]));
			return expr;
		}
		case NodeType::QUERY:
		case NodeType::SET_OPERATION: {
			Expr expr = Make(node.type == NodeType::QUERY ? ExprKind::Query : ExprKind::SetOperation, node);
			expr.statement = std::make_shared<const Statement>(BindStatement(node));
			return expr;
		}
		case NodeType::RELATIONSHIP_CALL:
			return BindRelationshipCall(node);
		case NodeType::VALUED_RELATIONSHIP_CALL:
			return BindValuedCall(node);
		case NodeType::ENTITY_CREATION:
			return BindEntityCreation(node);
		case NodeType::LIST: {
			RequireEmptyName(node);
			RequireEmptyValue(node);
			Expr expr = Make(ExprKind::List, node);
			expr.args = BindList(node);
			return expr;
		}
		case NodeType::PROJECTIONS:
		case NodeType::FILTERS:
		case NodeType::GROUP_KEYS:
		case NodeType::CONCEPTS:
		case NodeType::CTES:
		case NodeType::OPTIONS:
		case NodeType::PROBLEM:
		case NodeType::VARIABLES:
		case NodeType::CONSTRAINTS:
		case NodeType::OBJECTIVES:
		case NodeType::DATALOG_RULE:
		case NodeType::RESERVED_23:
		case NodeType::SEMIRING:
			break;
		}
		Refuse(node, std::string("a ") + NodeTypeName(node.type) + " node is not an expression");
	}

	Expr BindVariable(const Node &node) {
		RequireName(node, "an alias");
		RequireValue(node, "a concept name");
		Expr expr = Make(ExprKind::Variable, node);
		expr.name = node.name;
		expr.value = node.value;
		expr.primitive = node.value == "Primitive";
		for (auto &child : node.children) {
			if (IsFlag(child, "optional")) {
				if (child.value != "true" || !child.children.empty()) {
					Refuse(child, "the optional flag is written [5,optional,true]");
				}
				if (expr.optional) {
					Refuse(child, "a variable has one optional flag");
				}
				expr.optional = true;
			} else if (child.type == NodeType::COLUMN_REF || child.type == NodeType::ALIAS) {
				if (expr.path || expr.optional || expr.path_marker) {
					Refuse(child, "a variable has one navigation step, before its optional flag");
				}
				expr.path = std::make_unique<Expr>(BindExpr(child));
			} else if (child.type == NodeType::OPTIONS) {
				if (expr.path || expr.path_marker) {
					Refuse(child, "a variable has one navigation step or path marker");
				}
				expr.path_marker = true;
				expr.walk = std::make_shared<const bound::WalkMarker>(BindWalkMarker(child));
			} else {
				Refuse(child, std::string("unexpected ") + NodeTypeName(child.type) + " node inside a VARIABLE");
			}
		}
		if (expr.primitive && (expr.path || expr.optional || expr.path_marker)) {
			Refuse(node, "a primitive variable takes no children");
		}
		return expr;
	}

	Expr BindBinary(const Node &node) {
		RequireEmptyValue(node);
		Expr expr = Make(ExprKind::Compare, node);
		const std::string &op = node.name;
		if (op == "=" || op == "==") {
			expr.compare = CompareOp::Eq;
		} else if (op == "!=") {
			expr.compare = CompareOp::NotEq;
		} else if (op == "<") {
			expr.compare = CompareOp::Lt;
		} else if (op == ">") {
			expr.compare = CompareOp::Gt;
		} else if (op == "<=") {
			expr.compare = CompareOp::LtEq;
		} else if (op == ">=") {
			expr.compare = CompareOp::GtEq;
		} else if (op == "+" || op == "-" || op == "*" || op == "/") {
			expr.kind = ExprKind::Arithmetic;
			expr.arithmetic = op == "+"   ? ArithmeticOp::Add
			                  : op == "-" ? ArithmeticOp::Sub
			                  : op == "*" ? ArithmeticOp::Mul
			                              : ArithmeticOp::Div;
		} else if (op == "in" || op == "not in") {
			expr.kind = ExprKind::Membership;
			expr.negated = op == "not in";
		} else {
			Refuse(node, "unknown operator '" + op + "'");
		}
		if (node.children.size() != 2) {
			Refuse(node, "the operator '" + op + "' needs two operands, got " + std::to_string(node.children.size()) +
			                 " (a missing operand is written [5,,null])");
		}
		expr.name = op;
		expr.args.push_back(BindExpr(node.children[0]));
		expr.args.push_back(BindExpr(node.children[1]));
		if (expr.kind == ExprKind::Membership && expr.args[1].kind != ExprKind::List) {
			Refuse(node.children[1], "'" + op + "' needs a LIST on its right");
		}
		return expr;
	}

	// A chain of one connective binds into one n-ary node, iteratively, so long
	// chains of & or | cost no depth.
	Expr BindConnective(const Node &node, bool conjunct = false) {
		NodeType type = node.type;
		const char *symbol = type == NodeType::CONJUNCTION ? "&" : "|";
		Expr expr = Make(type == NodeType::CONJUNCTION ? ExprKind::And : ExprKind::Or, node);
		// left-to-right over the leaves of the chain: pop a node, push its
		// children right first, so the left one comes off the stack next
		std::vector<const Node *> pending {&node};
		while (!pending.empty()) {
			const Node *current = pending.back();
			pending.pop_back();
			if (current->type != type || (current != &node && IsNegatedEquality(*current))) {
				// the operands of a conjunct's conjunction are conjuncts of the same scope
				conjunct_ = conjunct && type == NodeType::CONJUNCTION;
				expr.args.push_back(BindExpr(*current));
				continue;
			}
			if (current->name != symbol) {
				Refuse(*current, std::string("a ") + NodeTypeName(type) + " node is named '" + symbol + "', not '" +
				                     current->name + "'");
			}
			RequireEmptyValue(*current);
			if (current->children.size() != 2) {
				Refuse(*current, std::string("'") + symbol + "' needs two operands, got " +
				                     std::to_string(current->children.size()));
			}
			pending.push_back(&current->children[1]);
			pending.push_back(&current->children[0]);
		}
		return expr;
	}

	Expr BindLiteral(const Node &node) {
		if (!node.name.empty()) {
			throw CompileError("drev: the flag '" + node.name + "' is not an expression" + At(node));
		}
		RequireNoChildren(node);
		Expr expr = Make(ExprKind::Literal, node);
		const std::string &v = node.value;
		if (v == "null" || v == "NULL") {
			expr.literal = LiteralKind::Null;
		} else if (v == "True" || v == "true") {
			expr.literal = LiteralKind::True;
		} else if (v == "False" || v == "false") {
			expr.literal = LiteralKind::False;
		} else if (IsSingleQuotedLiteral(v)) {
			expr.literal = LiteralKind::String;
			expr.value = UnquoteString(v);
		} else if (IsNumericLiteral(v)) {
			expr.literal = LiteralKind::Number;
			expr.value = v;
		} else if (v == "inf" || v == "Infinity") {
			expr.literal = LiteralKind::Infinity;
		} else if (v == "-inf" || v == "-Infinity") {
			expr.literal = LiteralKind::NegativeInfinity;
		} else if (v == "nan" || v == "NaN" || v == "sNaN") {
			expr.literal = LiteralKind::NaN;
		} else if (IsTypedDateTimeLiteral(v)) {
			size_t space = v.find(' ');
			expr.literal = LiteralKind::DateTime;
			expr.value = v.substr(0, space);
			expr.extra = v.substr(space + 2, v.size() - space - 3);
		} else {
			throw CompileError("drev: constant '" + v + "' is not a literal" + At(node));
		}
		return expr;
	}

	Expr BindFunction(const Node &node, bool conjunct = false) {
		if (node.name == "NOT") {
			RequireEmptyValue(node);
			if (node.children.size() != 1) {
				Refuse(node, "NOT takes exactly one operand");
			}
			Expr expr = Make(ExprKind::Not, node);
			// a negated conjunct is the one conjunct of the negation's own scope
			conjunct_ = conjunct;
			expr.args.push_back(BindExpr(node.children[0]));
			return expr;
		}
		Expr expr = Make(ExprKind::FunctionCall, node);
		expr.name = node.name;
		if (node.name.empty()) {
			return BindCaseArm(node, std::move(expr));
		}
		if (IsTopKind(node.name)) {
			return BindTop(node, std::move(expr));
		}
		if (IsRollupLevel(node.name)) {
			RequireEmptyValue(node);
			if (node.children.empty()) {
				Refuse(node, "'" + node.name + "' needs the grouping columns it reports on");
			}
			expr.call = CallKind::Aggregate;
			expr.args = BindList(node);
			return expr;
		}
		const FunctionInfo *function = FindFunction(node.name);
		const WindowForm *form = FindWindowForm(node.name);
		if (!function && !form) {
			Refuse(node, "unknown function '" + node.name + "'");
		}
		if (form || function->kind == FunctionKind::Window) {
			return BindWindow(node, std::move(expr));
		}
		if (function->kind == FunctionKind::Aggregate) {
			return BindAggregate(node, std::move(expr));
		}
		RequireEmptyValue(node);
		int count = static_cast<int>(node.children.size());
		if (count < function->min_args || (function->max_args >= 0 && count > function->max_args)) {
			std::string range = std::to_string(function->min_args) +
			                    (function->max_args == function->min_args ? ""
			                     : function->max_args < 0             ? " or more"
			                                                          : " to " + std::to_string(function->max_args));
			Refuse(node, "function '" + node.name + "' takes " + range + (range == "1" ? " argument" : " arguments") +
			                 ", got " + std::to_string(count));
		}
		expr.args = BindList(node);
		return expr;
	}

	static bool IsGroupKeys(const Node &child) {
		return child.type == NodeType::GROUP_KEYS;
	}

	void BindKeys(const Node &child, Expr &expr, bool &seen) {
		if (seen) {
			Refuse(child, "a " + std::string(expr.name.empty() ? "case arm" : "'" + expr.name + "'") +
			                  " call has one GROUP_KEYS node");
		}
		seen = true;
		RequireEmptyName(child);
		RequireEmptyValue(child);
		expr.keys = BindList(child);
	}

	// [6,sort_keys,,[6,sort_key_ASC,,X][6,sort_key_DESC,,Y]...]
	void BindSortKeys(const Node &child, Expr &expr, bool &seen) {
		if (seen) {
			Refuse(child, "a '" + expr.name + "' call has one sort_keys node");
		}
		seen = true;
		RequireEmptyValue(child);
		for (auto &key : child.children) {
			if (key.type != NodeType::FUNCTION_CALL || (key.name != "sort_key_ASC" && key.name != "sort_key_DESC")) {
				Refuse(key, "a sort_keys node holds [6,sort_key_ASC,,X] or [6,sort_key_DESC,,X] nodes");
			}
			RequireEmptyValue(key);
			if (key.children.size() != 1) {
				Refuse(key, "a sort key takes exactly one expression");
			}
			expr.sort.push_back(BindExpr(key.children[0]));
			expr.sort_descending.push_back(key.name == "sort_key_DESC");
		}
	}

	std::unique_ptr<Expr> BindSlot(const Node &child, const std::unique_ptr<Expr> &slot, const Expr &expr) {
		if (slot) {
			Refuse(child, "a '" + expr.name + "' call has one " + child.name + " node");
		}
		RequireEmptyValue(child);
		if (child.children.size() != 1) {
			Refuse(child, "a " + child.name + " node takes exactly one expression");
		}
		return std::make_unique<Expr>(BindExpr(child.children[0]));
	}

	Expr BindAggregate(const Node &node, Expr expr) {
		RequireEmptyValue(node);
		expr.call = CallKind::Aggregate;
		bool filters = false, keys = false;
		for (auto &child : node.children) {
			if (child.type == NodeType::FILTERS) {
				if (filters) {
					Refuse(child, "an aggregate has one FILTERS node");
				}
				filters = true;
				RequireEmptyName(child);
				RequireEmptyValue(child);
				expr.filters = BindConjuncts(child);
			} else if (IsGroupKeys(child)) {
				BindKeys(child, expr, keys);
			} else if (IsFlag(child, "drev_scalar_agg")) {
				RequireNoChildren(child);
				if (child.value != "true") {
					Refuse(child, "the scalar flag is [5,drev_scalar_agg,true]");
				}
				expr.scalar = true;
			} else if (child.type == NodeType::FUNCTION_CALL && child.name == "string_join_sep") {
				if (expr.name != "string_join") {
					Refuse(child, "only string_join takes a separator");
				}
				expr.separator = BindSlot(child, expr.separator, expr);
			} else if (!expr.args.empty()) {
				Refuse(child, "the aggregate '" + expr.name + "' takes one argument");
			} else if (child.type == NodeType::FUNCTION_CALL && child.name == "distinct") {
				RequireEmptyValue(child);
				if (child.children.size() != 1) {
					Refuse(child, "distinct inside an aggregate takes exactly one expression");
				}
				expr.distinct = true;
				expr.args.push_back(BindExpr(child.children[0]));
			} else {
				expr.args.push_back(BindExpr(child));
			}
		}
		if (expr.scalar && !expr.keys.empty()) {
			Refuse(node, "an aggregate with per keys carries no scalar flag");
		}
		if (expr.args.empty() && expr.name != "count") {
			Refuse(node, "the aggregate '" + expr.name + "' needs an argument");
		}
		return expr;
	}

	Expr BindWindow(const Node &node, Expr expr) {
		RequireEmptyValue(node);
		expr.call = CallKind::Window;
		bool keys = false, sort = false;
		for (auto &child : node.children) {
			if (IsGroupKeys(child)) {
				BindKeys(child, expr, keys);
			} else if (child.type == NodeType::FUNCTION_CALL && child.name == "sort_keys") {
				BindSortKeys(child, expr, sort);
			} else if (child.type == NodeType::FUNCTION_CALL && child.name == "window_index") {
				expr.index = BindSlot(child, expr.index, expr);
			} else if (child.type == NodeType::FUNCTION_CALL && child.name == "lag_offset") {
				expr.shift = BindSlot(child, expr.shift, expr);
			} else if (child.type == NodeType::FUNCTION_CALL && child.name == "lag_default") {
				expr.fallback = BindSlot(child, expr.fallback, expr);
			} else if (!expr.args.empty() || keys || sort) {
				Refuse(child, "unexpected " + std::string(NodeTypeName(child.type)) + " node in the window call '" +
				                  expr.name + "'");
			} else {
				expr.args.push_back(BindExpr(child));
			}
		}
		CheckWindowShape(node, expr);
		return expr;
	}

	static void CheckWindowShape(const Node &node, const Expr &expr) {
		const WindowForm *form = FindWindowForm(expr.name);
		if (!form) {
			Refuse(node, "the window function '" + expr.name + "' is not compiled yet");
		}
		bool wants_argument = form->shape != WindowShape::Ranking && form->name != "count_over";
		if (wants_argument && expr.args.empty()) {
			Refuse(node, "the window function '" + expr.name + "' needs an argument");
		}
		if (form->shape == WindowShape::Ranking && !expr.args.empty()) {
			Refuse(node, "the ranking function '" + expr.name + "' takes no argument, only sort keys");
		}
		if (expr.index && form->name != "nth_value") {
			Refuse(node, "only nth_value takes a window_index");
		}
		if (form->name == "nth_value" && !expr.index) {
			Refuse(node, "nth_value needs its window_index");
		}
		if ((expr.shift || expr.fallback) && form->shape != WindowShape::Offset) {
			Refuse(node, "only lag and lead take an offset or a default");
		}
	}

	Expr BindTop(const Node &node, Expr expr) {
		expr.call = CallKind::TopPerGroup;
		bool digits = !node.value.empty() && node.value.find_first_not_of("0123456789") == std::string::npos;
		if (!digits && !IsParameterMarker(node.value)) {
			Refuse(node, "a per-group '" + node.name + "' needs K: a non-negative integer or a query parameter, got '" +
			                 node.value + "'");
		}
		expr.value = node.value;
		bool keys = false, sort = false;
		for (auto &child : node.children) {
			if (IsGroupKeys(child)) {
				BindKeys(child, expr, keys);
			} else if (child.type == NodeType::FUNCTION_CALL && child.name == "sort_keys") {
				BindSortKeys(child, expr, sort);
			} else {
				Refuse(child, "a per-group '" + node.name + "' holds its GROUP_KEYS and sort_keys nodes only");
			}
		}
		if (expr.keys.empty()) {
			Refuse(node, "a per-group '" + node.name + "' needs its partition keys");
		}
		return expr;
	}

	Expr BindCaseArm(const Node &node, Expr expr) {
		RequireEmptyValue(node);
		expr.call = CallKind::CaseArm;
		bool filters = false;
		for (auto &child : node.children) {
			if (child.type == NodeType::FILTERS && !filters) {
				filters = true;
				RequireEmptyName(child);
				RequireEmptyValue(child);
				expr.filters = BindConjuncts(child);
			} else if (expr.args.empty() && !filters) {
				expr.args.push_back(BindExpr(child));
			} else {
				Refuse(child, "a case arm is [6,,,<value>[11,,,<conditions>]]");
			}
		}
		if (expr.args.empty() || !filters || expr.filters.empty()) {
			Refuse(node, "a case arm is [6,,,<value>[11,,,<conditions>]]");
		}
		return expr;
	}

	static Expr Equal(const Node &at, Expr left, Expr right) {
		Expr expr;
		expr.kind = ExprKind::Compare;
		expr.offset = at.offset;
		expr.name = "=";
		expr.compare = CompareOp::Eq;
		expr.args.push_back(std::move(left));
		expr.args.push_back(std::move(right));
		return expr;
	}

	// [2,drev_values,,<variable><value><solution index>]: a decision
	// variable's values in one solution. They live in the variable's solution
	// concept ("drev_sol_" and the variable's concept in lower case): rows of
	// (sol_index, key_id, val), key_id the instance's key as text. The node
	// binds to a variable of its own over that concept, joined in the FROM of
	// the query that holds the node, and to the conjuncts that pick its row:
	// key_id is the variable's key as text, sol_index the index and val the
	// value. A primitive variable as the value (or the index) is bound by that
	// equality, like any other; so two values nodes sharing one index read the
	// same solution.
	Expr BindSolutionValues(const Node &node, bool conjunct) {
		RequireEmptyValue(node);
		if (node.children.size() != 3) {
			Refuse(node, "drev_values takes three operands (the decision variable, the value and the solution "
			             "index), got " +
			                 std::to_string(node.children.size()));
		}
		const Node &decided = node.children[0];
		if (decided.type != NodeType::VARIABLE || decided.value == "Primitive" || !decided.children.empty()) {
			Refuse(decided, "the first operand of drev_values is the decision variable: a VARIABLE node "
			                "[0,alias,concept] naming a variable of the query");
		}
		if (values_frames_.empty() || !values_frames_.back() || !conjunct) {
			Refuse(node, "drev_values is compiled as a condition of a query (a filter, an operand of a "
			             "conjunction or of NOT there), not yet as a value or inside a disjunction");
		}
		Expr variable = BindExpr(decided);
		Expr value = BindExpr(node.children[1]);
		Expr index = BindExpr(node.children[2]);

		std::string solutions = "drev_sol_" + AsciiLower(variable.value);
		std::string alias = solutions + "#" + std::to_string(++values_read_);
		Expr solution = Make(ExprKind::Variable, node);
		solution.name = alias;
		solution.value = solutions;
		values_frames_.back()->push_back(std::move(solution));

		auto column = [&](const char *name) {
			Expr expr = MakeColumnRef(name, alias);
			expr.offset = node.offset;
			return expr;
		};
		// the key as the solver wrote it: text, whatever the key column's type
		Expr key = Make(ExprKind::FunctionCall, decided);
		key.name = "cast";
		key.args.push_back(std::move(variable));
		Expr type = Make(ExprKind::Literal, decided);
		type.literal = LiteralKind::String;
		type.value = "VARCHAR";
		key.args.push_back(std::move(type));

		Expr picked = Make(ExprKind::And, node);
		picked.args.push_back(Equal(node, column("key_id"), std::move(key)));
		picked.args.push_back(Equal(node, column("sol_index"), std::move(index)));
		picked.args.push_back(Equal(node, column("val"), std::move(value)));
		return picked;
	}

	Expr BindRelationshipCall(const Node &node) {
		RequireName(node, "a relationship name");
		RequireValue(node, "a source alias");
		Expr expr = Make(ExprKind::RelationshipCall, node);
		expr.name = node.name;
		expr.value = node.value;
		std::vector<std::string> targets;
		bool algorithm = false;
		const Node *algorithm_options = nullptr;
		for (auto &child : node.children) {
			if (IsFlag(child, "optional")) {
				if (child.value != "true" || expr.optional || algorithm) {
					Refuse(child, "a relationship call ends with at most one [5,optional,true]");
				}
				expr.optional = true;
			} else if (child.type == NodeType::CONSTANT && child.name.empty() && !child.value.empty() &&
			           child.children.empty() && !expr.optional && !algorithm) {
				targets.push_back(child.value);
			} else if (child.type == NodeType::OPTIONS && !algorithm && !expr.optional) {
				algorithm = true;
				algorithm_options = &child;
			} else {
				Refuse(child, std::string("unexpected ") + NodeTypeName(child.type) +
				                  " node inside a RELATIONSHIP_CALL (targets are [5,,<alias>])");
			}
		}
		if (algorithm) {
			return BindGraphCall(std::move(expr), targets, *algorithm_options);
		}
		if (targets.size() != 1) {
			Refuse(node, "a relationship call names one target, got " + std::to_string(targets.size()));
		}
		expr.extra = targets[0];
		return expr;
	}

	// A graph-algorithm call: one Variable argument per result column, the
	// first named by the call's value; the value columns are marked primitive
	// once the query is bound (MarkPrimitiveArguments).
	Expr BindGraphCall(Expr expr, const std::vector<std::string> &targets, const Node &options) {
		expr.kind = ExprKind::GraphAlgorithmCall;
		if (options.name != expr.name) {
			Refuse(options, "a graph algorithm call's options name its algorithm '" + expr.name + "', not '" +
			                    options.name + "'");
		}
		auto call = std::make_shared<GraphCall>();
		auto flag = [&](const Node &child) {
			if (child.value != "0" && child.value != "1") {
				Refuse(child, "a graph's '" + child.name + "' flag is 0 or 1, not '" + child.value + "'");
			}
			return child.value == "1";
		};
		for (auto &child : options.children) {
			if (child.type != NodeType::CONSTANT || !child.children.empty()) {
				Refuse(child, "a graph algorithm's options are [5,name,value] constants");
			}
			const std::string &name = child.name;
			if (name.empty()) {
				call->columns.push_back(child.value);
			} else if (name.starts_with("param_") && name.size() > 6) {
				call->parameters.emplace_back(name.substr(6), child.value);
			} else if (name == "node_concept") {
				call->node_concept = child.value;
			} else if (name == "edge_concept") {
				call->edge_concept = child.value;
			} else if (name == "src_concept" || name == "dst_concept") {
				// An edge's ends are read as the keys its relationships hold:
				// the concepts they lead to are not needed.
			} else if (name == "src_rel") {
				call->src_relationship = child.value;
			} else if (name == "dst_rel") {
				call->dst_relationship = child.value;
			} else if (name == "weight_rel") {
				call->weight_relationship = child.value;
			} else if (name == "directed") {
				call->directed = flag(child);
			} else if (name == "weighted") {
				call->weighted = flag(child);
			} else if (name == "aggregator") {
				call->aggregator = child.value;
			} else {
				Refuse(child, "a graph algorithm has no option '" + name + "'");
			}
		}
		if (call->node_concept.empty() || call->edge_concept.empty()) {
			Refuse(options, "a graph algorithm call names its node and edge concepts");
		}
		if (call->columns.size() != targets.size() + 1) {
			Refuse(options, "graph algorithm '" + expr.name + "' yields " + std::to_string(call->columns.size()) +
			                    " columns but is called with " + std::to_string(targets.size() + 1) + " arguments");
		}
		auto argument = [&](const std::string &alias) {
			Expr variable = Make(ExprKind::Variable, options);
			variable.name = alias;
			variable.value = call->node_concept;
			return variable;
		};
		expr.args.push_back(argument(expr.value));
		for (auto &target : targets) {
			expr.args.push_back(argument(target));
		}
		expr.graph = std::move(call);
		return expr;
	}

	Expr BindValuedCall(const Node &node) {
		RequireName(node, "a relationship name");
		RequireValue(node, "a source alias");
		if (node.children.empty()) {
			Refuse(node, "a VALUED_RELATIONSHIP_CALL needs its target [5,,<alias>]");
		}
		auto &target = node.children[0];
		if (target.type != NodeType::CONSTANT || !target.name.empty() || target.value.empty() ||
		    !target.children.empty()) {
			Refuse(target, "a VALUED_RELATIONSHIP_CALL starts with its target [5,,<alias>]");
		}
		Expr expr = Make(ExprKind::ValuedRelationshipCall, node);
		expr.name = node.name;
		expr.value = node.value;
		expr.extra = target.value;
		for (size_t i = 1; i < node.children.size(); ++i) {
			expr.args.push_back(BindExpr(node.children[i]));
		}
		return expr;
	}

	Expr BindEntityCreation(const Node &node) {
		RequireName(node, "a concept name");
		RequireEmptyValue(node);
		Expr expr = Make(ExprKind::EntityCreation, node);
		expr.name = node.name;
		for (auto &field : node.children) {
			if (field.type != NodeType::ALIAS || field.name.empty() || !field.value.empty() ||
			    field.children.size() > 1) {
				Refuse(field, "an ENTITY_CREATION field is [7,<column>,,<value>]");
			}
			Expr bound_field = Make(ExprKind::Alias, field);
			bound_field.name = field.name;
			if (!field.children.empty()) {
				bound_field.args.push_back(BindExpr(field.children[0]));
			}
			expr.args.push_back(std::move(bound_field));
		}
		return expr;
	}
};

void AppendFingerprint(const Expr &expr, std::string &out) {
	out += '(';
	out += std::to_string(static_cast<int>(expr.kind));
	for (const std::string *field : {&expr.name, &expr.value, &expr.extra}) {
		out += ',';
		out += EscapeField(*field);
	}
	out += ',' + std::to_string(static_cast<int>(expr.literal)) + std::to_string(static_cast<int>(expr.compare)) +
	       std::to_string(static_cast<int>(expr.arithmetic)) + (expr.negated ? "n" : "") + (expr.optional ? "o" : "");
	for (auto &arg : expr.args) {
		AppendFingerprint(arg, out);
	}
	if (expr.path) {
		out += "p";
		AppendFingerprint(*expr.path, out);
	}
	if (expr.kind == ExprKind::FunctionCall && expr.call != CallKind::Scalar) {
		out += "c" + std::to_string(static_cast<int>(expr.call)) + (expr.distinct ? "d" : "") + (expr.scalar ? "s" : "");
		for (auto *list : {&expr.filters, &expr.keys, &expr.sort}) {
			out += '|';
			for (auto &item : *list) {
				AppendFingerprint(item, out);
			}
		}
		for (bool descending : expr.sort_descending) {
			out += descending ? 'D' : 'A';
		}
		for (auto *slot : {&expr.separator, &expr.index, &expr.shift, &expr.fallback}) {
			out += '|';
			if (*slot) {
				AppendFingerprint(**slot, out);
			}
		}
	}
	if (expr.graph) {
		// two calls of one algorithm differ by their graph and parameters
		out += "g" + std::to_string(reinterpret_cast<uintptr_t>(expr.graph.get()));
	}
	if (expr.statement) {
		// embedded statements are told apart by identity: they are compiled on their own
		out += "s" + std::to_string(reinterpret_cast<uintptr_t>(expr.statement.get()));
	}
	out += ')';
}

} // namespace

const char *ExprKindName(ExprKind kind) {
	switch (kind) {
	case ExprKind::Variable:
		return "variable";
	case ExprKind::Column:
		return "column";
	case ExprKind::Compare:
		return "comparison";
	case ExprKind::Arithmetic:
		return "arithmetic";
	case ExprKind::Membership:
		return "membership test";
	case ExprKind::And:
		return "conjunction";
	case ExprKind::Or:
		return "disjunction";
	case ExprKind::Not:
		return "negation";
	case ExprKind::IsNotNull:
		return "presence test";
	case ExprKind::Alias:
		return "alias";
	case ExprKind::Literal:
		return "literal";
	case ExprKind::List:
		return "list";
	case ExprKind::EntityCreation:
		return "entity creation";
	case ExprKind::RelationshipCall:
		return "relationship call";
	case ExprKind::ValuedRelationshipCall:
		return "valued relationship call";
	case ExprKind::GraphAlgorithmCall:
		return "graph algorithm call";
	case ExprKind::FunctionCall:
		return "function call";
	case ExprKind::Query:
		return "embedded query";
	case ExprKind::SetOperation:
		return "embedded set operation";
	}
	return "expression";
}

std::string Expr::Fingerprint() const {
	std::string out;
	AppendFingerprint(*this, out);
	return out;
}

Statement BindRoot(const Node &root) {
	return Binder().BindRoot(root);
}

Rule BindRule(const Node &root) {
	return Binder().BindRule(root);
}

namespace {

std::vector<Expr> CloneList(const std::vector<Expr> &list) {
	std::vector<Expr> out;
	out.reserve(list.size());
	for (auto &expr : list) {
		out.push_back(CloneExpr(expr));
	}
	return out;
}

} // namespace

Expr MakeColumnRef(std::string column, std::string alias) {
	Expr expr;
	expr.kind = ExprKind::Column;
	expr.name = std::move(column);
	expr.value = std::move(alias);
	return expr;
}

Expr MakeAlias(std::string name, Expr value) {
	Expr alias;
	alias.kind = ExprKind::Alias;
	alias.name = std::move(name);
	alias.offset = value.offset;
	alias.args.push_back(std::move(value));
	return alias;
}

Statement WithProjections(const Statement &statement, std::vector<Expr> projections) {
	auto copy = CloneStatement(statement);
	copy.query->projections = std::move(projections);
	copy.query->distinct = false;
	return copy;
}

std::map<std::string, std::string> VariableConcepts(const Statement &statement) {
	std::map<std::string, std::string> out;
	ForEachTopExpr(statement, [&](const Expr &top) {
		VisitAll(top, [&](const Expr &expr) {
			if (expr.kind == ExprKind::Variable) {
				out.emplace(expr.name, expr.value);
			}
		});
	});
	return out;
}

Statement CloneStatement(const Statement &statement) {
	Statement copy;
	if (statement.query) {
		const Query &from = *statement.query;
		auto query = std::make_unique<Query>();
		query->offset = from.offset;
		query->projections = CloneList(from.projections);
		query->filters = CloneList(from.filters);
		query->group_keys = CloneList(from.group_keys);
		query->rollup = from.rollup;
		query->distinct = from.distinct;
		query->concepts = CloneList(from.concepts);
		query->ctes = from.ctes;
		query->options.limit = from.options.limit;
		query->options.bottom = from.options.bottom;
		for (auto &key : from.options.sort_keys) {
			query->options.sort_keys.push_back({CloneExpr(key.expr), key.descending});
		}
		copy.query = std::move(query);
	}
	if (statement.set_operation) {
		const SetOperation &from = *statement.set_operation;
		auto set_operation = std::make_unique<SetOperation>();
		set_operation->offset = from.offset;
		set_operation->kind = from.kind;
		set_operation->projections = CloneList(from.projections);
		for (auto &member : from.members) {
			set_operation->members.push_back(CloneStatement(member));
		}
		copy.set_operation = std::move(set_operation);
	}
	return copy;
}

Expr CloneExpr(const Expr &expr) {
	auto clone_ptr = [](const std::unique_ptr<Expr> &child) {
		return child ? std::make_unique<Expr>(CloneExpr(*child)) : nullptr;
	};
	Expr copy;
	copy.kind = expr.kind;
	copy.offset = expr.offset;
	copy.name = expr.name;
	copy.value = expr.value;
	copy.extra = expr.extra;
	copy.literal = expr.literal;
	copy.compare = expr.compare;
	copy.arithmetic = expr.arithmetic;
	copy.negated = expr.negated;
	copy.optional = expr.optional;
	copy.primitive = expr.primitive;
	copy.path_marker = expr.path_marker;
	copy.walk = expr.walk;
	copy.graph = expr.graph;
	copy.statement = expr.statement;
	copy.call = expr.call;
	copy.distinct = expr.distinct;
	copy.scalar = expr.scalar;
	copy.sort_descending = expr.sort_descending;
	for (auto [from, to] : {std::pair {&expr.args, &copy.args}, std::pair {&expr.filters, &copy.filters},
	                        std::pair {&expr.keys, &copy.keys}, std::pair {&expr.sort, &copy.sort}}) {
		for (auto &item : *from) {
			to->push_back(CloneExpr(item));
		}
	}
	copy.path = clone_ptr(expr.path);
	copy.separator = clone_ptr(expr.separator);
	copy.index = clone_ptr(expr.index);
	copy.shift = clone_ptr(expr.shift);
	copy.fallback = clone_ptr(expr.fallback);
	return copy;
}

} // namespace drev::bound
