// Compilation of query trees to DuckDB SQL.
#include "compiler/compiler.hpp"

#include <algorithm>
#include <vector>

#include "common/sql_text.hpp"

namespace drev {

namespace {

[[noreturn]] void NotCompiledYet(const Node &node) {
	throw CompileError("drev: node type " + std::to_string(static_cast<int>(node.type)) + " (" +
	                   NodeTypeName(node.type) + ") is not compiled yet");
}

class QueryCompiler {
public:
	QueryCompiler(const CatalogSnapshot &catalog, const CompileOptions &options)
	    : catalog_(catalog), options_(options) {
	}

	CompileResult CompileRoot(const Node &root) {
		switch (root.type) {
		case NodeType::QUERY:
			result_.sql = CompileQuery(root);
			return result_;
		case NodeType::SET_OPERATION:
		case NodeType::DATALOG_RULE:
		case NodeType::PROBLEM:
			NotCompiledYet(root);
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

private:
	const CatalogSnapshot &catalog_;
	const CompileOptions &options_;
	CompileResult result_;
	// Aliases of the FROM list of the query being compiled.
	std::vector<std::string> aliases_;

	struct QueryParts {
		const Node *projections = nullptr;
		const Node *filters = nullptr;
		const Node *group_keys = nullptr;
		const Node *concepts = nullptr;
		const Node *ctes = nullptr;
		const Node *options = nullptr;
	};

	static void Assign(const Node *&slot, const Node &child) {
		if (slot) {
			throw CompileError(std::string("drev: a QUERY has more than one ") + NodeTypeName(child.type) + " node");
		}
		slot = &child;
	}

	QueryParts SplitQuery(const Node &query) {
		QueryParts parts;
		for (auto &child : query.children) {
			switch (child.type) {
			case NodeType::PROJECTIONS:
				Assign(parts.projections, child);
				break;
			case NodeType::FILTERS:
				Assign(parts.filters, child);
				break;
			case NodeType::GROUP_KEYS:
				Assign(parts.group_keys, child);
				break;
			case NodeType::CONCEPTS:
				Assign(parts.concepts, child);
				break;
			case NodeType::CTES:
				Assign(parts.ctes, child);
				break;
			case NodeType::OPTIONS:
				Assign(parts.options, child);
				break;
			default:
				throw CompileError(std::string("drev: unexpected ") + NodeTypeName(child.type) +
				                   " node inside a QUERY (at byte " + std::to_string(child.offset) + ")");
			}
		}
		if (!parts.projections) {
			throw CompileError("drev: a QUERY needs a PROJECTIONS node");
		}
		return parts;
	}

	std::string CompileQuery(const Node &query) {
		QueryParts parts = SplitQuery(query);
		std::string sql;
		if (parts.ctes && !parts.ctes->children.empty()) {
			sql += "WITH ";
			bool first = true;
			for (auto &cte : parts.ctes->children) {
				if (cte.type != NodeType::CONSTANT || cte.name.empty() || cte.value.empty()) {
					throw CompileError("drev: a CTES entry must be [5,<name>,<SQL>] (at byte " +
					                   std::to_string(cte.offset) + ")");
				}
				CheckEmbeddedSql(cte.value, "CTE '" + cte.name + "'");
				sql += first ? "" : ", ";
				first = false;
				sql += QuoteIdentifier(cte.name) + " AS (" + cte.value + ")";
			}
			sql += " ";
		}

		if (parts.projections->children.empty()) {
			throw CompileError("drev: a QUERY needs at least one projection");
		}
		std::string from;
		if (parts.concepts && !parts.concepts->children.empty()) {
			if (parts.concepts->children.size() > 1) {
				throw CompileError("drev: joining several concepts is not compiled yet");
			}
			from = " FROM " + CompileVariable(parts.concepts->children[0]);
		}
		sql += "SELECT ";
		for (size_t i = 0; i < parts.projections->children.size(); ++i) {
			sql += i ? ", " : "";
			sql += CompileProjection(parts.projections->children[i]);
		}
		sql += from;


		if (parts.filters && !parts.filters->children.empty()) {
			sql += " WHERE ";
			for (size_t i = 0; i < parts.filters->children.size(); ++i) {
				auto &filter = parts.filters->children[i];
				if (IsFalseConstant(filter)) {
					result_.contradiction = true;
				}
				sql += i ? " AND " : "";
				sql += "(" + CompileExpression(filter) + ")";
			}
		}

		if (parts.group_keys && !parts.group_keys->children.empty()) {
			bool rollup = parts.group_keys->name == "rollup";
			sql += rollup ? " GROUP BY ROLLUP (" : " GROUP BY ";
			for (size_t i = 0; i < parts.group_keys->children.size(); ++i) {
				sql += (i ? ", " : "") + CompileExpression(parts.group_keys->children[i]);
			}
			sql += rollup ? ")" : "";
		}

		if (parts.options) {
			sql += CompileOptionsClause(*parts.options);
		}
		return sql;
	}

	// SQL text from the tree is pasted only after the boundary's checker has
	// accepted it as one SELECT statement; without a checker nothing is pasted.
	void CheckEmbeddedSql(const std::string &sql, const std::string &context) {
		if (!options_.check_select) {
			throw CompileError("drev: " + context + " holds SQL text, and no SQL checker is set to accept it");
		}
		(*options_.check_select)(sql, context);
	}

	static bool IsFalseConstant(const Node &node) {
		return node.type == NodeType::CONSTANT && node.name.empty() && (node.value == "False" || node.value == "false");
	}

	std::string CompileOptionsClause(const Node &options) {
		std::string limit;
		for (auto &option : options.children) {
			if (option.type != NodeType::CONSTANT) {
				NotCompiledYet(option);
			}
			if (option.name == "limit") {
				limit = CompileLimit(option);
			} else if (option.name == "limit_kind") {
				// only meaningful together with sort keys, which arrive as their own nodes
				continue;
			} else {
				throw CompileError("drev: query option '" + option.name + "' is not compiled yet");
			}
		}
		return limit.empty() ? "" : " LIMIT " + limit;
	}

	static std::string CompileLimit(const Node &option) {
		const std::string &value = option.value;
		if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
			return value;
		}
		// a parameterised limit: '__DREV_PARAM_<name>__', bound by name later
		static const std::string kPrefix = "'__DREV_PARAM_", kSuffix = "__'";
		if (value.size() > kPrefix.size() + kSuffix.size() && value.starts_with(kPrefix) && value.ends_with(kSuffix)) {
			auto name = value.substr(kPrefix.size(), value.size() - kPrefix.size() - kSuffix.size());
			if (IsPlainName(name)) {
				return value;
			}
		}
		throw CompileError("drev: limit must be a non-negative integer or a query parameter, got '" + value + "'");
	}

	std::string CompileProjection(const Node &node) {
		if (node.type == NodeType::ALIAS) {
			return CompileAlias(node);
		}
		return CompileExpression(node);
	}

	std::string CompileAlias(const Node &node) {
		if (node.name.empty()) {
			throw CompileError("drev: an ALIAS needs a name (at byte " + std::to_string(node.offset) + ")");
		}
		if (node.children.size() != 1) {
			throw CompileError("drev: an ALIAS takes exactly one expression (at byte " + std::to_string(node.offset) +
			                   ")");
		}
		return CompileExpression(node.children[0]) + " AS " + QuoteIdentifier(node.name);
	}

	std::string CompileExpression(const Node &node) {
		switch (node.type) {
		case NodeType::CONSTANT:
			return CompileConstant(node);
		case NodeType::LIST:
			return CompileList(node);
		case NodeType::ALIAS:
			return CompileAlias(node);
		case NodeType::COLUMN_REF:
			return CompileColumnRef(node);
		case NodeType::VARIABLE:
		case NodeType::BINARY_OP:
		case NodeType::CONJUNCTION:
		case NodeType::DISJUNCTION:
		case NodeType::FUNCTION_CALL:
		case NodeType::POSTFIX_OP:
		case NodeType::QUERY:
		case NodeType::PROJECTIONS:
		case NodeType::FILTERS:
		case NodeType::GROUP_KEYS:
		case NodeType::CONCEPTS:
		case NodeType::RELATIONSHIP_CALL:
		case NodeType::CTES:
		case NodeType::OPTIONS:
		case NodeType::SET_OPERATION:
		case NodeType::PROBLEM:
		case NodeType::VARIABLES:
		case NodeType::CONSTRAINTS:
		case NodeType::OBJECTIVES:
		case NodeType::DATALOG_RULE:
		case NodeType::RESERVED_23:
		case NodeType::SEMIRING:
		case NodeType::ENTITY_CREATION:
		case NodeType::VALUED_RELATIONSHIP_CALL:
			NotCompiledYet(node);
		}
		NotCompiledYet(node);
	}

	// A variable over a registered concept: its table under the variable's alias.
	std::string CompileVariable(const Node &node) {
		if (node.type != NodeType::VARIABLE) {
			NotCompiledYet(node);
		}
		if (!node.children.empty()) {
			throw CompileError("drev: variable flags (such as optional) are not compiled yet (at byte " +
			                   std::to_string(node.offset) + ")");
		}
		auto concept_entry = catalog_.concepts.find(node.value);
		if (concept_entry == catalog_.concepts.end()) {
			throw CompileError("drev: variable '" + node.name + "' ranges over '" + node.value +
			                   "', which is not a registered concept");
		}
		if (node.name.empty()) {
			throw CompileError("drev: a variable needs an alias (at byte " + std::to_string(node.offset) + ")");
		}
		aliases_.push_back(node.name);
		return QuoteIdentifier(concept_entry->second.table) + " AS " + QuoteIdentifier(node.name);
	}

	std::string CompileColumnRef(const Node &node) {
		if (!node.children.empty()) {
			throw CompileError("drev: positional value columns are not compiled yet (at byte " +
			                   std::to_string(node.offset) + ")");
		}
		if (std::find(aliases_.begin(), aliases_.end(), node.value) == aliases_.end()) {
			throw CompileError("drev: column '" + node.name + "' refers to '" + node.value +
			                   "', which is not a variable of the query");
		}
		return QuoteIdentifier(node.value) + "." + QuoteIdentifier(node.name);
	}

	std::string CompileList(const Node &node) {
		std::string sql = "[";
		for (size_t i = 0; i < node.children.size(); ++i) {
			sql += (i ? ", " : "") + CompileExpression(node.children[i]);
		}
		return sql + "]";
	}

	// A literal's text is checked against the shapes the library writes; nothing
	// else is pasted into SQL.
	static std::string CompileConstant(const Node &node) {
		if (!node.name.empty()) {
			throw CompileError("drev: the flag '" + node.name + "' is not an expression (at byte " +
			                   std::to_string(node.offset) + ")");
		}
		const std::string &v = node.value;
		if (v == "null" || v == "NULL") {
			return "NULL";
		}
		if (v == "True" || v == "true") {
			return "true";
		}
		if (v == "False" || v == "false") {
			return "false";
		}
		if (IsSingleQuotedLiteral(v)) {
			return v;
		}
		if (IsNumericLiteral(v)) {
			return v;
		}
		if (v == "inf" || v == "Infinity") {
			return "CAST('inf' AS DOUBLE)";
		}
		if (v == "-inf" || v == "-Infinity") {
			return "CAST('-inf' AS DOUBLE)";
		}
		if (v == "nan" || v == "NaN" || v == "sNaN") {
			return "CAST('nan' AS DOUBLE)";
		}
		throw CompileError("drev: constant '" + v + "' is not a literal (at byte " + std::to_string(node.offset) + ")");
	}
};

} // namespace

CompileResult Compile(const Node &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return QueryCompiler(catalog, options).CompileRoot(root);
}

CompileResult CompileText(const std::string &text, const CatalogSnapshot &catalog, const CompileOptions &options) {
	Node root;
	try {
		root = ParseAst(text);
	} catch (const AstParseError &error) {
		throw CompileError(std::string("drev: ") + error.what());
	}
	return Compile(root, catalog, options);
}

} // namespace drev
