// The model's write epochs, handed to a solve so that its grounding can tell
// which table parts changed without a pass over their rows.
//
// The library keeps a write clock per model: every write it sees stamps the
// table it wrote (or, for an UPDATE that names its columns, only those
// columns) with the clock's new value. It hands the stamps over only while it
// sees every write to its tables (it opened the database itself, no
// transaction is open): equal stamps at two solves then mean no write it saw
// happened to those columns in between. A stamp is only ever a guess of what
// changed, checked against the parts' prints in the grounding's own statement:
// a write made past the model costs a second reading, never a stale answer.
//
// The text: fields separated by \x1e. The first is the token (the model and
// its generation: another model, or a statement that may change what a name
// reads, gives another token), the second the clock of the last write of
// unknown target, which is every table's stamp but those named after it. One
// field per named table: its lower-case name, the epoch of its last write of
// whole rows ("-": a table whose writes the model does not see, such as a
// rule's, which has no stamp), then "<column>=<epoch>" items, all separated by
// \x1f.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace drev::solve {

class WriteStamps {
public:
	// Throws std::invalid_argument on a text of another shape.
	static WriteStamps Parse(std::string_view text) {
		WriteStamps stamps;
		std::vector<std::string_view> fields = Split(text, '\x1e');
		if (fields.size() < 2 || fields[0].empty()) {
			throw std::invalid_argument("the write epochs need a token and a clock");
		}
		stamps.token_ = std::string(fields[0]);
		stamps.every_ = Number(fields[1]);
		for (size_t at = 2; at < fields.size(); ++at) {
			std::vector<std::string_view> items = Split(fields[at], '\x1f');
			if (items.size() < 2 || items[0].empty()) {
				throw std::invalid_argument("a table's write epochs need its name and a row epoch");
			}
			Table &table = stamps.tables_[Lower(items[0])];
			table.unseen = items[1] == "-";
			table.rows = table.unseen ? 0 : Number(items[1]);
			for (size_t item = 2; item < items.size(); ++item) {
				size_t equals = items[item].rfind('=');
				if (equals == std::string_view::npos || equals == 0) {
					throw std::invalid_argument("a column's write epoch is written <column>=<epoch>");
				}
				table.columns[Lower(items[item].substr(0, equals))] = Number(items[item].substr(equals + 1));
			}
		}
		return stamps;
	}

	const std::string &token() const {
		return token_;
	}

	// The stamp of `columns` of `table` (its name parts; none: the whole row),
	// or none when the model does not vouch for the table.
	std::optional<std::string> StampOf(const std::vector<std::string> &table,
	                                   const std::set<std::string> &columns) const {
		if (table.empty()) {
			return std::nullopt;
		}
		auto found = tables_.find(Lower(table.back()));
		if (found == tables_.end()) {
			return token_ + "." + std::to_string(every_);
		}
		const Table &written = found->second;
		if (written.unseen) {
			return std::nullopt;
		}
		uint64_t epoch = std::max(every_, written.rows);
		for (auto &[column, at] : written.columns) {
			if (columns.empty() || columns.count(column) || HasLower(columns, column)) {
				epoch = std::max(epoch, at);
			}
		}
		return token_ + "." + std::to_string(epoch);
	}

private:
	struct Table {
		bool unseen = false;
		uint64_t rows = 0;
		std::map<std::string, uint64_t> columns;
	};

	static std::vector<std::string_view> Split(std::string_view text, char separator) {
		std::vector<std::string_view> parts;
		size_t at = 0;
		while (true) {
			size_t end = text.find(separator, at);
			parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
			if (end == std::string_view::npos) {
				return parts;
			}
			at = end + 1;
		}
	}

	static uint64_t Number(std::string_view text) {
		if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
			throw std::invalid_argument("a write epoch is a whole number, got '" + std::string(text) + "'");
		}
		return std::stoull(std::string(text));
	}

	static std::string Lower(std::string_view text) {
		std::string lower(text);
		std::transform(lower.begin(), lower.end(), lower.begin(),
		               [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
		return lower;
	}

	// Whether `columns` names `lower` in any case (the plan keeps the catalog's spelling).
	static bool HasLower(const std::set<std::string> &columns, const std::string &lower) {
		return std::any_of(columns.begin(), columns.end(),
		                   [&](const std::string &name) { return Lower(name) == lower; });
	}

	std::string token_;
	uint64_t every_ = 0;
	std::map<std::string, Table> tables_;
};

} // namespace drev::solve
