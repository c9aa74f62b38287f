// See small_run.hpp.
#include "datalog/small_run.hpp"

#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "compiler/command.hpp"
#include "compiler/compile_error.hpp"
#include "compiler/printer.hpp"
#include "datalog/compared_values.hpp"
#include "datalog/row_source.hpp"
#include "datalog/small_difference.hpp"
#include "datalog/sql_rounds.hpp"
#include "datalog/table_rebuild.hpp"

namespace drev {

namespace {

using namespace plan;

enum Input : uint8_t { kDerived = 0, kTracked = 1, kStored = 2 };

struct NotTaken {};

// A row is kept as its encoding: per column a validity byte, then the
// value's bytes (text: its length first). Equal encodings, equal rows.
struct RowCodec {
	std::vector<duckdb_type> types;
	std::vector<size_t> widths;

	void Append(std::string &out, duckdb_vector vector, size_t column, idx_t row) const {
		AppendComparedValue(out, vector, widths[column], row);
	}

	// Writes the row encoded as `row` at `at` of the chunk's vectors.
	void Write(duckdb_data_chunk chunk, idx_t at, const std::string &row) const {
		size_t offset = 0;
		for (size_t c = 0; c < types.size(); ++c) {
			auto vector = duckdb_data_chunk_get_vector(chunk, c);
			if (!row[offset++]) {
				duckdb_vector_ensure_validity_writable(vector);
				duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), at);
				continue;
			}
			if (widths[c] == 0) {
				uint32_t length;
				std::memcpy(&length, row.data() + offset, sizeof length);
				offset += sizeof length;
				duckdb_vector_assign_string_element_len(vector, at, row.data() + offset, length);
				offset += length;
				continue;
			}
			std::memcpy(static_cast<char *>(duckdb_vector_get_data(vector)) + at * widths[c], row.data() + offset,
			            widths[c]);
			offset += widths[c];
		}
	}
};

// Rows chosen from those read, handed to SQL as c0, c1, ...
class ChosenRows : public RowSource {
public:
	ChosenRows(const RowCodec &codec, const std::vector<std::string> &rows, const std::vector<size_t> &chosen)
	    : codec_(codec), rows_(rows), chosen_(chosen) {
	}
	std::vector<duckdb_type> Types() const override {
		return codec_.types;
	}
	size_t Rows() const override {
		return chosen_.size();
	}
	void Write(duckdb_data_chunk chunk, size_t from, size_t count) const override {
		for (size_t row = 0; row < count; ++row) {
			codec_.Write(chunk, row, rows_[chosen_[from + row]]);
		}
	}

private:
	const RowCodec &codec_;
	const std::vector<std::string> &rows_;
	const std::vector<size_t> &chosen_;
};

// One head table of the stratum: the writes into it and the rows read.
struct Head {
	std::string table, track;
	std::vector<std::string> columns;
	std::vector<const DatalogWrite *> writes;
	RowCodec codec;
	std::vector<std::string> rows[3];
	SmallDifference difference;
};

ScalarPtr Tag(uint8_t tag) {
	return MakeCast(MakeLiteral(LiteralKind::Number, std::to_string(tag)), "UTINYINT");
}

// SELECT tag AS i, alias.c... FROM from.
std::unique_ptr<Statement> Member(RelPtr from, const std::string &alias, const std::vector<std::string> &columns,
                                  uint8_t tag) {
	std::vector<ProjectItem> items;
	items.push_back({Tag(tag), "i"});
	for (auto &column : columns) {
		items.push_back({MakeColumn(alias, column), column});
	}
	return MakeStatement(MakeProject(std::move(from), std::move(items)));
}

// The body's own projection tagged where it answers the head's columns in
// order (a derived table around each member costs DuckDB planning time),
// else the body read as a table.
std::unique_ptr<Statement> BodyMember(std::unique_ptr<Statement> body, const std::vector<std::string> &columns) {
	auto &root = body->root;
	bool own = root->kind == RelKind::Project && root->items.size() == columns.size();
	for (size_t i = 0; own && i < columns.size(); ++i) {
		own = root->items[i].name == columns[i];
	}
	if (!own) {
		return Member(MakeDerived(std::move(body), "b"), "b", columns, kDerived);
	}
	root->items.insert(root->items.begin(), {Tag(kDerived), "i"});
	return body;
}

std::string ReadText(Head &head, const CatalogSnapshot &catalog, const CompileOptions &options) {
	auto all = std::make_unique<Rel>();
	all->kind = RelKind::SetOperation;
	all->set_op = SetOpKind::UnionAll;
	for (auto *write : head.writes) {
		std::unique_ptr<Statement> body;
		try {
			body = std::make_unique<Statement>(CompilePlan(*write->body, catalog, options).plan);
		} catch (const CompileError &) {
			throw NotTaken {}; // the SQL rounds word the refusal
		}
		all->members.push_back(BodyMember(std::move(body), head.columns));
	}
	all->members.push_back(Member(MakeScan({head.track}, "d"), "d", head.columns, kTracked));
	all->members.push_back(Member(MakeScan({head.table}, "t"), "t", head.columns, kStored));
	all->alias = "u";
	// One more row than the three inputs may hold tells a read too large for
	// the road; a limit on each member would cost DuckDB more than this one.
	auto limit = MakeUnary(RelKind::Limit, std::move(all));
	limit->limit = std::to_string(3 * kSmallRows + 1);
	return PrintCommand(SelectCommand(MakeStatement(std::move(limit))));
}

void Read(SqlSession &sql, const std::string &text, Head &head) {
	for (auto &rows : head.rows) {
		rows.clear();
	}
	auto types = [&](const std::vector<duckdb_type> &column_types) {
		head.codec.types.assign(column_types.begin() + 1, column_types.end());
		head.codec.widths.clear();
		for (auto type : head.codec.types) {
			auto width = ComparedWidth(type);
			if (!width) {
				throw NotTaken {};
			}
			head.codec.widths.push_back(*width);
		}
	};
	size_t read_rows = 0;
	auto read = [&](duckdb_data_chunk chunk) {
		idx_t n = duckdb_data_chunk_get_size(chunk);
		auto *tags = static_cast<uint8_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
		size_t width = head.codec.types.size();
		for (idx_t row = 0; row < n; ++row) {
			auto &rows = head.rows[tags[row]];
			if (rows.size() == kSmallRows || ++read_rows > 3 * kSmallRows) {
				throw NotTaken {};
			}
			std::string encoded;
			for (size_t c = 0; c < width; ++c) {
				head.codec.Append(encoded, duckdb_data_chunk_get_vector(chunk, 1 + c), c, row);
			}
			rows.push_back(std::move(encoded));
		}
	};
	sql.Scan(text, types, read);
}

// A write statement and whether its count is of rows the head table gained or lost.
struct Write {
	std::string text;
	bool counted;
};

} // namespace

std::optional<int64_t> RunSmallDifference(SqlSession &sql, const CatalogSnapshot &catalog,
                                          const DatalogStratum &stratum, const CompileOptions &options) {
	std::map<std::string, Head> heads;
	for (auto &write : stratum.writes) {
		auto &head = heads[write.table];
		if (head.writes.empty()) {
			head.table = write.table;
			head.track = TrackTable(write);
			head.columns = write.columns;
		}
		head.writes.push_back(&write);
	}
	try {
		for (auto &[table, head] : heads) {
			auto text = ReadText(head, catalog, options);
			try {
				Read(sql, text, head);
			} catch (const InternalSqlError &) {
				// the track table is made at the first evaluation (or when dropped since)
				sql.Execute(PrintCommand(CreateTrackTableCommand(*head.writes.front())));
				Read(sql, text, head);
			}
			head.difference = ChooseSmallDifference(head.rows[kDerived], head.rows[kTracked], head.rows[kStored]);
		}
	} catch (const NotTaken &) {
		return std::nullopt;
	} catch (const InternalSqlError &) {
		return std::nullopt; // the SQL rounds run the same bodies and report their failure
	}
	// Every source stays open until the last statement has run.
	std::deque<ChosenRows> sources;
	std::deque<OpenRowSource> open;
	std::vector<Write> writes;
	auto rows = [&](Head &head, Input input, const std::vector<size_t> &chosen) {
		open.emplace_back(sources.emplace_back(head.codec, head.rows[input], chosen));
		return open.back().Rows("s", head.columns);
	};
	for (auto &[table, head] : heads) {
		auto &difference = head.difference;
		// Derived rows `chosen` written into `target`, their count kept when `counted`.
		auto insert = [&](const std::string &target, const std::vector<size_t> &chosen, bool counted) {
			auto from = rows(head, kDerived, chosen);
			if (auto not_held = target == table ? EntityNotHeld(*head.writes.front(), "s") : nullptr) {
				from = MakeFilter(std::move(from), std::move(not_held));
			}
			auto chosen_rows = SelectColumnsOf(std::move(from), "s", head.columns);
			writes.push_back({PrintCommand(InsertSelect(target, head.columns, std::move(chosen_rows))), counted});
		};
		// Tracked rows derived no more, taken from `target`, their count kept when `counted`.
		auto take = [&](const std::string &target, const char *alias, const std::vector<size_t> &chosen, bool counted) {
			auto same = ColumnsMatch(alias, "s", head.columns, CompareOp::IsNotDistinctFrom);
			writes.push_back(
			    {PrintCommand(DeleteUsing(target, alias, rows(head, kTracked, chosen), std::move(same))), counted});
		};
		// The stale rows go first: where the table keys its rows by some of
		// the columns (a pair carrying a value), a row whose value changed is
		// a stale row and a fresh one under one key.
		if (!difference.remove.empty()) {
			take(table, "t", difference.remove, true);
		}
		if (!difference.untrack.empty()) {
			take(head.track, "d", difference.untrack, false);
		}
		if (!difference.insert.empty()) {
			insert(table, difference.insert, true);
		}
		if (!difference.track.empty()) {
			insert(head.track, difference.track, false);
		}
	}
	int64_t changed = 0;
	auto run = [&] {
		for (auto &write : writes) {
			int64_t count = sql.ExecuteChanged(write.text);
			changed += write.counted ? count : 0;
		}
	};
	try {
		if (writes.size() > 1) {
			InTransaction(sql, run);
		} else {
			run();
		}
	} catch (const InternalSqlError &) {
		// Rolled back (or one statement that wrote nothing): the SQL rounds run
		// the stratum again. Their comparisons follow the columns' collations,
		// which bytes compared here do not, so a write refused here (a key a
		// case-blind collation holds equal) may go through there; a write that
		// fails there too is reported in their words.
		return std::nullopt;
	}
	return changed;
}

} // namespace drev
