// A grounding's rows read by the caller, in the caller's own statements, and
// handed to the solve: how a problem is grounded inside the caller's open
// transaction, whose uncommitted rows the engine's own connection cannot see.
//
// The library asks for the feed statement (FeedSql: every grounding query of
// the problem, planned afresh with every key read as text, in one UNION ALL),
// runs it on its own connection, where drev_feed_rows gathers the rows into
// one BLOB (Encode), and passes that BLOB to the solve (Decode), which hands
// each query its rows in place of running it. Nothing of the grounding is read
// on the engine's connection and nothing is kept for a later solve to compare
// with: the next solve outside the transaction compares with what the last one
// there read.
//
// The rows of one query are put in one order whatever order the statement's
// threads gave them in, so the same data grounds the same program.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drev::solve {

// One row of a grounding query: its key and bound columns as text, and its
// coefficient when it has one (NULL otherwise, or when its value is).
struct FedRow {
	std::vector<std::optional<std::string>> keys;
	std::optional<double> coefficient;

	bool operator<(const FedRow &other) const {
		return keys != other.keys ? keys < other.keys : coefficient < other.coefficient;
	}
};

// The rows of one query as columns, as the grounder reads a chunk.
struct FedQuery {
	size_t columns = 0, rows = 0;
	std::vector<std::vector<std::string>> texts;      // per column, a text a row ("" when NULL)
	std::vector<std::vector<std::string_view>> views; // the same, as the grounder reads them
	std::vector<std::vector<uint64_t>> validity;      // per column, a bit a row
	std::vector<double> coefficients;
	std::vector<uint64_t> coefficient_validity;
};

// The rows of a grounding's queries by their place in its plan; a query with
// no rows has no entry.
struct FedGrounding {
	std::map<int32_t, FedQuery> queries;
};

// The BLOB of the rows gathered per query, each query's rows sorted.
std::string EncodeFedRows(std::map<int32_t, std::vector<FedRow>> &rows);

// The rows of a BLOB EncodeFedRows made. Throws std::invalid_argument on any
// other bytes.
FedGrounding DecodeFedRows(std::string_view blob);

// The name of the aggregate the feed statement gathers its rows with.
constexpr const char *kFeedFunction = "drev_feed_rows";

// The feed statement over the grounding queries' SQL texts, query i's rows
// tagged i; `columns[i]` key columns each, and a coefficient after them when
// `coefficient[i]`. With no query, a statement of no rows.
std::string FeedSql(const std::vector<std::string> &texts, const std::vector<size_t> &columns,
                    const std::vector<bool> &coefficient);

} // namespace drev::solve
