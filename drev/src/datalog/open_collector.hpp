// Reading pairs of keys from SQL into the engine's memory on every thread of
// the scan: while a collector is open, the scalar
// `drev_datalog_collect(token, s, t)` (functions/datalog_collect.cpp) hands
// each chunk of (s, t) rows to it and answers 1 per pair taken, so
// `SELECT sum(drev_datalog_collect(token, s, t)) FROM table` reads a table
// into a bit matrix as fast as DuckDB scans it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "compiler/command.hpp"
#include "datalog/collect.hpp"

namespace drev {

inline constexpr const char *kCollectFunction = "drev_datalog_collect";

// Opens `collector` under a token of its own for as long as it lives.
class OpenCollector {
public:
	explicit OpenCollector(memory::PairCollector &collector);
	~OpenCollector();
	OpenCollector(const OpenCollector &) = delete;
	OpenCollector &operator=(const OpenCollector &) = delete;
	// SELECT sum(<the call over alias.left, alias.right>) AS n, count(*) AS
	// rows FROM rows AS alias: the statement that reads `rows` into the
	// collector, and counts them all (a row with a missing key included).
	std::unique_ptr<plan::Statement> Read(plan::RelPtr rows, const std::string &alias, const std::string &left,
	                                      const std::string &right) const;

private:
	uint64_t token_;
};

// The collector open under `token`, or null. One is closed only after the
// statement calling it has returned.
memory::PairCollector *FindOpenCollector(uint64_t token);

} // namespace drev
