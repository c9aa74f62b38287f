// The order edges are handed to a graph network in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drev::inference {

// Reorders the edges of a [2, E] tensor (E sources, then E targets, each a row
// below `nodes`) by target, and by source among the edges of one target. The
// network gathers each edge's source and sums into its target: grouped by
// target, those sums write memory in order and the runtime runs markedly
// faster; the fixed order also makes each sum's rounding independent of the
// order the database produced the edges in. A counting sort by target, then each
// target's sources sorted: O(E + nodes) for bounded degrees.
// The work is shared among at most `threads` threads.
void OrderEdgesByTarget(std::vector<int64_t> &edges, size_t nodes, size_t threads);

} // namespace drev::inference
