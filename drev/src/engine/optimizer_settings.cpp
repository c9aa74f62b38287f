#include "engine/optimizer_settings.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <string>

namespace drev {

namespace {

constexpr const char *kMisMergingOptimizer = "common_subplan";

// Runs `sql` on `connection`; answers the first value of its first row (empty when none).
std::string RunReadingFirst(duckdb_connection connection, const std::string &sql) {
	duckdb_result result;
	if (duckdb_query(connection, sql.c_str(), &result) == DuckDBError) {
		const char *error = duckdb_result_error(&result);
		std::string text = error && *error ? error : "statement failed";
		duckdb_destroy_result(&result);
		throw std::runtime_error("drev: could not set the optimizers it relies on: " + text);
	}
	std::string value;
	if (duckdb_column_count(&result) > 0 && duckdb_row_count(&result) > 0 &&
	    !duckdb_value_is_null(&result, 0, 0)) {
		char *text = duckdb_value_varchar(&result, 0, 0);
		value = text ? text : "";
		duckdb_free(text);
	}
	duckdb_destroy_result(&result);
	return value;
}

std::string Trimmed(const std::string &text) {
	size_t from = text.find_first_not_of(" \t");
	size_t to = text.find_last_not_of(" \t");
	return from == std::string::npos ? std::string() : text.substr(from, to - from + 1);
}

bool Lists(const std::string &names, const std::string &wanted) {
	std::stringstream stream(names);
	std::string name;
	while (std::getline(stream, name, ',')) {
		name = Trimmed(name);
		std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
		if (name == wanted) {
			return true;
		}
	}
	return false;
}

} // namespace

void DisableMisMergingOptimizers(duckdb_connection connection) {
	// a DuckDB without the optimizer has nothing to turn off, and refuses its name
	const std::string known = RunReadingFirst(
	    connection, std::string("SELECT count(*) FROM duckdb_optimizers() WHERE name = '") + kMisMergingOptimizer + "'");
	std::string disabled = Trimmed(RunReadingFirst(connection, "SELECT current_setting('disabled_optimizers')"));
	if (known == "0" || Lists(disabled, kMisMergingOptimizer)) {
		return;
	}
	std::string listed = disabled.empty() ? kMisMergingOptimizer : disabled + "," + kMisMergingOptimizer;
	std::string quoted;
	for (char c : listed) {
		quoted += c == '\'' ? std::string("''") : std::string(1, c);
	}
	RunReadingFirst(connection, "SET GLOBAL disabled_optimizers = '" + quoted + "'");
}

} // namespace drev
