// Rows held in the engine's memory, handed to SQL without a stage table: while
// a source is open, the table function `drev_datalog_rows(token)`
// (functions/datalog_rows.cpp) scans it, so the rows go straight into
// `INSERT ... SELECT` or `CREATE TABLE ... AS`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/plan.hpp"
#include "engine/capi.hpp"

namespace drev {

inline constexpr const char *kRowsFunction = "drev_datalog_rows";

class RowSource {
public:
	virtual ~RowSource() = default;
	virtual std::vector<duckdb_type> Types() const = 0;
	virtual size_t Rows() const = 0;
	// Writes rows [from, from + count) at the chunk's rows 0..count-1.
	virtual void Write(duckdb_data_chunk chunk, size_t from, size_t count) const = 0;
};

// Opens `source` under a token of its own for as long as it lives.
class OpenRowSource {
public:
	explicit OpenRowSource(const RowSource &source);
	~OpenRowSource();
	OpenRowSource(const OpenRowSource &) = delete;
	OpenRowSource &operator=(const OpenRowSource &) = delete;
	// The rows as a relation under `alias`, its columns named `columns`.
	plan::RelPtr Rows(const std::string &alias, std::vector<std::string> columns) const;

private:
	uint64_t token_;
};

// The source open under `token`, or null. A source is closed only after the
// statement scanning it has returned, so a bound scan never outlives its source.
const RowSource *FindOpenRowSource(uint64_t token);

} // namespace drev
