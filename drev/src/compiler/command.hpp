// Commands: the statements the engine runs itself beside queries (creating,
// filling, updating, emptying, keying and swapping tables; transactions),
// built as values like plans and written only by the printer (PrintCommand).
// A command reads through plan statements, so a rule's compiled body goes into
// a round's INSERT ... SELECT as the plan it is, never as pasted text.
#pragma once

#include <string>
#include <vector>

#include "compiler/plan.hpp"

namespace drev::plan {

enum class CommandKind : uint8_t {
	Select,        // query
	CreateTableAs, // CREATE [OR REPLACE] [TEMP] TABLE [IF NOT EXISTS] table AS query
	InsertSelect,  // INSERT INTO table [(columns)] query
	Update,        // UPDATE table [AS alias] SET assignments [FROM from] [WHERE condition]
	Delete,        // DELETE FROM table [AS alias] [USING from] [WHERE condition]
	DropTable,     // DROP TABLE [IF EXISTS] table
	AddPrimaryKey, // ALTER TABLE table ADD PRIMARY KEY (columns)
	RenameTable,   // ALTER TABLE table RENAME TO new_name
	Describe,      // DESCRIBE query: binds it, reads nothing
	SetDefault,    // ALTER TABLE table ALTER COLUMN column SET DEFAULT value
	SetNotNull,    // ALTER TABLE table ALTER COLUMN column SET NOT NULL
	Comment,       // COMMENT ON TABLE table IS text, or ON COLUMN table.column
	SetSession,    // SET SESSION option = value
	ResetSession,  // RESET SESSION option
	CatalogText,   // a statement as the catalog rendered it (an index's CREATE INDEX), run as it stands
	Begin,
	Commit,
	Rollback,
};

struct Assignment {
	std::string column;
	ScalarPtr value;
};

struct Command {
	CommandKind kind = CommandKind::Select;
	std::vector<std::string> table; // the table written, identifier parts
	std::string alias;              // Update, Delete: the table's alias
	bool temporary = false;         // CreateTableAs
	bool or_replace = false;        // CreateTableAs
	bool if_not_exists = false;     // CreateTableAs
	bool if_exists = false;         // DropTable
	std::vector<std::string> columns; // InsertSelect (empty: every column), AddPrimaryKey
	std::unique_ptr<Statement> query; // Select, CreateTableAs, InsertSelect, Describe
	std::vector<Assignment> assignments; // Update
	RelPtr from;                          // Update, Delete: the rows it reads besides the table
	ScalarPtr condition;                  // Update, Delete: WHERE
	std::string new_name;                 // RenameTable
	// SetDefault, SetNotNull, Comment (empty: the table's own comment): the column.
	std::string column;
	ScalarPtr value;  // SetDefault: the default; SetSession: the option's value
	std::string text; // Comment: the comment; SetSession, ResetSession: the option; CatalogText: the statement
};

// A statement over one relation (its top may be a Project, Filter, ...).
std::unique_ptr<Statement> MakeStatement(RelPtr root);
// A whole statement (CTEs included) read as a table under `alias`.
RelPtr MakeDerived(std::unique_ptr<Statement> statement, std::string alias);
// SELECT [DISTINCT] <items> FROM input: each item an expression and its name.
RelPtr MakeProject(RelPtr input, std::vector<ProjectItem> items, bool distinct = false);
RelPtr MakeFilter(RelPtr input, ScalarPtr condition);
RelPtr MakeJoin(JoinKind kind, RelPtr left, RelPtr right, ScalarPtr condition);
// SELECT <columns> FROM table AS alias.
std::unique_ptr<Statement> SelectColumns(const std::string &table, const std::vector<std::string> &columns,
                                         const std::string &alias = "t");
// SELECT [DISTINCT] alias.c AS c, ... FROM from: the columns named `names`
// (defaulting to the columns' own names).
std::unique_ptr<Statement> SelectColumnsOf(RelPtr from, const std::string &alias,
                                           const std::vector<std::string> &columns, bool distinct = false,
                                           const std::vector<std::string> &names = {});
// left.c <op> right.c for every column, all of them.
ScalarPtr ColumnsMatch(const std::string &left, const std::string &right, const std::vector<std::string> &columns,
                       CompareOp op = CompareOp::Eq);
// [NOT] EXISTS (SELECT 1 FROM rows WHERE condition).
ScalarPtr ExistsIn(RelPtr rows, ScalarPtr condition, bool negated = false);
// The statement's columns and their types, no rows: <statement> LIMIT 0.
std::unique_ptr<Statement> LimitZero(std::unique_ptr<Statement> statement);
// left <set operation> right.
std::unique_ptr<Statement> MakeSetOperation(SetOpKind kind, std::unique_ptr<Statement> left,
                                            std::unique_ptr<Statement> right);

Command SelectCommand(std::unique_ptr<Statement> query);
Command CreateTableAs(const std::string &table, std::unique_ptr<Statement> query, bool temporary = false,
                      bool or_replace = false, bool if_not_exists = false);
Command InsertSelect(const std::string &table, std::vector<std::string> columns, std::unique_ptr<Statement> query);
Command UpdateFrom(const std::string &table, const std::string &alias, std::vector<Assignment> assignments,
                   RelPtr from, ScalarPtr condition);
Command DeleteWhere(const std::string &table, const std::string &alias, ScalarPtr condition);
// DELETE FROM table AS alias USING from WHERE condition: the rows of `from`
// joined to the table's, which DuckDB hashes once, where a semi-join in the
// condition (EXISTS) costs several times as much per row of the table.
Command DeleteUsing(const std::string &table, const std::string &alias, RelPtr from, ScalarPtr condition);
Command DropTable(const std::string &table, bool if_exists = true);
Command AddPrimaryKey(const std::string &table, std::vector<std::string> columns);
Command RenameTable(const std::string &table, std::string new_name);
Command Describe(std::unique_ptr<Statement> query);
// `default_sql` is a default expression as the catalog renders it.
Command SetDefault(const std::string &table, const std::string &column, const std::string &default_sql);
Command SetNotNull(const std::string &table, const std::string &column);
// COMMENT ON COLUMN table.column, or ON TABLE table when `column` is empty.
Command Comment(const std::string &table, const std::string &column, const std::string &comment);
// SET SESSION option = value, for this connection only.
Command SetSession(const std::string &option, ScalarPtr value);
Command ResetSession(const std::string &option);
// A statement the catalog rendered (DuckDB's own text of an index it holds),
// run again as it stands: the one way text from outside the plan becomes a
// statement, and only text DuckDB wrote itself.
Command CatalogText(const std::string &statement);
Command Begin();
Command Commit();
Command Rollback();

} // namespace drev::plan
