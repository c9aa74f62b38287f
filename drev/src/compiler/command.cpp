// Constructors of commands and of the plan shapes they read. See command.hpp.
#include "compiler/command.hpp"

namespace drev::plan {

std::unique_ptr<Statement> MakeStatement(RelPtr root) {
	auto statement = std::make_unique<Statement>();
	statement->root = std::move(root);
	return statement;
}

RelPtr MakeDerived(std::unique_ptr<Statement> statement, std::string alias) {
	// A set operation of one member prints as the member in parentheses, CTEs
	// and all, which a plain derived table (a block) could not hold.
	auto rel = std::make_unique<Rel>();
	rel->kind = RelKind::SetOperation;
	rel->set_op = SetOpKind::UnionAll;
	rel->members.push_back(std::move(statement));
	rel->alias = std::move(alias);
	return rel;
}

RelPtr MakeProject(RelPtr input, std::vector<ProjectItem> items, bool distinct) {
	auto rel = MakeUnary(RelKind::Project, std::move(input));
	rel->items = std::move(items);
	rel->distinct = distinct;
	return rel;
}

RelPtr MakeFilter(RelPtr input, ScalarPtr condition) {
	auto rel = MakeUnary(RelKind::Filter, std::move(input));
	rel->condition = std::move(condition);
	return rel;
}

RelPtr MakeJoin(JoinKind kind, RelPtr left, RelPtr right, ScalarPtr condition) {
	auto rel = std::make_unique<Rel>();
	rel->kind = RelKind::Join;
	rel->join = kind;
	rel->left = std::move(left);
	rel->right = std::move(right);
	rel->condition = std::move(condition);
	return rel;
}

std::unique_ptr<Statement> SelectColumns(const std::string &table, const std::vector<std::string> &columns,
                                         const std::string &alias) {
	std::vector<ProjectItem> items;
	for (auto &column : columns) {
		items.push_back({MakeColumn(alias, column), column});
	}
	return MakeStatement(MakeProject(MakeScan({table}, alias), std::move(items)));
}

std::unique_ptr<Statement> SelectColumnsOf(RelPtr from, const std::string &alias,
                                           const std::vector<std::string> &columns, bool distinct,
                                           const std::vector<std::string> &names) {
	std::vector<ProjectItem> items;
	for (size_t i = 0; i < columns.size(); ++i) {
		items.push_back({MakeColumn(alias, columns[i]), names.empty() ? columns[i] : names[i]});
	}
	return MakeStatement(MakeProject(std::move(from), std::move(items), distinct));
}

ScalarPtr ColumnsMatch(const std::string &left, const std::string &right, const std::vector<std::string> &columns,
                       CompareOp op) {
	std::vector<ScalarPtr> parts;
	for (auto &column : columns) {
		parts.push_back(MakeCompare(op, MakeColumn(left, column), MakeColumn(right, column)));
	}
	return MakeAnd(std::move(parts));
}

ScalarPtr ExistsIn(RelPtr rows, ScalarPtr condition, bool negated) {
	auto out = std::make_unique<Scalar>();
	out->kind = ScalarKind::Exists;
	out->negated = negated;
	out->subquery = MakeFilter(std::move(rows), std::move(condition));
	return out;
}

std::unique_ptr<Statement> LimitZero(std::unique_ptr<Statement> statement) {
	auto limit = MakeUnary(RelKind::Limit, std::move(statement->root));
	limit->limit = "0";
	statement->root = std::move(limit);
	return statement;
}

std::unique_ptr<Statement> MakeSetOperation(SetOpKind kind, std::unique_ptr<Statement> left,
                                            std::unique_ptr<Statement> right) {
	auto rel = std::make_unique<Rel>();
	rel->kind = RelKind::SetOperation;
	rel->set_op = kind;
	rel->members.push_back(std::move(left));
	rel->members.push_back(std::move(right));
	return MakeStatement(std::move(rel));
}

namespace {

Command Of(CommandKind kind, const std::string &table = "") {
	Command command;
	command.kind = kind;
	if (!table.empty()) {
		command.table = {table};
	}
	return command;
}

} // namespace

Command SelectCommand(std::unique_ptr<Statement> query) {
	Command command = Of(CommandKind::Select);
	command.query = std::move(query);
	return command;
}

Command CreateTableAs(const std::string &table, std::unique_ptr<Statement> query, bool temporary, bool or_replace,
                      bool if_not_exists) {
	Command command = Of(CommandKind::CreateTableAs, table);
	command.query = std::move(query);
	command.temporary = temporary;
	command.or_replace = or_replace;
	command.if_not_exists = if_not_exists;
	return command;
}

Command InsertSelect(const std::string &table, std::vector<std::string> columns, std::unique_ptr<Statement> query) {
	Command command = Of(CommandKind::InsertSelect, table);
	command.columns = std::move(columns);
	command.query = std::move(query);
	return command;
}

Command UpdateFrom(const std::string &table, const std::string &alias, std::vector<Assignment> assignments, RelPtr from,
                   ScalarPtr condition) {
	Command command = Of(CommandKind::Update, table);
	command.alias = alias;
	command.assignments = std::move(assignments);
	command.from = std::move(from);
	command.condition = std::move(condition);
	return command;
}

Command DeleteWhere(const std::string &table, const std::string &alias, ScalarPtr condition) {
	Command command = Of(CommandKind::Delete, table);
	command.alias = alias;
	command.condition = std::move(condition);
	return command;
}

Command DeleteUsing(const std::string &table, const std::string &alias, RelPtr from, ScalarPtr condition) {
	Command command = DeleteWhere(table, alias, std::move(condition));
	command.from = std::move(from);
	return command;
}

Command DropTable(const std::string &table, bool if_exists) {
	Command command = Of(CommandKind::DropTable, table);
	command.if_exists = if_exists;
	return command;
}

Command AddPrimaryKey(const std::string &table, std::vector<std::string> columns) {
	Command command = Of(CommandKind::AddPrimaryKey, table);
	command.columns = std::move(columns);
	return command;
}

Command RenameTable(const std::string &table, std::string new_name) {
	Command command = Of(CommandKind::RenameTable, table);
	command.new_name = std::move(new_name);
	return command;
}

Command SetDefault(const std::string &table, const std::string &column, const std::string &default_sql) {
	Command command = Of(CommandKind::SetDefault, table);
	command.column = column;
	command.value = std::make_unique<Scalar>();
	command.value->kind = ScalarKind::RawSql;
	command.value->text = default_sql;
	return command;
}

Command SetNotNull(const std::string &table, const std::string &column) {
	Command command = Of(CommandKind::SetNotNull, table);
	command.column = column;
	return command;
}

Command Comment(const std::string &table, const std::string &column, const std::string &comment) {
	Command command = Of(CommandKind::Comment, table);
	command.column = column;
	command.text = comment;
	return command;
}

Command SetSession(const std::string &option, ScalarPtr value) {
	Command command = Of(CommandKind::SetSession);
	command.text = option;
	command.value = std::move(value);
	return command;
}

Command ResetSession(const std::string &option) {
	Command command = Of(CommandKind::ResetSession);
	command.text = option;
	return command;
}

Command CatalogText(const std::string &statement) {
	Command command = Of(CommandKind::CatalogText);
	command.text = statement;
	return command;
}

Command Describe(std::unique_ptr<Statement> query) {
	Command command = Of(CommandKind::Describe);
	command.query = std::move(query);
	return command;
}

Command Begin() {
	return Of(CommandKind::Begin);
}

Command Commit() {
	return Of(CommandKind::Commit);
}

Command Rollback() {
	return Of(CommandKind::Rollback);
}

} // namespace drev::plan
