// The rows of a problem's grounding queries, kept with its solver between
// solves, each with the fingerprint of the rows its query read (the row count
// and hash sum of every table and column it reads, taken in the grounding's
// own snapshot). A query whose fingerprint is the same again is answered from
// its kept rows instead of being run: only the queries over changed data run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "solve/problem_grounding.hpp"

namespace drev::solve {

// One query's rows in flat arrays: every text in one buffer.
class KeptRows {
public:
	KeptRows() = default;
	KeptRows(size_t text_columns, bool has_coefficient)
	    : text_columns_(text_columns), has_coefficient_(has_coefficient) {
	}

	size_t text_columns() const {
		return text_columns_;
	}
	bool has_coefficient() const {
		return has_coefficient_;
	}

	void Add(const GroundRow &row) {
		for (auto &text : row.texts) {
			present_.push_back(text.has_value());
			if (text) {
				buffer_.append(*text);
			}
			ends_.push_back(buffer_.size());
		}
		if (has_coefficient_) {
			present_.push_back(row.coefficient.has_value());
			coefficients_.push_back(row.coefficient.value_or(0.0));
		}
		++rows_;
	}

	// Hands every row to `row` in the order they were added.
	void ForEach(const std::function<void(const GroundRow &)> &row) const {
		GroundRow out;
		out.texts.resize(text_columns_);
		size_t cell = 0, flag = 0, start = 0;
		for (size_t r = 0; r < rows_; ++r) {
			for (size_t c = 0; c < text_columns_; ++c, ++cell) {
				size_t end = ends_[cell];
				if (present_[flag++]) {
					out.texts[c].emplace(std::string_view(buffer_).substr(start, end - start));
				} else {
					out.texts[c].reset();
				}
				start = end;
			}
			out.coefficient.reset();
			if (has_coefficient_ && present_[flag++]) {
				out.coefficient = coefficients_[r];
			}
			row(out);
		}
	}

	size_t Bytes() const {
		return buffer_.capacity() + ends_.capacity() * sizeof(size_t) + present_.capacity() / 8 +
		       coefficients_.capacity() * sizeof(double) + sizeof(*this);
	}

private:
	size_t text_columns_ = 0;
	bool has_coefficient_ = false;
	size_t rows_ = 0;
	std::string buffer_;
	std::vector<size_t> ends_;
	std::vector<bool> present_;
	std::vector<double> coefficients_;
};

struct KeptQuery {
	std::string fingerprint;
	KeptRows rows;
};

// A table and the columns of it that a query reads (none: the whole row).
using TablePart = std::pair<std::vector<std::string>, std::set<std::string>>;

struct KeptGrounding {
	// By the query's SQL.
	std::map<std::string, KeptQuery> queries;
	// The table parts the last grounding fingerprinted: the next one takes
	// them all in one statement before its first query.
	std::vector<TablePart> parts;

	size_t Bytes() const {
		size_t bytes = 0;
		for (auto &[sql, query] : queries) {
			bytes += sql.size() + query.fingerprint.size() + query.rows.Bytes();
		}
		return bytes;
	}
};

} // namespace drev::solve
