// What a problem's last grounding read, kept with its solver between solves:
// the memo of what each query added (solve/problem_grounding.hpp), each entry
// with the fingerprint of the rows its query read (the row count and hash sum
// of every table over the columns the query reads, taken in the grounding's
// own snapshot). A query whose fingerprint is the same again adds what it
// added last time without being run: only the queries over changed data run.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "solve/problem_grounding.hpp"

namespace drev::solve {

// A table and the columns of it that a query reads (none: the whole row).
using TablePart = std::pair<std::vector<std::string>, std::set<std::string>>;

struct KeptGrounding {
	GroundMemo memo;
	// The table parts the last grounding read: the next one fingerprints them
	// in one statement before its first query.
	std::vector<TablePart> parts;
	// Of those parts, the ones whose writes the model vouched for
	// (solve/write_stamps.hpp): the print each was given and the stamp it
	// was given at, under the token of `stamp_token`. A part whose stamp is the
	// same again keeps its print without a pass over its rows.
	struct StampedPrint {
		std::string stamp, print;
	};
	std::string stamp_token;
	std::map<TablePart, StampedPrint> stamped;

	size_t Bytes() const {
		size_t bytes = memo.Bytes();
		for (auto &[part, print] : stamped) {
			bytes += sizeof(print) + print.stamp.size() + print.print.size();
		}
		return bytes;
	}
};

} // namespace drev::solve
