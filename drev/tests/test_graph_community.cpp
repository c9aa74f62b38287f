// The community detectors on planted-partition graphs (groups dense inside,
// sparse between, from a fixed generator seed): modularity against the
// planted partition's, written here over the edge triples alone, and the
// planted groups recovered where they are well separated. Then determinism,
// connectedness of Leiden's communities, the undirected view of directed
// input, the degenerate graphs and the refusals of bad options.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "engine/interrupt.hpp"
#include "graph/kernels.hpp"

using namespace drev::graph;

namespace {

using Labels = std::vector<int64_t>;

struct Planted {
	NodeId n = 0;
	std::vector<EdgeTriple> edges;
	Labels groups;
};

// `groups` groups of `size` nodes; each pair inside a group is an edge with
// probability p_in, across groups p_out, in a random direction; weights 1..3
// (used when weighted). Node ids are shuffled so that groups are not runs of ids.
Planted PlantedPartition(int groups, int size, double p_in, double p_out, uint64_t seed) {
	std::mt19937_64 rng(seed);
	std::uniform_real_distribution<double> unit(0, 1);
	Planted p;
	p.n = NodeId(groups * size);
	std::vector<NodeId> id(p.n);
	for (NodeId v = 0; v < p.n; ++v) {
		id[v] = v;
	}
	std::shuffle(id.begin(), id.end(), rng);
	p.groups.assign(p.n, 0);
	for (NodeId v = 0; v < p.n; ++v) {
		p.groups[id[v]] = v / NodeId(size);
	}
	for (NodeId a = 0; a < p.n; ++a) {
		for (NodeId b = a + 1; b < p.n; ++b) {
			bool same = a / NodeId(size) == b / NodeId(size);
			if (unit(rng) < (same ? p_in : p_out)) {
				EdgeTriple e {id[a], id[b], double(1 + rng() % 3)};
				if (rng() % 2) {
					std::swap(e.source, e.target);
				}
				p.edges.push_back(e);
			}
		}
	}
	return p;
}

// Modularity straight from the triples, each an undirected edge (a self-loop
// adds its weight inside and twice to its node's degree).
double ModularityOf(NodeId n, const std::vector<EdgeTriple> &edges, bool weighted, const Labels &labels,
                    double resolution = 1.0) {
	std::map<int64_t, double> inside, degree;
	double m = 0;
	for (const EdgeTriple &e : edges) {
		double w = weighted ? e.weight : 1.0;
		m += w;
		degree[labels[e.source]] += w;
		degree[labels[e.target]] += w;
		if (labels[e.source] == labels[e.target]) {
			inside[labels[e.source]] += w;
		}
	}
	(void)n;
	if (m == 0) {
		return 0;
	}
	double q = 0;
	for (auto [c, d] : degree) {
		q += inside[c] / m - resolution * (d / (2 * m)) * (d / (2 * m));
	}
	return q;
}

// Labels renumbered by first appearance, so equal partitions compare equal.
Labels Canonical(const Labels &labels) {
	std::map<int64_t, int64_t> fresh;
	Labels out;
	for (int64_t l : labels) {
		out.push_back(fresh.emplace(l, int64_t(fresh.size())).first->second);
	}
	return out;
}

// Normalised mutual information of two partitions (1: the same).
double Nmi(const Labels &a, const Labels &b) {
	double n = double(a.size());
	std::map<int64_t, double> ca, cb;
	std::map<std::pair<int64_t, int64_t>, double> joint;
	for (size_t i = 0; i < a.size(); ++i) {
		ca[a[i]] += 1;
		cb[b[i]] += 1;
		joint[{a[i], b[i]}] += 1;
	}
	auto entropy = [&](const std::map<int64_t, double> &c) {
		double h = 0;
		for (auto [k, x] : c) {
			h -= x / n * std::log(x / n);
		}
		return h;
	};
	double mi = 0;
	for (auto [k, x] : joint) {
		mi += x / n * std::log(x * n / (ca[k.first] * cb[k.second]));
	}
	double ha = entropy(ca), hb = entropy(cb);
	return ha + hb == 0 ? 1.0 : 2 * mi / (ha + hb);
}

size_t CommunityCount(const Labels &labels) {
	return std::set<int64_t>(labels.begin(), labels.end()).size();
}

struct Detector {
	const char *name;
	std::function<Labels(const Csr &)> run;
};

const std::vector<Detector> &Detectors() {
	static const std::vector<Detector> detectors {
	    {"louvain", [](const Csr &g) { return Louvain(g, {}); }},
	    {"leiden", [](const Csr &g) { return Leiden(g, {}); }},
	    {"label_propagation", [](const Csr &g) { return LabelPropagation(g, {}); }},
	    {"infomap", [](const Csr &g) { return Infomap(g, {}); }},
	};
	return detectors;
}

template <class Fn>
void ExpectInvalid(Fn &&fn, const std::string &fragment) {
	try {
		fn();
		ADD_FAILURE() << "expected an error containing '" << fragment << "'";
	} catch (const drev::Error &e) {
		std::string what = e.what();
		EXPECT_EQ(e.stage(), drev::Stage::Graph) << what;
		EXPECT_EQ(what.rfind("drev: ", 0), 0u) << what;
		EXPECT_NE(what.find(fragment), std::string::npos) << what;
	}
}

// Whether each community induces a connected subgraph (edges either way).
bool CommunitiesConnected(NodeId n, const std::vector<EdgeTriple> &edges, const Labels &labels) {
	std::vector<NodeId> parent(n);
	for (NodeId v = 0; v < n; ++v) {
		parent[v] = v;
	}
	std::function<NodeId(NodeId)> find = [&](NodeId v) { return parent[v] == v ? v : parent[v] = find(parent[v]); };
	for (const EdgeTriple &e : edges) {
		if (labels[e.source] == labels[e.target]) {
			parent[find(e.source)] = find(e.target);
		}
	}
	std::map<int64_t, NodeId> root;
	for (NodeId v = 0; v < n; ++v) {
		auto [at, fresh] = root.emplace(labels[v], find(v));
		if (!fresh && at->second != find(v)) {
			return false;
		}
	}
	return true;
}

// ---------------------------------------------------------------- planted partitions

struct PlantedCase {
	int groups, size;
	double p_in, p_out;
	bool directed, weighted;
	bool separated; // groups far enough apart that every method should find them exactly
};

TEST(GraphCommunity, PlantedPartitionsReachThePlantedModularity) {
	const std::vector<PlantedCase> cases {
	    {4, 30, 0.5, 0.01, false, false, true},   {8, 50, 0.3, 0.005, false, true, true},
	    {6, 100, 0.2, 0.005, true, false, true},  {5, 60, 0.25, 0.02, false, false, false},
	    {8, 40, 0.3, 0.02, true, true, false},
	};
	uint64_t seed = 1;
	for (const PlantedCase &c : cases) {
		Planted p = PlantedPartition(c.groups, c.size, c.p_in, c.p_out, seed++);
		Csr g = Csr::Build(p.n, p.edges, {c.directed, c.weighted, Aggregator::None});
		double planted = ModularityOf(p.n, p.edges, c.weighted, p.groups);
		EXPECT_NEAR(Modularity(g, p.groups), planted, 1e-12);
		for (const Detector &d : Detectors()) {
			SCOPED_TRACE(std::string(d.name) + ": " + std::to_string(c.groups) + " groups of " +
			             std::to_string(c.size) + (c.directed ? " directed" : " undirected") +
			             (c.weighted ? " weighted" : ""));
			Labels found = d.run(g);
			ASSERT_EQ(found.size(), p.n);
			double q = ModularityOf(p.n, p.edges, c.weighted, found);
			EXPECT_NEAR(Modularity(g, found), q, 1e-12);
			bool optimises = std::string(d.name) == "louvain" || std::string(d.name) == "leiden";
			if (optimises || c.separated) {
				EXPECT_GE(q, 0.98 * planted) << "planted " << planted;
			}
			if (c.separated) {
				EXPECT_EQ(Canonical(found), Canonical(p.groups));
			} else {
				EXPECT_GE(Nmi(found, p.groups), 0.9) << CommunityCount(found) << " communities";
			}
		}
	}
}

TEST(GraphCommunity, SeededMethodsFollowTheirSeed) {
	Planted p = PlantedPartition(6, 40, 0.15, 0.03, 11);
	Csr g = Csr::Build(p.n, p.edges, {false, true, Aggregator::None});
	auto runs = [&](uint64_t seed) {
		return std::vector<Labels> {Louvain(g, {3, 10, 0.01, 1e-4, seed}),
		                            LabelPropagation(g, {10, 1e-4, seed}),
		                            Infomap(g, {3, 10, 0.01, 1e-4, 0.15, 1e-15, seed})};
	};
	EXPECT_EQ(runs(8675309), runs(8675309));
	EXPECT_EQ(runs(5), runs(5));
	// Leiden has no seed: two runs agree too.
	EXPECT_EQ(Leiden(g, {}), Leiden(g, {}));
}

// ---------------------------------------------------------------- Leiden's guarantees and resolution

TEST(GraphCommunity, LeidenCommunitiesAreConnected) {
	for (uint64_t seed = 0; seed < 30; ++seed) {
		// Sparse random graphs: many small components and long paths, where
		// greedy moves most easily strand a part of a community.
		std::mt19937_64 rng(seed);
		NodeId n = NodeId(20 + rng() % 200);
		std::vector<EdgeTriple> edges;
		size_t m = n + rng() % (2 * n);
		for (size_t i = 0; i < m; ++i) {
			edges.push_back({NodeId(rng() % n), NodeId(rng() % n), double(1 + rng() % 4)});
		}
		for (bool weighted : {false, true}) {
			Csr g = Csr::Build(n, edges, {seed % 2 == 0, weighted, Aggregator::None});
			for (auto [resolution, levels] : {std::pair {0.3, 100}, {1.0, 100}, {2.5, 100}, {1.0, 1}, {0.5, 2}}) {
				Labels found = Leiden(g, {resolution, levels});
				EXPECT_TRUE(CommunitiesConnected(n, edges, found))
				    << "seed " << seed << " resolution " << resolution << " levels " << levels;
				// No worse than every node alone, and local moves leave nothing to gain
				// by splitting off a whole component.
				Labels alone(n);
				for (NodeId v = 0; v < n; ++v) {
					alone[v] = v;
				}
				EXPECT_GE(ModularityOf(n, edges, weighted, found, resolution),
				          ModularityOf(n, edges, weighted, alone, resolution) - 1e-12);
			}
		}
	}
}

TEST(GraphCommunity, LeidenResolutionAndLevels) {
	Planted p = PlantedPartition(8, 30, 0.4, 0.02, 21);
	Csr g = Csr::Build(p.n, p.edges, {false, false, Aggregator::None});
	size_t coarse = CommunityCount(Leiden(g, {0.05, 100}));
	size_t usual = CommunityCount(Leiden(g, {1.0, 100}));
	size_t fine = CommunityCount(Leiden(g, {20.0, 100}));
	EXPECT_LT(coarse, usual);
	EXPECT_EQ(usual, 8u);
	EXPECT_GT(fine, usual);
	// One level is local moving only: never better than running to the end.
	Labels one = Leiden(g, {1.0, 1});
	EXPECT_LE(ModularityOf(p.n, p.edges, false, one), ModularityOf(p.n, p.edges, false, Leiden(g, {})) + 1e-12);
	EXPECT_TRUE(CommunitiesConnected(p.n, p.edges, one));
}

// Two triangles joined by one edge, where each method must cut that edge.
TEST(GraphCommunity, TwoTrianglesSplitAtTheirBridge) {
	std::vector<EdgeTriple> edges {{0, 1, 1}, {1, 2, 1}, {2, 0, 1}, {3, 4, 1}, {4, 5, 1}, {5, 3, 1}, {2, 3, 1}};
	for (bool directed : {false, true}) {
		Csr g = Csr::Build(6, edges, {directed, false, Aggregator::None});
		for (const Detector &d : Detectors()) {
			SCOPED_TRACE(std::string(d.name) + (directed ? " directed" : " undirected"));
			EXPECT_EQ(Canonical(d.run(g)), (Labels {0, 0, 0, 1, 1, 1}));
		}
	}
	// Louvain's modularity of that split, by hand: 2 * (3/7 - (7/14)^2).
	Csr g = Csr::Build(6, edges, {false, false, Aggregator::None});
	EXPECT_NEAR(Modularity(g, {0, 0, 0, 1, 1, 1}), 2 * (3.0 / 7 - 0.25), 1e-15);
}

// ---------------------------------------------------------------- the undirected view

TEST(GraphCommunity, DirectionIsIgnoredAndParallelEdgesAddUp) {
	Planted p = PlantedPartition(5, 30, 0.3, 0.03, 31);
	// Reverse half the edges and split some into parallel edges whose
	// weights sum to the original.
	std::vector<EdgeTriple> reversed;
	std::mt19937_64 rng(3);
	for (const EdgeTriple &e : p.edges) {
		EdgeTriple r = rng() % 2 ? EdgeTriple {e.target, e.source, e.weight} : e;
		if (e.weight == 3 && rng() % 2) {
			reversed.push_back({r.source, r.target, 1});
			reversed.push_back({r.target, r.source, 2});
		} else {
			reversed.push_back(r);
		}
	}
	for (bool weighted : {false, true}) {
		Csr original = Csr::Build(p.n, p.edges, {false, weighted, Aggregator::None});
		Csr undirected = Csr::Build(p.n, reversed, {false, weighted, Aggregator::None});
		Csr merged = Csr::Build(p.n, reversed, {false, weighted, Aggregator::Sum});
		Csr directed = Csr::Build(p.n, reversed, {true, weighted, Aggregator::None});
		for (const Detector &d : Detectors()) {
			if (std::string(d.name) == "infomap") {
				continue; // a directed graph has its own flow
			}
			SCOPED_TRACE(std::string(d.name) + (weighted ? " weighted" : " unweighted"));
			Labels expected = d.run(undirected);
			EXPECT_EQ(d.run(directed), expected);
			if (weighted) {
				// Parallel edges add up, merged or not, to their original weights
				// (unweighted, a merged edge weighs 1 and a kept pair 2).
				EXPECT_EQ(d.run(merged), expected);
				EXPECT_EQ(d.run(original), expected);
			}
		}
	}
	// Modularity counts a self-loop once inside and twice in the degree.
	std::vector<EdgeTriple> loops {{0, 1, 1}, {1, 1, 2}, {2, 3, 1}};
	for (bool directed : {false, true}) {
		Csr g = Csr::Build(4, loops, {directed, true, Aggregator::None});
		EXPECT_NEAR(Modularity(g, {0, 0, 1, 1}), ModularityOf(4, loops, true, {0, 0, 1, 1}), 1e-15);
	}
}

TEST(GraphCommunity, InfomapFollowsDirectedFlow) {
	// A directed cycle through each group and random links inside it, few
	// links between groups: the walk stays inside a group, so each is a
	// module, whatever the teleportation (it is not recorded in the code).
	std::mt19937_64 rng(41);
	const NodeId groups = 5, size = 25, n = groups * size;
	std::vector<EdgeTriple> edges;
	Labels planted(n);
	for (NodeId v = 0; v < n; ++v) {
		NodeId base = v / size * size;
		planted[v] = v / size;
		edges.push_back({v, base + (v - base + 1) % size, 1});
		for (int i = 0; i < 5; ++i) {
			edges.push_back({v, base + NodeId(rng() % size), 1});
		}
		if (rng() % 4 == 0) {
			edges.push_back({v, NodeId(rng() % n), 1});
		}
	}
	Csr g = Csr::Build(n, edges, {true, false, Aggregator::None});
	for (double teleportation : {0.0, 0.15, 0.5, 1.0}) {
		InfomapOptions options;
		options.teleportation_rate = teleportation;
		EXPECT_EQ(Canonical(Infomap(g, options)), Canonical(planted)) << "teleportation " << teleportation;
	}
}

// ---------------------------------------------------------------- degenerate graphs

TEST(GraphCommunity, EmptyIsolatedAndWeightlessGraphs) {
	struct Small {
		const char *name;
		NodeId n;
		std::vector<EdgeTriple> edges;
		bool weighted;
		Labels expected; // canonical
	};
	const std::vector<Small> cases {
	    {"no nodes", 0, {}, false, {}},
	    {"one node", 1, {}, false, {0}},
	    {"isolated nodes", 4, {}, false, {0, 1, 2, 3}},
	    {"a self-loop alone", 3, {{1, 1, 1}}, false, {0, 1, 2}},
	    // A clique and isolated nodes among its ids.
	    {"clique with isolated nodes",
	     7,
	     {{0, 2, 1}, {0, 4, 1}, {6, 0, 1}, {2, 4, 1}, {2, 6, 1}, {4, 6, 1}},
	     false,
	     {0, 1, 0, 2, 0, 3, 0}},
	    {"zero weights", 3, {{0, 1, 0}, {1, 2, 0}}, true, {0, 1, 2}},
	};
	for (const Small &c : cases) {
		for (bool directed : {false, true}) {
			Csr g = Csr::Build(c.n, c.edges, {directed, c.weighted, Aggregator::None});
			for (const Detector &d : Detectors()) {
				SCOPED_TRACE(std::string(d.name) + ": " + c.name + (directed ? " directed" : ""));
				EXPECT_EQ(Canonical(d.run(g)), c.expected);
			}
			// One community holding everything scores 0, as does a graph without edge weight.
			EXPECT_NEAR(Modularity(g, Labels(c.n, 0)), 0.0, 1e-15);
		}
	}
}

TEST(GraphCommunity, BadOptionsAreRefused) {
	Csr g = Csr::Build(3, {{0, 1, 1}, {1, 2, 1}}, {false, true, Aggregator::None});
	Csr negative = Csr::Build(3, {{0, 1, 1}, {1, 2, -1}}, {true, true, Aggregator::None});
	struct Refusal {
		std::function<void()> call;
		std::string fragment;
	};
	const std::vector<Refusal> refusals {
	    {[&] { Louvain(g, {0, 10, 0.01, 1e-4, 1}); }, "louvain max_levels must be at least 1, not 0"},
	    {[&] { Louvain(g, {1, 0, 0.01, 1e-4, 1}); }, "louvain max_sweeps must be at least 1, not 0"},
	    {[&] { Louvain(g, {1, 10, -1, 1e-4, 1}); }, "louvain level_tolerance"},
	    {[&] { Louvain(g, {1, 10, 0.01, NAN, 1}); }, "louvain sweep_tolerance"},
	    {[&] { Louvain(negative, {}); }, "louvain needs edge weights of zero or more; edge (1, 2) weighs -1"},
	    {[&] { Leiden(g, {0, 100}); }, "leiden resolution must be a number above 0, not 0"},
	    {[&] { Leiden(g, {-2, 100}); }, "leiden resolution"},
	    {[&] { Leiden(g, {INFINITY, 100}); }, "leiden resolution"},
	    {[&] { Leiden(g, {1, 0}); }, "leiden max_levels"},
	    {[&] { Leiden(negative, {}); }, "leiden needs edge weights"},
	    {[&] { LabelPropagation(g, {0, 1e-4, 1}); }, "label_propagation max_sweeps must be at least 1"},
	    {[&] { LabelPropagation(g, {10, -0.5, 1}); }, "label_propagation sweep_tolerance"},
	    {[&] { LabelPropagation(negative, {}); }, "label_propagation needs edge weights"},
	    {[&] { Infomap(g, {1, 0, 0.01, 1e-4, 0.15, 1e-15, 1}); }, "infomap max_sweeps must be at least 1"},
	    {[&] { Infomap(g, {1, 10, 0.01, 1e-4, 1.5, 1e-15, 1}); },
	     "infomap teleportation_rate must be between 0 and 1, not 1.5"},
	    {[&] { Infomap(g, {1, 10, 0.01, 1e-4, -0.1, 1e-15, 1}); }, "infomap teleportation_rate"},
	    {[&] { Infomap(g, {1, 10, 0.01, 1e-4, 0.15, -1, 1}); }, "infomap visit_rate_tolerance"},
	    {[&] { Infomap(negative, {}); }, "infomap needs edge weights"},
	    {[&] { Modularity(g, {0, 1}); }, "modularity needs one label per node"},
	};
	for (const Refusal &r : refusals) {
		ExpectInvalid(r.call, r.fragment);
	}
	// The limits themselves are accepted.
	EXPECT_NO_THROW(Infomap(g, {1, 1, 0, 0, 0, 0, 1}));
	EXPECT_NO_THROW(Infomap(g, {1, 1, 0, 0, 1, 0, 1}));
	EXPECT_NO_THROW(LabelPropagation(g, {1, 0, 1}));
}

// ---------------------------------------------------------------- scale

std::vector<EdgeTriple> LargePlanted(NodeId n, NodeId group, size_t m, double inside, uint64_t seed) {
	std::mt19937_64 rng(seed);
	std::vector<EdgeTriple> edges(m);
	for (auto &e : edges) {
		NodeId a = NodeId(rng() % n);
		NodeId b = double(rng() % 1000) < inside * 1000 ? a / group * group + NodeId(rng() % group)
		                                                : NodeId(rng() % n);
		e = {a, std::min(b, n - 1), 1};
	}
	return edges;
}

TEST(GraphCommunity, LargeGraphKeepsItsGroups) {
	const NodeId n = 100'000, group = 100;
	std::vector<EdgeTriple> edges = LargePlanted(n, group, 1'000'000, 0.9, 5);
	Csr g = Csr::Build(n, edges, {false, false, Aggregator::None});
	Labels planted(n);
	for (NodeId v = 0; v < n; ++v) {
		planted[v] = v / group;
	}
	double target = Modularity(g, planted);
	for (const Detector &d : Detectors()) {
		SCOPED_TRACE(d.name);
		Labels found = d.run(g);
		EXPECT_GE(Nmi(found, planted), 0.95);
		if (std::string(d.name) != "label_propagation") {
			EXPECT_GE(Modularity(g, found), 0.98 * target);
		}
	}
	// Directed, Infomap's visit rates take the threaded path: the same
	// labels on every run, whatever the threads did.
	Csr directed = Csr::Build(n, edges, {true, false, Aggregator::None});
	Labels first = Infomap(directed, {});
	EXPECT_GE(Nmi(first, planted), 0.95);
	EXPECT_EQ(Infomap(directed, {}), first);
}

TEST(GraphCommunity, DISABLED_TimingOnAMillionNodesAndTenMillionEdges) {
	const NodeId n = 1'000'000;
	auto clock = [] { return std::chrono::steady_clock::now(); };
	auto ms = [](auto since) {
		return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
	};
	std::vector<EdgeTriple> edges = LargePlanted(n, 200, 10'000'000, 0.7, 9);
	for (bool directed : {false, true}) {
		Csr g = Csr::Build(n, edges, {directed, false, Aggregator::None});
		std::printf("%s\n", directed ? "directed" : "undirected");
		for (const Detector &d : Detectors()) {
			auto start = clock();
			Labels found = d.run(g);
			std::printf("  %s: %.0f ms, %zu communities, modularity %.4f\n", d.name, ms(start),
			            CommunityCount(found), Modularity(g, found));
		}
	}
}

} // namespace

// ---------------------------------------------------------------- interrupts

TEST(Community, AnInterruptRequestedInsideALevelStopsEachDetector) {
	// Each detector runs one level only: a detector that looked for the request
	// only between levels would end its one level and answer. The request is
	// counted before the run, under the statement's baseline (as a Ctrl-C that
	// lands while the statement reads its rows): the watch each detector makes
	// when it begins starts there, so the request is pending from its first
	// step, whatever the machine's load.
	std::mt19937_64 random(11);
	const NodeId n = 1000000;
	std::vector<EdgeTriple> edges;
	for (NodeId i = 0; i < n; ++i) {
		for (int k = 0; k < 4; ++k) {
			edges.push_back({i, NodeId(random() % n), 1.0});
		}
	}
	Csr g = Csr::Build(n, edges, {false, false, Aggregator::None});
	const std::vector<std::pair<std::string, std::function<void()>>> detectors = {
	    {"louvain", [&] { Louvain(g, {.max_levels = 1, .max_sweeps = 1000000, .sweep_tolerance = 0}); }},
	    {"leiden", [&] { Leiden(g, {.max_levels = 1}); }},
	    {"label_propagation", [&] { LabelPropagation(g, {.max_sweeps = 1000000, .sweep_tolerance = 0}); }},
	    {"infomap", [&] { Infomap(g, {.max_levels = 1, .max_sweeps = 1000000, .sweep_tolerance = 0}); }},
	};
	for (auto &[name, run] : detectors) {
		drev::InterruptBaseline statement(drev::InterruptRequests());
		drev::NoteInterruptRequest();
		EXPECT_THROW(run(), drev::InterruptedError) << name;
	}
}
