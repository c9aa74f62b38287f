// The graph kernels against definitions written plainly here over dense
// matrices built straight from the edge triples (never from the compressed
// form): small random graphs, directed and undirected, weighted and not,
// with self-loops, parallel edges (kept, or merged by each aggregator) and
// isolated nodes. Then the refusals, larger graphs that take the threaded
// paths against plain sequential versions, and a disabled timing test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "engine/interrupt.hpp"
#include "graph/kernels.hpp"

using namespace drev::graph;

namespace {

struct Case {
	NodeId n = 0;
	std::vector<EdgeTriple> edges;
	GraphOptions options;
	std::string name;
};

const char *AggregatorName(Aggregator a) {
	switch (a) {
	case Aggregator::None:
		return "none";
	case Aggregator::Sum:
		return "sum";
	case Aggregator::Min:
		return "min";
	case Aggregator::Max:
		return "max";
	case Aggregator::Mean:
		return "mean";
	}
	return "?";
}

// Random graphs with self-loops, repeated and reversed edges and nodes
// without edges; integer weights so that path sums compare exactly.
std::vector<Case> Cases(int seeds) {
	std::vector<Case> cases;
	for (int seed = 0; seed < seeds; ++seed) {
		std::mt19937 rng(seed);
		NodeId n = NodeId(rng() % 11);
		std::vector<EdgeTriple> edges;
		size_t m = n == 0 ? 0 : rng() % (2 * n + 3);
		for (size_t i = 0; i < m; ++i) {
			EdgeTriple e {NodeId(rng() % n), NodeId(rng() % n), double(1 + rng() % 5)};
			edges.push_back(e);
			if (rng() % 4 == 0) {
				edges.push_back({e.source, e.target, double(1 + rng() % 5)});
			}
			if (rng() % 5 == 0) {
				edges.push_back({e.target, e.source, double(1 + rng() % 5)});
			}
		}
		for (bool directed : {true, false}) {
			for (bool weighted : {false, true}) {
				for (Aggregator a : {Aggregator::None, Aggregator::Sum, Aggregator::Min, Aggregator::Max,
				                     Aggregator::Mean}) {
					Case c {n, edges, {directed, weighted, a}, ""};
					c.name = "seed " + std::to_string(seed) + (directed ? " directed" : " undirected") +
					         (weighted ? " weighted " : " unweighted ") + AggregatorName(a);
					cases.push_back(c);
				}
			}
		}
	}
	return cases;
}

// The graph as dense matrices, from the triples alone.
struct Dense {
	size_t n = 0;
	bool directed = true;
	std::vector<EdgeTriple> merged;          // undirected: source <= target
	std::vector<std::vector<double>> count;  // edges u -> v (undirected: both ways, a self-loop once)
	std::vector<std::vector<double>> weight; // summed weights u -> v, likewise
	std::vector<std::vector<double>> lightest;

	explicit Dense(const Case &c) : n(c.n), directed(c.options.directed) {
		std::map<std::pair<NodeId, NodeId>, std::vector<double>> groups;
		std::vector<std::pair<NodeId, NodeId>> order;
		for (const EdgeTriple &e : c.edges) {
			NodeId s = e.source, t = e.target;
			if (!directed && s > t) {
				std::swap(s, t);
			}
			double w = c.options.weighted ? e.weight : 1.0;
			if (c.options.aggregator == Aggregator::None) {
				merged.push_back({s, t, w});
				continue;
			}
			if (!groups.count({s, t})) {
				order.push_back({s, t});
			}
			groups[{s, t}].push_back(w);
		}
		for (auto key : order) {
			const std::vector<double> &ws = groups[key];
			double value = ws[0];
			for (size_t i = 1; i < ws.size(); ++i) {
				switch (c.options.aggregator) {
				case Aggregator::None:
					break;
				case Aggregator::Sum:
				case Aggregator::Mean:
					value += ws[i];
					break;
				case Aggregator::Min:
					value = std::min(value, ws[i]);
					break;
				case Aggregator::Max:
					value = std::max(value, ws[i]);
					break;
				}
			}
			if (c.options.aggregator == Aggregator::Mean) {
				value /= double(ws.size());
			}
			merged.push_back({key.first, key.second, c.options.weighted ? value : 1.0});
		}
		count.assign(n, std::vector<double>(n, 0));
		weight = count;
		lightest.assign(n, std::vector<double>(n, INFINITY));
		for (const EdgeTriple &e : merged) {
			auto add = [&](NodeId a, NodeId b) {
				count[a][b] += 1;
				weight[a][b] += e.weight;
				lightest[a][b] = std::min(lightest[a][b], e.weight);
			};
			add(e.source, e.target);
			if (!directed && e.source != e.target) {
				add(e.target, e.source);
			}
		}
	}

	bool Edge(size_t u, size_t v) const {
		return count[u][v] > 0;
	}
	bool Adjacent(size_t u, size_t v) const {
		return Edge(u, v) || Edge(v, u);
	}
	std::set<NodeId> Nbrs(size_t u) const {
		std::set<NodeId> s;
		for (size_t v = 0; v < n; ++v) {
			if (Adjacent(u, v)) {
				s.insert(NodeId(v));
			}
		}
		return s;
	}
	double Degree(size_t u) const {
		double d = 0;
		for (size_t v = 0; v < n; ++v) {
			d += count[u][v] + (directed ? count[v][u] : 0);
		}
		return d + (directed ? 0 : count[u][u]);
	}
	// Shortest distances by Floyd-Warshall over `hop` (INFINITY: no edge); 0 on the diagonal.
	std::vector<std::vector<double>> AllPairs(bool weighted) const {
		std::vector<std::vector<double>> d(n, std::vector<double>(n, INFINITY));
		for (size_t u = 0; u < n; ++u) {
			for (size_t v = 0; v < n; ++v) {
				if (Edge(u, v)) {
					d[u][v] = weighted ? lightest[u][v] : 1.0;
				}
			}
			d[u][u] = 0;
		}
		for (size_t k = 0; k < n; ++k) {
			for (size_t i = 0; i < n; ++i) {
				for (size_t j = 0; j < n; ++j) {
					d[i][j] = std::min(d[i][j], d[i][k] + d[k][j]);
				}
			}
		}
		return d;
	}
};

template <class Fn>
void ExpectDrevError(Fn &&fn, const std::string &fragment) {
	try {
		fn();
		ADD_FAILURE() << "expected an error containing '" << fragment << "'";
	} catch (const std::runtime_error &e) {
		std::string what = e.what();
		EXPECT_EQ(what.rfind("drev: ", 0), 0u) << what;
		EXPECT_NE(what.find(fragment), std::string::npos) << what;
	}
}

// ---------------------------------------------------------------- the compressed form

TEST(GraphCsr, AdjacencyHoldsEveryEdgeWithItsMergedWeight) {
	for (const Case &c : Cases(40)) {
		SCOPED_TRACE(c.name);
		Csr g = Csr::Build(c.n, c.edges, c.options);
		Dense d(c);
		EXPECT_EQ(g.NumNodes(), c.n);
		EXPECT_EQ(g.NumEdges(), d.merged.size());
		// Each node's (target, weight) multiset, out and in.
		for (bool out : {true, false}) {
			const Adjacency &side = out ? g.Out() : g.In();
			for (NodeId u = 0; u < c.n; ++u) {
				std::multiset<std::pair<NodeId, double>> got, want;
				for (uint64_t i = side.Begin(u); i < side.End(u); ++i) {
					got.insert({side.target[i], side.Weight(i)});
					if (i > side.Begin(u)) {
						EXPECT_LE(side.target[i - 1], side.target[i]);
					}
				}
				for (const EdgeTriple &e : d.merged) {
					auto add = [&](NodeId from, NodeId to) {
						if (from == u) {
							want.insert({to, e.weight});
						}
					};
					if (out || !c.options.directed) {
						add(e.source, e.target);
					} else {
						add(e.target, e.source);
					}
					if (!c.options.directed && e.source != e.target) {
						add(e.target, e.source);
					}
				}
				EXPECT_EQ(got, want) << "node " << u << (out ? " out" : " in");
			}
		}
	}
}

// An update of a kept graph is the graph a build gives over the same triples:
// random inserts, deletes and weight changes, directed and undirected, with
// self-loops and parallel edges; past its share, or with an aggregator, none.
TEST(GraphCsr, AnUpdateIsTheBuildOfTheSameTriples) {
	auto same = [](const Adjacency &a, const Adjacency &b) {
		return a.start == b.start && a.target == b.target && a.weight == b.weight;
	};
	std::mt19937 rng(17);
	for (bool directed : {true, false}) {
		for (bool weighted : {true, false}) {
			GraphOptions options;
			options.directed = directed;
			options.weighted = weighted;
			const NodeId n = 300;
			std::vector<EdgeTriple> edges;
			for (int i = 0; i < 2000; ++i) {
				edges.push_back({NodeId(rng() % n), NodeId(rng() % n), double(rng() % 4 + 1)});
			}
			edges.push_back({7, 7, 2.0}); // a self-loop
			edges.push_back(edges[3]);    // a parallel edge
			Csr kept = Csr::Build(n, edges, options);
			for (int step = 0; step < 20; ++step) {
				size_t at = rng() % edges.size();
				if (step % 3 == 0) {
					edges.erase(edges.begin() + std::ptrdiff_t(at));
				} else if (step % 3 == 1) {
					edges.insert(edges.begin() + std::ptrdiff_t(at), {NodeId(rng() % n), NodeId(rng() % n), 3.0});
				} else {
					edges[at].weight += 1;
				}
				std::optional<Csr> updated = Csr::Updated(kept, edges, options);
				ASSERT_TRUE(updated) << "step " << step;
				Csr built = Csr::Build(n, edges, options);
				EXPECT_TRUE(same(updated->Out(), built.Out())) << directed << weighted << " step " << step;
				EXPECT_TRUE(same(updated->In(), built.In())) << directed << weighted << " step " << step;
				EXPECT_EQ(updated->NumEdges(), built.NumEdges());
				EXPECT_EQ(updated->NumSelfLoops(), built.NumSelfLoops());
				kept = std::move(*updated);
			}
			// Every list changed: past the share an update may rewrite.
			std::vector<EdgeTriple> other;
			for (int i = 0; i < 2000; ++i) {
				other.push_back({NodeId(rng() % n), NodeId(rng() % n), 1.0});
			}
			EXPECT_FALSE(Csr::Updated(kept, other, options));
			GraphOptions merged = options;
			merged.aggregator = Aggregator::Sum;
			EXPECT_FALSE(Csr::Updated(Csr::Build(n, edges, merged), edges, merged));
		}
	}
}

TEST(GraphCsr, RefusalsAndAggregatorNames) {
	EXPECT_EQ(ParseAggregator(""), Aggregator::None);
	EXPECT_EQ(ParseAggregator("mean"), Aggregator::Mean);
	EXPECT_EQ(ParseAggregator("avg"), Aggregator::Mean);
	EXPECT_EQ(ParseAggregator("max"), Aggregator::Max);
	ExpectDrevError([] { ParseAggregator("count"); }, "'count'");
	ExpectDrevError([] { Csr::Build(3, {{0, 3, 1}}, {}); }, "edge 0 (0, 3) names a node outside 0..2");
	ExpectDrevError([] { Csr::Build(3, {{0, 1, 1}, {1, 2, NAN}}, {true, true, Aggregator::None}); },
	                "edge 1 (1, 2) has a weight that is not a finite number");
	// An unweighted graph ignores the weights it is handed, NaN included.
	Csr g = Csr::Build(2, {{0, 1, NAN}}, {true, false, Aggregator::None});
	EXPECT_EQ(g.Out().Weight(0), 1.0);
	// No nodes at all.
	Csr empty = Csr::Build(0, {}, {});
	EXPECT_EQ(empty.NumEdges(), 0u);
	EXPECT_TRUE(PageRank(empty).values.empty());
	EXPECT_FALSE(IsConnected(empty));
	EXPECT_EQ(AverageClustering(empty), 0.0);
}

// ---------------------------------------------------------------- neighbours, degrees, similarity

TEST(GraphKernels, NeighboursAndDegrees) {
	for (const Case &c : Cases(40)) {
		SCOPED_TRACE(c.name);
		Csr g = Csr::Build(c.n, c.edges, c.options);
		Dense d(c);
		std::vector<NodePair> both, in, out;
		std::vector<double> deg(c.n), indeg(c.n), outdeg(c.n), wdeg(c.n), windeg(c.n), woutdeg(c.n);
		for (size_t u = 0; u < c.n; ++u) {
			for (size_t v = 0; v < c.n; ++v) {
				if (d.Adjacent(u, v)) {
					both.emplace_back(u, v);
				}
				if (d.Edge(u, v)) {
					out.emplace_back(u, v);
				}
				if (d.Edge(v, u)) {
					in.emplace_back(u, v);
				}
				outdeg[u] += d.count[u][v];
				indeg[u] += d.count[v][u];
				woutdeg[u] += d.weight[u][v];
				windeg[u] += d.weight[v][u];
			}
			deg[u] = d.Degree(u);
			wdeg[u] = c.options.directed ? woutdeg[u] + windeg[u] : woutdeg[u] + d.weight[u][u];
			if (!c.options.directed) {
				indeg[u] = outdeg[u] = deg[u];
				windeg[u] = woutdeg[u] = wdeg[u];
			}
		}
		EXPECT_EQ(Neighbours(g, Direction::Both, {}), both);
		EXPECT_EQ(Neighbours(g, Direction::Out, {}), out);
		EXPECT_EQ(Neighbours(g, Direction::In, {}), in);
		auto as_double = [](const std::vector<uint64_t> &v) { return std::vector<double>(v.begin(), v.end()); };
		EXPECT_EQ(as_double(Degrees(g, Direction::Both)), deg);
		EXPECT_EQ(as_double(Degrees(g, Direction::In)), indeg);
		EXPECT_EQ(as_double(Degrees(g, Direction::Out)), outdeg);
		auto near = [](const std::vector<double> &a, const std::vector<double> &b) {
			ASSERT_EQ(a.size(), b.size());
			for (size_t i = 0; i < a.size(); ++i) {
				EXPECT_NEAR(a[i], b[i], 1e-9) << "node " << i;
			}
		};
		near(WeightedDegrees(g, Direction::Both), wdeg);
		near(WeightedDegrees(g, Direction::In), windeg);
		near(WeightedDegrees(g, Direction::Out), woutdeg);
		std::vector<double> centrality(c.n, 1.0);
		for (size_t u = 0; c.n > 1 && u < c.n; ++u) {
			centrality[u] = deg[u] / double(c.n - 1);
		}
		near(DegreeCentrality(g), centrality);
	}
	// `of` keeps the caller's order and refuses a node outside the graph.
	Csr g = Csr::Build(3, {{0, 1, 1}, {2, 1, 1}}, {true, false, Aggregator::None});
	EXPECT_EQ(Neighbours(g, Direction::In, {1, 0}), (std::vector<NodePair> {{1, 0}, {1, 2}}));
	ExpectDrevError([&] { Neighbours(g, Direction::Both, {7}); }, "node 7 outside 0..2");
}

TEST(GraphKernels, CommonNeighboursAndSimilarity) {
	for (const Case &c : Cases(40)) {
		SCOPED_TRACE(c.name);
		Csr g = Csr::Build(c.n, c.edges, c.options);
		Dense d(c);
		std::vector<NodeTriple> common;
		std::vector<NodePair> all_pairs;
		std::vector<ScoredPair> similar[4];
		std::vector<double> want[4];
		for (NodeId u = 0; u < c.n; ++u) {
			for (NodeId v = 0; v < c.n; ++v) {
				std::set<NodeId> nu = d.Nbrs(u), nv = d.Nbrs(v), united = nu, shared;
				united.insert(nv.begin(), nv.end());
				for (NodeId w : nu) {
					if (nv.count(w) && w != u && w != v) {
						shared.insert(w);
						if (u != v) {
							common.push_back({u, v, w});
						}
					}
				}
				double adamic = 0;
				for (NodeId w : shared) {
					adamic += d.Degree(w) < 2 ? 0 : 1 / std::log(d.Degree(w));
				}
				double scores[4] = {
				    united.empty() ? 0 : double(shared.size()) / double(united.size()),
				    nu.empty() || nv.empty() ? 0 : double(shared.size()) / std::sqrt(double(nu.size() * nv.size())),
				    adamic,
				    d.Degree(u) * d.Degree(v),
				};
				all_pairs.emplace_back(u, v);
				for (int m = 0; m < 4; ++m) {
					want[m].push_back(scores[m]);
					if (u != v && !shared.empty()) {
						similar[m].push_back({u, v, scores[m]});
					}
				}
			}
		}
		EXPECT_EQ(CommonNeighbours(g, {}, {}), common);
		for (int m = 0; m < 4; ++m) {
			Similarity measure = Similarity(m);
			std::vector<ScoredPair> got = ScorePairs(g, measure, all_pairs);
			ASSERT_EQ(got.size(), want[m].size());
			for (size_t i = 0; i < got.size(); ++i) {
				EXPECT_NEAR(got[i].score, want[m][i], 1e-12)
				    << "measure " << m << " pair " << got[i].a << "," << got[i].b;
			}
			std::vector<ScoredPair> pairs = SimilarPairs(g, measure, {});
			ASSERT_EQ(pairs.size(), similar[m].size()) << "measure " << m;
			for (size_t i = 0; i < pairs.size(); ++i) {
				EXPECT_EQ(std::make_pair(pairs[i].a, pairs[i].b), std::make_pair(similar[m][i].a, similar[m][i].b));
				EXPECT_NEAR(pairs[i].score, similar[m][i].score, 1e-12);
			}
		}
	}
	// Node sets restrict each side.
	Csr star = Csr::Build(4, {{0, 1, 1}, {0, 2, 1}, {0, 3, 1}}, {false, false, Aggregator::None});
	EXPECT_EQ(CommonNeighbours(star, {1}, {3}), (std::vector<NodeTriple> {{1, 3, 0}}));
}

// ---------------------------------------------------------------- centralities

// Power iteration on the dense matrix, the same stopping rule.
std::optional<std::pair<std::vector<double>, int64_t>> DensePageRank(const Dense &d, double alpha, double tol,
                                                                      int64_t max_iter) {
	size_t n = d.n;
	std::vector<double> x(n, 1.0 / double(n));
	for (int64_t it = 1; it <= max_iter; ++it) {
		std::vector<double> next(n, 0.0);
		double dangling = 0;
		for (size_t u = 0; u < n; ++u) {
			double s = std::accumulate(d.weight[u].begin(), d.weight[u].end(), 0.0);
			if (s == 0) {
				dangling += x[u];
				continue;
			}
			for (size_t v = 0; v < n; ++v) {
				next[v] += alpha * x[u] * d.weight[u][v] / s;
			}
		}
		double err = 0;
		for (size_t v = 0; v < n; ++v) {
			next[v] += alpha * dangling / double(n) + (1 - alpha) / double(n);
			err += std::fabs(next[v] - x[v]);
		}
		x = next;
		if (err < tol) {
			return std::make_pair(x, it);
		}
	}
	return std::nullopt;
}

std::optional<std::vector<double>> DenseEigenvector(const Dense &d, double tol, int64_t max_iter) {
	size_t n = d.n;
	std::vector<double> x(n, 1.0 / double(n));
	for (int64_t it = 1; it <= max_iter; ++it) {
		std::vector<double> next = x;
		for (size_t u = 0; u < n; ++u) {
			for (size_t v = 0; v < n; ++v) {
				next[v] += x[u] * d.weight[u][v];
			}
		}
		double norm = 0;
		for (double v : next) {
			norm += v * v;
		}
		norm = norm == 0 ? 1 : std::sqrt(norm);
		double err = 0;
		for (size_t v = 0; v < n; ++v) {
			next[v] /= norm;
			err += std::fabs(next[v] - x[v]);
		}
		x = next;
		if (err < double(n) * tol) {
			return x;
		}
	}
	return std::nullopt;
}

TEST(GraphKernels, PageRankAndEigenvectorAgainstDensePowerIteration) {
	int compared = 0, refused = 0;
	for (const Case &c : Cases(40)) {
		SCOPED_TRACE(c.name);
		if (c.n == 0) {
			continue;
		}
		Csr g = Csr::Build(c.n, c.edges, c.options);
		Dense d(c);
		for (double alpha : {0.85, 0.5}) {
			auto want = DensePageRank(d, alpha, 1e-6, 200);
			ASSERT_TRUE(want.has_value());
			IterationResult got = PageRank(g, alpha);
			EXPECT_EQ(got.iterations, want->second);
			double total = 0;
			for (size_t u = 0; u < c.n; ++u) {
				EXPECT_NEAR(got.values[u], want->first[u], 1e-12);
				total += got.values[u];
			}
			EXPECT_NEAR(total, 1.0, 1e-5);
		}
		auto eigen = DenseEigenvector(d, 1e-6, 200);
		if (eigen) {
			IterationResult got = EigenvectorCentrality(g);
			for (size_t u = 0; u < c.n; ++u) {
				EXPECT_NEAR(got.values[u], (*eigen)[u], 1e-12);
			}
			++compared;
		} else {
			ExpectDrevError([&] { EigenvectorCentrality(g); }, "eigenvector_centrality did not converge");
			++refused;
		}
	}
	EXPECT_GT(compared, 100);
	// A directed path never settles in 200 steps of (A + I).
	Csr path = Csr::Build(30, [] {
		std::vector<EdgeTriple> e;
		for (NodeId i = 0; i + 1 < 30; ++i) {
			e.push_back({i, i + 1, 1});
		}
		return e;
	}(), {true, false, Aggregator::None});
	ExpectDrevError([&] { EigenvectorCentrality(path); },
	                "eigenvector_centrality did not converge within max_iter = 200");
	ExpectDrevError([&] { PageRank(path, 0.85, 1e-6, 1); },
	                "pagerank did not converge within max_iter = 1 iterations at tolerance 1e-06");
	ExpectDrevError([&] { PageRank(path, 1.5); }, "pagerank damping_factor must lie in [0, 1]");
	ExpectDrevError([&] { PageRank(path, 0.85, 0); }, "pagerank tolerance must be a number above 0");
	ExpectDrevError([&] { PageRank(path, 0.85, 1e-6, 0); }, "pagerank max_iter must be at least 1");
	ExpectDrevError([] { PageRank(Csr::Build(2, {{1, 0, -2}}, {false, true, Aggregator::None})); },
	                "pagerank needs edge weights of zero or more; edge (0, 1) weighs -2");
}

// Betweenness by its definition: for every ordered pair (s, t) the share of
// shortest s-t paths through v, paths counted over the distinct edges (the
// lightest of parallel ones).
std::vector<double> DenseBetweenness(const Dense &d, bool weighted) {
	size_t n = d.n;
	auto dist = d.AllPairs(weighted);
	auto hop = [&](size_t u, size_t v) { return weighted ? d.lightest[u][v] : 1.0; };
	std::vector<std::vector<double>> sigma(n, std::vector<double>(n, 0));
	for (size_t s = 0; s < n; ++s) {
		std::vector<size_t> order(n);
		std::iota(order.begin(), order.end(), 0);
		std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return dist[s][a] < dist[s][b]; });
		sigma[s][s] = 1;
		for (size_t t : order) {
			if (t == s || std::isinf(dist[s][t])) {
				continue;
			}
			for (size_t u = 0; u < n; ++u) {
				if (u != t && d.Edge(u, t) && dist[s][u] + hop(u, t) == dist[s][t]) {
					sigma[s][t] += sigma[s][u];
				}
			}
		}
	}
	std::vector<double> b(n, 0);
	for (size_t s = 0; s < n; ++s) {
		for (size_t t = 0; t < n; ++t) {
			if (s == t || std::isinf(dist[s][t])) {
				continue;
			}
			for (size_t v = 0; v < n; ++v) {
				if (v != s && v != t && dist[s][v] + dist[v][t] == dist[s][t]) {
					b[v] += sigma[s][v] * sigma[v][t] / sigma[s][t];
				}
			}
		}
	}
	if (n > 2) {
		for (double &x : b) {
			x /= double(n - 1) * double(n - 2);
		}
	}
	return b;
}

TEST(GraphKernels, BetweennessAgainstAllPairsPathCounting) {
	for (const Case &c : Cases(40)) {
		if (c.options.weighted && c.options.aggregator == Aggregator::Mean) {
			continue; // thirds do not add up exactly: ties would depend on rounding
		}
		SCOPED_TRACE(c.name);
		Csr g = Csr::Build(c.n, c.edges, c.options);
		std::vector<double> want = DenseBetweenness(Dense(c), c.options.weighted);
		for (int64_t pivots : {int64_t(0), int64_t(c.n), int64_t(1000)}) {
			std::vector<double> got = BetweennessCentrality(g, pivots);
			ASSERT_EQ(got.size(), want.size());
			for (size_t v = 0; v < want.size(); ++v) {
				EXPECT_NEAR(got[v], want[v], 1e-12) << "node " << v << " pivots " << pivots;
			}
		}
	}
}

TEST(GraphKernels, BetweennessPivotsEstimateByScaling) {
	// On a cycle every source adds the same total over all nodes, so any
	// sample scaled by n / pivots keeps the exact total.
	std::vector<EdgeTriple> ring;
	for (NodeId i = 0; i < 9; ++i) {
		ring.push_back({i, NodeId((i + 1) % 9), 1});
	}
	for (bool directed : {true, false}) {
		Csr g = Csr::Build(9, ring, {directed, false, Aggregator::None});
		std::vector<double> exact = BetweennessCentrality(g, 0);
		double exact_total = std::accumulate(exact.begin(), exact.end(), 0.0);
		EXPECT_GT(exact_total, 0);
		for (int64_t pivots : {1, 3, 8}) {
			std::vector<double> sampled = BetweennessCentrality(g, pivots);
			EXPECT_NEAR(std::accumulate(sampled.begin(), sampled.end(), 0.0), exact_total, 1e-12);
		}
	}
	// Otherwise the estimate depends on the seed, deterministically.
	std::mt19937 rng(5);
	std::vector<EdgeTriple> edges;
	for (int i = 0; i < 300; ++i) {
		edges.push_back({NodeId(rng() % 80), NodeId(rng() % 80), 1});
	}
	Csr g = Csr::Build(80, edges, {false, false, Aggregator::None});
	std::vector<double> exact = BetweennessCentrality(g, 0);
	std::vector<double> a = BetweennessCentrality(g, 40, 1), b = BetweennessCentrality(g, 40, 1),
	                    other = BetweennessCentrality(g, 40, 2);
	EXPECT_EQ(a, b);
	EXPECT_NE(a, other);
	double err = 0, scale = 0;
	for (size_t v = 0; v < 80; ++v) {
		err += std::fabs(a[v] - exact[v]);
		scale += exact[v];
	}
	EXPECT_LT(err, 0.5 * scale); // half the nodes as pivots: a rough estimate, not noise
	ExpectDrevError([] { BetweennessCentrality(Csr::Build(2, {{0, 1, -1}}, {true, true, Aggregator::None})); },
	                "betweenness_centrality needs edge weights of zero or more; edge (0, 1) weighs -1");
}

// ---------------------------------------------------------------- components and structure

TEST(GraphKernels, ComponentsAcyclicityAndDiameter) {
	for (const Case &c : Cases(60)) {
		SCOPED_TRACE(c.name);
		Csr g = Csr::Build(c.n, c.edges, c.options);
		Dense d(c);
		// Components: the closure of adjacency either way; label = smallest member.
		std::vector<NodeId> label(c.n);
		for (size_t u = 0; u < c.n; ++u) {
			std::vector<char> seen(c.n, 0);
			std::vector<size_t> stack {u};
			seen[u] = 1;
			while (!stack.empty()) {
				size_t x = stack.back();
				stack.pop_back();
				for (size_t y = 0; y < c.n; ++y) {
					if (!seen[y] && d.Adjacent(x, y)) {
						seen[y] = 1;
						stack.push_back(y);
					}
				}
			}
			label[u] = NodeId(std::find(seen.begin(), seen.end(), 1) - seen.begin());
		}
		EXPECT_EQ(WeaklyConnectedComponents(g), label);
		EXPECT_EQ(IsConnected(g), c.n > 0 && std::all_of(label.begin(), label.end(), [](NodeId l) { return l == 0; }));
		// Acyclic: no closed walk (directed), or edges = nodes - components (undirected).
		bool acyclic;
		if (c.options.directed) {
			auto dist = d.AllPairs(false);
			acyclic = true;
			for (size_t u = 0; u < c.n; ++u) {
				for (size_t v = 0; v < c.n; ++v) {
					if (d.Edge(u, v) && !std::isinf(dist[v][u])) {
						acyclic = false;
					}
				}
			}
		} else {
			size_t components = std::set<NodeId>(label.begin(), label.end()).size();
			acyclic = d.merged.size() + components == c.n;
		}
		EXPECT_EQ(IsAcyclic(g), acyclic);
		// Diameter: the largest finite hop distance.
		auto dist = d.AllPairs(false);
		int64_t diameter = 0;
		for (auto &row : dist) {
			for (double x : row) {
				if (!std::isinf(x)) {
					diameter = std::max(diameter, int64_t(x));
				}
			}
		}
		DiameterBounds exact = DiameterRange(g);
		EXPECT_EQ(exact.min, diameter);
		EXPECT_EQ(exact.max, diameter);
		DiameterBounds bounds = DiameterRange(g, 0);
		EXPECT_LE(bounds.min, diameter);
		EXPECT_GE(bounds.max, diameter);
		if (!c.options.directed) {
			EXPECT_LE(bounds.max, 2 * std::max<int64_t>(diameter, 0));
		}
	}
}

TEST(GraphKernels, ReachableAndDistances) {
	for (const Case &c : Cases(40)) {
		SCOPED_TRACE(c.name);
		Csr g = Csr::Build(c.n, c.edges, c.options);
		Dense d(c);
		auto dist = d.AllPairs(c.options.weighted);
		std::vector<NodePair> reach;
		std::vector<ScoredPair> want;
		for (NodeId s = 0; s < c.n; ++s) {
			for (NodeId t = 0; t < c.n; ++t) {
				if (!std::isinf(dist[s][t])) {
					reach.emplace_back(s, t);
					want.push_back({s, t, dist[s][t]});
				}
			}
		}
		EXPECT_EQ(Reachable(g, {}), reach);
		std::vector<ScoredPair> got = Distances(g, {});
		ASSERT_EQ(got.size(), want.size());
		for (size_t i = 0; i < got.size(); ++i) {
			EXPECT_EQ(std::make_pair(got[i].a, got[i].b), std::make_pair(want[i].a, want[i].b));
			EXPECT_NEAR(got[i].score, want[i].score, 1e-9);
		}
	}
	Csr g = Csr::Build(4, {{0, 1, 2}, {1, 2, 2}, {0, 2, 5}, {3, 0, 1}}, {true, true, Aggregator::None});
	std::vector<ScoredPair> from_zero = Distances(g, {0});
	ASSERT_EQ(from_zero.size(), 3u);
	EXPECT_EQ(from_zero[2].score, 4.0);
	EXPECT_EQ(Reachable(g, {2, 3}), (std::vector<NodePair> {{2, 2}, {3, 0}, {3, 1}, {3, 2}, {3, 3}}));
	ExpectDrevError([] { Distances(Csr::Build(3, {{0, 1, 1}, {1, 2, -0.5}}, {false, true, Aggregator::None}), {}); },
	                "distance needs edge weights of zero or more");
}

// ---------------------------------------------------------------- triangles and clustering

TEST(GraphKernels, TrianglesAndClusteringByEnumeration) {
	for (const Case &c : Cases(60)) {
		SCOPED_TRACE(c.name);
		Csr g = Csr::Build(c.n, c.edges, c.options);
		Dense d(c);
		auto linked = [&](NodeId a, NodeId b) { return a != b && d.Adjacent(a, b); };
		std::vector<NodeTriple> unique, all;
		std::vector<uint64_t> per_node(c.n, 0);
		for (NodeId a = 0; a < c.n; ++a) {
			for (NodeId b = 0; b < c.n; ++b) {
				for (NodeId x = 0; x < c.n; ++x) {
					if (linked(a, b) && linked(b, x) && linked(a, x)) {
						all.push_back({a, b, x});
						if (a < b && b < x) {
							unique.push_back({a, b, x});
							++per_node[a], ++per_node[b], ++per_node[x];
						}
					}
				}
			}
		}
		EXPECT_EQ(Triangles(g, true), unique);
		EXPECT_EQ(Triangles(g, false), all);
		EXPECT_EQ(NumTriangles(g), unique.size());
		EXPECT_EQ(TriangleCounts(g), per_node);
		std::vector<double> local = LocalClustering(g);
		double sum = 0;
		for (NodeId u = 0; u < c.n; ++u) {
			double k = 0;
			for (NodeId v = 0; v < c.n; ++v) {
				k += linked(u, v);
			}
			double want = k < 2 ? 0 : 2.0 * double(per_node[u]) / (k * (k - 1));
			EXPECT_NEAR(local[u], want, 1e-12) << "node " << u;
			sum += want;
		}
		EXPECT_NEAR(AverageClustering(g), c.n ? sum / c.n : 0.0, 1e-12);
	}
}

// ---------------------------------------------------------------- the threaded paths

std::vector<EdgeTriple> SkewedEdges(NodeId n, size_t m, uint32_t seed) {
	// Endpoints drawn with weight ~ 1 / rank: a few hubs, a long tail.
	std::mt19937_64 rng(seed);
	std::vector<double> cumulative(n);
	double total = 0;
	for (NodeId i = 0; i < n; ++i) {
		total += 1.0 / std::pow(double(i) + 1, 0.6);
		cumulative[i] = total;
	}
	std::uniform_real_distribution<double> unit(0, total);
	auto pick = [&] {
		return NodeId(std::lower_bound(cumulative.begin(), cumulative.end(), unit(rng)) - cumulative.begin());
	};
	std::vector<EdgeTriple> edges(m);
	for (auto &e : edges) {
		e = {std::min(pick(), n - 1), std::min(pick(), n - 1), 1.0 + double(rng() % 3)};
	}
	return edges;
}

TEST(GraphKernels, LargeGraphsAgreeWithSequentialVersions) {
	const NodeId n = 40'000;
	std::vector<EdgeTriple> edges = SkewedEdges(n, 300'000, 3);
	for (bool directed : {true, false}) {
		SCOPED_TRACE(directed ? "directed" : "undirected");
		Csr g = Csr::Build(n, edges, {directed, true, Aggregator::None});
		// Components by a sequential search per unlabelled node, in id order.
		std::vector<std::vector<NodeId>> adj(n);
		for (const auto &e : edges) {
			adj[e.source].push_back(e.target);
			adj[e.target].push_back(e.source);
		}
		std::vector<NodeId> label(n, n);
		for (NodeId s = 0; s < n; ++s) {
			if (label[s] != n) {
				continue;
			}
			std::vector<NodeId> stack {s};
			label[s] = s;
			while (!stack.empty()) {
				NodeId x = stack.back();
				stack.pop_back();
				for (NodeId y : adj[x]) {
					if (label[y] == n) {
						label[y] = s;
						stack.push_back(y);
					}
				}
			}
		}
		EXPECT_EQ(WeaklyConnectedComponents(g), label);
		// Triangles: per undirected simple edge (a < b), the common neighbours above b.
		std::vector<std::vector<NodeId>> simple(n);
		for (NodeId u = 0; u < n; ++u) {
			for (NodeId v : adj[u]) {
				if (v != u) {
					simple[u].push_back(v);
				}
			}
			std::sort(simple[u].begin(), simple[u].end());
			simple[u].erase(std::unique(simple[u].begin(), simple[u].end()), simple[u].end());
		}
		std::vector<uint64_t> per_node(n, 0);
		uint64_t triangles = 0;
		std::vector<char> marked(n, 0);
		for (NodeId a = 0; a < n; ++a) {
			for (NodeId b : simple[a]) {
				marked[b] = 1;
			}
			for (NodeId b : simple[a]) {
				for (NodeId x : simple[b]) {
					if (a < b && b < x && marked[x]) {
						++triangles, ++per_node[a], ++per_node[b], ++per_node[x];
					}
				}
			}
			for (NodeId b : simple[a]) {
				marked[b] = 0;
			}
		}
		EXPECT_EQ(NumTriangles(g), triangles);
		EXPECT_EQ(TriangleCounts(g), per_node);
		// PageRank by a sequential push over the edge list.
		std::vector<double> out_weight(n, 0.0);
		for (const auto &e : edges) {
			out_weight[e.source] += e.weight;
			if (!directed && e.source != e.target) {
				out_weight[e.target] += e.weight;
			}
		}
		std::vector<double> x(n, 1.0 / n);
		IterationResult got = PageRank(g);
		for (int64_t it = 0; it < got.iterations; ++it) {
			double dangling = 0;
			for (NodeId u = 0; u < n; ++u) {
				dangling += out_weight[u] == 0 ? x[u] : 0;
			}
			std::vector<double> next(n, (0.85 * dangling + 0.15) / n);
			for (const auto &e : edges) {
				next[e.target] += 0.85 * x[e.source] * e.weight / out_weight[e.source];
				if (!directed && e.source != e.target) {
					next[e.source] += 0.85 * x[e.target] * e.weight / out_weight[e.target];
				}
			}
			x = next;
		}
		for (NodeId u = 0; u < n; ++u) {
			ASSERT_NEAR(got.values[u], x[u], 1e-12) << "node " << u;
		}
	}
}

// Exact betweenness on a graph large enough to take the threaded, renumbered
// path, against a plain sequential Brandes over distinct successors (Dijkstra
// with the lightest parallel edge when weighted).
TEST(GraphKernels, BetweennessAtScaleAgreesWithSequentialBrandes) {
	// 1,200 sources over ~11,000 entries: past the size that spreads the work over threads.
	const NodeId n = 1'200;
	std::vector<EdgeTriple> edges = SkewedEdges(n, 5'000, 5);
	for (bool directed : {true, false}) {
		for (bool weighted : {false, true}) {
			SCOPED_TRACE(std::string(directed ? "directed" : "undirected") + (weighted ? ", weighted" : ""));
			Csr g = Csr::Build(n, edges, {directed, weighted, Aggregator::None});
			// Lightest weight per distinct (u, v), self-loops dropped.
			std::vector<std::map<NodeId, double>> next(n);
			auto add = [&](NodeId u, NodeId v, double w) {
				if (u == v) {
					return;
				}
				auto [at, fresh] = next[u].try_emplace(v, w);
				if (!fresh) {
					at->second = std::min(at->second, w);
				}
			};
			for (const auto &e : edges) {
				double w = weighted ? e.weight : 1.0;
				add(e.source, e.target, w);
				if (!directed) {
					add(e.target, e.source, w);
				}
			}
			std::vector<double> want(n, 0.0);
			for (NodeId s = 0; s < n; ++s) {
				std::vector<double> dist(n, std::numeric_limits<double>::infinity()), sigma(n, 0.0), delta(n, 0.0);
				std::vector<std::vector<NodeId>> preds(n);
				std::vector<NodeId> order;
				using Item = std::pair<double, NodeId>;
				std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
				dist[s] = 0;
				sigma[s] = 1;
				queue.push({0.0, s});
				std::vector<char> done(n, 0);
				while (!queue.empty()) {
					auto [d, u] = queue.top();
					queue.pop();
					if (done[u]) {
						continue;
					}
					done[u] = 1;
					order.push_back(u);
					for (auto [v, w] : next[u]) {
						double through = d + w;
						if (through < dist[v]) {
							dist[v] = through;
							sigma[v] = sigma[u];
							preds[v] = {u};
							queue.push({through, v});
						} else if (through == dist[v]) {
							sigma[v] += sigma[u];
							preds[v].push_back(u);
						}
					}
				}
				for (auto it = order.rbegin(); it != order.rend(); ++it) {
					for (NodeId u : preds[*it]) {
						delta[u] += sigma[u] / sigma[*it] * (1 + delta[*it]);
					}
					if (*it != s) {
						want[*it] += delta[*it];
					}
				}
			}
			std::vector<double> got = BetweennessCentrality(g, 0);
			const double scale = 1.0 / (double(n - 1) * double(n - 2));
			for (NodeId v = 0; v < n; ++v) {
				ASSERT_NEAR(got[v], want[v] * scale, 1e-9) << "node " << v;
			}
		}
	}
}

TEST(GraphKernels, DISABLED_TimingOnAMillionNodesAndTenMillionEdges) {
	const NodeId n = 1'000'000;
	auto clock = [] { return std::chrono::steady_clock::now(); };
	auto ms = [](auto since) {
		return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
	};
	auto start = clock();
	std::vector<EdgeTriple> edges = SkewedEdges(n, 10'000'000, 7);
	std::printf("generate: %.0f ms\n", ms(start));
	for (bool directed : {true, false}) {
		start = clock();
		Csr g = Csr::Build(n, edges, {directed, false, Aggregator::None});
		std::printf("%s build: %.0f ms\n", directed ? "directed" : "undirected", ms(start));
		start = clock();
		IterationResult pr = PageRank(g);
		std::printf("  pagerank: %.0f ms (%lld iterations)\n", ms(start), (long long)pr.iterations);
		start = clock();
		std::vector<NodeId> wcc = WeaklyConnectedComponents(g);
		std::printf("  weakly connected components: %.0f ms\n", ms(start));
		start = clock();
		uint64_t triangles = NumTriangles(g);
		std::printf("  triangles: %.0f ms (%llu)\n", ms(start), (unsigned long long)triangles);
		start = clock();
		std::vector<double> between = BetweennessCentrality(g, 100);
		std::printf("  betweenness, 100 pivots: %.0f ms\n", ms(start));
	}
}

} // namespace

// ---------------------------------------------------------------- interrupts

TEST(GraphKernels, AnInterruptRequestedWhileIteratingStopsTheRun) {
	// A tolerance no step meets and no bound on the steps: only the request can
	// end the run. The statement's baseline is taken before the requester starts,
	// so the request counts whether it lands before PageRank makes its watch or
	// while it iterates: the outcome does not depend on when the thread runs.
	std::mt19937_64 random(7);
	const NodeId n = 200000;
	std::vector<EdgeTriple> edges;
	for (NodeId i = 0; i < n; ++i) {
		edges.push_back({i, NodeId(random() % n), 1.0});
		edges.push_back({i, NodeId(random() % n), 1.0});
	}
	Csr g = Csr::Build(n, edges, {true, false, Aggregator::None});
	double tiniest = std::numeric_limits<double>::denorm_min();
	{
		drev::InterruptBaseline statement(drev::InterruptRequests());
		std::thread requester([] { drev::NoteInterruptRequest(); });
		EXPECT_THROW(PageRank(g, 0.85, tiniest, std::numeric_limits<int64_t>::max()), drev::InterruptedError);
		requester.join();
	}
	// A run that starts after the request is not stopped by it.
	EXPECT_EQ(PageRank(g, 0.85, 1e-6, 200).values.size(), size_t(n));
}
