// Rows of `drev_add_edge(table, source column, target column, source, target)`
// taken a chunk at a time: consecutive rows naming the same (table, columns)
// group go to the cache as one batch, so a load's edges cost one lock and one
// group lookup per chunk rather than per edge.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "graph/edge_cache.hpp"

namespace drev {

// A row's refusal; the message names the function and the argument at fault.
class EdgeRowError : public StageError<Stage::Graph> {
public:
	using StageError::StageError;
};

inline constexpr const char *kAddEdgeFunction = "drev_add_edge";

// Adds rows [0, rows) in order. `read(column, row)` yields the argument as text
// or nullopt for NULL, valid until this returns. `added[row]` becomes false for
// a row with a missing end (no edge, skipped) and true otherwise, whether the
// cache took the edge, held it already or is full. A NULL name refuses the
// row: the rows before it are added, the rest are not.
template <class ReadCell>
void AddEdgeRows(EdgeCache &cache, size_t rows, ReadCell &&read, bool *added, std::vector<EdgeCache::Edge> &batch) {
	static constexpr std::array<const char *, 3> kNames {"table name", "source column", "target column"};
	std::array<std::string_view, 3> names;
	batch.clear();
	auto flush = [&]() {
		cache.AddBatch(names[0], names[1], names[2], batch.data(), batch.size());
		batch.clear();
	};
	for (size_t row = 0; row < rows; ++row) {
		for (size_t c = 0; c < kNames.size(); ++c) {
			std::optional<std::string_view> name = read(c, row);
			if (!name) {
				flush();
				throw EdgeRowError(std::string(kAddEdgeFunction) + ": " + kNames[c] + " must not be NULL");
			}
			if (*name != names[c]) {
				flush();
				names[c] = *name;
			}
		}
		std::optional<std::string_view> source = read(3, row);
		std::optional<std::string_view> target = read(4, row);
		// An edge with a missing end is no edge: it is skipped, not refused.
		added[row] = source && target;
		if (added[row]) {
			batch.push_back(EdgeCache::Edge {*source, *target});
		}
	}
	flush();
}

} // namespace drev
