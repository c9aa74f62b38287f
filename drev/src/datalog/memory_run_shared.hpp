// The in-memory road's part every evaluation shape shares (see
// memory_run.cpp): the evaluation's state, the statements it runs, the pairs
// and keys it reads, and the write of a relation's pairs back into its table,
// as a difference through the key or rebuilt in bulk and swapped in. Each
// shape (memory_run_pairs.cpp, memory_run_closure.cpp, memory_run_fold.cpp,
// memory_run_pair_fold.cpp) is a class over MemoryStratum; the longer of
// its methods are defined in memory_run_shared.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "common/sql_text.hpp"
#include "compiler/bound.hpp"
#include "compiler/catalog_lookup.hpp"
#include "compiler/compile_error.hpp"
#include "compiler/command.hpp"
#include "compiler/compiler.hpp"
#include "compiler/printer.hpp"
#include "datalog/collect.hpp"
#include "datalog/difference_rule.hpp"
#include "datalog/key_equalities.hpp"
#include "datalog/memory.hpp"
#include "datalog/memory_run.hpp"
#include "datalog/memory_run_kept.hpp"
#include "datalog/open_collector.hpp"
#include "datalog/row_source.hpp"
#include "datalog/sql_rounds.hpp"
#include "datalog/open_values.hpp"
#include "datalog/table_rebuild.hpp"
#include "datalog/write_back.hpp"

namespace drev::memory_run {

using memory::Code;

// With DREV_TRACE_SQL set, prints the time each step of an evaluation took
// since the step before, beside the statements' own trace: the work between
// statements (encoding, the fixpoint, choosing what to write) shows there.
// The calling thread's own CPU time beside it tells work from waiting (for
// DuckDB's threads, or for a core on a busy machine).
class StepClock {
public:
	// A step that ran on another thread beside the marked ones: its own wall time.
	static void Aside(const char *step, std::chrono::steady_clock::time_point since) {
		if (!Enabled()) {
			return;
		}
		std::fprintf(stderr, "drev step %7.3f ms (aside) %s\n",
		             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count(), step);
	}
	void Mark(const char *step) {
		if (!Enabled()) {
			return;
		}
		auto now = std::chrono::steady_clock::now();
		double cpu_ms = ThreadCpuMs();
		std::fprintf(stderr, "drev step %7.3f ms (cpu %7.3f) %s\n",
		             std::chrono::duration<double, std::milli>(now - last_).count(), cpu_ms - last_cpu_, step);
		last_cpu_ = cpu_ms;
		last_ = now;
	}

private:
	static bool Enabled() {
		static const bool enabled = std::getenv("DREV_TRACE_SQL") != nullptr;
		return enabled;
	}
	static double ThreadCpuMs() {
		timespec cpu;
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
		return double(cpu.tv_sec) * 1e3 + double(cpu.tv_nsec) / 1e6;
	}
	std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
	double last_cpu_ = ThreadCpuMs();
};

// A stratum, or data, of a shape the in-memory road does not take.
struct NotTaken {
	std::string reason;
};

// A number per pair of codes (-1 for none): a dense table while keys^2 stays
// under 16M slots, else a hash map.
class PairSlots {
public:
	PairSlots(size_t keys, size_t expected) : keys_(keys), dense_table_(keys * keys <= (size_t(1) << 24)) {
		if (dense_table_) {
			dense_.assign(keys * keys, -1);
		} else {
			sparse_.reserve(expected);
		}
	}
	void Set(memory::Code a, memory::Code b, int32_t value) {
		if (dense_table_) {
			dense_[size_t(a) * keys_ + b] = value;
		} else {
			sparse_[(uint64_t(a) << 32) | b] = value;
		}
	}
	int32_t Get(memory::Code a, memory::Code b) const {
		if (dense_table_) {
			return dense_[size_t(a) * keys_ + b];
		}
		auto at = sparse_.find((uint64_t(a) << 32) | b);
		return at == sparse_.end() ? -1 : at->second;
	}

private:
	size_t keys_;
	bool dense_table_;
	std::vector<int32_t> dense_;
	std::unordered_map<uint64_t, int32_t> sparse_;
};

using bound::Expr;
using bound::ExprKind;

// A variable `alias` over the concept named.
inline Expr VariableOf(const std::string &alias, const std::string &concept_name) {
	Expr expr;
	expr.kind = ExprKind::Variable;
	expr.name = alias;
	expr.value = concept_name;
	expr.primitive = concept_name == "Primitive";
	return expr;
}

// How many times `alias` is named under `expr`: as a variable, a column's
// owner, or a relationship call's source or target. A graph algorithm call
// keeps its targets to itself, so it counts as naming every alias once: a
// shape that needs an alias named an exact number of times then is refused.
inline size_t Mentions(const Expr &expr, const std::string &alias) {
	size_t count = 0;
	auto visit = [&](const Expr &at) {
		switch (at.kind) {
		case ExprKind::Variable:
			count += at.name == alias ? 1 : 0;
			break;
		case ExprKind::Column:
			count += at.value == alias ? 1 : 0;
			break;
		case ExprKind::RelationshipCall:
		case ExprKind::ValuedRelationshipCall:
			count += (at.value == alias ? 1 : 0) + (at.extra == alias ? 1 : 0);
			break;
		case ExprKind::GraphAlgorithmCall:
			count += 1;
			break;
		case ExprKind::Compare:
		case ExprKind::Arithmetic:
		case ExprKind::Membership:
		case ExprKind::And:
		case ExprKind::Or:
		case ExprKind::Not:
		case ExprKind::IsNotNull:
		case ExprKind::Alias:
		case ExprKind::Literal:
		case ExprKind::List:
		case ExprKind::EntityCreation:
		case ExprKind::FunctionCall:
		case ExprKind::Query:
		case ExprKind::SetOperation:
			break;
		}
	};
	bound::VisitAll(expr, visit);
	return count;
}

inline size_t Mentions(const bound::Statement &statement, const std::string &alias) {
	size_t count = 0;
	bound::ForEachTopExpr(statement, [&](const Expr &expr) { count += Mentions(expr, alias); });
	return count;
}

// The kinds of key column the road reads.
enum class KeyKind { INTEGER, TEXT };

inline std::optional<KeyKind> KeyKindOf(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_TINYINT:
	case DUCKDB_TYPE_SMALLINT:
	case DUCKDB_TYPE_INTEGER:
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UTINYINT:
	case DUCKDB_TYPE_USMALLINT:
	case DUCKDB_TYPE_UINTEGER:
	case DUCKDB_TYPE_UBIGINT:
		return KeyKind::INTEGER;
	case DUCKDB_TYPE_VARCHAR:
		return KeyKind::TEXT;
	default:
		return std::nullopt;
	}
}

// Reads a key value of any integer or text column; nothing for NULL.
class KeyReader {
public:
	KeyReader(duckdb_type type, const std::string &what) : type_(type) {
		if (!KeyKindOf(type)) {
			throw NotTaken {what + " has keys of a type other than integer or text"};
		}
	}

	duckdb_type Type() const {
		return type_;
	}

	std::optional<Code> Read(duckdb_vector vector, idx_t row, memory::KeyDictionary &keys, bool add) const {
		uint64_t *validity = duckdb_vector_get_validity(vector);
		if (validity && !duckdb_validity_row_is_valid(validity, row)) {
			return std::nullopt;
		}
		void *data = duckdb_vector_get_data(vector);
		auto code = [&](auto value) { return add ? std::optional<Code>(keys.Encode(value)) : keys.Find(value); };
		switch (type_) {
		case DUCKDB_TYPE_TINYINT:
			return code(int64_t(static_cast<int8_t *>(data)[row]));
		case DUCKDB_TYPE_SMALLINT:
			return code(int64_t(static_cast<int16_t *>(data)[row]));
		case DUCKDB_TYPE_INTEGER:
			return code(int64_t(static_cast<int32_t *>(data)[row]));
		case DUCKDB_TYPE_BIGINT:
			return code(static_cast<int64_t *>(data)[row]);
		case DUCKDB_TYPE_UTINYINT:
			return code(int64_t(static_cast<uint8_t *>(data)[row]));
		case DUCKDB_TYPE_USMALLINT:
			return code(int64_t(static_cast<uint16_t *>(data)[row]));
		case DUCKDB_TYPE_UINTEGER:
			return code(int64_t(static_cast<uint32_t *>(data)[row]));
		case DUCKDB_TYPE_UBIGINT: {
			uint64_t value = static_cast<uint64_t *>(data)[row];
			if (value > uint64_t(INT64_MAX)) {
				return code(std::to_string(value));
			}
			return code(int64_t(value));
		}
		default: {
			auto *text = static_cast<duckdb_string_t *>(data);
			return code(std::string(duckdb_string_t_data(&text[row]), duckdb_string_t_length(text[row])));
		}
		}
	}

	// Encodes rows [0, n) of `vector` into `codes`, `valid[row]` saying which
	// hold a key: one pass per vector with the type tested once.
	void ReadAll(duckdb_vector vector, idx_t n, memory::KeyDictionary &keys, Code *codes, uint8_t *valid) const {
		uint64_t *validity = duckdb_vector_get_validity(vector);
		for (idx_t row = 0; row < n; ++row) {
			valid[row] = !validity || ((validity[row >> 6] >> (row & 63)) & 1);
		}
		void *data = duckdb_vector_get_data(vector);
		auto integers = [&](auto *values) {
			if (!validity) {
				for (idx_t row = 0; row < n; ++row) {
					codes[row] = keys.Encode(int64_t(values[row]));
				}
				return;
			}
			for (idx_t row = 0; row < n; ++row) {
				if (valid[row]) {
					codes[row] = keys.Encode(int64_t(values[row]));
				}
			}
		};
		switch (type_) {
		case DUCKDB_TYPE_TINYINT:
			return integers(static_cast<int8_t *>(data));
		case DUCKDB_TYPE_SMALLINT:
			return integers(static_cast<int16_t *>(data));
		case DUCKDB_TYPE_INTEGER:
			return integers(static_cast<int32_t *>(data));
		case DUCKDB_TYPE_BIGINT:
			return integers(static_cast<int64_t *>(data));
		case DUCKDB_TYPE_UTINYINT:
			return integers(static_cast<uint8_t *>(data));
		case DUCKDB_TYPE_USMALLINT:
			return integers(static_cast<uint16_t *>(data));
		case DUCKDB_TYPE_UINTEGER:
			return integers(static_cast<uint32_t *>(data));
		default:
			// wide unsigned integers and text, row by row
			for (idx_t row = 0; row < n; ++row) {
				if (valid[row]) {
					codes[row] = *Read(vector, row, keys, true);
				}
			}
		}
	}

private:
	duckdb_type type_;
};

// A statement's SQL text (a rule's compiled body, a relation's read) read as a table under `alias`.
inline plan::RelPtr SqlRows(const std::string &sql, const std::string &alias) {
	auto rel = std::make_unique<plan::Rel>();
	rel->kind = plan::RelKind::Scan;
	rel->source = plan::ScanSource::Sql;
	rel->sql = sql;
	rel->alias = alias;
	return rel;
}

// SELECT alias.c AS c, ... FROM rel: each of `columns` under its own name.
inline std::unique_ptr<plan::Statement> Select(plan::RelPtr rel, const std::string &alias,
                                               const std::vector<std::string> &columns) {
	std::vector<plan::ProjectItem> items;
	for (auto &column : columns) {
		items.push_back({plan::MakeColumn(alias, column), column});
	}
	return plan::MakeStatement(plan::MakeProject(std::move(rel), std::move(items)));
}

// a.s = b.s AND a.t = b.t, over the named columns.
inline plan::ScalarPtr SamePair(const std::string &a, const std::string &a_s, const std::string &a_t,
                                const std::string &b, const std::string &b_s, const std::string &b_t) {
	std::vector<plan::ScalarPtr> both;
	both.push_back(plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn(a, a_s), plan::MakeColumn(b, b_s)));
	both.push_back(plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn(a, a_t), plan::MakeColumn(b, b_t)));
	return plan::MakeAnd(std::move(both));
}

// CASE WHEN condition THEN then ELSE otherwise END.
inline plan::ScalarPtr Case(plan::ScalarPtr condition, plan::ScalarPtr then, plan::ScalarPtr otherwise) {
	auto out = std::make_unique<plan::Scalar>();
	out->kind = plan::ScalarKind::Case;
	out->args.push_back(std::move(condition));
	out->args.push_back(std::move(then));
	out->args.push_back(std::move(otherwise));
	return out;
}

class MemoryStratum {
public:
	MemoryStratum(SqlSession &sql, const CatalogSnapshot &catalog, const DatalogStratum &stratum,
	          const CompileOptions &options, const std::string &write_setting)
	    : sql_(sql), catalog_(catalog), stratum_(stratum), options_(options), write_(write_setting) {
		for (auto &write : stratum.writes) {
			if (!write.body || !write.body->query) {
				throw NotTaken {"rule '" + write.rule + "' has no bound body"};
			}
			aliases_[&write] = bound::VariableConcepts(*write.body);
		}
	}
protected:
	SqlSession &sql_;
	const CatalogSnapshot &catalog_;
	const DatalogStratum &stratum_;
	CompileOptions options_;
	std::map<const DatalogWrite *, std::map<std::string, std::string>> aliases_;
	memory::KeyDictionary keys_;
	std::string rule_; // the rule whose statement runs, for messages
	std::string write_; // setting drev_datalog_write
	StepClock clock_;
	// A goal-directed closure's: only the pairs of its source keys were read
	// and derived, and only those are written. The table's other rows stay
	// as they were, so it is never rebuilt from the pairs held here, and its
	// size is not learned from them.
	bool restricted_ = false;
	// Per relation of a stratum of one head, the read of each base relation
	// (empty for the head), set where the evaluation may be kept: nothing
	// read by its own SQL, no restriction (see memory_run_kept.hpp).
	std::optional<std::vector<std::string>> kept_reads_;
	// Definitions of head tables read while a fixpoint ran (see WhileReadingShapes).
	std::map<std::string, std::optional<datalog::TableShape>> shapes_;
	// The kind of each concept's key (the dictionary holds two keys of one
	// kind as one code exactly when SQL finds them equal), by concept name, once read.
	std::map<std::string, KeyKind> key_kinds_;

	// Runs `fixpoint`; one still running after a few milliseconds derives many
	// rows, whose table is then likely rebuilt in bulk, so the definitions of
	// `tables` (five catalog statements each, about 10 ms) are read meanwhile
	// instead of after it. A short fixpoint reads nothing. `inserted`, when
	// given, counts rows the fixpoint has found to insert so far: once a
	// rebuild is sure to pay for them, the definitions are read at once.
	void WhileReadingShapes(const std::vector<std::string> &tables, const std::function<void()> &fixpoint,
	                        const std::atomic<size_t> *inserted = nullptr);

	// A head table's definition: read while its fixpoint ran, else now.
	std::optional<datalog::TableShape> ShapeOf(const std::string &table) {
		auto found = shapes_.find(table);
		if (found == shapes_.end()) {
			return ReadTableShape(sql_, table);
		}
		auto shape = std::move(found->second);
		shapes_.erase(found);
		return shape;
	}

	// The first write of the stratum into `table`.
	const DatalogWrite &WriteOf(const std::string &table) const {
		for (auto &write : stratum_.writes) {
			if (write.table == table) {
				return write;
			}
		}
		throw std::logic_error("drev: no write of the stratum goes into '" + table + "'");
	}

	[[noreturn]] void Refuse(const DatalogWrite &write, const std::string &reason) const {
		throw NotTaken {"rule '" + write.rule + "': " + reason};
	}

	MemoryRunError Failure(const std::string &message) const {
		return MemoryRunError((rule_.empty() ? "" : "rule '" + rule_ + "': ") + message);
	}

	void Exec(const std::string &text) {
		try {
			sql_.Execute(text);
		} catch (const InternalSqlError &error) {
			throw Failure(error.what());
		}
	}

	void Exec(const plan::Command &command) {
		Exec(PrintCommand(command));
	}

	void Scan(const std::string &text, const std::function<void(const std::vector<duckdb_type> &)> &types,
	          const std::function<void(duckdb_data_chunk)> &read) {
		try {
			sql_.Scan(text, types, read);
		} catch (const InternalSqlError &error) {
			throw Failure(error.what());
		}
	}

	std::string CompileQuery(const DatalogWrite &write, const bound::Statement &query, const CatalogSnapshot &catalog) {
		try {
			return Compile(query, catalog, options_).sql;
		} catch (const CompileError &error) {
			throw MemoryRunError("rule '" + write.rule + "': " + error.what());
		}
	}

	plan::Statement CompilePlanOf(const DatalogWrite &write, const bound::Statement &query) {
		try {
			return CompilePlan(query, catalog_, options_).plan;
		} catch (const CompileError &error) {
			throw MemoryRunError("rule '" + write.rule + "': " + error.what());
		}
	}

	// True when the compiler made any part of `plan` keep each row once (a
	// SELECT DISTINCT anywhere, subqueries included): a SUM over such a
	// body's rows would count a repeated row once.
	static bool KeepsRowsOnce(const plan::Statement &plan);

	// The columns `plan` answers as `s` and `t` when it reads `table`'s rows and
	// nothing else (no join, no condition); nothing otherwise.
	static std::optional<std::pair<std::string, std::string>> PlainPairRead(const plan::Statement &plan,
	                                                                         const std::string &table);

	// Reads two key columns of `text` as code pairs (rows with a missing key are skipped).
	std::vector<std::pair<Code, Code>> ReadPairs(const std::string &text, const std::string &what);

	// Gives the keys of `pairs` their codes in ascending order, where they
	// span at most a few times as many values as there are pairs (one pass
	// over a bitmap of the span); otherwise leaves them to come as they come.
	void EncodeInOrder(const std::vector<std::pair<int64_t, int64_t>> &pairs);

	void WriteKey(duckdb_vector vector, idx_t row, Code code) const {
		if (keys_.Textual()) {
			auto &text = keys_.TextAt(code);
			duckdb_vector_assign_string_element_len(vector, row, text.data(), text.size());
		} else {
			static_cast<int64_t *>(duckdb_vector_get_data(vector))[row] = keys_.IntegerAt(code);
		}
	}

	// What an evaluation changes in a relation's table and its track table.
	struct PairDifference {
		std::vector<std::pair<Code, Code>> insert, remove;
		bool key_ordered = false; // `insert` already in the table's key order
		// A first write's pairs straight from the membership's bits, in key
		// order, in place of `insert` (empty then): a rebuild reads them there.
		std::optional<datalog::RankedMatrix> ranked;
		size_t Inserted() const {
			return ranked ? ranked->Pairs() : insert.size();
		}
		bool track_inserted = false; // the track table gains `insert` and loses nothing (in place of `track`)
		std::vector<std::pair<Code, Code>> hand; // the table's rows stored by hand, kept
		size_t rows_before = 0, rows_after = 0; // the table's rows before and after
		// Pairs to add to the track table and to take from it, asked for only
		// when the table is written as a difference.
		std::function<void(std::vector<std::pair<Code, Code>> &, std::vector<std::pair<Code, Code>> &)> track;
	};

	// Brings the table and its track table to what this evaluation derived:
	// rows derived last time and not now go, new ones come. Few changes go
	// through the table's key as a difference, rows derived both times not
	// touched; many rebuild the table in bulk, which costs a fraction of an
	// indexed write per row. Either way the table and its track table change
	// in one transaction, or not at all.
	int64_t WriteDifference(const std::string &table, const std::vector<std::string> &columns,
	                        const std::string &track_table, PairDifference &difference);

	// Keeps what a whole evaluation of the stratum's one head left, where it
	// may be kept (`kept_reads_`): its base relations, `rows` (every row the
	// table holds now, `members` their membership where the caller has it,
	// over the keys' codes) and the rows stored by hand.
	void KeepEvaluated(const std::string &table, const std::vector<memory::Relation> &relations,
	                   const std::vector<bool> &recursive, size_t head, std::vector<std::pair<Code, Code>> rows,
	                   std::optional<memory::PairSet> members, std::vector<std::pair<Code, Code>> hand);

	bool RebuildChosen(size_t rows_after, size_t inserted, size_t removed = 0) const {
		if (inserted + removed == 0 || restricted_) {
			return false;
		}
		if (write_ == "rebuild") {
			return true;
		}
		return write_ == "auto" && datalog::RebuildPays(rows_after, inserted, removed);
	}

	void Transaction(const std::function<void()> &body) {
		try {
			InTransaction(sql_, body);
		} catch (const InternalSqlError &error) {
			throw Failure(error.what());
		}
	}

	// Builds the table again from its rows kept and the new ones (in key
	// order), keyed at the end; false when the table is of a kind a rebuild
	// does not make again. `write_track` makes the track table again inside
	// the swap's transaction, where it is not written beside the fill.
	bool RebuildInBulk(const std::string &table, const std::vector<std::string> &columns,
	                   std::vector<std::pair<Code, Code>> &insert, const datalog::RankedMatrix *ranked,
	                   bool key_ordered, const std::vector<std::pair<Code, Code>> &remove, size_t rows_before,
	                   const std::string &track, const std::function<void()> &write_track);

	// Pairs in the engine's memory as rows (s, t) of the keys' type.
	class PairRows : public RowSource {
	public:
		PairRows(const MemoryStratum &run, const std::vector<std::pair<Code, Code>> &pairs) : run_(run), pairs_(pairs) {
		}
		std::vector<duckdb_type> Types() const override {
			auto type = run_.keys_.Textual() ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT;
			return {type, type};
		}
		size_t Rows() const override {
			return pairs_.size();
		}
		void Write(duckdb_data_chunk chunk, size_t from, size_t count) const override {
			auto s = duckdb_data_chunk_get_vector(chunk, 0), t = duckdb_data_chunk_get_vector(chunk, 1);
			auto *pairs = pairs_.data() + from;
			if (!run_.keys_.Textual()) {
				auto *left = static_cast<int64_t *>(duckdb_vector_get_data(s));
				auto *right = static_cast<int64_t *>(duckdb_vector_get_data(t));
				for (size_t row = 0; row < count; ++row) {
					left[row] = run_.keys_.IntegerAt(pairs[row].first);
					right[row] = run_.keys_.IntegerAt(pairs[row].second);
				}
				return;
			}
			for (size_t row = 0; row < count; ++row) {
				run_.WriteKey(s, row, pairs[row].first);
				run_.WriteKey(t, row, pairs[row].second);
			}
		}

	private:
		const MemoryStratum &run_;
		const std::vector<std::pair<Code, Code>> &pairs_;
	};

	// The pairs of a ranked matrix as rows (s, t) of integer keys, in its order.
	class RankedRows : public RowSource {
	public:
		RankedRows(const MemoryStratum &run, const datalog::RankedMatrix &matrix) : run_(run), matrix_(matrix) {
		}
		std::vector<duckdb_type> Types() const override {
			return {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT};
		}
		size_t Rows() const override {
			return matrix_.Pairs();
		}
		void Write(duckdb_data_chunk chunk, size_t from, size_t count) const override {
			auto *left = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
			auto *right = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 1)));
			size_t row = 0;
			matrix_.Visit(from, count, [&](Code a, Code b) {
				left[row] = run_.keys_.IntegerAt(a);
				right[row] = run_.keys_.IntegerAt(b);
				++row;
			});
		}

	private:
		const MemoryStratum &run_;
		const datalog::RankedMatrix &matrix_;
	};

	// Runs the command `statement` makes of the rows of `pairs` (two columns)
	// as a relation `s(s, t)` scanned straight from memory; nothing when
	// there are none.
	void WithRows(const RowSource &pairs, const std::function<plan::Command(plan::RelPtr)> &statement) {
		if (!pairs.Rows()) {
			return;
		}
		OpenRowSource open(pairs);
		Exec(statement(open.Rows("s", {"s", "t"})));
	}

	void WithPairs(const std::vector<std::pair<Code, Code>> &pairs,
	               const std::function<plan::Command(plan::RelPtr)> &statement) {
		WithRows(PairRows(*this, pairs), statement);
	}

	// EXISTS (SELECT 1 FROM pairs AS s WHERE alias.c0 = s.s AND alias.c1 = s.t).
	static plan::ScalarPtr PairOf(plan::RelPtr pairs, const std::string &alias,
	                              const std::vector<std::string> &columns) {
		return plan::ExistsIn(std::move(pairs), SamePair(alias, columns[0], columns[1], "s", "s", "t"));
	}

	// SELECT s.s AS c0, s.t AS c1 FROM pairs AS s.
	static std::unique_ptr<plan::Statement> PairsAs(plan::RelPtr pairs, const std::vector<std::string> &columns) {
		std::vector<plan::ProjectItem> items;
		items.push_back({plan::MakeColumn("s", "s"), columns[0]});
		items.push_back({plan::MakeColumn("s", "t"), columns[1]});
		return plan::MakeStatement(plan::MakeProject(std::move(pairs), std::move(items)));
	}
};

// The shapes' evaluations, each answering the rows written or taken away;
// a stratum not of the shape throws NotTaken before anything is written.
int64_t EvaluatePairs(SqlSession &sql, const CatalogSnapshot &catalog, const DatalogStratum &stratum,
                      const CompileOptions &options, const std::string &write);
int64_t EvaluateFold(SqlSession &sql, const CatalogSnapshot &catalog, const DatalogStratum &stratum,
                     const CompileOptions &options, const std::string &write, const KeptGraphs &kept);
int64_t EvaluatePairFold(SqlSession &sql, const CatalogSnapshot &catalog, const DatalogStratum &stratum,
                         const CompileOptions &options, const std::string &write, const KeptGraphs &kept);
// The sparse closure of one table, evaluated on the state the pairs' shape
// read its rules and base relations into.
// `read_before`, where given, holds the track table's and the table's pairs
// read already in the run's own statement.
struct PreviousLists {
	std::vector<std::pair<Code, Code>> tracked, rows;
};
int64_t EvaluateSparseClosure(MemoryStratum &&state, const std::string &table, const std::vector<std::string> &columns,
                              const std::vector<memory::Rule> &rules, std::vector<memory::Relation> &relations,
                              const std::vector<bool> &recursive, size_t head,
                              const std::vector<std::pair<size_t, std::vector<std::pair<Code, Code>>>> &seeded,
                              std::optional<PreviousLists> read_before = std::nullopt);

// How many rows a head's table held after the last evaluation writing it in
// this process: a hint of the road its previous rows take, never a count of
// rows trusted (the rows are read whichever road it picks).
void RememberRowsHeld(const std::string &table, size_t rows);
// True when the table held few rows at the last evaluation remembered: its
// previous rows are then read as plain rows beside the base relations, in
// their statement, rather than by DuckDB's threads in a statement of their
// own (which costs about a millisecond however few the rows).
bool HeldFewRows(const std::string &table);
// True when the table held many rows at the last evaluation remembered (not
// merely when no evaluation was remembered).
bool HeldManyRows(const std::string &table);

} // namespace drev::memory_run
