// Fuzzing of every SQL function the engine registers, through a real DuckDB
// with the extension loaded.
//
// The targets come from DuckDB's own function registry: the functions and
// settings listed once the extension is loaded that were not listed before,
// each overload with its parameter types and names. So a function is covered
// the moment it is registered. Each is called with hostile arguments (NULL in
// every position, empty and 1 MB texts, deep nesting, wrong types, huge and
// negative numbers, empty and huge lists), then the corpus of calls the Python
// tests make (fuzz/corpus/sql_cases.jsonl, fuzz/record_sql_corpus.py) is
// replayed with its engine calls mutated, until the time given runs out.
//
// Fails on a crash or a sanitizer report (the process ends), on a statement
// that runs past its bound (interrupted, then given as long again), on an
// internal or fatal error of the database, on an engine refusal whose text is
// not valid UTF-8 or does not name the engine ("drev"), and on a leak (the
// leak checker, at exit). A failure prints its statement and writes it whole
// to fuzz_sql_functions.failure.sql.
//
// DuckDB is the Python package's build of it, opened with dlopen: the module
// exports the C API, and its references to the interpreter are met by
// opening libpython first (never initialised: no Python code runs).
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "duckdb.h"
#include "mutate.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The C API, bound from the DuckDB library at run time
// ---------------------------------------------------------------------------

struct Api {
	decltype(&duckdb_create_config) create_config;
	decltype(&duckdb_set_config) set_config;
	decltype(&duckdb_destroy_config) destroy_config;
	decltype(&duckdb_open_ext) open_ext;
	decltype(&duckdb_close) close;
	decltype(&duckdb_connect) connect;
	decltype(&duckdb_disconnect) disconnect;
	decltype(&duckdb_interrupt) interrupt;
	decltype(&duckdb_query) query;
	decltype(&duckdb_destroy_result) destroy_result;
	decltype(&duckdb_result_error) result_error;
	decltype(&duckdb_result_error_type) result_error_type;
	decltype(&duckdb_row_count) row_count;
	decltype(&duckdb_column_count) column_count;
	decltype(&duckdb_value_varchar) value_varchar;
	decltype(&duckdb_value_is_null) value_is_null;
	decltype(&duckdb_free) free;
};

Api api;

[[noreturn]] void Die(const std::string &message) {
	std::fprintf(stderr, "fuzz_sql_functions: %s\n", message.c_str());
	std::fflush(stderr);
	std::_Exit(2);
}

template <class F>
void Bind(void *library, F &slot, const char *name) {
	slot = reinterpret_cast<F>(dlsym(library, name));
	if (!slot) {
		Die(std::string("the DuckDB library lacks ") + name);
	}
}

void LoadApi(const std::string &duckdb_library, const std::string &python_library) {
	if (!python_library.empty() && !dlopen(python_library.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
		Die("cannot open " + python_library + ": " + dlerror());
	}
	void *library = dlopen(duckdb_library.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!library) {
		Die("cannot open " + duckdb_library + ": " + dlerror());
	}
	Bind(library, api.create_config, "duckdb_create_config");
	Bind(library, api.set_config, "duckdb_set_config");
	Bind(library, api.destroy_config, "duckdb_destroy_config");
	Bind(library, api.open_ext, "duckdb_open_ext");
	Bind(library, api.close, "duckdb_close");
	Bind(library, api.connect, "duckdb_connect");
	Bind(library, api.disconnect, "duckdb_disconnect");
	Bind(library, api.interrupt, "duckdb_interrupt");
	Bind(library, api.query, "duckdb_query");
	Bind(library, api.destroy_result, "duckdb_destroy_result");
	Bind(library, api.result_error, "duckdb_result_error");
	Bind(library, api.result_error_type, "duckdb_result_error_type");
	Bind(library, api.row_count, "duckdb_row_count");
	Bind(library, api.column_count, "duckdb_column_count");
	Bind(library, api.value_varchar, "duckdb_value_varchar");
	Bind(library, api.value_is_null, "duckdb_value_is_null");
	Bind(library, api.free, "duckdb_free");
}

std::string Excerpt(const std::string &sql, size_t bytes = 600) {
	return drev::Utf8Valid(drev::Utf8Excerpt(sql, bytes));
}

// ---------------------------------------------------------------------------
// A statement's bound: interrupted past it, given up on past twice it
// ---------------------------------------------------------------------------

class Watchdog {
public:
	explicit Watchdog(double seconds) : bound_(std::chrono::duration_cast<Clock::duration>(
	                                        std::chrono::duration<double>(seconds))) {
		thread_ = std::thread([this] { Watch(); });
	}
	~Watchdog() {
		{
			std::lock_guard<std::mutex> lock(mutex_);
			quit_ = true;
		}
		changed_.notify_all();
		thread_.join();
	}
	void Arm(duckdb_connection connection, const std::string &sql) {
		std::lock_guard<std::mutex> lock(mutex_);
		connection_ = connection;
		sql_ = &sql;
		deadline_ = Clock::now() + bound_;
		interrupted_ = false;
		armed_ = true;
		changed_.notify_all();
	}
	void Disarm() {
		std::lock_guard<std::mutex> lock(mutex_);
		armed_ = false;
	}

private:
	void Watch() {
		std::unique_lock<std::mutex> lock(mutex_);
		while (!quit_) {
			if (!armed_) {
				changed_.wait(lock);
				continue;
			}
			if (changed_.wait_until(lock, deadline_) == std::cv_status::no_timeout || !armed_) {
				continue;
			}
			if (!interrupted_) {
				interrupted_ = true;
				deadline_ += bound_;
				api.interrupt(connection_);
				continue;
			}
			std::fprintf(stderr,
			             "fuzz_sql_functions: FAILED: a statement ran past %.0f s and did not stop when "
			             "interrupted:\n  %s\n",
			             2 * std::chrono::duration<double>(bound_).count(), Excerpt(*sql_).c_str());
			std::ofstream("fuzz_sql_functions.failure.sql") << *sql_ << ";\n";
			std::fflush(stderr);
			std::_Exit(1);
		}
	}

	Clock::duration bound_;
	std::mutex mutex_;
	std::condition_variable changed_;
	bool armed_ = false, interrupted_ = false, quit_ = false;
	Clock::time_point deadline_;
	duckdb_connection connection_ = nullptr;
	const std::string *sql_ = nullptr;
	std::thread thread_;
};

// ---------------------------------------------------------------------------
// A database with the engine loaded
// ---------------------------------------------------------------------------

struct Settings {
	std::string extension, highs_library, onnxruntime;
	double call_seconds = 30;
	bool trace = false; // each statement to standard error before it runs
};

struct Outcome {
	bool ok = true;
	duckdb_error_type type = DUCKDB_ERROR_INVALID;
	std::string message;
	std::vector<std::vector<std::string>> rows; // the first few, as text
};

class Database {
public:
	Database(const Settings &settings, Watchdog &watchdog) : watchdog_(watchdog), trace_(settings.trace) {
		duckdb_config config;
		if (api.create_config(&config) != DuckDBSuccess) {
			Die("cannot make a DuckDB configuration");
		}
		api.set_config(config, "allow_unsigned_extensions", "true");
		// two threads, as CI has cores: DuckDB's parallel paths run, the
		// engine's threads share them
		api.set_config(config, "threads", "2");
		char *error = nullptr;
		duckdb_state state = api.open_ext(nullptr, &database_, config, &error);
		api.destroy_config(&config);
		if (state != DuckDBSuccess) {
			Die(std::string("cannot open DuckDB: ") + (error ? error : "?"));
		}
		if (api.connect(database_, &connection_) != DuckDBSuccess) {
			Die("cannot connect to DuckDB");
		}
		Require("LOAD '" + settings.extension + "'");
		if (!settings.highs_library.empty()) {
			Require("SET drev_highs_library_path = '" + settings.highs_library + "'");
		}
		if (!settings.onnxruntime.empty()) {
			Require("SET drev_onnxruntime_override_path = '" + settings.onnxruntime + "'");
		}
	}
	~Database() {
		api.disconnect(&connection_);
		api.close(&database_);
	}
	Database(const Database &) = delete;
	Database &operator=(const Database &) = delete;

	Outcome Run(const std::string &sql, size_t keep_rows = 64) {
		Outcome outcome;
		duckdb_result result;
		if (trace_) {
			long pages = 0, resident = 0;
			if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
				if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
					resident = 0;
				}
				std::fclose(statm);
			}
			std::fprintf(stderr, "fuzz_sql_functions: [%ld MB] %s\n", resident * 4096 / (1 << 20),
			             Excerpt(sql, 300).c_str());
		}
		watchdog_.Arm(connection_, sql);
		duckdb_state state = api.query(connection_, sql.c_str(), &result);
		watchdog_.Disarm();
		if (state != DuckDBSuccess) {
			outcome.ok = false;
			const char *message = api.result_error(&result);
			outcome.message = message ? message : "";
			outcome.type = api.result_error_type(&result);
		} else {
			// every value read back as text: the engine's answers convert
			idx_t rows = std::min<idx_t>(api.row_count(&result), keep_rows);
			idx_t columns = api.column_count(&result);
			for (idx_t row = 0; row < rows; ++row) {
				std::vector<std::string> cells;
				for (idx_t column = 0; column < columns; ++column) {
					char *text = api.value_varchar(&result, column, row);
					cells.emplace_back(text ? text : "NULL");
					api.free(text);
				}
				outcome.rows.push_back(std::move(cells));
			}
		}
		api.destroy_result(&result);
		return outcome;
	}

	// A statement of the driver's own: it must succeed.
	Outcome Require(const std::string &sql) {
		Outcome outcome = Run(sql, SIZE_MAX);
		if (!outcome.ok) {
			Die("the driver's own statement failed: " + Excerpt(sql) + "\n  " + outcome.message);
		}
		return outcome;
	}

private:
	Watchdog &watchdog_;
	bool trace_ = false;
	duckdb_database database_ = nullptr;
	duckdb_connection connection_ = nullptr;
};

// ---------------------------------------------------------------------------
// Judging an outcome
// ---------------------------------------------------------------------------

struct Tally {
	uint64_t statements = 0, answered = 0, refused = 0, failures = 0;
	bool keep_going = false;
};

void Fail(Tally &tally, const std::string &sql, const std::string &why) {
	++tally.failures;
	std::fprintf(stderr, "fuzz_sql_functions: FAILED: %s\n  statement: %s\n", why.c_str(), Excerpt(sql).c_str());
	std::ofstream("fuzz_sql_functions.failure.sql", std::ios::app) << "-- " << Excerpt(why, 300) << "\n"
	                                                                << sql << ";\n";
	if (!tally.keep_going) {
		std::fflush(stderr);
		std::_Exit(1);
	}
}

// DuckDB's own refusals of a call (a parse, a bind to no overload, a cast, a
// missing table, an interrupt) need not name the engine; everything the engine
// raises reaches DuckDB as invalid input or a binder error from inside a
// function, and must.
bool DuckDbsOwnRefusal(const Outcome &outcome) {
	switch (outcome.type) {
	case DUCKDB_ERROR_PARSER:
	case DUCKDB_ERROR_SYNTAX:
	case DUCKDB_ERROR_CATALOG:
	case DUCKDB_ERROR_CONVERSION:
	case DUCKDB_ERROR_OUT_OF_RANGE:
	case DUCKDB_ERROR_MISMATCH_TYPE:
	case DUCKDB_ERROR_INTERRUPT:
	case DUCKDB_ERROR_CONSTRAINT:
	case DUCKDB_ERROR_TRANSACTION:
	case DUCKDB_ERROR_DEPENDENCY:
	case DUCKDB_ERROR_NOT_IMPLEMENTED:
	case DUCKDB_ERROR_DIVIDE_BY_ZERO:
	case DUCKDB_ERROR_IO:
	case DUCKDB_ERROR_PERMISSION:
	case DUCKDB_ERROR_PARAMETER_NOT_RESOLVED:
	case DUCKDB_ERROR_PARAMETER_NOT_ALLOWED:
	case DUCKDB_ERROR_MISSING_EXTENSION:
	case DUCKDB_ERROR_SEQUENCE:
		return true;
	case DUCKDB_ERROR_BINDER:
		// the engine's table functions refuse at bind time: their texts name it
		return outcome.message.find("drev") == std::string::npos;
	case DUCKDB_ERROR_INVALID_INPUT:
		// DuckDB's casts of a named argument, a setting's value or a literal, and
		// a prepared statement's missing values
		return outcome.message.find("Could not cast value") != std::string::npos ||
		       outcome.message.find("Failed to cast value") != std::string::npos ||
		       outcome.message.find("Could not convert string") != std::string::npos ||
		       outcome.message.find("Values were not provided") != std::string::npos;
	default:
		return false;
	}
}

void Judge(Tally &tally, const std::string &sql, const Outcome &outcome) {
	++tally.statements;
	if (outcome.ok) {
		++tally.answered;
		for (auto &row : outcome.rows) {
			for (auto &cell : row) {
				if (drev::Utf8InvalidAt(cell) != std::string::npos) {
					Fail(tally, sql, "an answer is not valid UTF-8: " + Excerpt(cell, 200));
					return;
				}
			}
		}
		return;
	}
	++tally.refused;
	const std::string &message = outcome.message;
	if (drev::Utf8InvalidAt(message) != std::string::npos) {
		Fail(tally, sql, "the error text is not valid UTF-8: " + Excerpt(message, 300));
	} else if (outcome.type == DUCKDB_ERROR_INTERNAL || outcome.type == DUCKDB_ERROR_FATAL ||
	           message.find("INTERNAL Error") != std::string::npos ||
	           message.find("FATAL Error") != std::string::npos) {
		Fail(tally, sql, "the database reported an internal error: " + Excerpt(message, 600));
	} else if (message.find("drev") == std::string::npos && !DuckDbsOwnRefusal(outcome)) {
		Fail(tally, sql, "a refusal that does not name the engine (error type " + std::to_string(outcome.type) +
		                     "): " + Excerpt(message, 600));
	}
}

// ---------------------------------------------------------------------------
// The targets: what the registry lists since the extension loaded
// ---------------------------------------------------------------------------

enum class Kind { Scalar, Aggregate, Table, Setting };

struct Parameter {
	std::string name; // "colN" for a positional one
	std::string type;
};

struct Target {
	std::string name;
	Kind kind = Kind::Scalar;
	std::vector<Parameter> parameters;
};

std::vector<std::string> Split(const std::string &text, char separator) {
	std::vector<std::string> parts;
	if (text.empty()) {
		return parts;
	}
	std::string part;
	std::stringstream in(text);
	while (std::getline(in, part, separator)) {
		parts.push_back(part);
	}
	return parts;
}

std::vector<Target> RegisteredTargets(const Settings &settings) {
	// A database without the engine lists DuckDB's own; one with it, those and the engine's.
	std::vector<Target> targets;
	duckdb_config config;
	api.create_config(&config);
	api.set_config(config, "allow_unsigned_extensions", "true");
	duckdb_database database;
	char *error = nullptr;
	if (api.open_ext(nullptr, &database, config, &error) != DuckDBSuccess) {
		Die("cannot open DuckDB");
	}
	api.destroy_config(&config);
	duckdb_connection connection;
	api.connect(database, &connection);
	auto run = [&](const std::string &sql) {
		duckdb_result result;
		if (api.query(connection, sql.c_str(), &result) != DuckDBSuccess) {
			Die("cannot read the registry: " + std::string(api.result_error(&result)));
		}
		std::vector<std::vector<std::string>> rows;
		for (idx_t row = 0; row < api.row_count(&result); ++row) {
			std::vector<std::string> cells;
			for (idx_t column = 0; column < api.column_count(&result); ++column) {
				char *text = api.value_varchar(&result, column, row);
				cells.emplace_back(text ? text : "");
				api.free(text);
			}
			rows.push_back(std::move(cells));
		}
		api.destroy_result(&result);
		return rows;
	};
	const std::string functions = "SELECT function_name, function_type, array_to_string(parameters, chr(31)), "
	                              "array_to_string(parameter_types, chr(31)) FROM duckdb_functions()";
	run("CREATE TEMP TABLE builtin_functions AS " + functions);
	run("CREATE TEMP TABLE builtin_settings AS SELECT name FROM duckdb_settings()");
	run("LOAD '" + settings.extension + "'");
	for (auto &row : run("SELECT * FROM (" + functions + " EXCEPT SELECT * FROM builtin_functions) ORDER BY ALL")) {
		Target target;
		target.name = row[0];
		if (row[1] == "scalar") {
			target.kind = Kind::Scalar;
		} else if (row[1] == "aggregate") {
			target.kind = Kind::Aggregate;
		} else if (row[1] == "table") {
			target.kind = Kind::Table;
		} else {
			continue; // a macro calls the functions fuzzed here
		}
		auto names = Split(row[2], '\x1f');
		auto types = Split(row[3], '\x1f');
		for (size_t i = 0; i < names.size() && i < types.size(); ++i) {
			target.parameters.push_back({names[i], types[i]});
		}
		targets.push_back(std::move(target));
	}
	for (auto &row : run("SELECT name, input_type FROM duckdb_settings() WHERE name NOT IN "
	                     "(SELECT name FROM builtin_settings) ORDER BY name")) {
		targets.push_back({row[0], Kind::Setting, {{"value", row[1]}}});
	}
	api.disconnect(&connection);
	api.close(&database);
	return targets;
}

// ---------------------------------------------------------------------------
// Hostile values, as SQL expressions, by parameter type
// ---------------------------------------------------------------------------

std::string Quote(const std::string &text) {
	std::string out = "'";
	for (char c : text) {
		out += c;
		if (c == '\'') {
			out += '\'';
		}
	}
	return out + "'";
}

const std::vector<std::string> kTexts = {
    "NULL", "''", "' '", "'x'", "repeat('x', 1048576)", "repeat('(', 100000)", "repeat('[', 100000)",
    "repeat('[1,', 20000)", "repeat('{\"a\":', 20000)", "repeat('[0,,,', 20000)", "'é名😀'", "chr(0)",
    "'x' || chr(0) || 'y'", "''''", "'\\'", "'\"'", "'%22'", "'%'", "'%FF%FE'", "'-1'", "'0'",
    "'99999999999999999999'", "'nan'", "'1e309'", "'/dev/zero'", "'/'", "'/nonexistent/drev/x'", "'SELECT 1'",
    "'SELECT * FROM range(3)'", "'[]'", "'{}'", "'[\"a\",\"b\"]'", "'[9,,,]'", "'FK:id'", "'JT:t:a:b'",
    "'`knows`*'", "'ANY_SHORTEST'", "'WALK'", "'pagerank'", "'auto'", "'rows'", "'drev_'",
    "repeat('é', 70000)", "repeat('😀', 300) || 'x'"};
const std::vector<std::string> kIntegers = {"NULL", "0", "1", "-1", "2", "1000", "2147483647", "-2147483648",
                                            "9223372036854775807", "-9223372036854775808", "4294967296"};
const std::vector<std::string> kDoubles = {"NULL", "0.0", "-1.0", "0.5", "1e308", "-1e308", "'nan'::DOUBLE",
                                           "'inf'::DOUBLE", "'-inf'::DOUBLE", "5e-324", "1e-9"};
const std::vector<std::string> kBooleans = {"NULL", "true", "false"};
const std::vector<std::string> kTextLists = {
    "NULL", "[]::VARCHAR[]", "[NULL]::VARCHAR[]", "['x']", "['', '']", "[repeat('x', 1048576)]",
    "list_transform(range(100000), i -> i::VARCHAR)", "['é名😀', chr(0)]", "['knows']", "['1', '1', '1']",
    "list_transform(range(3), i -> NULL::VARCHAR)"};
// Values of other types than a parameter's: DuckDB casts some, refuses the rest.
const std::vector<std::string> kWrongTypes = {"[1, 2]", "{'a': 1}", "'\\x00\\xFF'::BLOB", "DATE '2020-01-01'",
                                              "1.5", "-7", "'abc'", "true", "[[['x']]]",
                                              "map(['k'], ['v'])"};

const std::vector<std::string> &ValuesFor(const std::string &type) {
	if (type == "VARCHAR") {
		return kTexts;
	}
	if (type == "BIGINT" || type == "INTEGER" || type == "UBIGINT" || type == "HUGEINT" || type == "SMALLINT") {
		return kIntegers;
	}
	if (type == "DOUBLE" || type == "FLOAT") {
		return kDoubles;
	}
	if (type == "BOOLEAN") {
		return kBooleans;
	}
	if (type == "VARCHAR[]") {
		return kTextLists;
	}
	return kWrongTypes;
}

std::string CallOf(const Target &target, const std::vector<std::string> &arguments, int rows,
                   const std::vector<bool> &named_given) {
	if (target.kind == Kind::Setting) {
		return "SET " + target.name + " = " + arguments[0];
	}
	std::string list;
	for (size_t i = 0; i < arguments.size(); ++i) {
		const Parameter &p = target.parameters[i];
		bool positional = p.name.starts_with("col");
		if (!positional && !named_given[i]) {
			continue;
		}
		if (!list.empty()) {
			list += ", ";
		}
		list += positional ? arguments[i] : p.name + " := " + arguments[i];
	}
	switch (target.kind) {
	case Kind::Scalar:
		return rows == 1 ? "SELECT " + target.name + "(" + list + ")"
		                 : "SELECT " + target.name + "(" + list + ") FROM range(" + std::to_string(rows) + ")";
	case Kind::Aggregate:
		return "SELECT " + target.name + "(" + list + ") FROM range(" + std::to_string(rows) + ")";
	case Kind::Table:
		return "SELECT * FROM " + target.name + "(" + list + ") LIMIT 100";
	case Kind::Setting:
		break;
	}
	return "";
}

// ---------------------------------------------------------------------------
// Phase one: every target, every position, every hostile value
// ---------------------------------------------------------------------------

void SweepTarget(const Target &target, Database &db, std::mt19937_64 &rng, Tally &tally) {
	size_t n = target.parameters.size();
	std::vector<bool> all_named(n, true), none_named(n, false);
	auto run = [&](const std::vector<std::string> &arguments, int rows, const std::vector<bool> &named) {
		std::string sql = CallOf(target, arguments, rows, named);
		Judge(tally, sql, db.Run(sql));
		if (target.kind == Kind::Setting) {
			Judge(tally, "RESET " + target.name, db.Run("RESET " + target.name));
		}
	};
	std::vector<std::string> nulls(n, "NULL");
	run(nulls, 1, all_named);
	if (target.kind == Kind::Aggregate) {
		run(nulls, 0, all_named);
	}
	if (n == 0) {
		run({}, 3, none_named);
		return;
	}
	for (size_t i = 0; i < n; ++i) {
		auto values = ValuesFor(target.parameters[i].type);
		if (&ValuesFor(target.parameters[i].type) != &kWrongTypes) {
			values.insert(values.end(), kWrongTypes.begin(), kWrongTypes.begin() + 3);
		}
		for (auto &value : values) {
			auto arguments = nulls;
			arguments[i] = value;
			run(arguments, 1, all_named);
		}
	}
	// random mixes, so a call gets past its first argument's checks
	for (int round = 0; round < 24; ++round) {
		std::vector<std::string> arguments;
		std::vector<bool> named;
		for (auto &p : target.parameters) {
			const auto &values = ValuesFor(p.type);
			arguments.push_back(values[1 + rng() % (values.size() - 1)]);
			named.push_back(rng() % 2 == 0);
		}
		run(arguments, int(rng() % 4), named);
	}
}

// ---------------------------------------------------------------------------
// Phase two: the tests' calls, replayed and mutated
// ---------------------------------------------------------------------------

struct Case {
	std::string name;
	std::vector<std::string> statements;
};

std::vector<Case> ReadCorpus(const std::string &directory, const std::string &file) {
	std::ifstream in(directory + "/" + file, std::ios::binary);
	if (!in) {
		Die("no corpus at " + directory + "/" + file);
	}
	std::vector<Case> cases;
	std::string line;
	while (std::getline(in, line)) {
		auto json = drev::ParseJson(line);
		const drev::JsonValue *statements = json ? json->Find("statements") : nullptr;
		if (!statements) {
			Die("a corpus line is not a case: " + Excerpt(line, 200));
		}
		Case c;
		c.name = json->StringOf("case");
		for (auto &statement : statements->items) {
			std::string sql = statement.text;
			for (size_t at; (at = sql.find("@CORPUS@")) != std::string::npos;) {
				sql.replace(at, 8, directory);
			}
			c.statements.push_back(std::move(sql));
		}
		cases.push_back(std::move(c));
	}
	return cases;
}

struct Span {
	size_t begin, end; // of a literal's content, or of a number
};

// The string literals' contents and the bare numbers of a statement.
void Literals(const std::string &sql, std::vector<Span> &texts, std::vector<Span> &numbers) {
	for (size_t i = 0; i < sql.size();) {
		char c = sql[i];
		if (c == '\'') {
			size_t start = ++i;
			while (i < sql.size()) {
				if (sql[i] == '\'' && i + 1 < sql.size() && sql[i + 1] == '\'') {
					i += 2;
				} else if (sql[i] == '\'') {
					break;
				} else {
					++i;
				}
			}
			texts.push_back({start, i});
			++i;
		} else if (c == '"') {
			size_t close = sql.find('"', i + 1);
			i = close == std::string::npos ? sql.size() : close + 1;
		} else if (c >= '0' && c <= '9' && (i == 0 || !(std::isalnum(static_cast<unsigned char>(sql[i - 1])) ||
		                                              sql[i - 1] == '_' || sql[i - 1] == '.'))) {
			size_t start = i;
			while (i < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i]))) {
				++i;
			}
			numbers.push_back({start, i});
		} else {
			++i;
		}
	}
}

const char *const kTokens[] = {"(", ")", "[", "]", ",", "'", "''", "`", "%", "%27", "%5B", "\"", "0", "-1",
                               "99999999999", "[9,,,", "[5,,", "]]]]", "*", "+", "{", "}", "{1,100000}", "|",
                               ".", "NULL", "null", "é", "😀", "\\", "FK:", "JT:", ":", "#", "!", " ", "\n"};

// Whether the text at `at` sizes what DuckDB itself builds (a repeat's count,
// a range, a shift): there a mutant would only make DuckDB allocate without end.
bool InsideSizing(const std::string &sql, size_t at) {
	std::string before = sql.substr(at > 24 ? at - 24 : 0, at > 24 ? 24 : at);
	return before.find("repeat(") != std::string::npos || before.find("range(") != std::string::npos ||
	       before.find("<<") != std::string::npos || before.find("generate_series(") != std::string::npos;
}

// Whether the literal at `at` names a setting: DuckDB's refusal of an unknown
// setting ranks every setting's name by edit distance to it, quadratic in the
// name's length and deaf to interrupts (a megabyte takes minutes), which is
// DuckDB's own lookup rather than anything of the engine's.
bool NamesASetting(const std::string &sql, size_t at) {
	std::string before = sql.substr(at > 24 ? at - 24 : 0, at > 24 ? 24 : at);
	return before.find("current_setting(") != std::string::npos;
}

std::string Mutant(const std::string &sql, std::mt19937_64 &rng) {
	std::vector<Span> texts, numbers;
	Literals(sql, texts, numbers);
	int choice = int(rng() % 10);
	if (choice < 6 && !texts.empty()) {
		Span span = texts[rng() % texts.size()];
		std::string out = sql.substr(0, span.begin - 1);
		const std::string &hostile = kTexts[1 + rng() % (kTexts.size() - 1)];
		// a megabyte where the statement repeats its literal would ask DuckDB itself
		// for terabytes: long values stand only for the engine's own arguments
		bool sized = hostile.find("repeat(") != std::string::npos &&
		             (InsideSizing(sql, span.begin) || NamesASetting(sql, span.begin));
		if (choice < 2 && !sized) {
			out += hostile;
		} else {
			// the literal's own text, edited; kept valid UTF-8 and quoted again
			std::string text = sql.substr(span.begin, span.end - span.begin);
			std::string unquoted;
			for (size_t i = 0; i < text.size(); ++i) {
				unquoted += text[i];
				if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
					++i;
				}
			}
			out += Quote(drev::Utf8Valid(drev::fuzz::Mutate(unquoted, rng, kTokens)));
		}
		return out + sql.substr(std::min(sql.size(), span.end + 1));
	}
	if (choice < 8 && !numbers.empty()) {
		Span span = numbers[rng() % numbers.size()];
		if (InsideSizing(sql, span.begin)) {
			return sql;
		}
		return sql.substr(0, span.begin) + "(" + kIntegers[1 + rng() % (kIntegers.size() - 1)] + ")" +
		       sql.substr(span.end);
	}
	return drev::Utf8Valid(drev::fuzz::Mutate(sql, rng, kTokens));
}

bool CallsTheEngine(const std::string &sql) {
	return sql.find("drev_") != std::string::npos;
}

// Whether the statement calls one of the engine's functions (not only names
// a table the engine made).
bool CallsAnEngineFunction(const std::string &sql) {
	for (size_t at = sql.find("drev_"); at != std::string::npos; at = sql.find("drev_", at + 1)) {
		size_t end = at + 5;
		while (end < sql.size() && (std::islower(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) {
			++end;
		}
		if (end < sql.size() && sql[end] == '(' && (at == 0 || sql[at - 1] != '"')) {
			return true;
		}
	}
	return false;
}

} // namespace

int main(int argc, char **argv) {
	Settings settings;
	std::string duckdb_library, python_library, corpus;
	uint64_t seed = 1;
	double seconds = 60;
	Tally tally;
	auto env = [](const char *name) {
		const char *value = std::getenv(name);
		return std::string(value ? value : "");
	};
	duckdb_library = env("DREV_FUZZ_DUCKDB_LIBRARY");
	python_library = env("DREV_FUZZ_PYTHON_LIBRARY");
	settings.highs_library = env("DREV_HIGHS_LIBRARY");
	settings.onnxruntime = env("DREV_FUZZ_ONNXRUNTIME");
	for (int i = 1; i < argc; ++i) {
		std::string flag = argv[i];
		if (flag == "--keep-going") {
			tally.keep_going = true;
			continue;
		}
		if (flag == "--trace") {
			settings.trace = true;
			continue;
		}
		if (i + 1 >= argc) {
			Die("missing a value after " + flag);
		}
		std::string value = argv[++i];
		if (flag == "--extension") {
			settings.extension = value;
		} else if (flag == "--corpus") {
			corpus = value;
		} else if (flag == "--seed") {
			seed = std::stoull(value);
		} else if (flag == "--seconds") {
			seconds = std::stod(value);
		} else if (flag == "--call-seconds") {
			settings.call_seconds = std::stod(value);
		} else if (flag == "--duckdb") {
			duckdb_library = value;
		} else if (flag == "--python-library") {
			python_library = value;
		} else {
			Die("unknown option " + flag);
		}
	}
	if (duckdb_library.empty()) {
		std::printf("fuzz_sql_functions: skipped, no DuckDB library (DREV_FUZZ_DUCKDB_LIBRARY or --duckdb)\n");
		return 77;
	}
	if (settings.extension.empty() || corpus.empty()) {
		Die("usage: --extension FILE --corpus DIR [--seed N] [--seconds S] [--call-seconds S] [--keep-going]");
	}
	std::remove("fuzz_sql_functions.failure.sql");
	LoadApi(duckdb_library, python_library);
	Watchdog watchdog(settings.call_seconds);
	std::mt19937_64 rng(seed);
	auto started = Clock::now();

	std::vector<Target> targets = RegisteredTargets(settings);
	size_t functions = 0;
	for (auto &target : targets) {
		functions += target.kind != Kind::Setting;
	}
	if (functions == 0) {
		Die("the registry lists no function of the engine: it did not load");
	}
	// a fresh database every few targets: hostile registrations pile up in the catalog
	{
		std::optional<Database> db;
		for (size_t t = 0; t < targets.size(); ++t) {
			if (t % 8 == 0) {
				db.reset();
				db.emplace(settings, watchdog);
			}
			SweepTarget(targets[t], *db, rng, tally);
		}
	}
	double sweep_seconds = std::chrono::duration<double>(Clock::now() - started).count();

	// The engine's threads (path searches on workers, the graph kernels' blocks,
	// the native inference's reads beside each other, the solver's call), each
	// run once as written, under the sanitizers: every engine call must answer.
	size_t threaded = 0;
	for (const Case &c : ReadCorpus(corpus, "threaded_cases.jsonl")) {
		Database db(settings, watchdog);
		for (auto &sql : c.statements) {
			Outcome outcome = db.Run(sql);
			Judge(tally, sql, outcome);
			if (!outcome.ok && CallsAnEngineFunction(sql)) {
				Fail(tally, sql, "the case '" + c.name + "' must answer: " + Excerpt(outcome.message, 400));
			}
		}
		++threaded;
	}

	std::vector<Case> cases = ReadCorpus(corpus, "sql_cases.jsonl");
	std::vector<size_t> order(cases.size());
	for (size_t i = 0; i < order.size(); ++i) {
		order[i] = i;
	}
	std::shuffle(order.begin(), order.end(), rng);
	auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
	size_t replayed = 0, mutants = 0;
	for (size_t k = 0; Clock::now() < until && !cases.empty(); ++k) {
		const Case &c = cases[order[k % order.size()]];
		bool first_pass = k < cases.size();
		Database db(settings, watchdog);
		for (auto &sql : c.statements) {
			if (Clock::now() >= until) {
				break;
			}
			if (CallsTheEngine(sql) && (!first_pass || rng() % 2 == 0)) {
				for (int m = 0; m < 3; ++m) {
					std::string mutant = Mutant(sql, rng);
					Judge(tally, mutant, db.Run(mutant));
					++mutants;
				}
			}
			Judge(tally, sql, db.Run(sql));
		}
		++replayed;
	}

	std::printf("fuzz_sql_functions: %zu functions and %zu settings of the engine, %llu statements (%llu "
	            "answered, %llu refused) in %.0f s (sweep %.0f s), %zu threaded cases, %zu corpus cases replayed "
	            "of %zu, %zu mutants, seed %llu: %s\n",
	            functions, targets.size() - functions, (unsigned long long)tally.statements,
	            (unsigned long long)tally.answered, (unsigned long long)tally.refused,
	            std::chrono::duration<double>(Clock::now() - started).count(), sweep_seconds, threaded, replayed,
	            cases.size(), mutants, (unsigned long long)seed,
	            tally.failures ? (std::to_string(tally.failures) + " failures").c_str() : "no failure");
	return tally.failures ? 1 : 0;
}
