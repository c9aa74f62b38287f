// Writing a relation's derived rows back in bulk: when rebuilding its table
// pays, and the statements that make a rebuilt table the same as the one it
// replaces. Free of DuckDB: the engine reads the table's description from the
// catalog and runs the statements.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datalog/memory.hpp"

namespace drev::datalog {

// True when inserting `inserted` rows into a keyed table and deleting
// `removed` from it, which then holds `rows_after` rows, costs more through the
// key's index than building the whole table again and its index in one go:
// each indexed write costs several times a row of a bulk index build (a
// deletion several times an insertion), and a rebuild has a fixed cost of a
// few statements.
bool RebuildPays(size_t rows_after, size_t inserted, size_t removed);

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

// The pairs of a bit matrix over every key, rows and bits put in key order:
// row r holds the left key of rank r, its bit c the right key of rank c. A
// bulk write reads them in that order without a list of pairs being made
// (half a megabyte of bits against eleven of pairs on a 2,047-node tree).
struct RankedMatrix {
	size_t nodes = 0, row_words = 0;
	std::vector<uint64_t> words;
	std::vector<size_t> start;              // nodes + 1 running counts of the rows' pairs
	std::vector<memory::Code> code_at;      // the code of each rank
	size_t Pairs() const {
		return start.empty() ? 0 : start.back();
	}
	// Pairs [from, from + count) in order, as codes, each handed to `pair`.
	template <class Pair>
	void Visit(size_t from, size_t count, Pair &&pair) const;
	// Every pair as a list, in the same order.
	std::vector<std::pair<memory::Code, memory::Code>> List() const;
};

// `matrix` (over `ranks.size()` nodes) in key order, on threads over its rows.
RankedMatrix RankMatrix(const memory::PairSet &matrix, const std::vector<memory::Code> &ranks);

template <class Pair>
void RankedMatrix::Visit(size_t from, size_t count, Pair &&pair) const {
	if (count == 0) {
		return;
	}
	// the row holding pair `from`, and how many of its pairs come before it
	size_t row = size_t(std::upper_bound(start.begin(), start.end(), from) - start.begin()) - 1;
	size_t skip = from - start[row];
	for (; count && row < nodes; ++row, skip = 0) {
		const uint64_t *bits = words.data() + row * row_words;
		for (size_t w = 0; w < row_words && count; ++w) {
			uint64_t word = bits[w];
			if (skip) {
				size_t here = size_t(std::popcount(word));
				if (skip >= here) {
					skip -= here;
					continue;
				}
				for (; skip; --skip) {
					word &= word - 1;
				}
			}
			for (; word && count; word &= word - 1, --count) {
				pair(code_at[row], code_at[w * 64 + size_t(__builtin_ctzll(word))]);
			}
		}
	}
}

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
