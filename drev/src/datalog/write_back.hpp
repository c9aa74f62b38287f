// Writing a relation's derived rows back in bulk: when rebuilding its table
// pays, and the statements that make a rebuilt table the same as the one it
// replaces. Free of DuckDB: the engine reads the table's description from the
// catalog and runs the statements.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datalog/memory.hpp"

namespace drev::datalog {

// True when writing `changes` rows (inserted plus deleted) into a keyed table
// that holds `rows_after` rows once written costs more through the key's index
// than building the whole table again and its index in one go: each indexed
// write costs several times a row of a bulk index build, and a rebuild has a
// fixed cost of a few statements.
bool RebuildPays(size_t rows_after, size_t changes);

// Each code's place when the keys are ordered by value (integers by number,
// text byte by byte), as DuckDB orders the key columns.
std::vector<memory::Code> KeyRanks(const memory::KeyDictionary &keys);

// Orders distinct `pairs` by (rank of left, rank of right): rows in key order
// make the table's key index cheaper to build. Linear in the pairs: grouped by
// left key first, then each group through a bitmap of right keys.
void SortByKeyOrder(std::vector<std::pair<memory::Code, memory::Code>> &pairs,
                    const std::vector<memory::Code> &ranks);

// Every pair of a bit matrix over `ranks.size()` nodes, ordered as
// SortByKeyOrder orders them: rows taken in rank order, each row's bits put
// in rank order through a bitmap of its own (threads over runs of rows).
// Costs a pass over the pairs and a word per 64 nodes a row, never a sort.
std::vector<std::pair<memory::Code, memory::Code>> MatrixPairsInKeyOrder(const memory::PairSet &matrix,
                                                                         const std::vector<memory::Code> &ranks);

// A table as the catalog describes it.
struct TableShape {
	std::string sql;                    // CREATE TABLE as the catalog renders it
	std::optional<std::string> comment; // the table's own
	struct Column {
		std::string name;
		std::string type;
		std::optional<std::string> default_value;
		bool nullable = true;
		std::optional<std::string> comment;
	};
	std::vector<Column> columns;
	struct Constraint {
		std::string type; // PRIMARY KEY, NOT NULL, UNIQUE, CHECK, FOREIGN KEY
		std::vector<std::string> columns;
	};
	std::vector<Constraint> constraints;
	std::vector<std::optional<std::string>> index_sql; // CREATE INDEX of each index of its own
	size_t dependents = 0; // catalog entries other than its own indexes that need the table (foreign keys)
};

// The statements that make `build` (a copy of `table`'s columns, filled) the
// table `table` was: `finish` before the swap (defaults, NOT NULLs, the primary
// key built over every row at once), `swap` inside one transaction (the old
// table dropped, `build` renamed, indexes and comments made again).
struct RebuildPlan {
	std::vector<std::string> finish;
	std::vector<std::string> swap;
};

// The plan, or nothing with `why` set when the table holds what a rebuild
// cannot make again (CHECK, UNIQUE or foreign-key constraints, generated
// columns, an index whose definition is unknown, a table others depend on).
std::optional<RebuildPlan> PlanRebuild(const TableShape &shape, const std::string &table, const std::string &build,
                                       std::string &why);

} // namespace drev::datalog
