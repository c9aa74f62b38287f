// drev_evaluate_datalog_rules and drev_datalog_dependencies_json: the registered
// rules evaluated to a fixpoint, stratum by stratum: recursive strata in memory
// where their rules allow (datalog_memory.cpp), otherwise by SQL rounds on the
// engine's own connection (semi-naive where a body reads its recursion once);
// each evaluated relation is rebuilt, not only grown. See drev/README.md, "Datalog".
// drev_check_datalog_rule binds one rule's bodies without registering it, for
// the host to refuse a rule when it is declared.
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "common/json.hpp"
#include "common/sql_text.hpp"
#include "datalog/program.hpp"
#include "functions/datalog_shared.hpp"
#include "engine/scalar.hpp"
#include "functions/functions.hpp"

namespace drev {

namespace {

constexpr size_t kMaxRounds = 100000;

std::string DeltaTable(const std::string &table) {
	return "__drev_delta__" + table;
}

std::string NextTable(const std::string &table) {
	return "__drev_next__" + table;
}

void PrepareRules(CallContext &call, const CatalogSnapshot &catalog, std::vector<DatalogWrite> &writes) {
	for (auto &[name, text] : call.state.catalog.DatalogRules()) {
		try {
			for (auto &write : PrepareRule(name, ParseAst(text), catalog)) {
				writes.push_back(std::move(write));
			}
		} catch (const AstParseError &error) {
			throw FunctionError(kEvaluate + ": rule '" + name + "': " + error.what());
		}
	}
}

class StratumRun {
public:
	StratumRun(CallContext &call, SqlSession &sql, const CatalogSnapshot &catalog, const DatalogStratum &stratum)
	    : call_(call), sql_(sql), catalog_(catalog), stratum_(stratum) {
		options_ = call.options;
		options_.check_select = &call.state.CheckSelect();
	}

	int64_t Run() {
		Rebuild();
		std::vector<std::string> full, delta;
		for (auto &write : stratum_.writes) {
			full.push_back(CompileBody(write, catalog_));
			delta.push_back(DeltaBody(write));
		}
		int64_t derived = 0;
		size_t limit = SemiringGroups().empty() ? kMaxRounds : kMaxSemiringRounds;
		for (size_t round = 0;; ++round) {
			if (round == limit) {
				throw FunctionError(kEvaluate + ": rule '" + stratum_.writes.front().rule +
				                    "' reached no fixpoint after " + std::to_string(limit) + " rounds");
			}
			for (auto &table : WrittenTables()) {
				Exec("CREATE OR REPLACE TEMP TABLE " + QuoteIdentifier(NextTable(table.first)) + " AS SELECT " +
				     Join(table.second, ", ", true) + " FROM " + QuoteIdentifier(table.first) + " LIMIT 0");
			}
			int64_t added = 0;
			for (auto &group : SemiringGroups()) {
				added += ApplySemiring(group, full);
			}
			for (size_t i = 0; i < stratum_.writes.size(); ++i) {
				auto &write = stratum_.writes[i];
				if (!write.semiring_add.empty()) {
					continue; // folded with its group above
				}
				bool reads_stratum = ReadsStratum(write);
				if (round > 0 && !reads_stratum) {
					continue; // nothing it reads has changed since the first round
				}
				const auto &body = round > 0 && !delta[i].empty() ? delta[i] : full[i];
				added += Apply(write, body);
			}
			derived += added;
			if (!stratum_.recursive || added == 0) {
				break;
			}
			for (auto &table : WrittenTables()) {
				Exec("CREATE OR REPLACE TEMP TABLE " + QuoteIdentifier(DeltaTable(table.first)) +
				     " AS SELECT * FROM " + QuoteIdentifier(NextTable(table.first)));
			}
		}
		for (auto &table : WrittenTables()) {
			Exec("DROP TABLE IF EXISTS " + QuoteIdentifier(NextTable(table.first)));
			Exec("DROP TABLE IF EXISTS " + QuoteIdentifier(DeltaTable(table.first)));
		}
		return derived;
	}

private:
	CallContext &call_;
	SqlSession &sql_;
	const CatalogSnapshot &catalog_;
	const DatalogStratum &stratum_;
	CompileOptions options_;
	std::string rule_; // the rule whose statement runs, for messages

	void Exec(const std::string &text) {
		try {
			sql_.Execute(text);
		} catch (const InternalSqlError &error) {
			throw Failure(error);
		}
	}

	std::vector<InternalSql::Row> Read(const std::string &text) {
		try {
			return sql_.Query(text);
		} catch (const InternalSqlError &error) {
			throw Failure(error);
		}
	}

	FunctionError Failure(const InternalSqlError &error) const {
		return FunctionError(kEvaluate + (rule_.empty() ? "" : ": rule '" + rule_ + "'") + ": " + error.what());
	}

	// Head tables with the one column list written into each (several lists: none).
	std::map<std::string, std::vector<std::string>> WrittenTables() const {
		std::map<std::string, std::vector<std::string>> out;
		std::set<std::string> mixed;
		for (auto &write : stratum_.writes) {
			if (write.update || write.pair_value) {
				mixed.insert(write.table); // updated rows are not new rows: no delta
			}
			auto [at, inserted] = out.emplace(write.table, write.columns);
			if (!inserted && at->second != write.columns) {
				mixed.insert(write.table);
			}
		}
		for (auto &table : mixed) {
			out.erase(table);
		}
		return out;
	}

	bool ReadsStratum(const DatalogWrite &write) const {
		for (auto &read : write.reads) {
			if (stratum_.tables.count(read)) {
				return true;
			}
		}
		return false;
	}

	std::string CompileBody(const DatalogWrite &write, const CatalogSnapshot &catalog) {
		try {
			return Compile(write.query, catalog, options_).sql;
		} catch (const CompileError &error) {
			throw FunctionError(kEvaluate + ": rule '" + write.rule + "': " + error.what());
		}
	}

	// The body with its one read of the recursion taken from the last round's
	// new rows; empty when the body reads the recursion more than once (it then
	// runs whole each round, which is slower but exact).
	std::string DeltaBody(const DatalogWrite &write) {
		if (!stratum_.recursive) {
			return "";
		}
		auto written = WrittenTables();
		std::string only;
		size_t reads = 0;
		for (auto &table : stratum_.tables) {
			size_t count = CountReads(write, table, catalog_);
			if (count > 0) {
				only = table;
			}
			reads += count;
		}
		if (reads != 1 || !written.count(only)) {
			return "";
		}
		return CompileBody(write, WithTableReplaced(catalog_, only, DeltaTable(only)));
	}

	// Takes away what the heads of this stratum added last time.
	void Rebuild() {
		RebuildStratum(stratum_, [this](const std::string &rule, const std::string &text) {
			rule_ = rule;
			Exec(text);
		});
		rule_.clear();
	}

	// Adds the body's rows the head table lacks; returns how many.
	int64_t Apply(const DatalogWrite &write, const std::string &body) {
		rule_ = write.rule;
		if (write.update) {
			return ApplyUpdate(write, body);
		}
		auto columns = Join(write.columns, ", ", true);
		auto table = QuoteIdentifier(write.table);
		Exec("CREATE OR REPLACE TEMP TABLE __drev_new AS SELECT DISTINCT " + columns + " FROM (" + body +
		     ") AS b EXCEPT SELECT " + columns + " FROM " + table);
		auto rows = Read("SELECT count(*)::VARCHAR FROM __drev_new");
		int64_t added = rows.empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
		if (added > 0) {
			Exec("INSERT INTO " + table + " (" + columns + ") SELECT * FROM __drev_new");
			Exec("INSERT INTO " + QuoteIdentifier(TrackTable(write)) + " SELECT * FROM __drev_new");
			if (WrittenTables().count(write.table)) {
				Exec("INSERT INTO " + QuoteIdentifier(NextTable(write.table)) + " SELECT * FROM __drev_new");
			}
		}
		Exec("DROP TABLE __drev_new");
		rule_.clear();
		return added;
	}

	// Value heads over a semiring, grouped by the column they fold into: indexes into the writes.
	std::vector<std::vector<size_t>> SemiringGroups() const {
		std::map<std::pair<std::string, std::string>, std::vector<size_t>> groups;
		for (size_t i = 0; i < stratum_.writes.size(); ++i) {
			auto &write = stratum_.writes[i];
			if (!write.semiring_add.empty()) {
				groups[{write.table, write.columns.back()}].push_back(i);
			}
		}
		std::vector<std::vector<size_t>> out;
		for (auto &[key, members] : groups) {
			out.push_back(members);
		}
		return out;
	}

	// One round of a semiring column: every rule's values per key, folded by the
	// semiring's addition with each other and (when it is idempotent) with the
	// value the column holds; a sum is recomputed whole each round and counts as
	// changed beyond 1e-6. Returns how many rows changed.
	int64_t ApplySemiring(const std::vector<size_t> &group, const std::vector<std::string> &bodies) {
		auto &first = stratum_.writes[group.front()];
		if (first.pair_value) {
			return ApplyPairSemiring(group, bodies);
		}
		rule_ = first.rule;
		auto add = first.semiring_add;
		auto table = QuoteIdentifier(first.table);
		auto key = QuoteIdentifier(first.key_column);
		auto column = QuoteIdentifier(first.columns[1]);
		auto body_key = QuoteIdentifier(kUpdateKey);
		std::string candidates;
		for (auto index : group) {
			candidates += std::string(candidates.empty() ? "" : " UNION ALL ") + "SELECT b." + body_key +
			              " AS k, b." + column + " AS v FROM (" + bodies[index] + ") AS b";
		}
		std::string folded, changed;
		if (add == "sum") {
			folded = "c.v";
			changed = "t." + column + " IS NULL OR abs(t." + column + " - c.v) > 1e-6";
		} else {
			auto pick = add == "min" ? std::string("least") : std::string("greatest");
			folded = "CASE WHEN t." + column + " IS NULL THEN c.v ELSE " + pick + "(t." + column + ", c.v) END";
			changed = "t." + column + " IS DISTINCT FROM (" + folded + ")";
		}
		Exec("CREATE OR REPLACE TEMP TABLE __drev_new AS SELECT c.k AS k, " + folded + " AS v FROM (SELECT k, " +
		     add + "(v) AS v FROM (" + candidates + ") GROUP BY k) AS c JOIN " + table + " AS t ON t." + key +
		     " = c.k WHERE c.v IS NOT NULL AND (" + changed + ")");
		auto rows = Read("SELECT count(*)::VARCHAR FROM __drev_new");
		int64_t count = rows.empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
		if (count > 0) {
			Exec(HoldValues(first, "SELECT k FROM __drev_new"));
			Exec("UPDATE " + table + " SET " + column + " = n.v FROM __drev_new AS n WHERE " + table + "." + key +
			     " = n.k");
			Exec("INSERT INTO " + QuoteIdentifier(TrackTable(first)) + " SELECT k FROM __drev_new");
		}
		Exec("DROP TABLE __drev_new");
		rule_.clear();
		return count;
	}

	// One round of a relationship's value keyed by its pair, as ApplySemiring
	// does for a column: pairs the table lacks are inserted, held pairs take a
	// better value (a sum: its new one). Returns how many rows were added or changed.
	int64_t ApplyPairSemiring(const std::vector<size_t> &group, const std::vector<std::string> &bodies) {
		auto &first = stratum_.writes[group.front()];
		rule_ = first.rule;
		auto add = first.semiring_add;
		auto table = QuoteIdentifier(first.table);
		auto s = QuoteIdentifier(first.columns[0]), t = QuoteIdentifier(first.columns[1]);
		auto value = QuoteIdentifier(first.columns[2]);
		auto track = QuoteIdentifier(TrackTable(first));
		std::string candidates;
		for (auto index : group) {
			candidates += std::string(candidates.empty() ? "" : " UNION ALL ") + "SELECT b." + s + " AS s, b." + t +
			              " AS t, b." + value + " AS v FROM (" + bodies[index] + ") AS b";
		}
		std::string held = "r." + value, folded, changed;
		if (add == "sum") {
			folded = "c.v";
			changed = held + " IS NULL OR abs(" + held + " - c.v) > 1e-6";
		} else {
			auto pick = add == "min" ? std::string("least") : std::string("greatest");
			folded = "CASE WHEN " + held + " IS NULL THEN c.v ELSE " + pick + "(" + held + ", c.v) END";
			changed = held + " IS DISTINCT FROM (" + folded + ")";
		}
		Exec("CREATE OR REPLACE TEMP TABLE __drev_new AS SELECT c.s AS s, c.t AS t, " + folded +
		     " AS v, r." + s + " IS NULL AS fresh FROM (SELECT s, t, " + add + "(v) AS v FROM (" + candidates +
		     ") WHERE s IS NOT NULL AND t IS NOT NULL GROUP BY s, t) AS c LEFT JOIN " + table + " AS r ON r." + s +
		     " = c.s AND r." + t + " = c.t WHERE c.v IS NOT NULL AND (r." + s + " IS NULL OR " + changed + ")");
		auto rows = Read("SELECT count(*)::VARCHAR FROM __drev_new");
		int64_t count = rows.empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
		if (count > 0) {
			Exec("INSERT INTO " + table + " (" + s + ", " + t + ", " + value +
			     ") SELECT s, t, v FROM __drev_new WHERE fresh");
			Exec("UPDATE " + table + " SET " + value + " = n.v FROM __drev_new AS n WHERE NOT n.fresh AND " + table +
			     "." + s + " = n.s AND " + table + "." + t + " = n.t");
			Exec("INSERT INTO " + track + " SELECT s, t FROM __drev_new AS n WHERE n.fresh OR NOT EXISTS (SELECT 1 "
			     "FROM " + track + " AS d WHERE d." + s + " = n.s AND d." + t + " = n.t)");
		}
		Exec("DROP TABLE __drev_new");
		rule_.clear();
		return count;
	}

	// Sets the head's column where the body gives another value; returns how many rows changed.
	int64_t ApplyUpdate(const DatalogWrite &write, const std::string &body) {
		auto table = QuoteIdentifier(write.table);
		auto key = QuoteIdentifier(write.key_column);
		auto column = QuoteIdentifier(write.columns[1]);
		auto body_key = QuoteIdentifier(kUpdateKey);
		Exec("CREATE OR REPLACE TEMP TABLE __drev_new AS SELECT DISTINCT b." + body_key + " AS k, b." + column +
		     " AS v FROM (" + body + ") AS b JOIN " + table + " AS t ON t." + key + " = b." + body_key +
		     " WHERE t." + column + " IS DISTINCT FROM b." + column);
		auto rows = Read("SELECT count(DISTINCT k)::VARCHAR FROM __drev_new");
		int64_t changed = rows.empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
		if (changed > 0) {
			Exec(HoldValues(write, "SELECT k FROM __drev_new"));
			Exec("UPDATE " + table + " SET " + column + " = n.v FROM (SELECT k, max(v) AS v FROM __drev_new GROUP BY k)"
			     " AS n WHERE " + table + "." + key + " = n.k");
			Exec("INSERT INTO " + QuoteIdentifier(TrackTable(write)) + " SELECT DISTINCT k FROM __drev_new");
		}
		Exec("DROP TABLE __drev_new");
		rule_.clear();
		return changed;
	}
};

std::vector<DatalogStratum> Strata(CallContext &call, const CatalogSnapshot &catalog) {
	std::vector<DatalogWrite> writes;
	try {
		PrepareRules(call, catalog, writes);
		return Stratify(std::move(writes));
	} catch (const CompileError &error) {
		throw FunctionError(kEvaluate + ": " + error.what());
	}
}

// drev_datalog_dependencies(): one row per evaluated head, in evaluation order
// (rule_name, writes, reads), computed at bind time from the same stratification
// the evaluation uses; reads are the tables a body reads, comma-separated.
struct DependencyRows {
	std::vector<std::array<std::string, 3>> rows;
	size_t next = 0;
};

void BindDependencies(duckdb_bind_info info) noexcept {
	try {
		auto &state = *static_cast<StatePtr *>(duckdb_bind_get_extra_info(info));
		CallContext call {*state, 0, CompileOptions {}};
		auto snapshot = state->catalog.Snapshot();
		auto data = std::make_unique<DependencyRows>();
		for (auto &stratum : Strata(call, snapshot)) {
			for (auto &write : stratum.writes) {
				std::vector<std::string> reads(write.reads.begin(), write.reads.end());
				data->rows.push_back({write.rule, write.table, Join(reads, ",", false)});
			}
		}
		LogicalType varchar = MakeType(DUCKDB_TYPE_VARCHAR);
		for (auto *column : {"rule_name", "writes", "reads"}) {
			duckdb_bind_add_result_column(info, column, varchar.get());
		}
		duckdb_bind_set_bind_data(info, data.release(), [](void *ptr) { delete static_cast<DependencyRows *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, error.what());
	} catch (...) {
		duckdb_bind_set_error(info, "drev_datalog_dependencies: unknown error");
	}
}

void InitDependencies(duckdb_init_info) noexcept {
}

void ScanDependencies(duckdb_function_info info, duckdb_data_chunk output) noexcept {
	try {
		auto &data = *static_cast<DependencyRows *>(duckdb_function_get_bind_data(info));
		idx_t count = 0;
		idx_t capacity = duckdb_vector_size();
		while (data.next < data.rows.size() && count < capacity) {
			auto &row = data.rows[data.next++];
			for (idx_t column = 0; column < 3; ++column) {
				duckdb_vector_assign_string_element_len(duckdb_data_chunk_get_vector(output, column), count,
				                                        row[column].data(), row[column].size());
			}
			++count;
		}
		duckdb_data_chunk_set_size(output, count);
	} catch (const std::exception &error) {
		duckdb_function_set_error(info, error.what());
	} catch (...) {
		duckdb_function_set_error(info, "drev_datalog_dependencies: unknown error");
	}
}

// Evaluates the registered rules stratum by stratum; `only`, when given, names
// the rules whose strata run (the others are left as they stand).
int64_t EvaluateRules(CallContext &call, const std::optional<std::set<std::string>> &only) {
	auto snapshot = call.state.catalog.Snapshot();
	const CatalogSnapshot &catalog = snapshot;
	auto strata = Strata(call, catalog);
	if (only) {
		std::set<std::string> registered;
		for (auto &[name, text] : call.state.catalog.DatalogRules()) {
			registered.insert(name);
		}
		for (auto &name : *only) {
			if (!registered.count(name)) {
				throw FunctionError(kEvaluate + ": no rule named '" + name + "' is registered");
			}
		}
		std::erase_if(strata, [&](const DatalogStratum &stratum) {
			return std::none_of(stratum.writes.begin(), stratum.writes.end(),
			                    [&](const DatalogWrite &write) { return only->count(write.rule) > 0; });
		});
	}
	if (strata.empty()) {
		return 0;
	}
	auto session = [&] {
		try {
			return SqlSession(call.state.Sql(), call.connection_id);
		} catch (const InternalSqlError &error) {
			throw FunctionError(kEvaluate + ": " + error.what());
		}
	}();
	auto &road = call.datalog_evaluator;
	if (road != "auto" && road != "memory" && road != "sql") {
		throw FunctionError(kEvaluate + ": setting drev_datalog_evaluator is '" + road +
		                    "'; it must be 'auto', 'memory' or 'sql'");
	}
	auto &write = call.datalog_write;
	if (write != "auto" && write != "rebuild" && write != "insert") {
		throw FunctionError(kEvaluate + ": setting drev_datalog_write is '" + write +
		                    "'; it must be 'auto', 'rebuild' or 'insert'");
	}
	int64_t derived = 0;
	for (auto &stratum : strata) {
		if (stratum.recursive && road != "sql") {
			std::string why;
			if (auto rows = RunStratumInMemory(call, session, catalog, stratum, why)) {
				derived += *rows;
				continue;
			}
			if (road == "memory") {
				throw FunctionError(kEvaluate + ": the in-memory evaluator does not take " + why +
				                    " (SET drev_datalog_evaluator = 'auto' evaluates it by SQL)");
			}
		}
		derived += StratumRun(call, session, catalog, stratum).Run();
	}
	return derived;
}

} // namespace

void CheckDatalogRule(CallContext &call, const std::string &function, const std::string &name, const Node &rule) {
	auto snapshot = call.state.catalog.Snapshot();
	CompileOptions options = call.options;
	options.check_select = &call.state.CheckSelect();
	try {
		for (auto &write : PrepareRule(name, rule, snapshot)) {
			Compile(write.query, snapshot, options);
		}
	} catch (const CompileError &error) {
		throw FunctionError(function + ": " + error.what());
	}
}

namespace {

// drev_check_datalog_rule(name, text): NULL when DuckDB binds the body of each
// of the rule's heads, the query every statement of its evaluation reads its
// rows from, else DuckDB's message for the first that does not. Nothing is
// registered or run: DESCRIBE binds only, which is cheap enough to run at
// every declaration. A rule the engine cannot lower yet (its head's storage or
// its semiring may be declared later) is a FunctionError, told apart from a
// body DuckDB refuses.
ScalarOutput CheckDatalogRuleBinds(CallContext &call, const std::vector<Arg> &a) {
	static const std::string fn = "drev_check_datalog_rule";
	auto name = RequireText(fn, a[0], "rule name");
	auto text = RequireText(fn, a[1], "rule AST text");
	auto snapshot = call.state.catalog.Snapshot();
	CompileOptions options = call.options;
	options.check_select = &call.state.CheckSelect();
	std::vector<std::string> bodies;
	try {
		Node rule = ParseAst(text);
		if (rule.type != NodeType::DATALOG_RULE) {
			throw FunctionError(fn + ": rule '" + name + "' must be a DATALOG_RULE node, got " +
			                    NodeTypeName(rule.type));
		}
		for (auto &write : PrepareRule(name, rule, snapshot)) {
			bodies.push_back(Compile(write.query, snapshot, options).sql);
		}
	} catch (const AstParseError &error) {
		throw FunctionError(fn + ": rule '" + name + "': " + error.what());
	} catch (const CompileError &error) {
		throw FunctionError(fn + ": " + error.what());
	}
	auto session = [&] {
		try {
			return SqlSession(call.state.Sql(), call.connection_id);
		} catch (const InternalSqlError &error) {
			throw FunctionError(fn + ": " + error.what());
		}
	}();
	for (auto &body : bodies) {
		try {
			session.Execute("DESCRIBE SELECT * FROM (" + body + ") AS b");
		} catch (const InternalSqlError &error) {
			return std::string(error.what());
		}
	}
	return std::monostate {};
}

} // namespace

void RegisterDatalog(duckdb_connection connection, const StatePtr &state) {
	RegisterScalar(connection, state, {"drev_check_datalog_rule", 2, DUCKDB_TYPE_VARCHAR, CheckDatalogRuleBinds});
	RegisterScalar(connection, state,
	               {kEvaluate, 0, DUCKDB_TYPE_BIGINT, [](CallContext &call, const std::vector<Arg> &) -> ScalarOutput {
		                return EvaluateRules(call, std::nullopt);
	                }});
	// The same, restricted to the strata holding the heads of the rules named
	// (a JSON array of rule names): for a caller that knows which rules what it
	// changed can reach. A stratum runs whole, so a relation's other writers
	// come along with the one named.
	RegisterScalar(connection, state,
	               {kEvaluate, 1, DUCKDB_TYPE_BIGINT, [](CallContext &call, const std::vector<Arg> &a) -> ScalarOutput {
		                auto text = RequireText(kEvaluate, a[0], "rule names");
		                auto names = ParseJsonStringArray(text);
		                if (!names) {
			                throw FunctionError(kEvaluate + ": the rule names must be a JSON array of strings, got " +
			                                    text.substr(0, 200));
		                }
		                return EvaluateRules(call, std::set<std::string>(names->begin(), names->end()));
	                }});
	TableFunction dependencies(duckdb_create_table_function());
	duckdb_table_function_set_name(dependencies.get(), "drev_datalog_dependencies");
	duckdb_table_function_set_extra_info(dependencies.get(), new StatePtr(state),
	                                     [](void *ptr) { delete static_cast<StatePtr *>(ptr); });
	duckdb_table_function_set_bind(dependencies.get(), BindDependencies);
	duckdb_table_function_set_init(dependencies.get(), InitDependencies);
	duckdb_table_function_set_function(dependencies.get(), ScanDependencies);
	if (duckdb_register_table_function(connection, dependencies.get()) == DuckDBError) {
		throw std::runtime_error("drev: could not register function drev_datalog_dependencies");
	}
	// One row per evaluated head, in evaluation order: rule, stratum, the table it
	// writes and the tables it reads; the host's own stratification must agree.
	RegisterScalar(connection, state,
	               {"drev_datalog_dependencies_json", 0, DUCKDB_TYPE_VARCHAR,
	                [](CallContext &call, const std::vector<Arg> &) -> ScalarOutput {
		                auto snapshot = call.state.catalog.Snapshot();
		                auto strata = Strata(call, snapshot);
		                std::string out = "[";
		                for (size_t s = 0; s < strata.size(); ++s) {
			                for (auto &write : strata[s].writes) {
				                JsonObjectWriter row;
				                row.Field("rule_name", write.rule);
				                row.RawField("stratum", std::to_string(s));
				                row.Field("writes", write.table);
				                std::vector<std::string> reads(write.reads.begin(), write.reads.end());
				                row.Field("reads", Join(reads, ",", false));
				                out += (out.size() > 1 ? "," : "") + row.Finish();
			                }
		                }
		                return out + "]";
	                }});
}

} // namespace drev
