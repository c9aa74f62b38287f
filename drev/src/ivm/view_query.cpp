// Reading a view's SELECT from DuckDB's parse tree. See view_query.hpp.
#include "ivm/view_query.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/sql_text.hpp"
#include "ivm/values.hpp"

namespace drev::ivm {

namespace {

std::string UpperAscii(std::string_view text) {
	std::string out(text);
	for (auto &c : out) {
		if (c >= 'a' && c <= 'z') {
			c = static_cast<char>(c - 'a' + 'A');
		}
	}
	return out;
}

// DuckDB reads a cast string's value past blanks around it.
std::string_view Trimmed(std::string_view text) {
	auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
	while (!text.empty() && blank(text.front())) {
		text.remove_prefix(1);
	}
	while (!text.empty() && blank(text.back())) {
		text.remove_suffix(1);
	}
	return text;
}

bool IsEmptyList(const JsonValue *value) {
	return !value || value->IsNull() || (value->kind == JsonValue::Kind::Array && value->items.empty());
}

class Reader {
public:
	Reader(const std::string &view, const ColumnsOf &columns_of) : view_(view), columns_of_(columns_of) {
	}

	ViewQuery Read(const JsonValue &tree) {
		if (auto *error = tree.Find("error"); error && error->boolean) {
			Refuse("its SQL does not parse: " + tree.StringOf("error_message"));
		}
		auto *statements = tree.Find("statements");
		if (!statements || statements->items.size() != 1) {
			Refuse("its SQL must be one SELECT statement");
		}
		auto *node = statements->items[0].Find("node");
		if (!node) {
			Refuse("its SQL must be one SELECT statement");
		}
		auto type = node->StringOf("type");
		if (type == "SET_OPERATION_NODE") {
			Refuse("a set operation (UNION, EXCEPT, INTERSECT) is not kept incrementally: make one view per "
			       "SELECT");
		}
		if (type != "SELECT_NODE") {
			Refuse("its SQL must be a SELECT");
		}
		ReadShape(*node);
		auto *from = node->Find("from_table");
		if (!from || from->StringOf("type") == "EMPTY") {
			Refuse("its SELECT reads no table");
		}
		std::vector<const JsonValue *> conditions;
		ReadFrom(*from, conditions);
		if (auto *where = node->Find("where_clause"); where && !where->IsNull()) {
			conditions.push_back(where);
		}
		for (auto *condition : conditions) {
			ReadCondition(*condition);
		}
		ReadOutputs(Member(*node, "select_list"));
		return std::move(query_);
	}

private:
	const std::string &view_;
	const ColumnsOf &columns_of_;
	ViewQuery query_;
	std::vector<std::vector<std::string>> columns_; // of each relation
	// Right-hand columns of USING joins: an unqualified * shows each such column once.
	std::vector<ColumnRef> using_right_;

	[[noreturn]] void Refuse(const std::string &why) const {
		throw ViewQueryError("drev: incremental view '" + view_ + "': " + why);
	}

	// A member the parse tree always has.
	const JsonValue &Member(const JsonValue &node, const char *name) const {
		auto *member = node.Find(name);
		if (!member) {
			Refuse(std::string("its parse tree lacks '") + name + "'");
		}
		return *member;
	}

	// Everything but FROM, WHERE and the outputs: what makes a query more than
	// a join of tables.
	void ReadShape(const JsonValue &node) {
		if (auto *ctes = node.Find("cte_map"); ctes && !IsEmptyList(ctes->Find("map"))) {
			Refuse("WITH is not kept incrementally: name the tables themselves");
		}
		if (auto *modifiers = node.Find("modifiers")) {
			for (auto &modifier : modifiers->items) {
				auto kind = modifier.StringOf("type");
				if (kind == "DISTINCT_MODIFIER") {
					if (!IsEmptyList(modifier.Find("distinct_on_targets"))) {
						Refuse("DISTINCT ON is not kept incrementally");
					}
					query_.distinct = true;
				} else if (kind != "ORDER_MODIFIER") { // a view's rows have no order to keep
					Refuse("LIMIT and OFFSET are not kept incrementally");
				}
			}
		}
		if (!IsEmptyList(node.Find("group_expressions")) || !IsEmptyList(node.Find("group_sets"))) {
			Refuse("GROUP BY is not kept incrementally: the view's payload carries the semiring's sums");
		}
		for (auto *clause : {"having", "qualify", "sample"}) {
			if (auto *value = node.Find(clause); value && !value->IsNull()) {
				Refuse("HAVING, QUALIFY and USING SAMPLE are not kept incrementally");
			}
		}
	}

	void ReadFrom(const JsonValue &from, std::vector<const JsonValue *> &conditions) {
		auto type = from.StringOf("type");
		if (type == "BASE_TABLE") {
			AddRelation(from);
			return;
		}
		if (type != "JOIN") {
			Refuse("it reads a subquery or a table function; a view reads tables only");
		}
		auto join = from.StringOf("join_type"), ref = from.StringOf("ref_type");
		if (join != "INNER" || (ref != "REGULAR" && ref != "CROSS")) {
			Refuse("an outer, natural, positional or as-of join is not kept incrementally: use inner joins");
		}
		size_t first_left = query_.relations.size();
		ReadFrom(Member(from, "left"), conditions);
		size_t first_right = query_.relations.size();
		ReadFrom(Member(from, "right"), conditions);
		if (auto *using_columns = from.Find("using_columns")) {
			for (auto &name : using_columns->items) {
				auto left = Unqualified(name.text, first_left, first_right);
				auto right = Unqualified(name.text, first_right, query_.relations.size());
				query_.joins.emplace_back(left, right);
				using_right_.push_back(right);
			}
		}
		if (auto *condition = from.Find("condition"); condition && !condition->IsNull()) {
			conditions.push_back(condition);
		}
	}

	void AddRelation(const JsonValue &table) {
		auto schema = table.StringOf("schema_name");
		if (!schema.empty() && AsciiLower(schema) != "main") {
			Refuse("it reads a table of schema '" + schema + "'; a view reads tables of the main schema");
		}
		ViewQuery::Relation relation {table.StringOf("table_name"), table.StringOf("alias")};
		if (relation.alias.empty()) {
			relation.alias = relation.table;
		}
		for (auto &other : query_.relations) {
			if (AsciiLower(other.table) == AsciiLower(relation.table)) {
				Refuse("it names table '" + relation.table + "' twice; a view reads each table once");
			}
			if (AsciiLower(other.alias) == AsciiLower(relation.alias)) {
				Refuse("two tables are both named '" + relation.alias + "'");
			}
		}
		auto columns = columns_of_(relation.table);
		if (!columns) {
			Refuse("it reads table '" + relation.table + "', which does not exist");
		}
		query_.relations.push_back(std::move(relation));
		columns_.push_back(std::move(*columns));
	}

	// The declared spelling of `name` among the columns of relation `at`, if any.
	std::optional<std::string> ColumnOf(size_t at, const std::string &name) const {
		for (auto &column : columns_[at]) {
			if (AsciiLower(column) == AsciiLower(name)) {
				return column;
			}
		}
		return std::nullopt;
	}

	// The one relation among [from, to) that has the column.
	ColumnRef Unqualified(const std::string &name, size_t from, size_t to) const {
		std::optional<ColumnRef> found;
		for (size_t at = from; at < to; ++at) {
			if (auto column = ColumnOf(at, name)) {
				if (found) {
					Refuse("column '" + name + "' is in both '" + query_.relations[found->relation].alias + "' and '" +
					       query_.relations[at].alias + "': name the table");
				}
				found = ColumnRef {at, *column};
			}
		}
		if (!found) {
			Refuse("no table it reads has a column '" + name + "'");
		}
		return *found;
	}

	ColumnRef Column(const JsonValue &expr) const {
		auto *names = expr.Find("column_names");
		if (!names || names->items.empty() || names->items.size() > 2) {
			Refuse("a column is named by more than a table and a column");
		}
		if (names->items.size() == 1) {
			return Unqualified(names->items[0].text, 0, query_.relations.size());
		}
		auto &alias = names->items[0].text, &name = names->items[1].text;
		for (size_t at = 0; at < query_.relations.size(); ++at) {
			if (AsciiLower(query_.relations[at].alias) == AsciiLower(alias)) {
				if (auto column = ColumnOf(at, name)) {
					return ColumnRef {at, *column};
				}
				Refuse("table '" + alias + "' has no column '" + name + "'");
			}
		}
		Refuse("it names '" + alias + "', which is none of the tables it reads");
	}

	// The type a CAST names, upper-case ("DATE", "BIGINT"), as DuckDB's parse tree spells it.
	static std::string CastType(const JsonValue &cast) {
		if (auto *type = cast.Find("type_expr")) {
			return UpperAscii(type->StringOf("type_name"));
		}
		if (auto *type = cast.Find("cast_type")) {
			return UpperAscii(type->StringOf("id"));
		}
		return "";
	}

	// A constant cast to a type: kept as the constant of that type it is.
	std::optional<Literal> CastConstant(const JsonValue &cast) const {
		auto *child = cast.Find("child");
		if (!child || child->StringOf("class") != "CONSTANT") {
			return std::nullopt;
		}
		auto value = Constant(*child);
		if (!value || value->kind == Literal::Kind::Null) {
			return value;
		}
		auto type = CastType(cast);
		static const std::set<std::string> numbers {"TINYINT", "SMALLINT", "INTEGER", "INT",    "BIGINT",
		                                            "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT",
		                                            "UHUGEINT", "FLOAT",   "REAL",     "DOUBLE",   "DECIMAL",
		                                            "NUMERIC", "INT1",     "INT2",     "INT4",     "INT8"};
		if (numbers.count(type)) {
			auto text = value->kind == Literal::Kind::String ? std::string(Trimmed(value->text)) : value->text;
			if (!Number(text)) {
				Refuse("its constant '" + value->text + "' cast to " + type + " is not a number");
			}
			return Literal {Literal::Kind::Number, text};
		}
		if (type == "VARCHAR" || type == "TEXT" || type == "STRING") {
			return Literal {Literal::Kind::String, value->text};
		}
		if (type == "BOOLEAN" || type == "BOOL") {
			auto text = AsciiLower(Trimmed(value->text));
			if (text == "true" || text == "t" || text == "1" || text == "false" || text == "f" || text == "0") {
				bool truth = text == "true" || text == "t" || text == "1";
				return Literal {Literal::Kind::Bool, truth ? "true" : "false"};
			}
			Refuse("its constant '" + value->text + "' cast to BOOLEAN is not true or false");
		}
		if ((type == "DATE" || type == "TIMESTAMP" || type == "DATETIME") && value->kind == Literal::Kind::String) {
			auto key = Time(Trimmed(value->text));
			bool date = type == "DATE";
			if (!key || (date && std::get<3>(*key) != 0)) {
				Refuse("its constant '" + value->text + "' cast to " + type + " is not a " + AsciiLower(type) +
				       " the view can read (write it as '1990-01-31'" + (date ? "" : " or '1990-01-31 10:30:00'") +
				       ")");
			}
			return Literal {date ? Literal::Kind::Date : Literal::Kind::Timestamp, TimeText(*key, !date)};
		}
		Refuse("a constant cast to " + (type.empty() ? std::string("another type") : type) +
		       " is not kept incrementally (a view keeps constants of numbers, text, BOOLEAN, DATE and TIMESTAMP)");
	}

	std::optional<Literal> Constant(const JsonValue &expr) const {
		if (expr.StringOf("class") == "CAST") {
			return CastConstant(expr);
		}
		if (expr.StringOf("class") != "CONSTANT") {
			return std::nullopt;
		}
		auto *literal = expr.Find("literal");
		if (!literal) {
			return std::nullopt;
		}
		auto kind = literal->StringOf("kind");
		Literal out;
		out.text = literal->StringOf("text");
		if (kind == "NULL_LITERAL") {
			out.kind = Literal::Kind::Null;
			out.text.clear();
		} else if (kind == "BOOLEAN") {
			out.kind = Literal::Kind::Bool;
		} else if (kind == "STRING") {
			out.kind = Literal::Kind::String;
		} else if (kind == "INTEGER" || kind == "NUMERIC" || kind == "DECIMAL") {
			out.kind = Literal::Kind::Number;
		} else {
			Refuse("a constant of kind " + kind + " is not kept incrementally");
		}
		return out;
	}

	static std::optional<CompareOp> Op(const std::string &type) {
		static const std::map<std::string, CompareOp> ops {
		    {"COMPARE_EQUAL", CompareOp::Eq},
		    {"COMPARE_NOTEQUAL", CompareOp::NotEq},
		    {"COMPARE_LESSTHAN", CompareOp::Lt},
		    {"COMPARE_LESSTHANOREQUALTO", CompareOp::LtEq},
		    {"COMPARE_GREATERTHAN", CompareOp::Gt},
		    {"COMPARE_GREATERTHANOREQUALTO", CompareOp::GtEq},
		};
		auto found = ops.find(type);
		return found == ops.end() ? std::nullopt : std::optional<CompareOp>(found->second);
	}

	// `a op b` read as `b op' a`.
	static CompareOp Flipped(CompareOp op) {
		switch (op) {
		case CompareOp::Lt:
			return CompareOp::Gt;
		case CompareOp::LtEq:
			return CompareOp::GtEq;
		case CompareOp::Gt:
			return CompareOp::Lt;
		case CompareOp::GtEq:
			return CompareOp::LtEq;
		case CompareOp::Eq:
		case CompareOp::NotEq:
			return op;
		}
		return op;
	}

	bool IsColumn(const JsonValue &expr) const {
		return expr.StringOf("class") == "COLUMN_REF";
	}

	// What an operand that is neither a column nor a constant is, for a refusal.
	static std::string Described(const JsonValue &expr) {
		auto kind = expr.StringOf("class");
		if (kind == "CAST") {
			auto *child = expr.Find("child");
			bool column = child && child->StringOf("class") == "COLUMN_REF";
			return std::string(column ? "a column" : "an expression") + " cast to " + CastType(expr);
		}
		if (kind == "FUNCTION") {
			return "function " + expr.StringOf("function_name");
		}
		return "an expression of kind " + expr.StringOf("type");
	}

	void ReadCondition(const JsonValue &expr) {
		auto kind = expr.StringOf("class"), type = expr.StringOf("type");
		if (type == "CONJUNCTION_AND") {
			for (auto &child : Member(expr, "children").items) {
				ReadCondition(child);
			}
			return;
		}
		if (type == "CONJUNCTION_OR") {
			Refuse("an OR condition is not kept incrementally: make one view per alternative");
		}
		if (IsColumn(expr)) { // a Boolean column stands for `column = true`
			query_.conditions.push_back({Column(expr), CompareOp::Eq, std::nullopt, {Literal::Kind::Bool, "true"}});
			return;
		}
		if (type == "OPERATOR_NOT") {
			auto &children = Member(expr, "children").items;
			if (children.size() == 1 && IsColumn(children[0])) {
				query_.conditions.push_back(
				    {Column(children[0]), CompareOp::Eq, std::nullopt, {Literal::Kind::Bool, "false"}});
				return;
			}
		}
		if (type == "OPERATOR_IS_NOT_NULL") {
			auto &children = Member(expr, "children").items;
			if (children.size() == 1 && IsColumn(children[0])) {
				query_.not_null.push_back(Column(children[0]));
				return;
			}
		}
		if (kind == "COMPARISON") {
			auto op = Op(type);
			auto &left = Member(expr, "left"), &right = Member(expr, "right");
			if (op && IsColumn(left) && IsColumn(right)) {
				auto a = Column(left), b = Column(right);
				if (*op == CompareOp::Eq && a.relation != b.relation) {
					query_.joins.emplace_back(a, b);
				} else {
					query_.conditions.push_back({a, *op, b, {}});
				}
				return;
			}
			if (op && IsColumn(left) && Constant(right)) {
				query_.conditions.push_back({Column(left), *op, std::nullopt, *Constant(right)});
				return;
			}
			if (op && Constant(left) && IsColumn(right)) {
				query_.conditions.push_back({Column(right), Flipped(*op), std::nullopt, *Constant(left)});
				return;
			}
			if (op && !ContainsParameter(expr)) {
				bool left_plain = IsColumn(left) || Constant(left);
				Refuse("a comparison with " + Described(left_plain ? right : left) +
				       " is not kept incrementally (a view compares columns with columns or with constants, a "
				       "constant cast to a number, DATE or TIMESTAMP included)");
			}
		}
		if (kind == "PARAMETER" || ContainsParameter(expr)) {
			Refuse("a parameter cannot stand in a view's SQL: write the value");
		}
		if (kind == "SUBQUERY") {
			Refuse("a subquery is not kept incrementally");
		}
		Refuse("a condition of kind " + type +
		       " is not kept incrementally (a view compares columns with columns or constants, tests IS NOT "
		       "NULL, and joins conditions with AND)");
	}

	static bool ContainsParameter(const JsonValue &expr) {
		if (expr.StringOf("class") == "PARAMETER") {
			return true;
		}
		for (auto &[name, member] : expr.members) {
			if (member.kind == JsonValue::Kind::Object && ContainsParameter(member)) {
				return true;
			}
			for (auto &item : member.items) {
				if (ContainsParameter(item)) {
					return true;
				}
			}
		}
		return false;
	}

	void ReadOutputs(const JsonValue &list) {
		for (auto &expr : list.items) {
			auto kind = expr.StringOf("class"), alias = expr.StringOf("alias");
			if (kind == "STAR") {
				if (!IsEmptyList(expr.Find("exclude_list")) || !IsEmptyList(expr.Find("replace_list")) ||
				    !IsEmptyList(expr.Find("qualified_exclude_list")) || !IsEmptyList(expr.Find("rename_list")) ||
				    (expr.Find("columns") && expr.Find("columns")->boolean)) {
					Refuse("* with EXCLUDE, REPLACE, RENAME or COLUMNS is not kept incrementally");
				}
				auto relation = expr.StringOf("relation_name");
				bool any = false;
				for (size_t at = 0; at < query_.relations.size(); ++at) {
					if (!relation.empty() && AsciiLower(query_.relations[at].alias) != AsciiLower(relation)) {
						continue;
					}
					any = true;
					for (auto &column : columns_[at]) {
						ColumnRef ref {at, column};
						if (relation.empty() &&
						    std::find(using_right_.begin(), using_right_.end(), ref) != using_right_.end()) {
							continue;
						}
						Output(column, ref, {});
					}
				}
				if (!any) {
					Refuse("it names '" + relation + "', which is none of the tables it reads");
				}
				continue;
			}
			if (IsColumn(expr)) {
				auto column = Column(expr);
				Output(alias.empty() ? column.column : alias, column, {});
				continue;
			}
			if (auto constant = Constant(expr)) {
				Output(alias.empty() ? constant->text : alias, std::nullopt, *constant);
				continue;
			}
			Refuse("its output " + (alias.empty() ? std::string("of kind ") + expr.StringOf("type") : "'" + alias + "'") +
			       " is an expression; a view outputs columns and constants");
		}
	}

	void Output(const std::string &name, std::optional<ColumnRef> column, Literal constant) {
		for (auto &output : query_.outputs) {
			if (AsciiLower(output.name) == AsciiLower(name)) {
				Refuse("it outputs two columns named '" + name + "': give them names of their own");
			}
		}
		query_.outputs.push_back({name, std::move(column), std::move(constant)});
	}
};

} // namespace

ViewQuery ReadViewQuery(const JsonValue &parse_tree, const std::string &view, const ColumnsOf &columns_of) {
	return Reader(view, columns_of).Read(parse_tree);
}

} // namespace drev::ivm
