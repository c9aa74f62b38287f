// Printing plans as DuckDB SQL.
//
// A relation tree prints as SELECT blocks: from the top, a block takes at most
// one Limit, Sort, Project, Filter over an Aggregate (HAVING), Aggregate and
// Filter (WHERE), in that order, and what remains is its FROM clause. Anything
// else below a block boundary prints as a derived table under its alias.
// Negations print as "NOT (" or "NOT EXISTS (", never "NOT(", so the library's
// text rewrites of negated conjuncts find nothing to do.
#include "compiler/printer.hpp"

#include "common/sql_text.hpp"

namespace drev {

namespace {

using namespace plan;

// Binding strength of a scalar's own operator; operands that bind more loosely
// than their context requires are parenthesised.
int Precedence(const Scalar &scalar) {
	switch (scalar.kind) {
	case ScalarKind::Or:
		return 1;
	case ScalarKind::And:
		return 2;
	case ScalarKind::Not:
		return 3;
	case ScalarKind::Compare:
	case ScalarKind::IsNull:
	case ScalarKind::IsNotNull:
	case ScalarKind::In:
		return 4;
	case ScalarKind::Arithmetic:
		return scalar.arithmetic == ArithmeticOp::Add || scalar.arithmetic == ArithmeticOp::Sub ? 5 : 6;
	case ScalarKind::Exists:
		return scalar.negated ? 3 : 7;
	case ScalarKind::Literal:
		// a negative number next to an operator reads as a unary minus
		return scalar.literal == LiteralKind::Number && !scalar.text.empty() && scalar.text[0] == '-' ? 6 : 7;
	case ScalarKind::Column:
	case ScalarKind::Star:
	case ScalarKind::List:
	case ScalarKind::Function:
	case ScalarKind::Template:
	case ScalarKind::Subquery:
	case ScalarKind::Aggregate:
	case ScalarKind::Window:
	case ScalarKind::Case:
		return 7;
	}
	return 0;
}

const char *CompareText(CompareOp op) {
	switch (op) {
	case CompareOp::Eq:
		return " = ";
	case CompareOp::NotEq:
		return " <> ";
	case CompareOp::Lt:
		return " < ";
	case CompareOp::Gt:
		return " > ";
	case CompareOp::LtEq:
		return " <= ";
	case CompareOp::GtEq:
		return " >= ";
	}
	return " = ";
}

const char *ArithmeticText(ArithmeticOp op) {
	switch (op) {
	case ArithmeticOp::Add:
		return " + ";
	case ArithmeticOp::Sub:
		return " - ";
	case ArithmeticOp::Mul:
		return " * ";
	case ArithmeticOp::Div:
		return " / ";
	}
	return " + ";
}

const char *JoinText(JoinKind kind) {
	switch (kind) {
	case JoinKind::Inner:
		return " JOIN ";
	case JoinKind::Left:
		return " LEFT JOIN ";
	case JoinKind::Cross:
		return " CROSS JOIN ";
	case JoinKind::Semi:
		return " SEMI JOIN ";
	case JoinKind::Anti:
		return " ANTI JOIN ";
	}
	return " JOIN ";
}

const char *SetOpText(SetOpKind kind) {
	switch (kind) {
	case SetOpKind::Union:
		return " UNION ";
	case SetOpKind::UnionAll:
		return " UNION ALL ";
	case SetOpKind::Intersect:
		return " INTERSECT ";
	case SetOpKind::Except:
		return " EXCEPT ";
	}
	return " UNION ";
}

class Printer {
public:
	std::string StatementText(const plan::Statement &statement) {
		std::string out;
		if (!statement.ctes.empty()) {
			out += "WITH ";
			for (size_t i = 0; i < statement.ctes.size(); ++i) {
				out += i ? ", " : "";
				out += QuoteIdentifier(statement.ctes[i].name) + " AS (" + statement.ctes[i].sql + ")";
			}
			out += " ";
		}
		return out + QueryText(*statement.root);
	}

private:
	std::string QueryText(const Rel &rel) {
		if (rel.kind == RelKind::SetOperation) {
			return SetOperationText(rel);
		}
		return BlockText(rel, false);
	}

	std::string SetOperationText(const Rel &rel) {
		std::string out;
		for (size_t i = 0; i < rel.members.size(); ++i) {
			out += i ? SetOpText(rel.set_op) : "";
			out += "(" + StatementText(*rel.members[i]) + ")";
		}
		return out;
	}

	// One SELECT block. `select_one`: an EXISTS body, which selects 1.
	std::string BlockText(const Rel &top, bool select_one) {
		const Rel *rel = nullptr;
		Block<const Rel> block = ReadBlock(top, rel);
		const Rel *limit = block.limit, *sort = block.sort, *project = block.project, *qualify = block.qualify,
		          *having = block.having, *aggregate = block.aggregate, *where = block.where;
		std::string out = "SELECT ";
		if (select_one || !project) {
			out += select_one ? "1" : "*";
		} else {
			out += project->distinct ? "DISTINCT " : "";
			for (size_t i = 0; i < project->items.size(); ++i) {
				auto &item = project->items[i];
				out += i ? ", " : "";
				out += ExprText(*item.expr);
				if (!item.name.empty()) {
					out += " AS " + QuoteIdentifier(item.name);
				}
			}
		}
		if (rel->kind != RelKind::Single) {
			out += " FROM " + From(*rel);
		}
		if (where) {
			out += " WHERE " + ExprText(*where->condition);
		}
		if (aggregate && !aggregate->groups.empty()) {
			out += aggregate->rollup ? " GROUP BY ROLLUP (" : " GROUP BY ";
			for (size_t i = 0; i < aggregate->groups.size(); ++i) {
				out += (i ? ", " : "") + ExprText(*aggregate->groups[i]);
			}
			out += aggregate->rollup ? ")" : "";
		}
		if (having) {
			out += " HAVING " + ExprText(*having->condition);
		}
		if (qualify) {
			out += " QUALIFY " + ExprText(*qualify->condition);
		}
		if (sort && !sort->keys.empty()) {
			out += " ORDER BY ";
			for (size_t i = 0; i < sort->keys.size(); ++i) {
				auto &key = sort->keys[i];
				out += (i ? ", " : "") + ExprText(*key.expr) + (key.descending ? " DESC" : " ASC") +
				       (key.nulls_first ? " NULLS FIRST" : " NULLS LAST");
			}
		}
		if (limit) {
			out += " LIMIT " + limit->limit;
		}
		return out;
	}

	std::string From(const Rel &rel) {
		switch (rel.kind) {
		case RelKind::Scan: {
			std::string out;
			if (rel.source == ScanSource::Sql) {
				out = "(" + rel.sql + ")";
			} else {
				for (size_t i = 0; i < rel.table.size(); ++i) {
					out += (i ? "." : "") + QuoteIdentifier(rel.table[i]);
				}
			}
			return out + " AS " + QuoteIdentifier(rel.alias);
		}
		case RelKind::Join: {
			std::string right = From(*rel.right);
			if (rel.right->kind == RelKind::Join) {
				right = "(" + right + ")";
			}
			std::string out = From(*rel.left) + JoinText(rel.join) + right;
			if (rel.join != JoinKind::Cross) {
				out += " ON " + (rel.condition ? ExprText(*rel.condition) : std::string("true"));
			}
			return out;
		}
		case RelKind::Single:
		case RelKind::Filter:
		case RelKind::Aggregate:
		case RelKind::Project:
		case RelKind::Sort:
		case RelKind::Limit:
		case RelKind::SetOperation:
			break;
		}
		return "(" + QueryText(rel) + ") AS " + QuoteIdentifier(rel.alias);
	}

	std::string Operand(const Scalar &scalar, int required) {
		std::string text = ExprText(scalar);
		return Precedence(scalar) < required ? "(" + text + ")" : text;
	}

	std::string ListText(const std::vector<ScalarPtr> &items, size_t from = 0) {
		std::string out;
		for (size_t i = from; i < items.size(); ++i) {
			out += (i > from ? ", " : "") + ExprText(*items[i]);
		}
		return out;
	}

	// A vocabulary form: forms that are operator expressions carry their own
	// parentheses, so the form is atomic where it stands.
	std::string TemplateText(const Scalar &scalar) {
		const std::string &form = scalar.name;
		std::string out;
		for (size_t i = 0; i < form.size(); ++i) {
			char c = form[i];
			if ((c == '{' || c == '}') && i + 1 < form.size() && form[i + 1] == c) {
				out += c;
				++i;
			} else if (c == '{') {
				size_t close = form.find('}', i);
				out += ExprText(*scalar.args[std::stoul(form.substr(i + 1, close - i - 1))]);
				i = close;
			} else {
				out += c;
			}
		}
		return out;
	}

	std::string LiteralText(const Scalar &scalar) {
		switch (scalar.literal) {
		case LiteralKind::Null:
			return "NULL";
		case LiteralKind::True:
			return "true";
		case LiteralKind::False:
			return "false";
		case LiteralKind::Number:
			return scalar.text;
		case LiteralKind::String:
			return QuoteString(scalar.text);
		case LiteralKind::DateTime:
			return scalar.text + " " + QuoteString(scalar.extra);
		case LiteralKind::Infinity:
			return "CAST('inf' AS DOUBLE)";
		case LiteralKind::NegativeInfinity:
			return "CAST('-inf' AS DOUBLE)";
		case LiteralKind::NaN:
			return "CAST('nan' AS DOUBLE)";
		}
		return "NULL";
	}

	std::string WindowText(const Scalar &scalar) {
		std::string out = scalar.name + "(";
		out += scalar.args.empty() && scalar.name == "count" ? "*" : ListText(scalar.args);
		out += ") OVER (";
		std::string clauses;
		if (!scalar.partition.empty()) {
			clauses += "PARTITION BY " + ListText(scalar.partition);
		}
		if (!scalar.order.empty()) {
			clauses += clauses.empty() ? "ORDER BY " : " ORDER BY ";
			for (size_t i = 0; i < scalar.order.size(); ++i) {
				bool descending = scalar.order_descending[i];
				clauses += (i ? ", " : "") + ExprText(*scalar.order[i]) + (descending ? " DESC NULLS FIRST" : " ASC NULLS LAST");
			}
		}
		switch (scalar.frame) {
		case WindowFrame::Default:
			break;
		case WindowFrame::Running:
			clauses += clauses.empty() ? "" : " ";
			clauses += "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW";
			break;
		case WindowFrame::Whole:
			clauses += clauses.empty() ? "" : " ";
			clauses += "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING";
			break;
		}
		return out + clauses + ")";
	}

	std::string ExprText(const Scalar &scalar) {
		switch (scalar.kind) {
		case ScalarKind::Column:
			return QuoteIdentifier(scalar.alias) + "." + QuoteIdentifier(scalar.name);
		case ScalarKind::Star:
			return QuoteIdentifier(scalar.alias) + ".*";
		case ScalarKind::Literal:
			return LiteralText(scalar);
		case ScalarKind::Compare:
			return Operand(*scalar.args[0], 5) + CompareText(scalar.compare) + Operand(*scalar.args[1], 5);
		case ScalarKind::Arithmetic: {
			int level = Precedence(scalar);
			return Operand(*scalar.args[0], level) + ArithmeticText(scalar.arithmetic) +
			       Operand(*scalar.args[1], level + 1);
		}
		case ScalarKind::And:
		case ScalarKind::Or: {
			bool is_and = scalar.kind == ScalarKind::And;
			std::string out;
			for (size_t i = 0; i < scalar.args.size(); ++i) {
				out += i ? (is_and ? " AND " : " OR ") : "";
				out += Operand(*scalar.args[i], is_and ? 3 : 2);
			}
			return out;
		}
		case ScalarKind::Not:
			return "NOT (" + ExprText(*scalar.args[0]) + ")";
		case ScalarKind::IsNull:
			return Operand(*scalar.args[0], 5) + " IS NULL";
		case ScalarKind::IsNotNull:
			return Operand(*scalar.args[0], 5) + " IS NOT NULL";
		case ScalarKind::In:
			return Operand(*scalar.args[0], 5) + (scalar.negated ? " NOT IN (" : " IN (") + ListText(scalar.args, 1) + ")";
		case ScalarKind::List:
			return "[" + ListText(scalar.args) + "]";
		case ScalarKind::Function:
			return scalar.name + "(" + ListText(scalar.args) + ")";
		case ScalarKind::Template:
			return TemplateText(scalar);
		case ScalarKind::Exists:
			return std::string(scalar.negated ? "NOT EXISTS (" : "EXISTS (") + BlockText(*scalar.subquery, true) + ")";
		case ScalarKind::Subquery:
			return "(" + StatementText(*scalar.statement) + ")";
		case ScalarKind::Aggregate: {
			std::string out = scalar.name + "(";
			out += scalar.args.empty() ? "*" : (scalar.distinct ? "DISTINCT " : "") + ListText(scalar.args);
			out += ")";
			if (scalar.filter) {
				out += " FILTER (WHERE " + ExprText(*scalar.filter) + ")";
			}
			return out;
		}
		case ScalarKind::Window:
			return WindowText(scalar);
		case ScalarKind::Case: {
			std::string out = "CASE";
			for (size_t i = 0; i + 1 < scalar.args.size(); i += 2) {
				out += " WHEN " + ExprText(*scalar.args[i]) + " THEN " + ExprText(*scalar.args[i + 1]);
			}
			return out + " END";
		}
		}
		return "NULL";
	}
};

} // namespace

std::string PrintSql(const plan::Statement &statement) {
	return Printer().StatementText(statement);
}

} // namespace drev
