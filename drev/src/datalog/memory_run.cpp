// The in-memory road for recursive strata (see drev/README.md, "Datalog"): the
// rules' shapes are read off their bodies, every relation the recursion does
// not write is read once by SQL the compiler makes, the fixpoint is found by
// datalog/memory.cpp, and what it derived goes back scanned straight from
// memory: a difference through each head table's key, or, for a large write,
// the table rebuilt in bulk and swapped in (datalog/table_rebuild.cpp).
#include "datalog/memory_run.hpp"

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
#include "datalog/open_collector.hpp"
#include "datalog/row_source.hpp"
#include "datalog/sql_rounds.hpp"
#include "datalog/open_values.hpp"
#include "datalog/table_rebuild.hpp"
#include "datalog/write_back.hpp"

namespace drev {

namespace {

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
Expr VariableOf(const std::string &alias, const std::string &concept_name) {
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
size_t Mentions(const Expr &expr, const std::string &alias) {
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

size_t Mentions(const bound::Statement &statement, const std::string &alias) {
	size_t count = 0;
	bound::ForEachTopExpr(statement, [&](const Expr &expr) { count += Mentions(expr, alias); });
	return count;
}

// The kinds of key column the road reads.
enum class KeyKind { INTEGER, TEXT };

std::optional<KeyKind> KeyKindOf(duckdb_type type) {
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

// SELECT alias.c AS c, ... FROM rel: each of `columns` under its own name.
std::unique_ptr<plan::Statement> Select(plan::RelPtr rel, const std::string &alias,
                                        const std::vector<std::string> &columns) {
	std::vector<plan::ProjectItem> items;
	for (auto &column : columns) {
		items.push_back({plan::MakeColumn(alias, column), column});
	}
	return plan::MakeStatement(plan::MakeProject(std::move(rel), std::move(items)));
}

// a.s = b.s AND a.t = b.t, over the named columns.
plan::ScalarPtr SamePair(const std::string &a, const std::string &a_s, const std::string &a_t, const std::string &b,
                         const std::string &b_s, const std::string &b_t) {
	std::vector<plan::ScalarPtr> both;
	both.push_back(plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn(a, a_s), plan::MakeColumn(b, b_s)));
	both.push_back(plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn(a, a_t), plan::MakeColumn(b, b_t)));
	return plan::MakeAnd(std::move(both));
}

// CASE WHEN condition THEN then ELSE otherwise END.
// The selections the difference rule runs over bit matrices and over indexes of pairs.
std::vector<std::pair<Code, Code>> SelectPairSets(const memory::PairSet &of, const std::vector<const memory::PairSet *> &in,
                                                  const std::vector<const memory::PairSet *> &out) {
	return memory::SelectPairs(of, in, out);
}
std::vector<std::pair<Code, Code>> SelectIndexed(const memory::PairIndex &of,
                                                 const std::vector<const memory::PairIndex *> &in,
                                                 const std::vector<const memory::PairIndex *> &out) {
	return memory::SelectListed(of, in, out);
}

plan::ScalarPtr Case(plan::ScalarPtr condition, plan::ScalarPtr then, plan::ScalarPtr otherwise) {
	auto out = std::make_unique<plan::Scalar>();
	out->kind = plan::ScalarKind::Case;
	out->args.push_back(std::move(condition));
	out->args.push_back(std::move(then));
	out->args.push_back(std::move(otherwise));
	return out;
}

class MemoryRun {
public:
	MemoryRun(SqlSession &sql, const CatalogSnapshot &catalog, const DatalogStratum &stratum,
	          const CompileOptions &options, const std::string &write_setting)
	    : sql_(sql), catalog_(catalog), stratum_(stratum), options_(options), write_(write_setting) {
		for (auto &write : stratum.writes) {
			if (!write.body || !write.body->query) {
				throw NotTaken {"rule '" + write.rule + "' has no bound body"};
			}
			aliases_[&write] = bound::VariableConcepts(*write.body);
		}
	}

	int64_t Run() {
		bool folds = std::any_of(stratum_.writes.begin(), stratum_.writes.end(),
		                         [](const DatalogWrite &write) { return !write.semiring_add.empty(); });
		return folds ? RunFold() : RunPairs();
	}

private:
	SqlSession &sql_;
	const CatalogSnapshot &catalog_;
	const DatalogStratum &stratum_;
	CompileOptions options_;
	std::map<const DatalogWrite *, std::map<std::string, std::string>> aliases_;
	memory::KeyDictionary keys_;
	std::string rule_; // the rule whose statement runs, for messages
	std::string write_; // setting drev_datalog_write
	StepClock clock_;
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
	                        const std::atomic<size_t> *inserted = nullptr) {
		if (write_ == "insert") {
			fixpoint();
			return;
		}
		auto running = std::async(std::launch::async, [&] {
			auto start = std::chrono::steady_clock::now();
			fixpoint();
			StepClock::Aside("beside the shapes' statements", start);
		});
		auto wait = [&] {
			if (!inserted) {
				return running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready;
			}
			auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
			while (running.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) {
				size_t rows = inserted->load(std::memory_order_relaxed);
				if (std::chrono::steady_clock::now() >= until || RebuildChosen(rows, rows)) {
					return true;
				}
			}
			return false;
		};
		if (wait()) {
			for (auto &table : tables) {
				try {
					shapes_[table] = ReadTableShape(sql_, table);
				} catch (const InternalSqlError &) {
					// read again when needed, and failed there with the call's message
				}
			}
		}
		running.get();
	}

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
	static bool KeepsRowsOnce(const plan::Statement &plan) {
		std::function<bool(const plan::Rel *)> rel;
		std::function<bool(const plan::Scalar *)> scalar = [&](const plan::Scalar *at) {
			if (!at) {
				return false;
			}
			auto any = [&](const std::vector<plan::ScalarPtr> &list) {
				return std::any_of(list.begin(), list.end(), [&](const plan::ScalarPtr &item) { return scalar(item.get()); });
			};
			return any(at->args) || scalar(at->filter.get()) || any(at->partition) || any(at->order) ||
			       rel(at->subquery.get()) || (at->statement && rel(at->statement->root.get()));
		};
		rel = [&](const plan::Rel *at) {
			if (!at) {
				return false;
			}
			if (at->kind == plan::RelKind::Project && at->distinct) {
				return true;
			}
			auto items = std::any_of(at->items.begin(), at->items.end(),
			                         [&](const plan::ProjectItem &item) { return scalar(item.expr.get()); });
			auto members = std::any_of(at->members.begin(), at->members.end(),
			                           [&](const std::unique_ptr<plan::Statement> &member) {
				                           return member && rel(member->root.get());
			                           });
			return items || members || rel(at->input.get()) || rel(at->left.get()) || rel(at->right.get()) ||
			       scalar(at->condition.get());
		};
		return rel(plan.root.get());
	}

	// The columns `plan` answers as `s` and `t` when it reads `table`'s rows and
	// nothing else (no join, no condition); nothing otherwise.
	static std::optional<std::pair<std::string, std::string>> PlainPairRead(const plan::Statement &plan,
	                                                                         const std::string &table) {
		if (!plan.ctes.empty() || !plan.root || plan.root->kind != plan::RelKind::Project || !plan.root->input) {
			return std::nullopt;
		}
		auto &project = *plan.root;
		auto &scan = *project.input;
		std::string scanned;
		for (auto &part : scan.table) {
			scanned += (scanned.empty() ? "" : ".") + part;
		}
		if (scan.kind != plan::RelKind::Scan || scan.source != plan::ScanSource::Table || scanned != table) {
			return std::nullopt;
		}
		std::string s, t;
		for (auto &item : project.items) {
			if (item.expr && item.expr->kind == plan::ScalarKind::Column && item.expr->alias == scan.alias) {
				if (item.name == "s") {
					s = item.expr->name;
				} else if (item.name == "t") {
					t = item.expr->name;
				}
			}
		}
		if (s.empty() || t.empty()) {
			return std::nullopt;
		}
		return std::pair {s, t};
	}

	// Reads two key columns of `text` as code pairs (rows with a missing key are skipped).
	std::vector<std::pair<Code, Code>> ReadPairs(const std::string &text, const std::string &what) {
		std::vector<std::pair<Code, Code>> pairs;
		// The first read of integer keys gives its keys their codes in key
		// order (where they lie close together): the fixpoint's bits are then
		// in the order a rebuild writes, and need no ranking.
		bool in_order = keys_.Size() == 0;
		std::vector<std::pair<int64_t, int64_t>> raw;
		std::optional<KeyReader> left, right;
		Scan(
		    text,
		    [&](const std::vector<duckdb_type> &types) {
			    left.emplace(types.at(0), what);
			    right.emplace(types.at(1), what);
		    },
		    [&](duckdb_data_chunk chunk) {
			    auto a = duckdb_data_chunk_get_vector(chunk, 0), b = duckdb_data_chunk_get_vector(chunk, 1);
			    idx_t n = duckdb_data_chunk_get_size(chunk);
			    if (left->Type() == DUCKDB_TYPE_BIGINT && right->Type() == DUCKDB_TYPE_BIGINT &&
			        !duckdb_vector_get_validity(a) && !duckdb_vector_get_validity(b) && !keys_.Textual()) {
				    // the usual keys: whole vectors of integers with none missing
				    auto *x = static_cast<int64_t *>(duckdb_vector_get_data(a));
				    auto *y = static_cast<int64_t *>(duckdb_vector_get_data(b));
				    if (in_order) {
					    for (idx_t row = 0; row < n; ++row) {
						    raw.emplace_back(x[row], y[row]);
					    }
					    return;
				    }
				    for (idx_t row = 0; row < n; ++row) {
					    pairs.emplace_back(keys_.Encode(x[row]), keys_.Encode(y[row]));
				    }
				    return;
			    }
			    if (in_order) {
				    // keys of another kind: codes as they come, after those read so far
				    in_order = false;
				    for (auto [x, y] : raw) {
					    pairs.emplace_back(keys_.Encode(x), keys_.Encode(y));
				    }
				    raw.clear();
			    }
			    for (idx_t row = 0; row < n; ++row) {
				    auto x = left->Read(a, row, keys_, true);
				    auto y = right->Read(b, row, keys_, true);
				    if (x && y) {
					    pairs.emplace_back(*x, *y);
				    }
			    }
		    });
		if (!raw.empty()) {
			EncodeInOrder(raw);
			for (auto [x, y] : raw) {
				pairs.emplace_back(keys_.Encode(x), keys_.Encode(y));
			}
		}
		return pairs;
	}

	// Gives the keys of `pairs` their codes in ascending order, where they
	// span at most a few times as many values as there are pairs (one pass
	// over a bitmap of the span); otherwise leaves them to come as they come.
	void EncodeInOrder(const std::vector<std::pair<int64_t, int64_t>> &pairs) {
		int64_t low = pairs.front().first, high = low;
		for (auto [x, y] : pairs) {
			low = std::min({low, x, y});
			high = std::max({high, x, y});
		}
		uint64_t span = uint64_t(high) - uint64_t(low) + 1;
		if (span == 0 || span > 8 * pairs.size() + 64) {
			return;
		}
		std::vector<uint64_t> present((span + 63) / 64, 0);
		for (auto [x, y] : pairs) {
			for (auto value : {x, y}) {
				uint64_t at = uint64_t(value) - uint64_t(low);
				present[at >> 6] |= uint64_t(1) << (at & 63);
			}
		}
		for (size_t w = 0; w < present.size(); ++w) {
			for (uint64_t word = present[w]; word; word &= word - 1) {
				keys_.Encode(int64_t(uint64_t(low) + w * 64 + uint64_t(std::countr_zero(word))));
			}
		}
	}

	void WriteKey(duckdb_vector vector, idx_t row, Code code) const {
		if (keys_.Textual()) {
			auto &text = keys_.TextAt(code);
			duckdb_vector_assign_string_element_len(vector, row, text.data(), text.size());
		} else {
			static_cast<int64_t *>(duckdb_vector_get_data(vector))[row] = keys_.IntegerAt(code);
		}
	}

	// ---- relations of pairs ----

	// A relationship atom of a body: (table, source alias, target alias) with its single-atom query.
	struct AtomRead {
		std::string table;
		std::string left, right;
		bound::Statement query;
	};

	AtomRead ReadAtom(const DatalogWrite &write, const Expr &call) {
		if (call.optional) {
			Refuse(write, "a relationship call of its body is not one source and one target");
		}
		auto &aliases = aliases_[&write];
		AtomRead atom;
		atom.left = call.value;
		atom.right = call.extra;
		auto source = aliases.find(atom.left);
		auto target = aliases.find(atom.right);
		if (source == aliases.end() || target == aliases.end()) {
			Refuse(write, "a relationship call of its body names an undeclared variable");
		}
		auto *source_concept = FindConcept(catalog_, source->second);
		auto *target_concept = FindConcept(catalog_, target->second);
		auto *rel = source_concept ? FindMember(catalog_, *source_concept, call.name).relationship : nullptr;
		if (!rel || !target_concept || source_concept->key_columns.size() != 1 ||
		    target_concept->key_columns.size() != 1) {
			Refuse(write, "its body reads '" + call.name + "', not a relationship between single-key concepts");
		}
		atom.table = rel->mapping.IsBridge() ? rel->mapping.table : std::string();
		// The query names its variables the same whatever the rule calls them,
		// so rules reading the same relationship read it once (by its text).
		std::string left = "a", right = atom.right == atom.left ? "a" : "b";
		auto query = std::make_unique<bound::Query>();
		query->projections.push_back(
		    bound::MakeAlias("s", bound::MakeColumnRef(source_concept->key_columns.front(), left)));
		query->projections.push_back(
		    bound::MakeAlias("t", bound::MakeColumnRef(target_concept->key_columns.front(), right)));
		Expr read = bound::CloneExpr(call);
		read.value = left;
		read.extra = right;
		query->filters.push_back(std::move(read));
		query->concepts.push_back(VariableOf(left, source->second));
		if (right != left) {
			query->concepts.push_back(VariableOf(right, target->second));
		}
		atom.query.query = std::move(query);
		return atom;
	}

	int64_t RunPairs() {
		// Each written table is one relation; every write into it names the same two columns.
		std::map<std::string, std::vector<std::string>> written;
		for (auto &write : stratum_.writes) {
			if (write.update || !write.bridge) {
				Refuse(write, "its head is not a pair of a plain bridge table");
			}
			auto [at, inserted] = written.emplace(write.table, write.columns);
			if (!inserted && at->second != write.columns) {
				Refuse(write, "heads of its recursion write different columns of '" + write.table + "'");
			}
		}
		std::vector<memory::Relation> relations;
		std::vector<bool> recursive;
		std::map<std::string, size_t> relation_of; // stratum table, or a base atom's SQL
		for (auto &[table, columns] : written) {
			relation_of[table] = relations.size();
			relations.emplace_back();
			recursive.push_back(true);
		}
		std::vector<memory::Rule> rules;
		std::vector<std::pair<size_t, std::vector<std::pair<Code, Code>>>> seeded; // (relation, rows)
		for (auto &write : stratum_.writes) {
			bool reads_recursion = std::any_of(write.reads.begin(), write.reads.end(),
			                                   [&](const std::string &table) { return written.count(table); });
			if (!reads_recursion && JoinsRelationships(write)) {
				// Relationship calls joined in memory, each relationship read
				// once with every other rule's read of it, instead of the
				// body's own statement.
				try {
					rules.push_back(ShapeRule(write, written, relations, recursive, relation_of));
					continue;
				} catch (const NotTaken &) {
					// read by its own SQL below
				}
			}
			if (!reads_recursion) {
				// Read whole by its own SQL, whatever its body holds.
				rule_ = write.rule;
				seeded.emplace_back(relation_of[write.table],
				                    ReadPairs(CompileQuery(write, *write.body, catalog_), "rule '" + write.rule + "'"));
				rule_.clear();
				continue;
			}
			rules.push_back(ShapeRule(write, written, relations, recursive, relation_of));
		}
		clock_.Mark("base relations read");
		if (written.size() == 1 && memory::IsSparseClosure(rules, relations, recursive, keys_.Size())) {
			auto &[table, columns] = *written.begin();
			return RunSparseClosure(table, columns, rules, relations, recursive, relation_of.at(table), seeded);
		}
		// What the heads derived last time stays out of the facts the rules
		// start from; the rows stored by hand are in.
		std::map<std::string, Previous> previous;
		for (auto &[table, columns] : written) {
			previous[table] = ReadPrevious(table, columns);
		}
		clock_.Mark("previous rows read");
		// Every key is read by now: membership can take the bit matrix where it fits.
		for (auto &[table, columns] : written) {
			Classify(previous[table], relations[relation_of[table]]);
		}
		for (auto &[index, pairs] : seeded) {
			for (auto [left, right] : pairs) {
				relations[index].Add(left, right);
			}
		}
		clock_.Mark("previous rows classified");
		std::vector<std::string> heads;
		for (auto &[table, columns] : written) {
			heads.push_back(table);
		}
		// The difference, and the key order a rebuild writes in, are chosen on
		// the fixpoint's thread too: work the shapes' statements hide.
		std::map<std::string, PairDifference> differences;
		for (auto &[table, columns] : written) {
			relations[relation_of[table]].gather = false; // the difference reads the membership
		}
		WhileReadingShapes(heads, [&] {
			auto start = std::chrono::steady_clock::now();
			memory::EvaluateRules(rules, relations, recursive, keys_.Size());
			StepClock::Aside("fixpoint alone", start);
			start = std::chrono::steady_clock::now();
			for (auto &[table, columns] : written) {
				differences[table] = ChoosePairDifference(relations[relation_of[table]], previous[table]);
			}
			StepClock::Aside("difference chosen", start);
		});
		clock_.Mark("fixpoint");
		int64_t added = 0;
		for (auto &[table, columns] : written) {
			added += WriteDifference(table, columns, previous[table].track, differences[table]);
		}
		clock_.Mark("written");
		return added;
	}

	// What a relation's table held when the evaluation began: every row of
	// its track table (what its heads derived last time) and every row of the
	// table. A row of the table the track table lacks was stored by hand.
	struct Previous {
		std::string track;
		memory::PairSet tracked;
		memory::PairSet rows;
		// Read pair by pair where the parallel read does not take the keys;
		// Classify puts them into the sets once every key has its code.
		std::optional<std::vector<std::pair<Code, Code>>> tracked_read, rows_read;
		// How many rows the table and its track table held, where the read counted them.
		std::optional<size_t> rows_held, tracked_held;
	};

	Previous ReadPrevious(const std::string &table, const std::vector<std::string> &columns) {
		Previous out;
		for (auto &write : stratum_.writes) {
			if (write.table == table) {
				out.track = TrackTable(write);
				rule_ = write.rule;
				break;
			}
		}
		auto create = CreateTrackTableCommand(WriteOf(table));
		// the columns of both, no rows
		auto none = [&](const std::string &from) {
			return plan::MakeDerived(plan::LimitZero(Select(plan::MakeScan({from}, "r"), "r", columns)),
			                         from == table ? "b" : "a");
		};
		std::vector<plan::ProjectItem> items;
		for (auto *side : {"a", "b"}) {
			for (auto &column : columns) {
				items.push_back({plan::MakeColumn(side, column), std::string(side) + std::to_string(items.size())});
			}
		}
		auto probe = PrintCommand(plan::SelectCommand(plan::MakeStatement(plan::MakeProject(
		    plan::MakeJoin(plan::JoinKind::Cross, none(out.track), none(table), nullptr), std::move(items)))));
		bool parallel = false;
		auto both = [&] {
			std::array<std::optional<size_t>, 2> counted;
			std::tie(out.tracked, out.rows) =
			    CollectBoth(out.track, table, columns, "'" + out.track + "' and '" + table + "'", counted);
			out.tracked_held = counted[0];
			out.rows_held = counted[1];
		};
		if (keys_.Textual() || !memory::PairSet(keys_.Size()).Matrix()) {
			Exec(create); // read pair by pair below
		} else {
			// Read at once: the read fails only before a head's first
			// evaluation (no track table yet) or for keys other than
			// integers, which the probe below then tells.
			try {
				both();
				rule_.clear();
				return out;
			} catch (const InternalSqlError &) {
			}
			// The track table is missing only before a head's first evaluation:
			// made when the probe fails, not tried every time.
			try {
				parallel = IntegerKeys(probe, "'" + table + "'");
			} catch (const InternalSqlError &) {
				Exec(create);
				try {
					parallel = IntegerKeys(probe, "'" + table + "'");
				} catch (const InternalSqlError &error) {
					throw Failure(error.what());
				}
			}
		}
		rule_.clear();
		if (parallel) {
			try {
				both();
			} catch (const InternalSqlError &error) {
				throw Failure(error.what());
			}
			return out;
		}
		out.tracked_read = ReadPairs(PrintCommand(plan::SelectCommand(plan::SelectColumns(out.track, columns))),
		                             "'" + out.track + "'");
		out.rows_read = ReadPairs(PrintCommand(plan::SelectCommand(plan::SelectColumns(table, columns))),
		                          "'" + table + "'");
		return out;
	}

	// True when every column `probe` answers (no rows) holds keys the
	// dictionary keeps as integers, which DuckDB's threads can then read
	// straight into a bit matrix. A failing probe throws InternalSqlError.
	bool IntegerKeys(const std::string &probe, const std::string &what) {
		bool integers = true;
		sql_.Scan(
		    probe,
		    [&](const std::vector<duckdb_type> &types) {
			    for (auto type : types) {
				    KeyReader reader(type, what);
				    integers = integers && type != DUCKDB_TYPE_VARCHAR && type != DUCKDB_TYPE_UBIGINT;
			    }
		    },
		    [](duckdb_data_chunk) {});
		return integers;
	}

	// The pairs of two key columns of `first` and of `second` (rows with a
	// missing key skipped), read in one statement by DuckDB's threads straight
	// into two bit matrices.
	// `rows` gets how many rows each table holds, missing keys included. A
	// failing read throws InternalSqlError, the keys untouched.
	std::pair<memory::PairSet, memory::PairSet> CollectBoth(const std::string &first, const std::string &second,
	                                                        const std::vector<std::string> &columns,
	                                                        const std::string &what,
	                                                        std::array<std::optional<size_t>, 2> &rows) {
		std::pair<memory::PairSet, memory::PairSet> sets {memory::PairSet(keys_.Size()), memory::PairSet(keys_.Size())};
		memory::PairCollector first_collector(keys_, sets.first), second_collector(keys_, sets.second);
		{
			OpenCollector first_open(first_collector), second_open(second_collector);
			auto read = [&](const OpenCollector &open, const std::string &from, const std::string &alias) {
				return plan::MakeDerived(open.Read(plan::MakeScan({from}, "r"), "r", columns[0], columns[1]), alias);
			};
			// the collectors' sums are asked for too: a column nobody reads is
			// never computed, and the collectors would be called for no row
			std::vector<plan::ProjectItem> items;
			items.push_back({plan::MakeColumn("a", "rows"), "a"});
			items.push_back({plan::MakeColumn("b", "rows"), "b"});
			items.push_back({plan::MakeColumn("a", "n"), "a_n"});
			items.push_back({plan::MakeColumn("b", "n"), "b_n"});
			auto both = plan::MakeStatement(
			    plan::MakeProject(plan::MakeJoin(plan::JoinKind::Cross, read(first_open, first, "a"),
			                                     read(second_open, second, "b"), nullptr),
			                      std::move(items)));
			try {
				sql_.Scan(
				    PrintCommand(plan::SelectCommand(std::move(both))), [](const std::vector<duckdb_type> &) {},
				    [&](duckdb_data_chunk chunk) {
					    if (duckdb_data_chunk_get_size(chunk) == 1) {
						    for (idx_t c = 0; c < 2; ++c) {
							    // count(*) is a BIGINT, never NULL
							    rows[c] = size_t(static_cast<const int64_t *>(
							        duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, c)))[0]);
						    }
					    }
				    });
			} catch (const InternalSqlError &error) {
				throw InternalSqlError("reading " + what + ": " + error.what());
			}
		}
		// keys neither relation read before: new codes (the sets grow when classified)
		first_collector.Finish(keys_);
		second_collector.Finish(keys_);
		return sets;
	}

	// Splits the table's rows into those stored by hand (facts the rules
	// start from) and those derived last time.
	void Classify(Previous &previous, memory::Relation &relation) {
		size_t nodes = keys_.Size();
		auto settle = [&](memory::PairSet &set, std::optional<std::vector<std::pair<Code, Code>>> &read) {
			if (!read) {
				set.Grow(nodes); // codes given since it was read
				return;
			}
			set = memory::PairSet(nodes);
			for (auto [left, right] : *read) {
				set.Insert(left, right);
			}
			read.reset();
		};
		settle(previous.tracked, previous.tracked_read);
		settle(previous.rows, previous.rows_read);
		relation.Reset(nodes);
		for (auto [left, right] : memory::SelectPairs(previous.rows, {}, {&previous.tracked})) {
			relation.Add(left, right); // stored by hand
		}
		relation.existing = relation.pairs.size();
	}

	// A relation no rule of the stratum writes, read by `query` (two columns,
	// s and t) once for every rule reading the same text.
	size_t BaseRelation(const DatalogWrite &write, const bound::Statement &query,
	                    std::vector<memory::Relation> &relations, std::vector<bool> &recursive,
	                    std::map<std::string, size_t> &relation_of) {
		auto text = CompileQuery(write, query, catalog_);
		auto [at, inserted] = relation_of.emplace("\x01" + text, relations.size());
		if (inserted) {
			relations.emplace_back();
			recursive.push_back(false);
			rule_ = write.rule;
			for (auto [left, right] : ReadPairs(text, "rule '" + write.rule + "'")) {
				relations.back().Add(left, right);
			}
			rule_.clear();
			relations.back().existing = relations.back().pairs.size();
		}
		return at->second;
	}

	// The concept of a variable of the body that has one key column.
	const ConceptEntry &SingleKeyConcept(const DatalogWrite &write, const std::string &alias) {
		auto &concepts = aliases_[&write];
		auto found = concepts.find(alias);
		auto *entry = found == concepts.end() ? nullptr : FindConcept(catalog_, found->second);
		if (!entry || entry->key_columns.size() != 1) {
			Refuse(write, "variable '" + alias + "' is not of a concept with one key");
		}
		return *entry;
	}

	// The rows of the variable's concept as pairs (key, key): the range SQL
	// gives a variable that no relationship call binds, as an atom on it.
	memory::Atom RangeAtom(const DatalogWrite &write, const std::string &alias, size_t variable,
	                       std::vector<memory::Relation> &relations, std::vector<bool> &recursive,
	                       std::map<std::string, size_t> &relation_of) {
		auto &entry = SingleKeyConcept(write, alias);
		auto &key = entry.key_columns.front();
		// named alike whatever the rule calls the variable, so rules share the read
		bound::Statement statement;
		statement.query = std::make_unique<bound::Query>();
		statement.query->projections.push_back(bound::MakeAlias("s", bound::MakeColumnRef(key, "a")));
		statement.query->projections.push_back(bound::MakeAlias("t", bound::MakeColumnRef(key, "a")));
		statement.query->concepts.push_back(VariableOf("a", aliases_[&write].at(alias)));
		return {BaseRelation(write, statement, relations, recursive, relation_of), variable, variable};
	}

	// The kinds of the concepts' key columns, read from their tables'
	// definitions in one statement (no rows): a concept's once per run.
	std::vector<KeyKind> KeyKindsOf(const DatalogWrite &write, const std::vector<const ConceptEntry *> &entries) {
		std::vector<const ConceptEntry *> unread;
		for (auto *entry : entries) {
			if (!key_kinds_.count(entry->name) &&
			    std::find(unread.begin(), unread.end(), entry) == unread.end()) {
				unread.push_back(entry);
			}
		}
		if (!unread.empty()) {
			plan::RelPtr tables;
			std::vector<plan::ProjectItem> items;
			for (size_t i = 0; i < unread.size(); ++i) {
				auto none = plan::LimitZero(plan::SelectColumns(unread[i]->table, {unread[i]->key_columns.front()}));
				auto alias = "k" + std::to_string(i);
				auto table = plan::MakeDerived(std::move(none), alias);
				tables = tables ? plan::MakeJoin(plan::JoinKind::Cross, std::move(tables), std::move(table), nullptr)
				                : std::move(table);
				items.push_back({plan::MakeColumn(alias, unread[i]->key_columns.front()), alias});
			}
			try {
				auto probe = plan::MakeStatement(plan::MakeProject(std::move(tables), std::move(items)));
				sql_.Scan(
				    PrintCommand(plan::SelectCommand(std::move(probe))),
				    [&](const std::vector<duckdb_type> &types) {
					    for (size_t i = 0; i < unread.size(); ++i) {
						    if (auto kind = KeyKindOf(types.at(i))) {
							    key_kinds_[unread[i]->name] = *kind;
						    }
					    }
				    },
				    [](duckdb_data_chunk) {});
			} catch (const InternalSqlError &) {
				// a key the road cannot read: SQL compares it
			}
		}
		std::vector<KeyKind> kinds;
		for (auto *entry : entries) {
			auto known = key_kinds_.find(entry->name);
			if (known == key_kinds_.end()) {
				Refuse(write, "the key of concept '" + entry->name + "' is neither an integer nor a text");
			}
			kinds.push_back(known->second);
		}
		return kinds;
	}


	// The rule of a body made of relationship calls, variables that must
	// differ and equalities between variables' keys; the relations it reads
	// are added to `relations`, base ones read now. Variables whose keys are
	// equated are one variable; one that no relationship call binds ranges
	// over its concept's rows, as in SQL.
	memory::Rule ShapeRule(const DatalogWrite &write, const std::map<std::string, std::vector<std::string>> &written,
	                       std::vector<memory::Relation> &relations, std::vector<bool> &recursive,
	                       std::map<std::string, size_t> &relation_of) {
		auto &query = *write.body->query;
		if (!query.group_keys.empty() || query.rollup || !query.ctes.empty()) {
			Refuse(write, "its body groups or holds subqueries");
		}
		if (query.options.limit || query.options.bottom || !query.options.sort_keys.empty()) {
			Refuse(write, "its body holds a limit or a sort");
		}
		auto is_inequality = [](const Expr &filter) {
			return filter.kind == ExprKind::Compare && filter.compare == bound::CompareOp::NotEq &&
			       filter.args.size() == 2 && filter.args[0].kind == ExprKind::Variable &&
			       filter.args[1].kind == ExprKind::Variable;
		};
		datalog::AliasClasses same;
		std::set<std::string> named; // aliases an equality or an inequality names
		for (auto &filter : query.filters) {
			if (auto equated = datalog::KeyEquality(catalog_, aliases_[&write], filter)) {
				same.Unite(equated->first, equated->second);
				named.insert(equated->first);
				named.insert(equated->second);
			}
		}
		// Keys of two kinds never meet in the dictionary as SQL's comparison
		// of them would (text '07' against the integer 7, say).
		std::vector<const ConceptEntry *> entries;
		for (auto &alias : named) {
			entries.push_back(&SingleKeyConcept(write, alias));
		}
		auto kinds = KeyKindsOf(write, entries);
		std::map<std::string, KeyKind> class_kind;
		size_t at_alias = 0;
		for (auto &alias : named) {
			auto kind = kinds[at_alias++];
			auto [at, inserted] = class_kind.emplace(same.Root(alias), kind);
			if (!inserted && at->second != kind) {
				Refuse(write, "its body equates the keys of variables of an integer and a text key");
			}
		}
		std::map<std::string, size_t> variables; // by the alias naming each class
		auto variable = [&](const std::string &alias) {
			return variables.emplace(same.Root(alias), variables.size()).first->second;
		};
		memory::Rule rule;
		std::set<std::string> called; // aliases a relationship call binds
		for (auto &filter : query.filters) {
			if (is_inequality(filter)) {
				auto &a = filter.args[0].name, &b = filter.args[1].name;
				if (a != b && same.Root(a) == same.Root(b)) {
					Refuse(write, "its body requires variables it equates to differ");
				}
				rule.distinct.emplace_back(variable(a), variable(b));
				named.insert(a);
				named.insert(b);
				continue;
			}
			if (datalog::KeyEquality(catalog_, aliases_[&write], filter)) {
				continue; // its variables are one
			}
			if (filter.kind != ExprKind::RelationshipCall) {
				Refuse(write, std::string("its body holds a condition of kind ") + bound::ExprKindName(filter.kind));
			}
			auto atom = ReadAtom(write, filter);
			called.insert(atom.left);
			called.insert(atom.right);
			memory::Atom shaped {0, variable(atom.left), variable(atom.right)};
			auto columns = written.find(atom.table);
			if (columns != written.end()) {
				// The recursion's own table: the atom must read its pairs and nothing else.
				auto read = PlainPairRead(CompilePlanOf(write, atom.query), atom.table);
				if (!read) {
					Refuse(write, "its read of '" + atom.table + "' is more than the table's pairs");
				}
				if (*read == std::pair {columns->second[1], columns->second[0]}) {
					std::swap(shaped.left, shaped.right);
				} else if (*read != std::pair {columns->second[0], columns->second[1]}) {
					Refuse(write, "its read of '" + atom.table + "' takes other columns than its heads write");
				}
				shaped.relation = relation_of.at(atom.table);
			} else {
				shaped.relation = BaseRelation(write, atom.query, relations, recursive, relation_of);
			}
			rule.body.push_back(shaped);
		}
		if (rule.body.empty()) {
			Refuse(write, "its body reads no relationship");
		}
		// A variable no call binds ranges over its concept's rows in SQL; left
		// unbound the join would let every row through.
		for (auto &alias : named) {
			if (!called.count(alias)) {
				rule.body.push_back(RangeAtom(write, alias, variable(alias), relations, recursive, relation_of));
			}
		}
		std::vector<size_t> head;
		for (auto &projection : query.projections) {
			auto &value = bound::StripAlias(projection);
			auto at = variables.find(same.Root(value.value));
			if (value.kind != ExprKind::Column || at == variables.end()) {
				Refuse(write, "its head names a variable no relationship call of its body binds");
			}
			head.push_back(at->second);
		}
		rule.head = relation_of.at(write.table);
		rule.head_left = head.at(0);
		rule.head_right = head.at(1);
		rule.variables = variables.size();
		return rule;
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

	// What to write into a relation's table once its fixpoint is found; the
	// relation's pairs may be taken. Safe on another thread than the
	// statements': it runs no SQL and reads the keys only.
	PairDifference ChoosePairDifference(memory::Relation &relation, const Previous &previous) {
		PairDifference difference;
		difference.rows_after = relation.pairs.size() + relation.ungathered;
		if (previous.rows_held == 0 && previous.tracked_held == 0) {
			// Nothing held or tracked (a first evaluation, say): every member
			// is new. A rebuild takes them from the matrix in key order.
			difference.rows_before = 0;
			difference.track_inserted = true;
			auto &members = relation.members;
			if (RebuildChosen(difference.rows_after, difference.rows_after) && members.Matrix() &&
			    members.Nodes() == keys_.Size()) {
				if (keys_.Textual()) {
					difference.insert = datalog::MatrixPairsInKeyOrder(members, datalog::KeyRanks(keys_));
				} else {
					difference.ranked = datalog::RankMatrix(members, datalog::KeyRanks(keys_));
				}
				difference.key_ordered = true;
				return difference;
			}
			// the members, every one of them derived
			difference.insert = relation.ungathered ? memory::SelectPairs(members, {}, {}) : std::move(relation.pairs);
		} else {
			ChooseChangedPairs(relation, previous, difference);
		}
		if (RebuildChosen(difference.rows_after, difference.insert.size(), difference.remove.size())) {
			datalog::SortByKeyOrder(difference.insert, datalog::KeyRanks(keys_));
			difference.key_ordered = true;
		}
		return difference;
	}

	void ChooseChangedPairs(const memory::Relation &relation, const Previous &previous, PairDifference &difference) {
		// The relation's members are the rows stored by hand and those derived
		// now; the table's rows are those stored by hand and those derived
		// last time (in the track table); the two share only the hand-stored.
		// The members stand for the derived rows in the difference rule: the
		// rows stored by hand among them are held and untracked, so no change
		// of the rule picks them either way.
		auto &members = relation.members;
		auto to = [&](datalog::Change change) {
			return datalog::RowsTo(change, members, previous.tracked, previous.rows, SelectPairSets);
		};
		difference.insert = to(datalog::Change::Insert);
		difference.remove = to(datalog::Change::Remove);
		difference.hand.assign(relation.pairs.begin(), relation.pairs.begin() + std::ptrdiff_t(relation.existing));
		// not counted: the kept rows are copied whatever they are
		difference.rows_before = previous.rows_held.value_or(SIZE_MAX);
		difference.track = [to](std::vector<std::pair<Code, Code>> &insert, std::vector<std::pair<Code, Code>> &remove) {
			insert = to(datalog::Change::Track);
			remove = to(datalog::Change::Untrack);
		};
	}

	// Brings the table and its track table to what this evaluation derived:
	// rows derived last time and not now go, new ones come. Few changes go
	// through the table's key as a difference, rows derived both times not
	// touched; many rebuild the table in bulk, which costs a fraction of an
	// indexed write per row. Either way the table and its track table change
	// in one transaction, or not at all.
	int64_t WriteDifference(const std::string &table, const std::vector<std::string> &columns,
	                        const std::string &track_table, PairDifference &difference) {
		auto &insert = difference.insert;
		auto &remove = difference.remove;
		for (auto &write : stratum_.writes) {
			if (write.table == table) {
				rule_ = write.rule;
				break;
			}
		}
		auto held = sql_.Hold(); // nobody else's statement between these
		auto &track = track_table;
		auto write_track = [&] {
			if (difference.track_inserted) {
				WithPairs(insert, [&](plan::RelPtr pairs) {
					return plan::InsertSelect(track, columns, PairsAs(std::move(pairs), columns));
				});
				return;
			}
			std::vector<std::pair<Code, Code>> track_insert, track_remove;
			difference.track(track_insert, track_remove);
			WithPairs(track_remove, [&](plan::RelPtr pairs) {
				return plan::DeleteWhere(track, "t", PairOf(std::move(pairs), "t", columns));
			});
			WithPairs(track_insert, [&](plan::RelPtr pairs) {
				return plan::InsertSelect(track, columns, PairsAs(std::move(pairs), columns));
			});
		};
		// A rebuilt table's track table is made again from it: every row but those stored by hand.
		auto rebuild_track = [&] {
			auto make = [&](plan::RelPtr rows) {
				return plan::CreateTableAs(track, Select(std::move(rows), "t", columns), false, true);
			};
			if (difference.hand.empty()) {
				Exec(make(plan::MakeScan({table}, "t")));
				return;
			}
			WithPairs(difference.hand, [&](plan::RelPtr pairs) {
				return make(plan::MakeFilter(plan::MakeScan({table}, "t"),
				                             plan::MakeNot(PairOf(std::move(pairs), "t", columns))));
			});
		};
		bool rebuilt = false;
		size_t inserted = difference.Inserted();
		if (RebuildChosen(difference.rows_after, inserted, remove.size())) {
			rebuilt = RebuildInBulk(table, columns, insert, difference.ranked ? &*difference.ranked : nullptr,
			                        difference.key_ordered, remove, difference.rows_before, track, rebuild_track);
		}
		if (!rebuilt && difference.ranked) {
			insert = difference.ranked->List(); // written as a difference after all
			difference.ranked.reset();
		}
		if (!rebuilt) {
			Transaction([&] {
				WithPairs(remove, [&](plan::RelPtr pairs) {
					return plan::DeleteWhere(table, "t", PairOf(std::move(pairs), "t", columns));
				});
				WithPairs(insert, [&](plan::RelPtr pairs) {
					return plan::InsertSelect(table, columns, PairsAs(std::move(pairs), columns));
				});
				write_track();
			});
		}
		rule_.clear();
		return int64_t(inserted + remove.size());
	}

	bool RebuildChosen(size_t rows_after, size_t inserted, size_t removed = 0) const {
		if (inserted + removed == 0) {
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
	                   const std::string &track, const std::function<void()> &write_track) {
		std::string why;
		// A table that held nothing gets every pair derived, and its track
		// table the same pairs: those are written on the connection for reads
		// under a name of their own while the table's copy fills and is keyed,
		// and only put in the track table's place in the swap.
		bool beside = rows_before == 0 && remove.empty();
		auto track_build = "__drev_rebuild__" + track;
		std::optional<PairRows> pair_rows;
		std::optional<RankedRows> ranked_rows;
		std::optional<OpenRowSource> open_rows;
		std::future<void> tracking;
		auto start_track = [&] {
			if (ranked) {
				open_rows.emplace(ranked_rows.emplace(*this, *ranked));
			} else {
				open_rows.emplace(pair_rows.emplace(*this, insert));
			}
			auto make = PrintCommand(
			    plan::CreateTableAs(track_build, plan::LimitZero(plan::SelectColumns(table, columns)), false, true));
			auto fill = PrintCommand(
			    plan::InsertSelect(track_build, columns, PairsAs(open_rows->Rows("s", {"s", "t"}), columns)));
			tracking = std::async(std::launch::async, [this, make = std::move(make), fill = std::move(fill)] {
				auto start = std::chrono::steady_clock::now();
				auto run = [this](const std::string &text) {
					sql_.ReadBeside(text, [](const std::vector<duckdb_type> &) {}, [](ResultChunk) {});
				};
				run(make);
				WithoutInsertionOrder(run, [&] { run(fill); });
				StepClock::Aside("track table written beside", start);
			});
		};
		// Waits for the track table's write; with `keep`, its failure goes on.
		auto finish_track = [&](bool keep) {
			if (keep) {
				tracking.get();
				return;
			}
			if (!open_rows) {
				return; // never started
			}
			if (tracking.valid()) {
				try {
					tracking.get();
				} catch (...) {
				}
			}
			try {
				sql_.Execute(PrintCommand(plan::DropTable(track_build)));
			} catch (const InternalSqlError &) {
			}
		};
		bool rebuilt = false;
		try {
			auto shape = ShapeOf(table);
			if (!shape) {
				return false;
			}
			// A table of the two key columns alone, which held nothing: its copy
			// is made by the statement writing the new pairs, no empty copy first.
			bool make_copy = beside && (ranked ? ranked->Pairs() : insert.size()) > 0 &&
			                 shape->columns.size() == 2 && shape->columns[0].name == columns[0] &&
			                 shape->columns[1].name == columns[1] && IsSqlTypeName(shape->columns[0].type) &&
			                 IsSqlTypeName(shape->columns[1].type);
			rebuilt = RebuildTable(
			    sql_, table, *shape,
			    [&](const std::string &build) {
				    // every row kept, whatever columns the table has
				    auto kept = [&](plan::RelPtr rows) {
					    auto star = std::make_unique<plan::Scalar>();
					    star->kind = plan::ScalarKind::Star;
					    star->alias = "t";
					    std::vector<plan::ProjectItem> every;
					    every.push_back({std::move(star), ""});
					    auto all = plan::MakeStatement(plan::MakeProject(std::move(rows), std::move(every)));
					    return plan::InsertSelect(build, {}, std::move(all));
				    };
				    if (remove.empty() && rows_before > 0) {
					    Exec(kept(plan::MakeScan({table}, "t")));
				    }
				    WithPairs(remove, [&](plan::RelPtr pairs) {
					    return kept(plan::MakeFilter(plan::MakeScan({table}, "t"),
					                                 plan::MakeNot(PairOf(std::move(pairs), "t", columns))));
				    });
				    if (!key_ordered) {
					    datalog::SortByKeyOrder(insert, datalog::KeyRanks(keys_));
					    clock_.Mark("put in key order");
				    }
				    if (beside) {
					    // Beside the fill, not the key's build: written during
					    // the build, on DuckDB's threads the build takes, both
					    // take longer.
					    start_track();
				    }
				    auto insert_new = [&](plan::RelPtr pairs) {
					    if (make_copy) {
						    // the copy made of the new pairs alone, of the table's types
						    std::vector<plan::ProjectItem> items;
						    for (size_t c = 0; c < 2; ++c) {
							    items.push_back({plan::MakeCast(plan::MakeColumn("s", c ? "t" : "s"), shape->columns[c].type),
							                     columns[c]});
						    }
						    return plan::CreateTableAs(
						        build, plan::MakeStatement(plan::MakeProject(std::move(pairs), std::move(items))), false, true);
					    }
					    return plan::InsertSelect(build, columns, PairsAs(std::move(pairs), columns));
				    };
				    WithoutInsertionOrder(sql_, [&] {
					    if (ranked) {
						    WithRows(RankedRows(*this, *ranked), insert_new);
					    } else {
						    WithPairs(insert, insert_new);
					    }
				    });
			    },
			    [&] {
				    if (!open_rows) {
					    write_track();
					    return;
				    }
				    Exec(plan::DropTable(track, false));
				    Exec(plan::RenameTable(track_build, track));
			    },
			    why,
			    [&] {
				    // committed before the swap's transaction begins, so that it sees it
				    if (open_rows) {
					    finish_track(true);
				    }
			    },
			    make_copy);
		} catch (const InternalSqlError &error) {
			finish_track(false);
			throw Failure(error.what());
		} catch (...) {
			finish_track(false);
			throw;
		}
		if (!rebuilt) {
			finish_track(false);
		}
		return rebuilt;
	}

	// Pairs in the engine's memory as rows (s, t) of the keys' type.
	class PairRows : public RowSource {
	public:
		PairRows(const MemoryRun &run, const std::vector<std::pair<Code, Code>> &pairs) : run_(run), pairs_(pairs) {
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
		const MemoryRun &run_;
		const std::vector<std::pair<Code, Code>> &pairs_;
	};

	// The pairs of a ranked matrix as rows (s, t) of integer keys, in its order.
	class RankedRows : public RowSource {
	public:
		RankedRows(const MemoryRun &run, const datalog::RankedMatrix &matrix) : run_(run), matrix_(matrix) {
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
		const MemoryRun &run_;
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

	// True when the write's body holds relationship calls and nothing else
	// but variables that must differ (the shape ShapeRule takes).
	static bool JoinsRelationships(const DatalogWrite &write) {
		auto &filters = write.body->query->filters;
		return !filters.empty() && std::all_of(filters.begin(), filters.end(), [](const Expr &filter) {
			       return filter.kind == ExprKind::RelationshipCall ||
			              (filter.kind == ExprKind::Compare &&
			               (filter.compare == bound::CompareOp::NotEq || filter.compare == bound::CompareOp::Eq));
		       });
	}

	// A sparse closure of one table (memory::SparseClosure): the previous rows
	// read as lists and indexed by left key, the closure searched, and the
	// difference taken key by key over the indexes, never through a bit matrix
	// over every pair of keys.
	int64_t RunSparseClosure(const std::string &table, const std::vector<std::string> &columns,
	                         const std::vector<memory::Rule> &rules, std::vector<memory::Relation> &relations,
	                         const std::vector<bool> &recursive, size_t head,
	                         const std::vector<std::pair<size_t, std::vector<std::pair<Code, Code>>>> &seeded) {
		std::string track_table;
		for (auto &write : stratum_.writes) {
			if (write.table == table) {
				track_table = TrackTable(write);
				rule_ = write.rule;
				break;
			}
		}
		std::vector<std::pair<Code, Code>> tracked, rows;
		ReadPreviousLists(table, columns, track_table, tracked, rows);
		rule_.clear();
		clock_.Mark("previous rows read");
		size_t nodes = keys_.Size();
		using Pairs = std::vector<std::pair<Code, Code>>;
		memory::PairIndex tracked_index(nodes, {&tracked}), rows_index(nodes, {&rows});
		// The table's rows the track table lacks were stored by hand: facts the rules start from.
		PairDifference difference;
		difference.hand = memory::SelectListed(rows_index, {}, {&tracked_index});
		auto &facts = relations[head];
		facts.pairs = difference.hand;
		facts.existing = facts.pairs.size();
		for (auto &[index, pairs] : seeded) {
			relations[index].pairs.insert(relations[index].pairs.end(), pairs.begin(), pairs.end());
		}
		clock_.Mark("previous rows classified");
		// The closure, the difference and the key order a rebuild writes in,
		// all off the statements' thread while the table's shape is read.
		bool dense = false;
		std::optional<memory::PairIndex> members;
		bool first = rows.empty() && tracked.empty(); // every pair found is inserted
		std::atomic<size_t> found_so_far {0};
		auto search = [&] {
			auto start = std::chrono::steady_clock::now();
			// A first evaluation writes every pair found: found in the key order a rebuild writes in.
			auto ranks = datalog::KeyRanks(keys_);
			auto found = memory::SparseClosure(rules, relations, recursive, nodes, first ? &ranks : nullptr,
			                                   first ? &found_so_far : nullptr);
			StepClock::Aside("fixpoint alone", start);
			if (!found) {
				dense = true;
				return;
			}
			start = std::chrono::steady_clock::now();
			difference.rows_before = rows.size();
			difference.rows_after = found->size();
			if (first) {
				// Nothing held or tracked before (the first evaluation, say): every
				// member is new, and the search gave them in key order.
				difference.insert = std::move(*found);
				difference.track_inserted = true;
				difference.key_ordered = true;
			} else {
				// The members are the rows stored by hand and those derived now; the
				// table's rows are those stored by hand and those derived last time.
				// The members stand for the derived rows in the difference rule (as in ChoosePairDifference).
				members.emplace(nodes, std::vector<const Pairs *> {&*found});
				found.reset();
				auto to = [&members, &tracked_index, &rows_index](datalog::Change change) {
					return datalog::RowsTo(change, *members, tracked_index, rows_index, SelectIndexed);
				};
				difference.insert = to(datalog::Change::Insert);
				difference.remove = to(datalog::Change::Remove);
				difference.track = [to](Pairs &insert, Pairs &remove) {
					insert = to(datalog::Change::Track);
					remove = to(datalog::Change::Untrack);
				};
			}
			if (!difference.key_ordered &&
			    RebuildChosen(difference.rows_after, difference.insert.size(), difference.remove.size())) {
				datalog::SortByKeyOrder(difference.insert, ranks);
				difference.key_ordered = true;
			}
			StepClock::Aside("difference chosen", start);
		};
		WhileReadingShapes({table}, search, first ? &found_so_far : nullptr);
		if (dense) {
			// more keys only make a closure sparser: it was taken with fewer
			throw std::logic_error("drev: a sparse closure became dense on reading its rows");
		}
		clock_.Mark("fixpoint");
		auto written = WriteDifference(table, columns, track_table, difference);
		clock_.Mark("written");
		return written;
	}

	// The pairs of the track table and of the table, in one statement read by
	// DuckDB's threads where the keys are integers.
	void ReadPreviousLists(const std::string &table, const std::vector<std::string> &columns,
	                       const std::string &track_table, std::vector<std::pair<Code, Code>> &tracked,
	                       std::vector<std::pair<Code, Code>> &rows) {
		auto collect = [&] {
			if (keys_.Textual()) {
				return false;
			}
			tracked.clear();
			rows.clear();
			memory::PairCollector from_track(keys_, tracked), from_table(keys_, rows);
			{
				OpenCollector open_track(from_track), open_table(from_table);
				try {
					auto both = plan::MakeSetOperation(
					    plan::SetOpKind::UnionAll,
					    open_track.Read(plan::MakeScan({track_table}, "r"), "r", columns[0], columns[1]),
					    open_table.Read(plan::MakeScan({table}, "r"), "r", columns[0], columns[1]));
					sql_.Execute(PrintCommand(plan::SelectCommand(std::move(both))));
				} catch (const InternalSqlError &) {
					return false;
				}
			}
			from_track.Finish(keys_);
			from_table.Finish(keys_);
			return true;
		};
		if (collect()) {
			return;
		}
		// The track table is missing before the head's first evaluation; keys
		// of other types than integers are read on one thread.
		Exec(CreateTrackTableCommand(WriteOf(table)));
		if (collect()) {
			return;
		}
		tracked = ReadPairs(PrintCommand(plan::SelectCommand(plan::SelectColumns(track_table, columns))),
		                    "'" + track_table + "'");
		rows = ReadPairs(PrintCommand(plan::SelectCommand(plan::SelectColumns(table, columns))), "'" + table + "'");
	}

	// ---- folded values ----

	// True when `expr` reads the folded column of the head table.
	bool ReadsColumn(const DatalogWrite &write, const Expr &expr) {
		if (expr.kind == ExprKind::Column && expr.args.empty()) {
			auto &aliases = aliases_[&write];
			auto alias = aliases.find(expr.value);
			if (alias != aliases.end()) {
				auto *concept_entry = FindConcept(catalog_, alias->second);
				auto *property =
				    concept_entry ? FindMember(catalog_, *concept_entry, expr.name).property : nullptr;
				if (concept_entry && property && concept_entry->table == write.table &&
				    property->column == write.columns[1]) {
					return true;
				}
			}
		}
		bool reads = false;
		bound::ForEachChild(expr, [&](const Expr &child) { reads = reads || ReadsColumn(write, child); });
		return reads;
	}

	// How many reads of the folded column `expr` holds (a column read counts once, whatever its index values read).
	size_t CountColumnReads(const DatalogWrite &write, const Expr &expr) {
		if (expr.kind == ExprKind::Column && ReadsColumn(write, expr)) {
			return 1;
		}
		size_t count = 0;
		bound::ForEachChild(expr, [&](const Expr &child) { count += CountColumnReads(write, child); });
		return count;
	}

	size_t CountColumnReads(const DatalogWrite &write, const bound::Statement &body) {
		size_t count = 0;
		bound::ForEachTopExpr(body, [&](const Expr &expr) { count += CountColumnReads(write, expr); });
		return count;
	}

	// SELECT <four> AS c0..c3 FROM rows: each a column of `alias`, cast to
	// DOUBLE when `doubles` says so, or NULL for an empty name. A missing value
	// (c2, c3) is a DOUBLE NULL; a missing key (c1) stays untyped, so that
	// another input's keys give the column its type.
	static std::unique_ptr<plan::Statement> FoldSelect(plan::RelPtr rows, const std::string &alias,
	                                                   const std::array<std::string, 4> &columns,
	                                                   const std::array<bool, 4> &doubles = {}) {
		std::vector<plan::ProjectItem> items;
		for (size_t c = 0; c < 4; ++c) {
			plan::ScalarPtr value = columns[c].empty() ? plan::MakeLiteral(plan::LiteralKind::Null)
			                                           : plan::MakeColumn(alias, columns[c]);
			if (doubles[c] || (c >= 2 && columns[c].empty())) {
				value = plan::MakeCast(std::move(value), "DOUBLE");
			}
			items.push_back({std::move(value), "c" + std::to_string(c)});
		}
		return plan::MakeStatement(plan::MakeProject(std::move(rows), std::move(items)));
	}

	// A rule's compiled body read as a table under `alias`.
	static plan::RelPtr Body(const std::string &sql, const std::string &alias) {
		auto rel = std::make_unique<plan::Rel>();
		rel->kind = plan::RelKind::Scan;
		rel->source = plan::ScanSource::Sql;
		rel->sql = sql;
		rel->alias = alias;
		return rel;
	}

	// One input of a fold: `select` projects four columns (a key, a second key
	// or NULL, a DOUBLE weight or NULL, the value a table holds or NULL), of
	// which `keys` keys and the value at `value` (2 or 3; 0 for none) are read.
	// `beside` puts it in the statement read on the connection for reads.
	struct FoldInput {
		std::unique_ptr<plan::Statement> select;
		size_t keys;
		size_t value;
		std::string what; // names the input in a refusal
		// the row's keys, and its value (null when missing or not read)
		std::function<void(const Code *, const double *)> row;
		bool beside = false;
		// room for as many rows, when known before they come
		std::function<void(size_t)> reserve = {};
	};

	static std::optional<double> Maybe(const double *value) {
		return value ? std::optional<double>(*value) : std::nullopt;
	}

	// The commands that make a fold's track and held tables when they are missing.
	static std::vector<plan::Command> MakeTrackAndHeld(const DatalogWrite &write) {
		std::vector<plan::Command> out;
		out.push_back(CreateTrackTableCommand(write));
		out.push_back(CreateHeldTableCommand(write));
		return out;
	}

	// One flat UNION ALL of `group`'s inputs whose every member tags its own
	// projection by its place in the group: each derived table wrapped around
	// a member, and each union nested in another, costs DuckDB planning time
	// (about 2 ms for five inputs).
	static std::string FoldInputsSql(const std::vector<const FoldInput *> &group) {
		auto all = std::make_unique<plan::Rel>();
		all->kind = plan::RelKind::SetOperation;
		all->set_op = plan::SetOpKind::UnionAll;
		for (size_t i = 0; i < group.size(); ++i) {
			auto tagged = group[i]->select->Clone();
			auto &items = tagged->root->items;
			items.insert(items.begin(),
			             {plan::MakeCast(plan::MakeLiteral(plan::LiteralKind::Number, std::to_string(i)), "UTINYINT"),
			              "i"});
			all->members.push_back(std::move(tagged));
		}
		if (group.size() == 1) {
			return PrintCommand(plan::SelectCommand(std::move(all->members.front())));
		}
		return PrintCommand(plan::SelectCommand(plan::MakeStatement(std::move(all))));
	}

	// Hands the rows of one statement over `group` (FoldInputsSql) to their
	// inputs: each chunk's key columns are encoded whole (a column holds a key
	// only in the rows of inputs that read it), then each row goes to its input.
	class FoldRowReader {
	public:
		FoldRowReader(const std::vector<const FoldInput *> &group, memory::KeyDictionary &keys)
		    : group_(group), keys_(keys) {
		}

		void Types(const std::vector<duckdb_type> &column_types) {
			for (size_t c = 0; c < 2; ++c) {
				readers_[c].reset();
			}
			for (auto *input : group_) {
				for (size_t c = 0; c < input->keys; ++c) {
					if (!readers_[c]) {
						readers_[c].emplace(column_types.at(1 + c), input->what);
					}
				}
				if (input->value && column_types.at(1 + input->value) != DUCKDB_TYPE_DOUBLE) {
					throw NotTaken {"the value of " + input->what + " is not a DOUBLE"};
				}
			}
		}

		void Read(duckdb_data_chunk chunk) {
			idx_t n = duckdb_data_chunk_get_size(chunk);
			auto *tags = static_cast<uint8_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
			const double *values[2];
			uint64_t *value_validity[2];
			for (size_t c = 0; c < 2; ++c) {
				if (readers_[c]) {
					codes_[c].resize(n);
					valid_[c].resize(n);
					readers_[c]->ReadAll(duckdb_data_chunk_get_vector(chunk, 1 + c), n, keys_, codes_[c].data(),
					                     valid_[c].data());
				}
				auto vector = duckdb_data_chunk_get_vector(chunk, 3 + c);
				values[c] = static_cast<const double *>(duckdb_vector_get_data(vector));
				value_validity[c] = duckdb_vector_get_validity(vector);
			}
			Code row_codes[2];
			for (idx_t row = 0; row < n; ++row) {
				auto &input = *group_[tags[row]];
				bool whole = true;
				for (size_t c = 0; c < input.keys; ++c) {
					whole = whole && valid_[c][row];
					row_codes[c] = codes_[c][row];
				}
				if (!whole) {
					continue;
				}
				const double *value = nullptr;
				if (input.value) {
					size_t c = input.value - 2;
					if (!value_validity[c] || ((value_validity[c][row >> 6] >> (row & 63)) & 1)) {
						value = &values[c][row];
					}
				}
				input.row(row_codes, value);
			}
		}

	private:
		const std::vector<const FoldInput *> &group_;
		memory::KeyDictionary &keys_;
		std::optional<KeyReader> readers_[2];
		std::vector<Code> codes_[2];
		std::vector<uint8_t> valid_[2];
	};

	// Maps the codes of edges read beside to the run's (see ReadFoldInputs).
	static std::function<void(const std::vector<Code> &)> RecodeEdges(std::vector<memory::FoldProblem::Edge> &edges) {
		return [&edges](const std::vector<Code> &code_here) {
			for (auto &edge : edges) {
				edge.from = code_here[edge.from];
				edge.to = code_here[edge.to];
			}
		};
	}

	// Reads every input of a fold in at most two statements (a UNION ALL
	// tagged by input each: a statement costs about a millisecond whatever it
	// reads); a row with a missing key is skipped. The inputs marked `beside`
	// (a rule's edges, the bulk of the rows) are read on the connection for
	// reads and handed their rows on that thread, coded by a dictionary of
	// their own, while the rest are read here; `recode` then maps the codes
	// they kept to the run's (it is handed each of their codes' code here).
	// Both statements read what was committed before the call: the engine's
	// statements commit as they go. `create` makes the tables read if the
	// read here fails: the track table (and a value head's held values),
	// missing only before a head's first evaluation.
	void ReadFoldInputs(const std::vector<FoldInput> &inputs, const std::vector<plan::Command> &create,
	                    const std::function<void(const std::vector<Code> &)> &recode = {}) {
		std::vector<const FoldInput *> here, aside;
		for (auto &input : inputs) {
			(input.beside && recode ? aside : here).push_back(&input);
		}
		if (here.empty()) {
			here.swap(aside);
		}
		std::future<memory::KeyDictionary> beside;
		if (!aside.empty()) {
			beside = std::async(std::launch::async, [this, &aside, text = FoldInputsSql(aside)] {
				memory::KeyDictionary keys;
				std::vector<duckdb_type> types;
				std::vector<ResultChunk> chunks;
				sql_.ReadBeside(
				    text, [&](const std::vector<duckdb_type> &column_types) { types = column_types; },
				    [&](ResultChunk chunk) { chunks.push_back(std::move(chunk)); });
				FoldRowReader reader(aside, keys);
				reader.Types(types);
				size_t rows = 0;
				for (auto &chunk : chunks) {
					rows += duckdb_data_chunk_get_size(chunk.get());
				}
				for (auto *input : aside) {
					if (input->reserve) {
						input->reserve(rows);
					}
				}
				for (auto &chunk : chunks) {
					reader.Read(chunk.get());
				}
				return keys;
			});
		}
		// The read beside is waited for whatever happens here: it uses this run.
		auto wait_beside = [&]() -> std::optional<memory::KeyDictionary> {
			if (!beside.valid()) {
				return std::nullopt;
			}
			try {
				return beside.get();
			} catch (const InternalSqlError &error) {
				throw Failure(error.what());
			}
		};
		try {
			FoldRowReader reader(here, keys_);
			auto types = [&](const std::vector<duckdb_type> &column_types) { reader.Types(column_types); };
			auto read = [&](duckdb_data_chunk chunk) { reader.Read(chunk); };
			auto text = FoldInputsSql(here);
			bool read_here = false;
			try {
				sql_.Scan(text, types, read);
				read_here = true;
			} catch (const InternalSqlError &) {
				// the track table may be missing; any other error comes again below
			}
			if (!read_here) {
				for (auto &statement : create) {
					Exec(statement);
				}
				Scan(text, types, read);
			}
		} catch (...) {
			try {
				wait_beside();
			} catch (...) {
			}
			throw;
		}
		if (auto keys = wait_beside()) {
			std::vector<Code> code_here(keys->Size());
			for (Code code = 0; code < code_here.size(); ++code) {
				code_here[code] =
				    keys->Textual() ? keys_.Encode(keys->TextAt(code)) : keys_.Encode(keys->IntegerAt(code));
			}
			recode(code_here);
		}
	}

	static memory::FoldAdd FoldAddOf(const std::string &add) {
		return add == "min" ? memory::FoldAdd::MIN : add == "max" ? memory::FoldAdd::MAX : memory::FoldAdd::SUM;
	}

	// The stratum's folds: every write sets one value by one semiring addition.
	// Seeds are the bodies of rules that do not read the value; the others give
	// (from, to, weight) rows. Answers the product and the two lists of SQL.
	memory::FoldTimes ShapeFolds(std::vector<std::string> &seed_sql, std::vector<std::string> &edge_sql) {
		auto &first = stratum_.writes.front();
		std::optional<memory::FoldTimes> times;
		for (auto &write : stratum_.writes) {
			if (write.semiring_add != first.semiring_add || write.table != first.table ||
			    write.columns != first.columns || write.update != first.update ||
			    write.pair_value != first.pair_value || (!write.update && !write.pair_value)) {
				Refuse(write, "its recursion sets more than one column by one semiring");
			}
			if (!ReadsFoldedValue(write)) {
				seed_sql.push_back(CompileQuery(write, *write.body, catalog_));
				continue;
			}
			auto [product, sql] = write.pair_value ? ShapePairFold(write) : ShapeFold(write);
			if (times && *times != product) {
				Refuse(write, "rules of its recursion multiply differently");
			}
			times = product;
			edge_sql.push_back(sql);
		}
		if (!times) {
			throw NotTaken {"no rule of the recursion reads the value it sets"};
		}
		return *times;
	}

	// Rows a fold writes back, handed to SQL as (one or two keys, value), or
	// with `held` as (key, value, held): the value the column holds now, kept
	// where the fold sets a key first.
	class StagedValues : public RowSource {
	public:
		struct Row {
			Code a, b;
			std::optional<double> value;
			std::optional<double> held = std::nullopt;
		};
		std::vector<Row> rows;
		StagedValues(const MemoryRun &run, size_t key_columns, bool held = false)
		    : run_(run), key_columns_(key_columns), held_(held) {
		}
		std::vector<duckdb_type> Types() const override {
			std::vector<duckdb_type> types(key_columns_,
			                               run_.keys_.Textual() ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT);
			types.push_back(DUCKDB_TYPE_DOUBLE);
			if (held_) {
				types.push_back(DUCKDB_TYPE_DOUBLE);
			}
			return types;
		}
		size_t Rows() const override {
			return rows.size();
		}
		void Write(duckdb_data_chunk chunk, size_t from, size_t count) const override {
			auto v = duckdb_data_chunk_get_vector(chunk, key_columns_);
			auto h = held_ ? duckdb_data_chunk_get_vector(chunk, key_columns_ + 1) : nullptr;
			auto first = duckdb_data_chunk_get_vector(chunk, 0);
			auto second = key_columns_ > 1 ? duckdb_data_chunk_get_vector(chunk, 1) : nullptr;
			auto &keys = run_.keys_;
			if (!keys.Textual()) {
				// Integer keys: written straight into the vectors' data.
				auto *a = static_cast<int64_t *>(duckdb_vector_get_data(first));
				auto *b = second ? static_cast<int64_t *>(duckdb_vector_get_data(second)) : nullptr;
				for (size_t i = 0; i < count; ++i) {
					a[i] = keys.IntegerAt(rows[from + i].a);
				}
				for (size_t i = 0; b && i < count; ++i) {
					b[i] = keys.IntegerAt(rows[from + i].b);
				}
			} else {
				for (size_t i = 0; i < count; ++i) {
					run_.WriteKey(first, i, rows[from + i].a);
					if (second) {
						run_.WriteKey(second, i, rows[from + i].b);
					}
				}
			}
			auto put = [](duckdb_vector vector, size_t i, const std::optional<double> &value) {
				if (value) {
					static_cast<double *>(duckdb_vector_get_data(vector))[i] = *value;
				} else {
					duckdb_vector_ensure_validity_writable(vector);
					duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), i);
				}
			};
			for (size_t i = 0; i < count; ++i) {
				auto &row = rows[from + i];
				put(v, i, row.value);
				if (h) {
					put(h, i, row.held);
				}
			}
		}

	private:
		const MemoryRun &run_;
		size_t key_columns_;
		bool held_;
	};

	// Runs `statements` so that all or none take effect: one alone in
	// autocommit, several in one transaction (a failure rolls them all back).
	template <class Statement>
	void ExecAtomically(const std::vector<Statement> &statements) {
		auto held = sql_.Hold(); // nobody else's statement between these
		if (statements.size() == 1) {
			Exec(statements.front());
			return;
		}
		Transaction([&] {
			for (auto &statement : statements) {
				Exec(statement);
			}
		});
	}

	// What a fold writes back to a column: values set, keys added to the track
	// table (each with the value the column holds now, which the held table
	// keeps) and taken from it.
	struct ValueChanges {
		std::vector<std::pair<Code, std::optional<double>>> set;
		std::vector<std::pair<Code, std::optional<double>>> track_insert;
		std::vector<Code> track_remove;
	};

	int64_t RunFold() {
		auto &first = stratum_.writes.front();
		if (first.pair_value) {
			return RunPairFold();
		}
		memory::FoldProblem problem;
		problem.add = FoldAddOf(first.semiring_add);
		std::vector<std::string> seed_sql, edge_sql;
		problem.times = ShapeFolds(seed_sql, edge_sql);
		clock_.Mark("bodies compiled");
		std::vector<Code> tracked_keys;
		std::vector<std::pair<Code, std::optional<double>>> held;
		std::vector<memory::FoldProblem::Edge> edges;
		std::vector<std::pair<Code, double>> seeds;
		auto what = "'" + first.table + "'";
		rule_ = first.rule;
		std::vector<FoldInput> inputs;
		auto &key = first.key_column, &column = first.columns[1];
		for (auto &sql : edge_sql) {
			inputs.push_back({FoldSelect(Body(sql, "b"), "b", {"f", "t", "w", ""}, {false, false, true, false}), 2, 2,
			                  what, [&](const Code *codes, const double *weight) {
				                  edges.push_back({codes[0], codes[1], Maybe(weight)});
			                  }});
			inputs.back().beside = true; // the bulk of the rows: read beside the rest
			inputs.back().reserve = [&](size_t rows) { edges.reserve(edges.size() + rows); };
		}
		for (auto &sql : seed_sql) {
			inputs.push_back({FoldSelect(Body(sql, "b"), "b", {kUpdateKey, "", column, ""}, {false, false, true, false}),
			                  1, 2, what, [&](const Code *codes, const double *value) {
				                  if (value) {
					                  seeds.emplace_back(codes[0], *value);
				                  }
			                  }});
		}
		inputs.push_back({FoldSelect(plan::MakeScan({first.table}, "r"), "r", {key, "", "", column}), 1, 3,
		                  "'" + first.table + "." + first.columns[1] + "'",
		                  [&](const Code *codes, const double *value) { held.emplace_back(codes[0], Maybe(value)); }});
		inputs.push_back({FoldSelect(plan::MakeScan({TrackTable(first)}, "r"), "r", {key, "", "", ""}), 1, 0, what,
		                  [&](const Code *codes, const double *) { tracked_keys.push_back(codes[0]); }});
		std::vector<std::pair<Code, std::optional<double>>> before;
		inputs.push_back({FoldSelect(plan::MakeScan({HeldTable(first)}, "r"), "r", {key, "", "", column},
		                             {false, false, false, true}),
		                  1, 3, what,
		                  [&](const Code *codes, const double *value) { before.emplace_back(codes[0], Maybe(value)); }});
		ReadFoldInputs(inputs, MakeTrackAndHeld(first), RecodeEdges(edges));
		clock_.Mark("inputs read");
		rule_.clear();
		// Only keys that are rows of the table take or pass on values.
		size_t keys = keys_.Size();
		std::vector<bool> present(keys, false), tracked(keys, false);
		std::vector<std::optional<double>> stored(keys);
		for (auto &[code, value] : held) {
			present[code] = true;
			stored[code] = value;
		}
		for (auto code : tracked_keys) {
			tracked[code] = true;
		}
		problem.current.assign(keys, std::nullopt);
		for (Code code = 0; code < keys; ++code) {
			if (present[code] && !tracked[code]) {
				problem.current[code] = stored[code]; // stored by hand: a fact the fold starts from
			}
		}
		for (auto &[code, value] : before) {
			if (present[code] && tracked[code]) {
				problem.current[code] = value; // held before the fold first set it: a fact as well
			}
		}
		std::erase_if(edges,
		              [&](const memory::FoldProblem::Edge &edge) { return !present[edge.from] || !present[edge.to]; });
		problem.edges = std::move(edges);
		for (auto &seed : seeds) {
			if (present[seed.first]) {
				problem.seeds.push_back(seed);
			}
		}
		clock_.Mark("inputs classified");
		auto result = memory::EvaluateFold(problem, kMaxSemiringRounds);
		clock_.Mark("fixpoint");
		if (!result.settled) {
			throw MemoryRunError("rule '" + first.rule + "' reached no fixpoint after " +
			                     std::to_string(kMaxSemiringRounds) + " rounds");
		}
		// Derived now: keys whose value the evaluation set. The table gets the
		// new value wherever it holds another (a value derived last time and not
		// now goes back to NULL), and the track table follows the derived keys.
		ValueChanges changes;
		changes.set.reserve(keys);
		for (Code code = 0; code < keys; ++code) {
			bool derived = present[code] && result.changed[code];
			if (present[code] && result.values[code] != stored[code]) {
				changes.set.emplace_back(code, result.values[code]);
			}
			if (derived && !tracked[code]) {
				changes.track_insert.emplace_back(code, stored[code]);
			} else if (!derived && tracked[code]) {
				changes.track_remove.push_back(code);
			}
		}
		clock_.Mark("difference chosen");
		WriteValues(first, changes);
		clock_.Mark("written");
		return int64_t(changes.set.size());
	}

	// Stages `changes` and applies them in one script. Each statement reads
	// rows staged for it alone: a filter over rows staged for all of them
	// cost DuckDB about half a millisecond a statement over 10k rows.
	void WriteValues(const DatalogWrite &write, const ValueChanges &changes) {
		if (changes.set.empty() && changes.track_insert.empty() && changes.track_remove.empty()) {
			return;
		}
		auto &table = write.table, &key = write.key_column;
		auto track = TrackTable(write);
		// Each statement's rows, staged as s(k, v) or, with held values, s(k, v, h).
		std::vector<std::unique_ptr<StagedValues>> staged;
		std::vector<std::unique_ptr<OpenRowSource>> open;
		auto stage = [&](std::vector<StagedValues::Row> rows, bool held = false) {
			staged.push_back(std::make_unique<StagedValues>(*this, 1, held));
			staged.back()->rows = std::move(rows);
			open.push_back(std::make_unique<OpenRowSource>(*staged.back()));
			return [source = open.back().get(), held] {
				return held ? source->Rows("s", {"k", "v", "h"}) : source->Rows("s", {"k", "v"});
			};
		};
		// The keys of `items` (read by `key_of`) as rows with no value.
		auto keys_of = [](const auto &items, auto key_of) {
			std::vector<StagedValues::Row> out;
			out.reserve(items.size());
			for (auto &item : items) {
				out.push_back({key_of(item), 0, std::nullopt});
			}
			return out;
		};
		std::vector<plan::Command> statements;
		std::vector<StagedValues::Row> held_rows;
		for (auto &[code, held] : changes.track_insert) {
			if (held) {
				held_rows.push_back({code, 0, std::nullopt, held});
			}
		}
		if (!held_rows.empty()) {
			// The values the column held where the fold sets a key first, as
			// read with the fold's inputs: no second read of the table.
			auto rows = stage(std::move(held_rows), true);
			statements.push_back(plan::InsertSelect(HeldTable(write), {}, Select(rows(), "s", {"k", "h"})));
		}
		// Integer keys: the values are looked up by key as the table is
		// scanned, one pass where a join would build and probe a hash table
		// (every key read was an integer, so the key column casts exactly).
		std::optional<SetValues> values;
		std::optional<OpenSetValues> open_values;
		if (!changes.set.empty() && !keys_.Textual()) {
			values.emplace(keys_);
			for (auto &[code, value] : changes.set) {
				values->Set(code, value);
			}
			open_values.emplace(*values);
			std::vector<plan::Assignment> set;
			set.push_back({write.columns[1], open_values->Value(plan::MakeColumn(table, key))});
			statements.push_back(
			    plan::UpdateFrom(table, "", std::move(set), nullptr, open_values->Sets(plan::MakeColumn(table, key))));
		} else if (!changes.set.empty()) {
			std::vector<StagedValues::Row> set_rows;
			set_rows.reserve(changes.set.size());
			for (auto &[code, value] : changes.set) {
				set_rows.push_back({code, 0, value});
			}
			auto rows = stage(std::move(set_rows));
			std::vector<plan::Assignment> set;
			set.push_back({write.columns[1], plan::MakeColumn("s", "v")});
			statements.push_back(plan::UpdateFrom(
			    table, "", std::move(set), rows(),
			    plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn(table, key), plan::MakeColumn("s", "k"))));
		}
		if (!changes.track_insert.empty()) {
			auto rows = stage(keys_of(changes.track_insert, [](auto &change) { return change.first; }));
			statements.push_back(plan::InsertSelect(track, {}, Select(rows(), "s", {"k"})));
		}
		if (!changes.track_remove.empty()) {
			auto rows = stage(keys_of(changes.track_remove, [](Code code) { return code; }));
			for (auto &from : {track, HeldTable(write)}) {
				auto in = plan::ExistsIn(plan::MakeDerived(Select(rows(), "s", {"k"}), "r"),
				                         plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn("r", "k"),
				                                           plan::MakeColumn("d", key)));
				statements.push_back(plan::DeleteWhere(from, "d", std::move(in)));
			}
		}
		rule_ = write.rule;
		ExecAtomically(statements);
		rule_.clear();
	}

	// True when the write's body reads the value its recursion folds.
	bool ReadsFoldedValue(const DatalogWrite &write) {
		if (write.pair_value) {
			return write.reads.count(write.table) > 0;
		}
		bool reads = false;
		bound::ForEachTopExpr(*write.body, [&](const Expr &expr) { reads = reads || ReadsColumn(write, expr); });
		return reads;
	}

	// The product of `add(product)`, or a refusal naming what the value is instead.
	memory::FoldTimes ProductOf(const DatalogWrite &write, const Expr &value) {
		bool plain_aggregate = value.kind == ExprKind::FunctionCall && value.call == bound::CallKind::Aggregate &&
		                       value.args.size() == 1 && !value.distinct && !value.scalar && value.filters.empty() &&
		                       value.keys.empty() && !value.separator;
		if (!plain_aggregate || AsciiLower(value.name) != write.semiring_add) {
			Refuse(write, "its value is not one " + write.semiring_add + "(...) over its body");
		}
		auto &product = value.args[0];
		auto scalar_call = [&](const char *name) {
			return product.kind == ExprKind::FunctionCall && product.call == bound::CallKind::Scalar &&
			       AsciiLower(product.name) == name;
		};
		memory::FoldTimes times;
		if (product.kind == ExprKind::Arithmetic &&
		    (product.arithmetic == bound::ArithmeticOp::Add || product.arithmetic == bound::ArithmeticOp::Mul)) {
			times = product.arithmetic == bound::ArithmeticOp::Add ? memory::FoldTimes::PLUS : memory::FoldTimes::TIMES;
		} else if (scalar_call("least")) {
			times = memory::FoldTimes::LEAST;
		} else if (scalar_call("greatest")) {
			times = memory::FoldTimes::GREATEST;
		} else {
			Refuse(write, "its value is not a sum, product, least or greatest of the value it reads");
		}
		if (product.args.size() != 2) {
			Refuse(write, "its value does not combine exactly two terms");
		}
		return times;
	}

	// The side of the pair every rule reading a relationship's value keeps (0
	// the source, 1 the target); set by the first such rule.
	std::optional<size_t> carried_side_;

	// `rel(x, z, add(d OP w)) :- rel(x, y, d), ...` (or its mirror keeping the
	// target): the product and the SQL of the rows (from y, to z, weight w) that
	// the rest of the body gives. The kept variable may occur nowhere else, so
	// those rows are the same for every kept key.
	std::pair<memory::FoldTimes, std::string> ShapePairFold(const DatalogWrite &write) {
		auto &body = *write.body;
		auto &filters = body.query->filters;
		auto &projections = body.query->projections;
		auto &aliases = aliases_[&write];
		if (filters.empty() || projections.size() != 3) {
			Refuse(write, "its body has no conditions");
		}
		const Expr *atom = nullptr;
		size_t atom_at = 0;
		for (size_t i = 0; i < filters.size(); ++i) {
			auto &filter = filters[i];
			if (filter.kind == ExprKind::ValuedRelationshipCall || filter.kind == ExprKind::RelationshipCall) {
				auto source = aliases.find(filter.value);
				auto *source_concept = source == aliases.end() ? nullptr : FindConcept(catalog_, source->second);
				auto *rel = source_concept ? FindMember(catalog_, *source_concept, filter.name).relationship : nullptr;
				if (rel && rel->mapping.IsBridge() && rel->mapping.table == write.table) {
					if (atom) {
						Refuse(write, "its body reads '" + write.table + "' more than once");
					}
					atom = &filter;
					atom_at = i;
				}
			}
		}
		if (!atom || atom->kind != ExprKind::ValuedRelationshipCall || atom->args.size() != 1 ||
		    atom->args[0].kind != ExprKind::Variable) {
			Refuse(write, "its body does not read '" + write.table + "' as one call with a variable for its value");
		}
		auto &head_value = bound::StripAlias(projections.at(2));
		auto times = ProductOf(write, head_value);
		auto &product = head_value.args[0];
		auto &value_alias = atom->args[0].name;
		size_t own = product.args[0].kind == ExprKind::Variable && product.args[0].name == value_alias ? 1 : 0;
		auto &recursive = product.args[1 - own];
		auto &weight = product.args[own];
		if (recursive.kind != ExprKind::Variable || recursive.name != value_alias || Mentions(weight, value_alias) ||
		    Mentions(body, value_alias) != 2) {
			Refuse(write, "its value does not combine the value it reads, once, with a weight");
		}
		std::string atom_source = atom->value, atom_target = atom->extra;
		auto head_end = [&](size_t side) { return bound::StripAlias(projections.at(side)).value; };
		size_t side;
		if (atom_source == head_end(0) && atom_target != head_end(0)) {
			side = 0;
		} else if (atom_target == head_end(1) && atom_source != head_end(1)) {
			side = 1;
		} else {
			Refuse(write, "its head keeps neither end of the pair it reads");
		}
		if (carried_side_ && *carried_side_ != side) {
			Refuse(write, "rules of its recursion keep different ends of the pair");
		}
		carried_side_ = side;
		auto kept = side == 0 ? atom_source : atom_target;
		auto from = side == 0 ? atom_target : atom_source;
		auto to = head_end(1 - side);
		// The kept variable: in the atom, the head and its declaration, nowhere else.
		if (Mentions(body, kept) != 3) {
			Refuse(write, "the end of the pair it keeps is used elsewhere in its body");
		}
		auto *from_concept = FindConcept(catalog_, aliases[from]);
		auto *to_concept = FindConcept(catalog_, aliases[to]);
		if (!from_concept || !to_concept || from_concept->key_columns.size() != 1 ||
		    to_concept->key_columns.size() != 1) {
			Refuse(write, "its pair's ends are not concepts with one key column");
		}
		// The rows (from, to, weight): the body without the atom and the kept variable.
		std::vector<Expr> projected;
		projected.push_back(bound::MakeAlias("f", bound::MakeColumnRef(from_concept->key_columns.front(), from)));
		projected.push_back(bound::MakeAlias("t", bound::MakeColumnRef(to_concept->key_columns.front(), to)));
		projected.push_back(bound::MakeAlias("w", bound::CloneExpr(weight)));
		auto rest = bound::WithProjections(body, std::move(projected));
		auto &rest_filters = rest.query->filters;
		rest_filters.erase(rest_filters.begin() + std::ptrdiff_t(atom_at));
		auto &declared = rest.query->concepts;
		declared.erase(std::remove_if(declared.begin(), declared.end(),
		                              [&](const Expr &variable) {
			                              return variable.kind == ExprKind::Variable && variable.name == kept;
		                              }),
		               declared.end());
		auto text = CompileQuery(write, rest, catalog_);
		if (write.semiring_add == "sum" && KeepsRowsOnce(CompilePlanOf(write, rest))) {
			Refuse(write, "its body's rows would be counted once each");
		}
		return {times, text};
	}

	// What a fold per pair writes back, by kind, each row as (source, target):
	// values set, pairs added and taken away, pairs added to and taken from the
	// track table, the rows stored by hand the fold left as they were (or gave
	// back their value), and pairs stored by hand whose value the fold changes
	// first, with the value they held, added to and taken from the held table.
	enum PairChange : uint8_t { SET, INSERT, REMOVE, TRACK, UNTRACK, HAND, HOLD, UNHOLD, kPairChanges };
	using PairChangeRows = std::array<std::vector<StagedValues::Row>, kPairChanges>;

	// Sorts each kept key's pairs into the changes they make, on the thread
	// that folded the key; the changes come out in the order the keys were
	// visited in, so new pairs need no sort when the key order is theirs.
	class PairChangeCollector : public memory::PairFoldVisitor {
	public:
		using Row = memory::PairFoldProblem::Row;
		PairChangeCollector(size_t side, size_t keys, const std::vector<Row> &stored, const PairSlots &stored_at,
		                    const PairSlots &tracked, const std::vector<Row> &tracked_rows,
		                    const std::vector<Row> &held)
		    : side_(side), keys_(keys), stored_(stored), stored_at_(stored_at), tracked_(tracked), held_(held),
		      tracked_start_(keys + 1, 0) {
			for (size_t i = 0; i < held.size(); ++i) {
				held_at_[Slot(held[i].carried, held[i].node)] = i;
			}
			// The pairs tracked, grouped by kept key.
			for (auto &row : tracked_rows) {
				++tracked_start_[row.carried + 1];
			}
			for (size_t k = 0; k < keys; ++k) {
				tracked_start_[k + 1] += tracked_start_[k];
			}
			tracked_nodes_.resize(tracked_rows.size());
			std::vector<uint32_t> next(tracked_start_.begin(), tracked_start_.end() - 1);
			for (auto &row : tracked_rows) {
				tracked_nodes_[next[row.carried]++] = row.node;
			}
		}

		// Kept keys holding pairs derived before: they are visited even when nothing starts them now.
		std::vector<Code> TrackedKeys() const {
			std::vector<Code> out;
			for (Code key = 0; key < keys_; ++key) {
				if (tracked_start_[key] < tracked_start_[key + 1]) {
					out.push_back(key);
				}
			}
			return out;
		}

		void Prepare(size_t workers, size_t parts) override {
			workers_.clear();
			workers_.resize(workers);
			spans_.assign(parts, {});
		}

		void Visit(size_t worker, size_t part, const memory::FoldedKey &key) override {
			auto &own = workers_[worker];
			if (own.derived.empty()) {
				own.derived.assign(keys_, 0);
				own.removed.assign(keys_, 0);
			}
			auto &span = spans_[part];
			span.worker = uint32_t(worker);
			for (size_t kind = 0; kind < kPairChanges; ++kind) {
				span.begin[kind] = own.rows[kind].size();
			}
			uint32_t stamp = uint32_t(part + 1);
			Code carried = key.carried;
			auto add = [&](PairChange kind, Code node, std::optional<double> value) {
				own.rows[kind].push_back(side_ == 0 ? StagedValues::Row {carried, node, value}
				                                    : StagedValues::Row {node, carried, value});
			};
			for (auto node : key.nodes) {
				auto value = key.has_value[node] ? std::optional<double>(key.value[node]) : std::nullopt;
				auto at = stored_at_.Get(carried, node);
				bool was_tracked = tracked_.Get(carried, node) >= 0;
				if (at >= 0 && !was_tracked && stored_[at].value == value) {
					add(HAND, node, std::nullopt); // a hand-stored row the fold left as it was
					continue;
				}
				auto held = Held(carried, node);
				if (at >= 0 && held && held->value == value) {
					// The fold no longer beats the value stored by hand: it comes
					// back, and the pair is no longer derived (untracked below).
					if (stored_[at].value != value) {
						add(SET, node, value);
					}
					add(HAND, node, std::nullopt);
					continue;
				}
				own.derived[node] = stamp;
				if (at < 0) {
					add(INSERT, node, value);
					if (held) {
						add(UNHOLD, node, std::nullopt); // its row, stored by hand, was deleted since
					}
				} else if (stored_[at].value != value) {
					add(SET, node, value);
				}
				if (!was_tracked) {
					add(TRACK, node, std::nullopt);
					if (at >= 0) {
						add(HOLD, node, stored_[at].value); // changed for the first time: its value is kept
					}
				}
			}
			// Pairs derived before and not now go, from the table and the track
			// table; those stored by hand first stay (with the value they held).
			for (auto i = tracked_start_[carried]; i < tracked_start_[carried + 1]; ++i) {
				Code node = tracked_nodes_[i];
				if (own.derived[node] == stamp) {
					continue;
				}
				if (own.removed[node] == stamp) {
					continue; // a pair tracked twice is taken away once
				}
				own.removed[node] = stamp;
				if (Held(carried, node)) {
					add(UNHOLD, node, std::nullopt);
				} else if (stored_at_.Get(carried, node) >= 0) {
					add(REMOVE, node, std::nullopt);
				}
				add(UNTRACK, node, std::nullopt);
			}
			for (size_t kind = 0; kind < kPairChanges; ++kind) {
				span.end[kind] = own.rows[kind].size();
			}
		}

		// Every change by kind, the keys in the order they were visited in.
		PairChangeRows Gather() {
			PairChangeRows out;
			for (size_t kind = 0; kind < kPairChanges; ++kind) {
				size_t total = 0;
				for (auto &own : workers_) {
					total += own.rows[kind].size();
				}
				out[kind].reserve(total);
				for (auto &span : spans_) {
					auto &rows = workers_[span.worker].rows[kind];
					out[kind].insert(out[kind].end(), rows.begin() + std::ptrdiff_t(span.begin[kind]),
					                 rows.begin() + std::ptrdiff_t(span.end[kind]));
				}
				for (auto &own : workers_) {
					own.rows[kind] = {};
				}
			}
			return out;
		}

	private:
		struct Worker {
			PairChangeRows rows;
			std::vector<uint32_t> derived, removed; // stamped with the part in hand
		};
		struct Span {
			uint32_t worker = 0;
			std::array<size_t, kPairChanges> begin {}, end {};
		};
		static uint64_t Slot(Code carried, Code node) {
			return (uint64_t(carried) << 32) | node;
		}
		// The row of the held table for the pair, if any.
		const Row *Held(Code carried, Code node) const {
			if (held_.empty()) {
				return nullptr;
			}
			auto at = held_at_.find(Slot(carried, node));
			return at == held_at_.end() ? nullptr : &held_[at->second];
		}

		size_t side_, keys_;
		const std::vector<Row> &stored_;
		const PairSlots &stored_at_, &tracked_;
		const std::vector<Row> &held_;
		std::unordered_map<uint64_t, size_t> held_at_;
		std::vector<uint32_t> tracked_start_;
		std::vector<Code> tracked_nodes_;
		std::vector<Worker> workers_;
		std::vector<Span> spans_;
	};

	int64_t RunPairFold() {
		auto &first = stratum_.writes.front();
		memory::PairFoldProblem problem;
		problem.add = FoldAddOf(first.semiring_add);
		std::vector<std::string> seed_sql, edge_sql;
		problem.times = ShapeFolds(seed_sql, edge_sql);
		size_t side = *carried_side_;
		auto &s = first.columns[0], &t = first.columns[1], &value = first.columns[2];
		auto &carried = side == 0 ? s : t, &node = side == 0 ? t : s;
		using Row = memory::PairFoldProblem::Row;
		std::vector<Row> stored, tracked_rows;
		auto what = "'" + first.table + "'";
		rule_ = first.rule;
		std::vector<FoldInput> inputs;
		for (auto &sql : edge_sql) {
			inputs.push_back({FoldSelect(Body(sql, "b"), "b", {"f", "t", "w", ""}, {false, false, true, false}), 2, 2,
			                  what, [&](const Code *codes, const double *weight) {
				                  problem.edges.push_back({codes[0], codes[1], Maybe(weight)});
			                  }});
			inputs.back().beside = true; // the bulk of the rows: read beside the rest
			inputs.back().reserve = [&](size_t rows) { problem.edges.reserve(problem.edges.size() + rows); };
		}
		for (auto &sql : seed_sql) {
			inputs.push_back({FoldSelect(Body(sql, "b"), "b", {carried, node, value, ""}, {false, false, true, false}),
			                  2, 2, what, [&](const Code *codes, const double *v) {
				                  if (v) {
					                  problem.seeds.push_back({codes[0], codes[1], *v});
				                  }
			                  }});
		}
		// the bridge, its track table and its held table, each as (kept end, other end, value)
		auto pairs = [&](const std::string &from, bool with_value) {
			return FoldSelect(plan::MakeScan({from}, "r"), "r", {carried, node, "", with_value ? value : ""});
		};
		inputs.push_back({pairs(first.table, true), 2, 3, "'" + first.table + "." + first.columns[2] + "'",
		                  [&](const Code *codes, const double *v) { stored.push_back({codes[0], codes[1], Maybe(v)}); }});
		inputs.push_back({pairs(TrackTable(first), false), 2, 0, what, [&](const Code *codes, const double *) {
			                  tracked_rows.push_back({codes[0], codes[1], std::nullopt});
		                  }});
		std::vector<Row> held_rows;
		inputs.push_back({pairs(HeldTable(first), true), 2, 3, what, [&](const Code *codes, const double *v) {
			                  held_rows.push_back({codes[0], codes[1], Maybe(v)});
		                  }});
		ReadFoldInputs(inputs, MakeTrackAndHeld(first), RecodeEdges(problem.edges));
		rule_.clear();
		problem.keys = keys_.Size();
		// Pairs are looked up by slot: dense while keys^2 is small, else hashed.
		PairSlots stored_at(problem.keys, stored.size()), tracked(problem.keys, tracked_rows.size());
		for (size_t i = 0; i < stored.size(); ++i) {
			stored_at.Set(stored[i].carried, stored[i].node, int32_t(i));
		}
		for (auto &row : tracked_rows) {
			tracked.Set(row.carried, row.node, 1);
		}
		for (auto &row : stored) {
			if (tracked.Get(row.carried, row.node) < 0) {
				problem.held.push_back(row); // stored by hand: a fact the fold starts from
			}
		}
		for (auto &row : held_rows) {
			if (stored_at.Get(row.carried, row.node) >= 0 && tracked.Get(row.carried, row.node) >= 0) {
				problem.held.push_back(row); // stored by hand before a fold changed it: a fact as well
			}
		}
		// Derived now: pairs the fold gave another value than a hand-stored row
		// holds, or that no such row holds. The table and its track table are
		// brought to that: new pairs in, changed values set, pairs derived last
		// time and not now out (or, stored by hand before the fold first changed
		// them, back to the value they held). Keys are visited in the order of their values,
		// so pairs kept by their source come out in the table's key order.
		PairChangeCollector collector(side, problem.keys, stored, stored_at, tracked, tracked_rows, held_rows);
		auto ranks = datalog::KeyRanks(keys_);
		memory::PairFoldOptions options;
		options.max_rounds = kMaxSemiringRounds;
		options.ranks = &ranks;
		options.also_carried = collector.TrackedKeys();
		auto run = memory::FoldPairs(problem, options, collector);
		if (!run.settled) {
			throw MemoryRunError("rule '" + first.rule + "' reached no fixpoint after " +
			                     std::to_string(kMaxSemiringRounds) + " rounds");
		}
		auto changes = collector.Gather();
		if (side == 1) {
			InSourceOrder(changes[INSERT], ranks); // each source's targets are in order already
		}
		return WritePairValues(first, changes, stored.size());
	}

	// Orders rows by their source's rank, keeping the order within a source (counting sort).
	static void InSourceOrder(std::vector<StagedValues::Row> &rows, const std::vector<Code> &ranks) {
		if (rows.size() < 2) {
			return;
		}
		std::vector<size_t> start(ranks.size() + 1, 0);
		for (auto &row : rows) {
			++start[ranks[row.a] + 1];
		}
		for (size_t r = 0; r < ranks.size(); ++r) {
			start[r + 1] += start[r];
		}
		std::vector<StagedValues::Row> out(rows.size());
		for (auto &row : rows) {
			out[start[ranks[row.a]]++] = row;
		}
		rows.swap(out);
	}

	// Applies `changes` in one script; answers the rows of the table added,
	// changed or taken away.
	int64_t WritePairValues(const DatalogWrite &write, PairChangeRows &changes, size_t rows_before) {
		if (changes[SET].empty() && changes[INSERT].empty() && changes[REMOVE].empty() && changes[TRACK].empty() &&
		    changes[UNTRACK].empty() && changes[HOLD].empty() && changes[UNHOLD].empty()) {
			return 0;
		}
		// One source of rows per kind of change, each as g(s, t, v).
		std::vector<std::unique_ptr<StagedValues>> staged;
		std::vector<std::unique_ptr<OpenRowSource>> open(kPairChanges);
		for (size_t kind = 0; kind < kPairChanges; ++kind) {
			staged.push_back(std::make_unique<StagedValues>(*this, 2));
			staged.back()->rows.swap(changes[kind]);
			if (!staged.back()->rows.empty()) {
				open[kind] = std::make_unique<OpenRowSource>(*staged.back());
			}
		}
		auto rows = [&](PairChange kind) { return open[kind]->Rows("g", {"s", "t", "v"}); };
		auto count = [&](PairChange kind) { return staged[kind]->rows.size(); };
		auto has = [&](PairChange kind) { return count(kind) > 0; };
		int64_t written = int64_t(count(SET) + count(INSERT) + count(REMOVE));
		auto &table = write.table, &s = write.columns[0], &t = write.columns[1], &value = write.columns[2];
		auto track = TrackTable(write), held_table = HeldTable(write);
		// The table's row `alias` is a pair of the change's rows.
		auto match = [&](const std::string &alias, PairChange kind) {
			return plan::ExistsIn(rows(kind), SamePair(alias, s, t, "g", "s", "t"));
		};
		auto select = [&](PairChange kind, std::vector<std::string> columns) {
			return Select(rows(kind), "g", columns);
		};
		std::vector<plan::Command> track_statements, held_statements;
		if (has(UNTRACK)) {
			track_statements.push_back(plan::DeleteWhere(track, "r", match("r", UNTRACK)));
		}
		if (has(TRACK)) {
			track_statements.push_back(plan::InsertSelect(track, {s, t}, select(TRACK, {"s", "t"})));
		}
		if (has(UNHOLD)) {
			held_statements.push_back(plan::DeleteWhere(held_table, "r", match("r", UNHOLD)));
		}
		if (has(HOLD)) {
			held_statements.push_back(plan::InsertSelect(held_table, {s, t, value}, select(HOLD, {"s", "t", "v"})));
		}
		rule_ = write.rule;
		size_t rows_after = rows_before + count(INSERT) - count(REMOVE);
		if (RebuildChosen(rows_after, count(INSERT), count(REMOVE))) {
			// Many new or vanished pairs: the table is built again in bulk, its
			// key over every row at once, from the rows kept (with their new
			// values) and the new ones.
			auto held = sql_.Hold();
			std::string why;
			std::optional<datalog::TableShape> shape;
			try {
				shape = ReadTableShape(sql_, write.table);
			} catch (const InternalSqlError &error) {
				throw Failure(error.what());
			}
			bool plain = shape && shape->columns.size() == 3 && shape->columns[0].name == write.columns[0] &&
			             shape->columns[1].name == write.columns[1] && shape->columns[2].name == write.columns[2];
			bool rebuilt = false;
			if (plain) {
				try {
					rebuilt = RebuildTable(
					    sql_, write.table, *shape,
					    [&](const std::string &build) {
						    plan::RelPtr kept = plan::MakeScan({table}, "r");
						    plan::ScalarPtr kept_value = plan::MakeColumn("r", value);
						    if (has(SET)) {
							    // a pair given a new value takes it
							    kept = plan::MakeJoin(plan::JoinKind::Left, std::move(kept),
							                          plan::MakeDerived(select(SET, {"s", "t", "v"}), "n"),
							                          SamePair("r", s, t, "n", "s", "t"));
							    kept_value = Case(plan::MakeUnary(plan::ScalarKind::IsNull, plan::MakeColumn("n", "s")),
							                      std::move(kept_value), plan::MakeColumn("n", "v"));
						    }
						    if (has(REMOVE)) {
							    kept = plan::MakeFilter(std::move(kept), plan::MakeNot(match("r", REMOVE)));
						    }
						    std::vector<plan::ProjectItem> items;
						    items.push_back({plan::MakeColumn("r", s), s});
						    items.push_back({plan::MakeColumn("r", t), t});
						    items.push_back({std::move(kept_value), value});
						    if (rows_before > 0) {
							    auto rows = plan::MakeStatement(plan::MakeProject(std::move(kept), std::move(items)));
							    Exec(plan::InsertSelect(build, {}, std::move(rows)));
						    }
						    if (has(INSERT)) {
							    Exec(plan::InsertSelect(build, {}, select(INSERT, {"s", "t", "v"})));
						    }
					    },
					    [&] {
						    // The track table is made again from the rebuilt table: every
						    // row but those stored by hand and left as they were.
						    plan::RelPtr rows_kept = plan::MakeScan({table}, "r");
						    if (has(HAND)) {
							    rows_kept = plan::MakeFilter(std::move(rows_kept), plan::MakeNot(match("r", HAND)));
						    }
						    Exec(plan::CreateTableAs(track, Select(std::move(rows_kept), "r", {s, t}), false, true));
						    for (auto &statement : held_statements) {
							    Exec(statement);
						    }
					    },
					    why);
				} catch (const InternalSqlError &error) {
					throw Failure(error.what());
				}
			}
			if (rebuilt) {
				rule_.clear();
				return written;
			}
		}
		std::vector<plan::Command> statements;
		if (has(REMOVE)) {
			statements.push_back(plan::DeleteWhere(table, "r", match("r", REMOVE)));
		}
		if (has(SET)) {
			std::vector<plan::Assignment> set;
			set.push_back({value, plan::MakeColumn("g", "v")});
			statements.push_back(
			    plan::UpdateFrom(table, "", std::move(set), rows(SET), SamePair(table, s, t, "g", "s", "t")));
		}
		if (has(INSERT)) {
			statements.push_back(plan::InsertSelect(table, {s, t, value}, select(INSERT, {"s", "t", "v"})));
		}
		for (auto *more : {&track_statements, &held_statements}) {
			for (auto &statement : *more) {
				statements.push_back(std::move(statement));
			}
		}
		ExecAtomically(statements);
		rule_.clear();
		return written;
	}

	// `column = add(recursive value times weight)`: the product and the SQL of
	// the body's rows as (from key, to key, weight).
	std::pair<memory::FoldTimes, std::string> ShapeFold(const DatalogWrite &write) {
		auto &body = *write.body;
		auto &projections = body.query->projections;
		auto &key_value = bound::StripAlias(projections.at(0));
		auto &value = bound::StripAlias(projections.at(1));
		if (CountColumnReads(write, body) != 1) {
			Refuse(write, "its body reads the value it sets more than once");
		}
		auto times = ProductOf(write, value);
		auto &product = value.args[0];
		size_t own = ReadsColumn(write, product.args[0]) ? 1 : 0; // the weight's side
		auto &recursive = product.args[1 - own];
		// (the one read of the value may sit in a condition instead: then neither term reads it)
		if (recursive.kind != ExprKind::Column || !recursive.args.empty() || !ReadsColumn(write, recursive) ||
		    ReadsColumn(write, product.args[own])) {
			Refuse(write, "its value does not read the value it sets directly");
		}
		auto &aliases = aliases_[&write];
		auto *from_concept = FindConcept(catalog_, aliases[recursive.value]);
		if (!from_concept || from_concept->key_columns.size() != 1) {
			Refuse(write, "it reads the value of a concept with no single key column");
		}
		std::vector<Expr> projected;
		projected.push_back(
		    bound::MakeAlias("f", bound::MakeColumnRef(from_concept->key_columns.front(), recursive.value)));
		projected.push_back(bound::MakeAlias("t", bound::CloneExpr(key_value)));
		projected.push_back(bound::MakeAlias("w", bound::CloneExpr(product.args[own])));
		auto rows = bound::WithProjections(body, std::move(projected));
		auto text = CompileQuery(write, rows, catalog_);
		if (write.semiring_add == "sum" && KeepsRowsOnce(CompilePlanOf(write, rows))) {
			Refuse(write, "its body's rows would be counted once each");
		}
		return {times, text};
	}
};

} // namespace

std::optional<int64_t> RunStratumInMemory(SqlSession &sql, const CatalogSnapshot &catalog,
                                          const DatalogStratum &stratum, const CompileOptions &options,
                                          const std::string &write, std::string &why) {
	try {
		return MemoryRun(sql, catalog, stratum, options, write).Run();
	} catch (const NotTaken &not_taken) {
		why = not_taken.reason;
		return std::nullopt;
	}
}

} // namespace drev
