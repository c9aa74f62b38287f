// The graph algorithms over a `Csr`: pure C++, answering per node id (a
// vector indexed by id), per pair or triple of ids, or one value. The SQL
// layer restricts rows to the node sets a query names; the kernels that
// answer per source take the sources (empty: every node).
//
// Definitions follow the usual Python graph library so that answers compare;
// where direction or weights need a choice it is written at the kernel (and
// in drev/README.md, "Graph algorithms"). Heavy kernels run on threads and
// answer the same bits whatever the machine's core count.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "graph/csr.hpp"

namespace drev::graph {

using NodeList = std::vector<NodeId>;
using NodePair = std::pair<NodeId, NodeId>;

struct NodeTriple {
	NodeId a = 0, b = 0, c = 0;
	bool operator==(const NodeTriple &) const = default;
	auto operator<=>(const NodeTriple &) const = default;
};

struct ScoredPair {
	NodeId a = 0, b = 0;
	double score = 0;
};

enum class Direction { Both, In, Out };

// ---------------------------------------------------------------- neighbours and degrees

// (u, v) for each distinct v adjacent to u: Out by an edge u->v, In by v->u,
// Both by either (undirected: all three are the same). Sorted by (u, v); u
// runs over `of` (empty: every node) in its order.
std::vector<NodePair> Neighbours(const Csr &g, Direction direction, const NodeList &of);

// (u, v, w) for u != v and w a neighbour (Both) of each, neither u nor v;
// u over `from`, v over `to` (empty: every node). Sorted by (u, v, w) per u.
std::vector<NodeTriple> CommonNeighbours(const Csr &g, const NodeList &from, const NodeList &to);

// Edges at each node, parallel edges each counted. Both: in + out on a
// directed graph; undirected: a self-loop counts twice, and In and Out are
// the degree too.
std::vector<uint64_t> Degrees(const Csr &g, Direction direction);
// The same summing weights (1 per edge on an unweighted graph).
std::vector<double> WeightedDegrees(const Csr &g, Direction direction);
// degree / (n - 1); every node 1 when n <= 1.
std::vector<double> DegreeCentrality(const Csr &g);

// ---------------------------------------------------------------- centralities

struct IterationResult {
	std::vector<double> values;
	int64_t iterations = 0;
};

// Power iteration from 1/n with dangling nodes (no outgoing weight) spread
// uniformly; an undirected edge goes both ways, weights (when weighted) and
// parallel edges add up. Stops when the L1 change of a step falls below
// `tolerance` (the vector sums to 1, so this does not loosen with n); not
// converging within max_iter iterations is a "drev: " error, as are a damping
// factor outside [0, 1], a tolerance not above 0, max_iter < 1 and a negative
// weight.
IterationResult PageRank(const Csr &g, double damping = 0.85, double tolerance = 1e-6, int64_t max_iter = 200);

// Power iteration of (A + I) over in-edges (x_v += x_u * w(u, v)), from 1/n,
// L2-normalised each step; stops when the L1 change falls below
// n * tolerance (entries are near 1 / sqrt(n)). Errors as PageRank's.
IterationResult EigenvectorCentrality(const Csr &g, double tolerance = 1e-6, int64_t max_iter = 200);

constexpr uint64_t kDefaultPivotSeed = 8675309;

// Shortest-path betweenness, normalised by 1 / ((n - 1)(n - 2)) over ordered
// source-target pairs (both orders on an undirected graph). Weighted graphs
// count weighted shortest paths (parallel edges: the lightest); negative
// weights are refused. num_pivots in (0, n) samples that many sources with
// `seed` and scales by n / num_pivots; otherwise every node is a source.
std::vector<double> BetweennessCentrality(const Csr &g, int64_t num_pivots = 0, uint64_t seed = kDefaultPivotSeed);

// ---------------------------------------------------------------- components and structure

// Each node's weakly connected component, labelled by its smallest node id.
std::vector<NodeId> WeaklyConnectedComponents(const Csr &g);

// At least one node and a single weakly connected component.
bool IsConnected(const Csr &g);

// Directed: no directed cycle (a self-loop is one). Undirected: a forest (a
// self-loop or two parallel edges are cycles).
bool IsAcyclic(const Csr &g);

// Bounds of the diameter: the largest finite hop distance over ordered pairs
// (direction kept, weights ignored; 0 without edges). Exact (min == max) when
// all-pairs search is affordable; otherwise min from sweeps and max from
// twice an eccentricity per component (undirected) or n - 1 (directed).
struct DiameterBounds {
	int64_t min = 0;
	int64_t max = 0;
};
DiameterBounds DiameterRange(const Csr &g, uint64_t exact_budget = uint64_t(1) << 27);

// ---------------------------------------------------------------- triangles and clustering
// All over the simple undirected graph under g: direction, weights, self-loops
// and parallel edges ignored.

// Each triangle as (a, b, c), a < b < c when `unique`, else in all six orders;
// sorted.
std::vector<NodeTriple> Triangles(const Csr &g, bool unique);
std::vector<uint64_t> TriangleCounts(const Csr &g);
uint64_t NumTriangles(const Csr &g);
// 2 T(u) / (d(u) (d(u) - 1)) with d the number of distinct other neighbours;
// 0 below two.
std::vector<double> LocalClustering(const Csr &g);
// Mean over every node (0 for an empty graph).
double AverageClustering(const Csr &g);

// ---------------------------------------------------------------- reachability and distances

// (s, v) for each v reachable from s by a path of zero or more edges (s
// itself included); s over `from` (empty: every node) in its order, v ascending.
std::vector<NodePair> Reachable(const Csr &g, const NodeList &from);

// (s, v, d) with d the shortest distance from s to each reachable v ((s, s, 0)
// included): hops on an unweighted graph, summed weights on a weighted one
// (negative weights refused). Order as Reachable.
std::vector<ScoredPair> Distances(const Csr &g, const NodeList &from);

// ---------------------------------------------------------------- similarity
// Over N(u), the distinct neighbours of u by an edge in either direction
// (u itself when it has a self-loop); C(u, v) = N(u) & N(v) without u, v.

enum class Similarity {
	Jaccard,                // |C| / |N(u) | N(v)|, 0 on an empty union
	Cosine,                 // |C| / sqrt(|N(u)| |N(v)|), 0 when either is empty
	AdamicAdar,             // sum over w in C of 1 / log(degree(w)); degree-1 terms (u == v only) count 0
	PreferentialAttachment, // degree(u) * degree(v)
};

std::vector<ScoredPair> ScorePairs(const Csr &g, Similarity measure, const std::vector<NodePair> &pairs);
// Every (u, v), u != v, with a common neighbour, u over `from` (empty: every
// node) in its order and v ascending, with its score.
std::vector<ScoredPair> SimilarPairs(const Csr &g, Similarity measure, const NodeList &from);

// ---------------------------------------------------------------- community detection
// All over the undirected weighted view of the graph: direction ignored,
// parallel edges (either direction) add up, weights used when the graph is
// weighted (negative weights refused), a self-loop of weight w adds w inside
// its node's community and 2w to its degree. Each returns one community
// label per node id (any integers; the SQL layer renumbers them); a node
// without edges is a community of its own. Answers depend only on the graph
// and the options. Bad options are "drev: " errors (drev::Error, stage graph)
// naming the algorithm and the option.

// Modularity local moving in a seeded random node order, sweeping until a
// sweep gains less than sweep_tolerance or after max_sweeps, then the same
// with the communities moving as wholes; then the communities become nodes
// and the next level starts, up to max_levels levels while a level gains
// more than level_tolerance.
struct LouvainOptions {
	int64_t max_levels = 1;
	int64_t max_sweeps = 10;
	double level_tolerance = 0.01;
	double sweep_tolerance = 1e-4;
	uint64_t seed = 8675309;
};
// Two-level map equation minimised by the same seeded local moving
// (tolerances in bits). It has one level of modules whatever max_levels
// allows, found by passes of local moving and aggregation while a pass
// shortens the codelength by more than level_tolerance. Flow: on a directed
// graph the steps along edges of a walk that teleports at teleportation_rate
// (visit rates by power iteration to visit_rate_tolerance, at most 1,000
// steps; teleportation is not recorded), degree-proportional on an
// undirected one.
struct InfomapOptions {
	int64_t max_levels = 1;
	int64_t max_sweeps = 10;
	double level_tolerance = 0.01;
	double sweep_tolerance = 1e-4;
	double teleportation_rate = 0.15;
	double visit_rate_tolerance = 1e-15;
	uint64_t seed = 8675309;
};
// Modularity at `resolution` without randomness: local moving from a queue
// in node id order, refinement (a community's nodes merge greedily into
// well-connected sub-communities along edges), aggregation of the refined
// parts, up to max_levels levels until nothing moves. Every community is
// connected.
struct LeidenOptions {
	double resolution = 1.0;
	int64_t max_levels = 100;
};
// Each node, in a seeded random order per sweep, takes the label weighing
// most among its neighbours (self-loops ignored); it keeps its own when that
// ties for the most, else the seed picks among the tied. Stops when fewer
// than sweep_tolerance of the nodes changed in a sweep or after max_sweeps.
struct LabelPropagationOptions {
	int64_t max_sweeps = 10;
	double sweep_tolerance = 1e-4;
	uint64_t seed = 8675309;
};

// One community label per node id, numbered 0, 1, ... in order of each
// community's first node.
std::vector<int64_t> Louvain(const Csr &g, const LouvainOptions &options);
std::vector<int64_t> Leiden(const Csr &g, const LeidenOptions &options);
std::vector<int64_t> LabelPropagation(const Csr &g, const LabelPropagationOptions &options);
std::vector<int64_t> Infomap(const Csr &g, const InfomapOptions &options);

// Modularity of `labels` (one per node id) on the undirected weighted view:
// the sum over communities of internal weight / m - resolution * (degree
// sum / 2m)^2; 0 on a graph without edge weight.
double Modularity(const Csr &g, const std::vector<int64_t> &labels, double resolution = 1.0);

} // namespace drev::graph
