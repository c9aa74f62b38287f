// See settle_transaction.hpp.
#include "datalog/settle_transaction.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "common/sql_text.hpp"
#include "compiler/printer.hpp"
#include "datalog/memory_run_kept.hpp"
#include "engine/interrupt.hpp"

namespace drev {

namespace {

// DuckDB's answer to any statement after one failed inside a transaction, the
// COMMIT included (which names the first failure, though not the rule at fault).
bool TransactionAborted(const std::exception &error) {
	std::string text = error.what();
	return text.find("Current transaction is aborted") != std::string::npos ||
	       text.find("Failed to commit") != std::string::npos;
}

// The tables of `names` the connection's schema lacks, in one catalog read.
std::set<std::string> Missing(SqlSession &sql, const std::vector<std::string> &names) {
	std::set<std::string> missing(names.begin(), names.end());
	if (missing.empty()) {
		return missing;
	}
	std::string listed;
	for (auto &name : missing) {
		listed += (listed.empty() ? "" : ", ") + QuoteString(name);
	}
	for (auto &row : sql.Query("SELECT table_name FROM duckdb_tables() WHERE database_name = current_database() AND "
	                           "schema_name = current_schema() AND NOT temporary AND table_name IN (" +
	                           listed + ")")) {
		if (row[0]) {
			missing.erase(*row[0]);
		}
	}
	return missing;
}

// Ends the settle's transaction by ROLLBACK (unless a failed COMMIT ended it
// already), with every cache that described what it held.
void RollBack(SqlSession &sql, const std::vector<std::string> &heads) {
	sql.SetSettleTransaction(false);
	sql.TablesSettled().clear(); // looked for again at the next settle
	memory_run::ForgetKeptPairs(heads);
	try {
		sql.Execute(PrintCommand(plan::Rollback()));
	} catch (const InternalSqlError &) {
		// a failed COMMIT ended the transaction itself; the failure reported is the first
	}
}

} // namespace

int64_t InSettleTransaction(SqlSession &sql, const std::vector<std::string> &heads,
                            const std::vector<std::string> &table_names, const std::vector<std::string> &tables_to_make,
                            const std::function<int64_t()> &evaluate) {
	auto held = sql.Hold(); // no other call's statement inside the transaction
	sql.Execute(PrintCommand(plan::Begin()));
	sql.SetSettleTransaction(true);
	sql.TablesWrittenInSettle().clear();
	auto &known = sql.TablesSettled();
	try {
		std::vector<std::string> unknown;
		for (auto &name : table_names) {
			if (!known.count(name)) {
				unknown.push_back(name);
			}
		}
		auto missing = Missing(sql, unknown);
		for (size_t i = 0; i < table_names.size() && !missing.empty(); ++i) {
			if (missing.count(table_names[i])) {
				sql.Execute(tables_to_make[i]);
				missing.erase(table_names[i]);
			}
		}
		auto derived = evaluate();
		sql.SetSettleTransaction(false);
		sql.Execute(PrintCommand(plan::Commit()));
		known.insert(table_names.begin(), table_names.end());
		return derived;
	} catch (const std::exception &error) {
		RollBack(sql, heads);
		if (!TransactionAborted(error)) {
			throw;
		}
	} catch (...) {
		RollBack(sql, heads);
		throw;
	}
	InterruptWatch().ThrowIfRequested();
	return evaluate();
}

void HoldBetweenStrataForTest() {
	// read at each call: a test sets it once the settles it does not stop are done
	const char *fd_text = std::getenv("DREV_HOLD_SETTLE_BETWEEN_STRATA_FD");
	if (!fd_text || !*fd_text) {
		return;
	}
	int fd = std::atoi(fd_text);
	static const char line[] = "between strata\n";
	if (write(fd, line, sizeof(line) - 1) < 0) {
		return;
	}
	while (true) {
		std::this_thread::sleep_for(std::chrono::hours(1));
	}
}

} // namespace drev
