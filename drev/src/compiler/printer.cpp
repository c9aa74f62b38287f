// Printing plans as DuckDB SQL.
//
// A relation tree prints as SELECT blocks: from the top, a block takes at most
// one Limit, Sort, Project, Filter over an Aggregate (HAVING), Aggregate and
// Filter (WHERE), in that order, and what remains is its FROM clause. Anything
// else below a block boundary prints as a derived table under its alias.
// Negations print as "NOT (" or "NOT EXISTS (", never "NOT(", so the library's
// text rewrites of negated conjuncts find nothing to do.
//
// A grouped block read as a derived table beside another in a join (the parts
// of aggregates over different variables, joined on their group keys) writes
// its chain of inner joins from the relation of its first group key. The pinned
// DuckDB shares identical subplans between such parts, and when two parts
// write the same joins from different ends it maps one part's columns onto the
// other's: written from the group key, parts over the same joins read alike.
#include "compiler/printer.hpp"

#include <algorithm>
#include <set>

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
		switch (scalar.arithmetic) {
		case ArithmeticOp::Add:
		case ArithmeticOp::Sub:
			return 5;
		case ArithmeticOp::Mul:
		case ArithmeticOp::Div:
			return 6;
		case ArithmeticOp::Mod:
		case ArithmeticOp::BitAnd:
		case ArithmeticOp::BitOr:
		case ArithmeticOp::ShiftLeft:
		case ArithmeticOp::ShiftRight:
		case ArithmeticOp::Concat:
			return 7;
		}
		return 7;
	case ScalarKind::Exists:
		return scalar.negated ? 3 : 7;
	case ScalarKind::Literal:
		// a negative number next to an operator reads as a unary minus
		return scalar.literal == LiteralKind::Number && !scalar.text.empty() && scalar.text[0] == '-' ? 6 : 7;
	case ScalarKind::Lambda:
		// a lambda's body reaches as far right as it can
		return 0;
	case ScalarKind::Column:
	case ScalarKind::Star:
	case ScalarKind::List:
	case ScalarKind::Function:
	case ScalarKind::NamedCall:
	case ScalarKind::Subscript:
	case ScalarKind::RawSql:
	case ScalarKind::Subquery:
	case ScalarKind::Aggregate:
	case ScalarKind::Window:
	case ScalarKind::Case:
	case ScalarKind::Cast:
	case ScalarKind::TryCast:
	// printed in parentheses of their own
	case ScalarKind::BitwiseNot:
	case ScalarKind::Match:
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
	case CompareOp::IsDistinctFrom:
		return " IS DISTINCT FROM ";
	case CompareOp::IsNotDistinctFrom:
		return " IS NOT DISTINCT FROM ";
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
	case ArithmeticOp::Mod:
		return " % ";
	case ArithmeticOp::BitAnd:
		return " & ";
	case ArithmeticOp::BitOr:
		return " | ";
	case ArithmeticOp::ShiftLeft:
		return " << ";
	case ArithmeticOp::ShiftRight:
		return " >> ";
	case ArithmeticOp::Concat:
		return " || ";
	}
	return " + ";
}

const char *MatchText(MatchOp op) {
	switch (op) {
	case MatchOp::Like:
		return " LIKE ";
	case MatchOp::ILike:
		return " ILIKE ";
	case MatchOp::Glob:
		return " GLOB ";
	}
	return " LIKE ";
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
				out += QuoteIdentifier(statement.ctes[i].name) + (statement.ctes[i].materialized ? " AS MATERIALIZED (" : " AS (") +
				       statement.ctes[i].sql + ")";
			}
			out += " ";
		}
		return out + QueryText(*statement.root);
	}

	std::string ValueText(const Scalar &scalar) {
		return ExprText(scalar);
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
	// `lead_with_group`: a grouped block writes its inner joins from the
	// relation of its first group key.
	std::string BlockText(const Rel &top, bool select_one, bool lead_with_group = false) {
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
			std::string led;
			if (lead_with_group && aggregate && rel->kind == RelKind::Join) {
				led = FromLeadingWith(*rel, aggregate->groups);
			}
			out += " FROM " + (led.empty() ? From(*rel) : led);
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
			switch (rel.source) {
			case ScanSource::Sql:
				out = "(" + rel.sql + ")";
				break;
			case ScanSource::Function:
				out = rel.function + "(" + ListText(rel.arguments) + ")";
				break;
			case ScanSource::Table:
				for (size_t i = 0; i < rel.table.size(); ++i) {
					out += (i ? "." : "") + QuoteIdentifier(rel.table[i]);
				}
				break;
			}
			out += " AS " + QuoteIdentifier(rel.alias);
			// A function's or a checked body's columns may be renamed (their own
			// names are not known).
			if (!rel.columns.empty()) {
				out += "(";
				for (size_t i = 0; i < rel.columns.size(); ++i) {
					out += (i ? ", " : "") + QuoteIdentifier(rel.columns[i]);
				}
				out += ")";
			}
			return out;
		}
		case RelKind::Join: {
			std::string right = JoinSide(*rel.right);
			if (rel.right->kind == RelKind::Join) {
				right = "(" + right + ")";
			}
			std::string out = JoinSide(*rel.left) + JoinText(rel.join) + right;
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

	// A side of a join: a grouped block read as a derived table writes its joins
	// from its group key (see the file's comment).
	std::string JoinSide(const Rel &side) {
		switch (side.kind) {
		case RelKind::Project:
		case RelKind::Filter:
		case RelKind::Aggregate:
		case RelKind::Sort:
		case RelKind::Limit:
			return "(" + BlockText(side, false, true) + ") AS " + QuoteIdentifier(side.alias);
		case RelKind::Single:
		case RelKind::Scan:
		case RelKind::Join:
		case RelKind::SetOperation:
			break;
		}
		return From(side);
	}

	// The relations of a chain of inner (or cross) joins, left to right, and
	// the top-level conjuncts of their conditions. False for any other shape:
	// an outer, semi or anti join, or a join nested on the right.
	static bool InnerChain(const Rel &rel, std::vector<const Rel *> &units, std::vector<const Scalar *> &conjuncts) {
		if (rel.kind != RelKind::Join) {
			units.push_back(&rel);
			return true;
		}
		if ((rel.join != JoinKind::Inner && rel.join != JoinKind::Cross) || rel.right->kind == RelKind::Join ||
		    !InnerChain(*rel.left, units, conjuncts)) {
			return false;
		}
		units.push_back(rel.right.get());
		if (rel.condition) {
			AddConjuncts(*rel.condition, conjuncts);
		}
		return true;
	}

	static void AddConjuncts(const Scalar &condition, std::vector<const Scalar *> &conjuncts) {
		if (condition.kind == ScalarKind::And) {
			for (auto &arg : condition.args) {
				AddConjuncts(*arg, conjuncts);
			}
		} else if (!IsTrue(condition)) {
			conjuncts.push_back(&condition);
		}
	}

	// The chain's inner joins written from the relation whose alias the first
	// group key that names a chain relation reads; each conjunct goes to the
	// first join where every chain relation it names is in place, and each
	// next relation is the first (in the chain's order) a pending conjunct ties
	// to those in place. Empty when the chain already starts there or is no
	// chain of inner joins, so the caller writes it as it stands. Inner joins
	// commute, so the rows are the same.
	std::string FromLeadingWith(const Rel &rel, const std::vector<ScalarPtr> &groups) {
		std::vector<const Rel *> units;
		std::vector<const Scalar *> conjuncts;
		if (!InnerChain(rel, units, conjuncts)) {
			return "";
		}
		std::set<std::string> chain_aliases;
		for (auto *unit : units) {
			// a derived table may read the relations before it, so only scans move
			if (unit->kind != RelKind::Scan || unit->alias.empty() || !chain_aliases.insert(unit->alias).second) {
				return "";
			}
		}
		size_t lead = units.size();
		for (auto &group : groups) {
			if (group->kind == ScalarKind::Column && chain_aliases.count(group->alias)) {
				for (size_t i = 0; i < units.size(); ++i) {
					if (units[i]->alias == group->alias) {
						lead = i;
					}
				}
				break;
			}
		}
		if (lead == 0 || lead == units.size()) {
			return "";
		}
		// The chain relations each conjunct names (sub-plans included).
		std::vector<std::set<std::string>> named(conjuncts.size());
		for (size_t c = 0; c < conjuncts.size(); ++c) {
			VisitScalars(*conjuncts[c], [&](const Scalar &scalar) {
				if ((scalar.kind == ScalarKind::Column || scalar.kind == ScalarKind::Star) &&
				    chain_aliases.count(scalar.alias)) {
					named[c].insert(scalar.alias);
				}
			});
		}
		std::set<std::string> placed;
		std::vector<bool> used(units.size(), false), written(conjuncts.size(), false);
		auto ready = [&](size_t c, const std::string &adding) {
			for (auto &alias : named[c]) {
				if (alias != adding && !placed.count(alias)) {
					return false;
				}
			}
			return true;
		};
		std::string out = From(*units[lead]);
		placed.insert(units[lead]->alias);
		used[lead] = true;
		for (size_t step = 1; step < units.size(); ++step) {
			size_t next = units.size();
			for (size_t i = 0; i < units.size() && next == units.size(); ++i) {
				if (used[i]) {
					continue;
				}
				for (size_t c = 0; c < conjuncts.size(); ++c) {
					if (!written[c] && named[c].count(units[i]->alias) && ready(c, units[i]->alias)) {
						next = i;
						break;
					}
				}
			}
			if (next == units.size()) {
				for (size_t i = 0; i < units.size() && next == units.size(); ++i) {
					next = used[i] ? next : i;
				}
			}
			std::vector<const Scalar *> on;
			for (size_t c = 0; c < conjuncts.size(); ++c) {
				if (!written[c] && ready(c, units[next]->alias)) {
					written[c] = true;
					on.push_back(conjuncts[c]);
				}
			}
			placed.insert(units[next]->alias);
			used[next] = true;
			std::string condition = on.empty() ? "true" : on.size() == 1 ? ExprText(*on[0]) : "";
			for (size_t c = 0; on.size() > 1 && c < on.size(); ++c) {
				condition += (c ? " AND " : "") + Operand(*on[c], 3);
			}
			out += " JOIN " + From(*units[next]) + " ON " + condition;
		}
		return out;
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
			return scalar.alias.empty() ? QuoteIdentifier(scalar.name)
			                            : QuoteIdentifier(scalar.alias) + "." + QuoteIdentifier(scalar.name);
		case ScalarKind::Star:
			return QuoteIdentifier(scalar.alias) + ".*";
		case ScalarKind::Literal:
			return LiteralText(scalar);
		case ScalarKind::Compare:
			return Operand(*scalar.args[0], 5) + CompareText(scalar.compare) + Operand(*scalar.args[1], 5);
		case ScalarKind::Arithmetic: {
			int level = Precedence(scalar);
			if (level == 7) {
				// DuckDB reads % with * and /, the other operators between
				// comparisons and + -: written whole, they stand anywhere
				int operand = scalar.arithmetic == ArithmeticOp::Mod ? 6 : 5;
				return "(" + Operand(*scalar.args[0], operand) + ArithmeticText(scalar.arithmetic) +
				       Operand(*scalar.args[1], operand + 1) + ")";
			}
			return Operand(*scalar.args[0], level) + ArithmeticText(scalar.arithmetic) +
			       Operand(*scalar.args[1], level + 1);
		}
		case ScalarKind::BitwiseNot:
			return "(~" + Operand(*scalar.args[0], 7) + ")";
		case ScalarKind::Match:
			return "(" + Operand(*scalar.args[0], 5) + MatchText(scalar.match) + Operand(*scalar.args[1], 5) + ")";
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
		case ScalarKind::Function: {
			// The last names.size() arguments are named ones (unnest's recursive := true).
			const size_t positional = scalar.args.size() - std::min(scalar.names.size(), scalar.args.size());
			std::string out = scalar.name + "(";
			for (size_t i = 0; i < scalar.args.size(); ++i) {
				out += i ? ", " : "";
				if (i >= positional) {
					out += QuoteIdentifier(scalar.names[i - positional]) + " := ";
				}
				out += ExprText(*scalar.args[i]);
			}
			return out + ")";
		}
		case ScalarKind::NamedCall: {
			std::string out = scalar.name + "(";
			for (size_t i = 0; i < scalar.args.size(); ++i) {
				out += (i ? ", " : "") + QuoteIdentifier(scalar.names[i]) + " := " + ExprText(*scalar.args[i]);
			}
			return out + ")";
		}
		case ScalarKind::Lambda: {
			std::string out = "lambda ";
			for (size_t i = 0; i < scalar.names.size(); ++i) {
				out += (i ? ", " : "") + QuoteIdentifier(scalar.names[i]);
			}
			return out + ": " + ExprText(*scalar.args[0]);
		}
		case ScalarKind::Subscript:
			return Operand(*scalar.args[0], 7) + "[" + ExprText(*scalar.args[1]) + "]";
		case ScalarKind::RawSql:
			// a line comment at the end of the text stops at the newline
			return "(" + scalar.text + "\n)";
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
			if (scalar.args.size() % 2 == 1) {
				out += " ELSE " + ExprText(*scalar.args.back());
			}
			return out + " END";
		}
		case ScalarKind::Cast:
			return "CAST(" + ExprText(*scalar.args[0]) + " AS " + scalar.text + ")";
		case ScalarKind::TryCast:
			return "TRY_CAST(" + ExprText(*scalar.args[0]) + " AS " + scalar.text + ")";
		}
		return "NULL";
	}

public:
	std::string CommandText(const Command &command) {
		switch (command.kind) {
		case CommandKind::Select:
			return StatementText(*command.query);
		case CommandKind::CreateTableAs:
			return std::string("CREATE ") + (command.or_replace ? "OR REPLACE " : "") +
			       (command.temporary ? "TEMP " : "") + "TABLE " + (command.if_not_exists ? "IF NOT EXISTS " : "") +
			       TableName(command.table) + " AS " + StatementText(*command.query);
		case CommandKind::InsertSelect: {
			std::string out = "INSERT INTO " + TableName(command.table);
			if (!command.columns.empty()) {
				out += " (" + Names(command.columns) + ")";
			}
			return out + " " + StatementText(*command.query);
		}
		case CommandKind::Update: {
			std::string out = "UPDATE " + TableName(command.table) + Alias(command.alias) + " SET ";
			for (size_t i = 0; i < command.assignments.size(); ++i) {
				out += (i ? ", " : "") + QuoteIdentifier(command.assignments[i].column) + " = " +
				       ExprText(*command.assignments[i].value);
			}
			if (command.from) {
				out += " FROM " + From(*command.from);
			}
			return out + Where(command.condition);
		}
		case CommandKind::Delete:
			return "DELETE FROM " + TableName(command.table) + Alias(command.alias) +
			       (command.from ? " USING " + From(*command.from) : "") + Where(command.condition);
		case CommandKind::DropTable:
			return std::string("DROP TABLE ") + (command.if_exists ? "IF EXISTS " : "") + TableName(command.table);
		case CommandKind::AddPrimaryKey:
			return "ALTER TABLE " + TableName(command.table) + " ADD PRIMARY KEY (" + Names(command.columns) + ")";
		case CommandKind::RenameTable:
			return "ALTER TABLE " + TableName(command.table) + " RENAME TO " + QuoteIdentifier(command.new_name);
		case CommandKind::Describe:
			return "DESCRIBE " + StatementText(*command.query);
		case CommandKind::SetDefault:
			return "ALTER TABLE " + TableName(command.table) + " ALTER COLUMN " + QuoteIdentifier(command.column) +
			       " SET DEFAULT " + ExprText(*command.value);
		case CommandKind::SetNotNull:
			return "ALTER TABLE " + TableName(command.table) + " ALTER COLUMN " + QuoteIdentifier(command.column) +
			       " SET NOT NULL";
		case CommandKind::Comment:
			return (command.column.empty()
			            ? "COMMENT ON TABLE " + TableName(command.table)
			            : "COMMENT ON COLUMN " + TableName(command.table) + "." + QuoteIdentifier(command.column)) +
			       " IS " + QuoteString(command.text);
		case CommandKind::SetSession:
			return "SET SESSION " + QuoteIdentifier(command.text) + " = " + ExprText(*command.value);
		case CommandKind::ResetSession:
			return "RESET SESSION " + QuoteIdentifier(command.text);
		case CommandKind::CatalogText:
			return command.text;
		case CommandKind::Begin:
			return "BEGIN TRANSACTION";
		case CommandKind::Commit:
			return "COMMIT";
		case CommandKind::Rollback:
			return "ROLLBACK";
		}
		return "";
	}

private:
	static std::string TableName(const std::vector<std::string> &parts) {
		std::string out;
		for (size_t i = 0; i < parts.size(); ++i) {
			out += (i ? "." : "") + QuoteIdentifier(parts[i]);
		}
		return out;
	}

	static std::string Names(const std::vector<std::string> &names) {
		std::string out;
		for (size_t i = 0; i < names.size(); ++i) {
			out += (i ? ", " : "") + QuoteIdentifier(names[i]);
		}
		return out;
	}

	static std::string Alias(const std::string &alias) {
		return alias.empty() ? "" : " AS " + QuoteIdentifier(alias);
	}

	std::string Where(const ScalarPtr &condition) {
		return condition ? " WHERE " + ExprText(*condition) : "";
	}
};

} // namespace

std::string PrintSql(const plan::Statement &statement) {
	return Printer().StatementText(statement);
}

std::string PrintValue(const plan::Scalar &scalar) {
	return Printer().ValueText(scalar);
}

std::string PrintCommand(const plan::Command &command) {
	return Printer().CommandText(command);
}

} // namespace drev
