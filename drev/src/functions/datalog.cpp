// drev_evaluate_datalog_rules and drev_datalog_dependencies_json: the registered
// rules evaluated to a fixpoint, stratum by stratum: recursive strata in memory
// where their rules allow (datalog/memory_run.cpp), otherwise by SQL rounds on the
// engine's own connection (semi-naive where a body reads its recursion once);
// each evaluated relation has what its heads derived last time taken back, not
// only grown (datalog/sql_rounds.cpp builds those statements; this file prints
// and runs them). See drev/README.md, "Datalog".
// drev_check_datalog_rule binds one rule's bodies without registering it, for
// the host to refuse a rule when it is declared. drev_datalog_host_rounds hands
// the SQL rounds' commands to the host, to run inside its own transaction.
#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "compiler/printer.hpp"
#include "datalog/memory_run.hpp"
#include "datalog/memory_run_kept.hpp"
#include "datalog/program.hpp"
#include "datalog/settle_transaction.hpp"
#include "datalog/small_run.hpp"
#include "datalog/sql_rounds.hpp"
#include "engine/interrupt.hpp"
#include "engine/scalar.hpp"
#include "functions/functions.hpp"

namespace drev {

namespace {

const std::string kEvaluate = "drev_evaluate_datalog_rules";

// The items separated by `separator`, as text (the dependency answers' lists).
std::string Join(const std::vector<std::string> &items, const std::string &separator) {
	std::string out;
	for (size_t i = 0; i < items.size(); ++i) {
		out += (i ? separator : std::string()) + items[i];
	}
	return out;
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

// The rounds' commands, printed and run on the engine's connection; a failure
// names the rule the command acts for.
class SessionRunner : public CommandRunner {
public:
	explicit SessionRunner(SqlSession &sql) : sql_(sql) {
	}

	void Execute(const plan::Command &command, const std::string &rule) override {
		if (sql_.InSettleTransaction() && (command.kind == plan::CommandKind::Begin ||
		                                   command.kind == plan::CommandKind::Commit ||
		                                   command.kind == plan::CommandKind::Rollback)) {
			return; // a round's writes go with the settle's, committed or rolled back with them
		}
		try {
			sql_.Execute(PrintCommand(command));
		} catch (const InternalSqlError &error) {
			throw Failure(error, rule);
		}
	}

	int64_t Changed(const plan::Command &command, const std::string &rule) override {
		try {
			return sql_.ExecuteChanged(PrintCommand(command));
		} catch (const InternalSqlError &error) {
			throw Failure(error, rule);
		}
	}

	int64_t ChangedMaking(const plan::Command &command, const plan::Command &make, const std::string &rule) override {
		try {
			return sql_.ExecuteChanged(PrintCommand(command));
		} catch (const InternalSqlError &error) {
			// a statement that fails leaves nothing behind (autocommit), so it can run again
			if (make.table.empty() || std::string(error.what()).find("Table with name " + make.table.back() +
			                                                         " does not exist") == std::string::npos) {
				throw Failure(error, rule);
			}
		}
		Execute(make, rule);
		return Changed(command, rule);
	}

private:
	SqlSession &sql_;

	static FunctionError Failure(const InternalSqlError &error, const std::string &rule) {
		return FunctionError(kEvaluate + (rule.empty() ? "" : ": rule '" + rule + "'") + ": " + error.what());
	}
};

int64_t RunStratumBySql(CallContext &call, SqlSession &sql, const CatalogSnapshot &catalog,
                        const DatalogStratum &stratum) {
	CompileOptions options = call.options;
	options.check_select = &call.state.CheckSelect();
	SessionRunner runner(sql);
	try {
		return RunSqlRounds(stratum, catalog, options, runner);
	} catch (const RoundsError &error) {
		throw FunctionError(kEvaluate + ": " + error.what());
	}
}

// The in-memory road, its failures reported as this function's; nothing when
// it does not take the stratum (`why` says why).
std::optional<int64_t> TryStratumInMemory(CallContext &call, SqlSession &sql, const CatalogSnapshot &catalog,
                                          const DatalogStratum &stratum, std::string &why) {
	CompileOptions options = call.options;
	options.check_select = &call.state.CheckSelect();
	try {
		return RunStratumInMemory(sql, catalog, stratum, options, call.datalog_write, why,
		                          KeptGraphs {&call.state.graphs, call.graph_cache_bytes});
	} catch (const MemoryRunError &error) {
		throw FunctionError(kEvaluate + ": " + error.what());
	}
}

// The small road of a stratum of plain rows (datalog/small_run.hpp); nothing
// when it does not take it.
std::optional<int64_t> TryStratumSmall(CallContext &call, SqlSession &sql, const CatalogSnapshot &catalog,
                                       const DatalogStratum &stratum) {
	CompileOptions options = call.options;
	options.check_select = &call.state.CheckSelect();
	return RunSmallDifference(sql, catalog, stratum, options);
}

std::vector<DatalogStratum> Strata(CallContext &call, const CatalogSnapshot &catalog) {
	std::vector<DatalogWrite> writes;
	try {
		PrepareRules(call, catalog, writes);
		return Stratify(std::move(writes));
	} catch (const CompileError &error) {
		throw FunctionError(kEvaluate + ": " + error.what());
	}
}

using StrataPtr = std::shared_ptr<const std::vector<DatalogStratum>>;

// Strata of the snapshot's catalog version, prepared once per version: the
// settle after a small write evaluates a few rules but would parse and
// stratify every registered one. A rule's registration moves the version.
StrataPtr KeptStrata(CallContext &call, const CatalogSnapshot &catalog) {
	auto &kept = call.state.datalog_strata;
	{
		std::lock_guard lock(kept.mutex);
		if (kept.value && kept.version == catalog.version) {
			return std::static_pointer_cast<const std::vector<DatalogStratum>>(kept.value);
		}
	}
	auto made = std::make_shared<const std::vector<DatalogStratum>>(Strata(call, catalog));
	std::lock_guard lock(kept.mutex);
	kept.version = catalog.version;
	kept.value = made;
	return made;
}


// drev_datalog_dependencies(): one row per evaluated head, in evaluation order
// (rule_name, writes, reads, insert_reads), computed at bind time from the same
// stratification the evaluation uses; reads are the tables a body reads,
// comma-separated, and insert_reads those whose added rows reach it.
struct DependencyRows {
	std::vector<std::array<std::string, 4>> rows;
	size_t next = 0;
};

void BindDependencies(duckdb_bind_info info) noexcept {
	try {
		auto &state = *static_cast<StatePtr *>(duckdb_bind_get_extra_info(info));
		CallContext call {*state, 0, CompileOptions {}};
		auto snapshot = state->catalog.Snapshot();
		auto data = std::make_unique<DependencyRows>();
		auto strata = KeptStrata(call, snapshot);
		for (auto &stratum : *strata) {
			for (auto &write : stratum.writes) {
				auto grown = CompiledReads(call, snapshot, write);
				data->rows.push_back({write.rule, write.table,
				                      Join({write.reads.begin(), write.reads.end()}, ","),
				                      Join({grown.begin(), grown.end()}, ",")});
			}
		}
		LogicalType varchar = MakeType(DUCKDB_TYPE_VARCHAR);
		for (auto *column : {"rule_name", "writes", "reads", "insert_reads"}) {
			duckdb_bind_add_result_column(info, column, varchar.get());
		}
		duckdb_bind_set_bind_data(info, data.release(), [](void *ptr) { delete static_cast<DependencyRows *>(ptr); });
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, MessageOf(error).c_str());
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
			for (idx_t column = 0; column < 4; ++column) {
				duckdb_vector_assign_string_element_len(duckdb_data_chunk_get_vector(output, column), count,
				                                        row[column].data(), row[column].size());
			}
			++count;
		}
		duckdb_data_chunk_set_size(output, count);
	} catch (const std::exception &error) {
		duckdb_function_set_error(info, MessageOf(error).c_str());
	} catch (...) {
		duckdb_function_set_error(info, "drev_datalog_dependencies: unknown error");
	}
}

// The interrupt request count a host's call began at, from the last argument
// of the forms that take one: "COUNT" or "COUNT:LABEL", COUNT in decimal.
uint64_t RequestsSince(const std::string &text) {
	auto digits = std::string_view(text).substr(0, text.find(':'));
	uint64_t count = 0;
	auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
	if (fault != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
		throw FunctionError(kEvaluate + ": the request count must be a whole number (and a label after ':'), got " +
		                    Utf8Excerpt(text, 80));
	}
	return count;
}

// Per caller connection, the last argument of the last evaluation of those
// forms that ran to its end (its rows written): a host whose call was stopped
// around the statement, labelling each call, asks whether its own got there.
struct FinishedEvaluations {
	std::mutex mutex;
	std::map<uint64_t, std::string> by_connection;
};

FinishedEvaluations &Finished() {
	static auto *finished = new FinishedEvaluations();
	return *finished;
}

// Evaluates as `evaluate` does, its watches starting at the request count the
// host's call began at (`since`, the last argument), and notes it finished.
ScalarOutput EvaluateSince(CallContext &call, const Arg &since, const std::function<ScalarOutput()> &evaluate) {
	auto text = RequireText(kEvaluate, since, "request count");
	InterruptBaseline baseline(std::min(RequestsSince(text), WatchStart()));
	InterruptWatch().ThrowIfRequested();
	// the host reports the writes made around its rules: what the engine kept stands
	memory_run::KeptPairsTrusted trusted;
	auto answer = evaluate();
	auto &finished = Finished();
	std::lock_guard lock(finished.mutex);
	finished.by_connection[call.connection_id] = std::move(text);
	return answer;
}

ScalarOutput LastFinished(CallContext &call) {
	auto &finished = Finished();
	std::lock_guard lock(finished.mutex);
	auto found = finished.by_connection.find(call.connection_id);
	if (found == finished.by_connection.end()) {
		return std::monostate {};
	}
	return found->second;
}

int64_t EvaluateStrata(CallContext &call, SqlSession &session, const CatalogSnapshot &catalog,
                       const std::vector<const DatalogStratum *> &strata);

// The strata holding the heads of the rules `only` names (every stratum when
// not given), in evaluation order; `kept` holds them alive.
std::vector<const DatalogStratum *> ChosenStrata(CallContext &call, const CatalogSnapshot &catalog,
                                                 const std::optional<std::set<std::string>> &only, StrataPtr &kept) {
	kept = KeptStrata(call, catalog);
	std::vector<const DatalogStratum *> strata;
	for (auto &stratum : *kept) {
		strata.push_back(&stratum);
	}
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
		std::erase_if(strata, [&](const DatalogStratum *stratum) {
			return std::none_of(stratum->writes.begin(), stratum->writes.end(),
			                    [&](const DatalogWrite &write) { return only->count(write.rule) > 0; });
		});
	}
	return strata;
}

// Evaluates the registered rules stratum by stratum; `only`, when given, names
// the rules whose strata run (the others are left as they stand).
int64_t EvaluateRules(CallContext &call, const std::optional<std::set<std::string>> &only) {
	// A request while the strata are made ready stops the rounds that follow too;
	// so does one since the statement's start, where the caller's form gave it.
	InterruptBaseline baseline(WatchStart());
	InterruptWatch().ThrowIfRequested();
	auto snapshot = call.state.catalog.Snapshot();
	const CatalogSnapshot &catalog = snapshot;
	StrataPtr kept;
	auto strata = ChosenStrata(call, catalog, only, kept);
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
	// Every head's track table (and a value head's held values), made inside
	// the transaction where missing.
	std::vector<std::string> heads, tracks, make_tracks;
	std::set<std::string> seen;
	auto expect = [&](const std::string &table, const plan::Command &make) {
		if (seen.insert(table).second) {
			tracks.push_back(table);
			make_tracks.push_back(PrintCommand(make));
		}
	};
	for (auto *stratum : strata) {
		heads.insert(heads.end(), stratum->tables.begin(), stratum->tables.end());
		for (auto &head : stratum->writes) {
			expect(TrackTable(head), CreateTrackTableCommand(head));
			if (head.update || head.pair_value) {
				expect(HeldTable(head), CreateHeldTableCommand(head));
			}
		}
	}
	return InSettleTransaction(session, heads, tracks, make_tracks,
	                           [&] { return EvaluateStrata(call, session, catalog, strata); });
}

// The strata in order, each by the first road that takes it.
int64_t EvaluateStrata(CallContext &call, SqlSession &session, const CatalogSnapshot &catalog,
                       const std::vector<const DatalogStratum *> &strata) {
	auto &road = call.datalog_evaluator;
	int64_t derived = 0;
	for (size_t i = 0; i < strata.size(); ++i) {
		if (i > 0 && session.InSettleTransaction()) {
			session.TablesWrittenInSettle().insert(strata[i - 1]->tables.begin(), strata[i - 1]->tables.end());
			HoldBetweenStrataForTest();
		}
		auto &stratum = *strata[i];
		InterruptWatch().ThrowIfRequested();
		if (stratum.recursive && road != "sql") {
			std::string why;
			if (auto rows = TryStratumInMemory(call, session, catalog, stratum, why)) {
				derived += *rows;
				continue;
			}
			if (road == "memory") {
				throw FunctionError(kEvaluate + ": the in-memory evaluator does not take " + why +
				                    " (SET drev_datalog_evaluator = 'auto' evaluates it by SQL)");
			}
		}
		// Another road writes these tables: what the in-memory road kept of them no longer holds.
		std::vector<std::string> tables;
		for (auto &write : stratum.writes) {
			tables.push_back(write.table);
		}
		memory_run::ForgetKeptPairs(tables);
		// 'sql' keeps every stratum on the SQL rounds, the small road's reads in memory included
		if (road != "sql" && WritesDifference(stratum)) {
			if (auto rows = TryStratumSmall(call, session, catalog, stratum)) {
				derived += *rows;
				continue;
			}
		}
		derived += RunStratumBySql(call, session, catalog, stratum);
	}
	return derived;
}

} // namespace

// The scanned tables and the head's own, or the bound reads where the plan
// could not tell.
std::set<std::string> InsertReads(const DatalogWrite &write, std::optional<std::set<std::string>> scanned) {
	if (!scanned) {
		return write.reads;
	}
	scanned->insert(write.table);
	return std::move(*scanned);
}

// The tables whose new rows can change what a write's evaluation derives:
// those its compiled body scans and its own table (an update joins it), or,
// where the plan cannot tell, the reads of the bound rule. Fewer than the
// bound reads where a registered key spared the body a concept table's scan:
// rows added to that table change nothing, while rows taken from it may break
// the key, so a caller narrowing its evaluation to the rules a write reaches
// uses these for inserts only and the bound reads for anything else.
std::set<std::string> CompiledReads(CallContext &call, const CatalogSnapshot &catalog, const DatalogWrite &write) {
	CompileOptions options = call.options;
	options.check_select = &call.state.CheckSelect();
	return InsertReads(write, PlanReads(write, catalog, options));
}

void CheckDatalogRule(CallContext &call, const std::string &function, const std::string &name, const Node &rule) {
	auto snapshot = call.state.catalog.Snapshot();
	CompileOptions options = call.options;
	options.check_select = &call.state.CheckSelect();
	try {
		for (auto &write : PrepareRule(name, rule, snapshot)) {
			CompilePlan(*write.body, snapshot, options);
		}
	} catch (const CompileError &error) {
		throw FunctionError(function + ": " + error.what());
	}
}

CheckedRule CheckRuleBodies(CallContext &call, const std::string &function, const std::string &name,
                            const std::string &text, const CatalogSnapshot &catalog) {
	CompileOptions options = call.options;
	options.check_select = &call.state.CheckSelect();
	CheckedRule out;
	std::vector<std::unique_ptr<plan::Statement>> bodies;
	try {
		Node rule = ParseAst(text);
		if (rule.type != NodeType::DATALOG_RULE) {
			throw FunctionError(function + ": rule '" + name + "' must be a DATALOG_RULE node, got " +
			                    NodeTypeName(rule.type));
		}
		out.writes = PrepareRule(name, rule, catalog);
		for (auto &write : out.writes) {
			bodies.push_back(std::make_unique<plan::Statement>(CompilePlan(*write.body, catalog, options).plan));
			out.insert_reads.push_back(InsertReads(write, TablesScanned(*bodies.back())));
		}
	} catch (const AstParseError &error) {
		throw FunctionError(function + ": rule '" + name + "': " + error.what());
	} catch (const CompileError &error) {
		throw FunctionError(function + ": " + error.what());
	}
	auto session = [&] {
		try {
			return SqlSession(call.state.Sql(), call.connection_id);
		} catch (const InternalSqlError &error) {
			throw FunctionError(function + ": " + error.what());
		}
	}();
	for (auto &body : bodies) {
		try {
			session.Execute(PrintCommand(plan::Describe(std::move(body))));
		} catch (const InternalSqlError &error) {
			out.fault = error.what();
			break;
		}
	}
	return out;
}

namespace {

// The rule names argument: a JSON array of names, or 'all' (every rule) where
// `all` is taken.
std::optional<std::set<std::string>> RuleNames(const Arg &arg, bool all) {
	auto text = RequireText(kEvaluate, arg, "rule names");
	if (all && text == "all") {
		return std::nullopt;
	}
	auto names = ParseJsonStringArray(text);
	if (!names) {
		throw FunctionError(kEvaluate + ": the rule names must be a JSON array of strings" +
		                    (all ? " or 'all'" : "") + ", got " + Utf8Excerpt(text, 200));
	}
	return std::set<std::string>(names->begin(), names->end());
}

// The rule names (or 'all'), the tables written and those that only lost rows:
// the keys judged over those tables' rows, then the rules named evaluated.
ScalarOutput JudgeKeysAndEvaluate(CallContext &call, const std::vector<Arg> &a) {
	auto only = RuleNames(a[0], true);
	std::set<std::string> tables[2];
	const char *what[2] = {"written tables", "tables that only lost rows"};
	for (size_t i = 0; i < 2; ++i) {
		auto listed_text = RequireText(kEvaluate, a[1 + i], what[i]);
		auto listed = ParseJsonStringArray(listed_text);
		if (!listed) {
			throw FunctionError(kEvaluate + ": the " + what[i] + " must be a JSON array of strings, got " +
			                    Utf8Excerpt(listed_text, 200));
		}
		tables[i].insert(listed->begin(), listed->end());
	}
	auto dropped = RecheckForeignKeysOnRows(call, tables[0], tables[1]);
	EvaluateRules(call, only);
	return dropped;
}

// The SQL rounds handed to the host, for a host that runs them on its own
// connection: inside the host's open transaction, which the engine's connection
// cannot see, the rounds must read and write what that transaction sees, and
// its ROLLBACK must undo them. The rounds decide what follows from the counts
// their writes answer alone, so each call hands over the commands up to the
// next write whose count is wanted; the host gives back every count so far,
// and the rounds run again from the start, answered from those counts, to the
// first one not yet answered (the commands before it were run). Nothing is
// kept between calls. Transaction commands are left out: the host's
// transaction holds every write, and a failure aborts it whole.
class HostRunner : public CommandRunner {
public:
	// The commands to run next, the last one's count wanted.
	struct Wanted {};

	explicit HostRunner(std::vector<int64_t> answers) : answers_(std::move(answers)) {
	}

	void Execute(const plan::Command &command, const std::string &rule) override {
		if (!Transactional(command) && !Replaying()) {
			batch_.push_back({rule, PrintCommand(command)});
		}
	}

	int64_t Changed(const plan::Command &command, const std::string &rule) override {
		if (Transactional(command)) {
			return 0;
		}
		if (Replaying()) {
			return answers_[next_++];
		}
		batch_.push_back({rule, PrintCommand(command)});
		throw Wanted {};
	}

	bool AllAnswered() const {
		return next_ == answers_.size();
	}

	// The function's answer: whether the rounds end with these commands ("1") or
	// want the last one's count ("0"), then each command's rule and statement.
	std::vector<std::string> Batch(bool finished) const {
		std::vector<std::string> out {finished ? "1" : "0"};
		for (auto &[rule, sql] : batch_) {
			out.push_back(rule);
			out.push_back(sql);
		}
		return out;
	}

	bool Empty() const {
		return batch_.empty();
	}

private:
	std::vector<int64_t> answers_;
	size_t next_ = 0;
	std::vector<std::pair<std::string, std::string>> batch_;

	bool Replaying() const {
		return next_ < answers_.size();
	}

	static bool Transactional(const plan::Command &command) {
		using plan::CommandKind;
		return command.kind == CommandKind::Begin || command.kind == CommandKind::Commit ||
		       command.kind == CommandKind::Rollback;
	}
};

const std::string kHostRounds = "drev_datalog_host_rounds";

// The counts the host's commands answered, comma-separated whole numbers.
std::vector<int64_t> HostAnswers(const std::string &text) {
	std::vector<int64_t> out;
	std::string_view rest(text);
	while (!rest.empty()) {
		auto piece = rest.substr(0, rest.find(','));
		int64_t value = 0;
		auto [end, fault] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
		if (piece.empty() || fault != std::errc() || end != piece.data() + piece.size()) {
			throw FunctionError(kHostRounds + ": the answered counts must be whole numbers separated by ',', got " +
			                    Utf8Excerpt(text, 80));
		}
		out.push_back(value);
		rest.remove_prefix(std::min(rest.size(), piece.size() + 1));
	}
	return out;
}

// drev_datalog_host_rounds(rule names or 'all', answered counts): the next
// commands of the SQL rounds of the strata named, as [finished, rule,
// statement, rule, statement, ...] (finished "0": the last one's count is
// wanted), or NULL once the counts given leave nothing to run.
ScalarOutput HostRounds(CallContext &call, const std::vector<Arg> &a) {
	auto only = RuleNames(a[0], true);
	HostRunner runner(HostAnswers(RequireText(kHostRounds, a[1], "answered counts")));
	auto snapshot = call.state.catalog.Snapshot();
	const CatalogSnapshot &catalog = snapshot;
	StrataPtr kept;
	CompileOptions options = call.options;
	options.check_select = &call.state.CheckSelect();
	try {
		for (auto *stratum : ChosenStrata(call, catalog, only, kept)) {
			// The host's statements write these tables: what the in-memory road kept of them no longer holds.
			std::vector<std::string> tables;
			for (auto &write : stratum->writes) {
				tables.push_back(write.table);
			}
			memory_run::ForgetKeptPairs(tables);
			RunSqlRounds(*stratum, catalog, options, runner);
		}
	} catch (const HostRunner::Wanted &) {
		return runner.Batch(false);
	} catch (const RoundsError &error) {
		throw FunctionError(kHostRounds + ": " + error.what());
	}
	if (!runner.AllAnswered()) {
		throw FunctionError(kHostRounds + ": more counts were given than the rounds have commands");
	}
	if (runner.Empty()) {
		return std::monostate {};
	}
	return runner.Batch(true);
}

// drev_datalog_forget_kept(tables): the tables named (a JSON array, or 'all')
// lose what the in-memory road kept of them.
ScalarOutput ForgetKept(const Arg &arg) {
	static const std::string fn = "drev_datalog_forget_kept";
	auto text = RequireText(fn, arg, "tables");
	std::optional<std::vector<std::string>> tables;
	if (text != "all") {
		tables = ParseJsonStringArray(text);
		if (!tables) {
			throw FunctionError(fn + ": the tables must be a JSON array of strings or 'all', got " +
			                    Utf8Excerpt(text, 200));
		}
	}
	memory_run::ForgetKeptPairs(tables);
	return std::monostate {};
}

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
	auto checked = CheckRuleBodies(call, fn, name, text, call.state.catalog.Snapshot());
	if (checked.fault) {
		return *checked.fault;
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
		                return EvaluateRules(call, RuleNames(a[0], false));
	                }});
	// The same after judging the registered keys over the tables written since
	// they were last judged, on their rows alone, in the one statement (the
	// arguments of drev_recheck_foreign_keys(written, 'rows', removed_only)
	// after the rule names, or 'all' for every rule); answers the keys dropped
	// as that function does. The rules evaluated are those named whatever the
	// verdict, as after a judgement of its own statement (the engine compiles
	// them on the catalog the judgement left).
	RegisterScalar(connection, state,
	               {kEvaluate, 3, DUCKDB_TYPE_VARCHAR, [](CallContext &call, const std::vector<Arg> &a) -> ScalarOutput {
		                return JudgeKeysAndEvaluate(call, a);
	                }});
	// The forms a host's call uses: the rule names (or 'all'), and the keys' two
	// table lists where it judges them too, then the interrupt request count its
	// call began at. A request since that count stops the work, though it came
	// before the statement reached the function; the last argument may carry a
	// label after the count (COUNT:LABEL), by which the host tells whether its
	// call's evaluation ran to its end (below).
	RegisterScalar(connection, state,
	               {kEvaluate, 2, DUCKDB_TYPE_BIGINT, [](CallContext &call, const std::vector<Arg> &a) -> ScalarOutput {
		                return EvaluateSince(call, a[1], [&]() -> ScalarOutput {
			                return EvaluateRules(call, RuleNames(a[0], true));
		                });
	                }});
	RegisterScalar(connection, state,
	               {kEvaluate, 4, DUCKDB_TYPE_VARCHAR, [](CallContext &call, const std::vector<Arg> &a) -> ScalarOutput {
		                return EvaluateSince(call, a[3], [&] { return JudgeKeysAndEvaluate(call, a); });
	                }});
	RegisterScalar(connection, state,
	               {kHostRounds, 2, DUCKDB_TYPE_LIST, [](CallContext &call, const std::vector<Arg> &a) -> ScalarOutput {
		                return HostRounds(call, a);
	                }});
	// The last argument of the last evaluation given a request count that ran
	// to its end on the caller's connection; NULL before any.
	RegisterScalar(connection, state,
	               {"drev_datalog_last_finished_evaluation", 0, DUCKDB_TYPE_VARCHAR,
	                [](CallContext &call, const std::vector<Arg> &) -> ScalarOutput { return LastFinished(call); }});
	// What the in-memory road kept of the tables named (a JSON array, or 'all')
	// is forgotten: the host saw them written around the rules, and their next
	// evaluation reads them and derives them whole. Answers NULL.
	RegisterScalar(connection, state,
	               {"drev_datalog_forget_kept", 1, DUCKDB_TYPE_BOOLEAN,
	                [](CallContext &, const std::vector<Arg> &a) -> ScalarOutput { return ForgetKept(a[0]); }});
	// How many evaluations in the process extended a kept fixpoint by the
	// pairs an edit added, instead of reading and deriving it whole.
	RegisterScalar(connection, state,
	               {"drev_datalog_kept_extensions", 0, DUCKDB_TYPE_BIGINT,
	                [](CallContext &, const std::vector<Arg> &) -> ScalarOutput {
		                return int64_t(memory_run::KeptPairsExtended());
	                }});
	// How many of those also took away the pairs lost base pairs derived,
	// instead of deriving the stratum whole.
	RegisterScalar(connection, state,
	               {"drev_datalog_kept_retractions", 0, DUCKDB_TYPE_BIGINT,
	                [](CallContext &, const std::vector<Arg> &) -> ScalarOutput {
		                return int64_t(memory_run::KeptPairsRetracted());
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
				                row.Field("reads", Join(reads, ","));
				                out += (out.size() > 1 ? "," : "") + row.Finish();
			                }
		                }
		                return out + "]";
	                }});
}

} // namespace drev
