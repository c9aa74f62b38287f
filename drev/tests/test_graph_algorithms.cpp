// The graph-algorithm catalogue's entry point: parameters parsed and refused,
// node sets restricting rows, labels renumbered, and the cache of built
// graphs and answers. The kernels' answers are tested in test_graph_kernels.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "graph/algorithms.hpp"
#include "graph/graph_cache.hpp"

using namespace drev::graph;

namespace {

// 0 -> 1 -> 2 -> 0 and 3 -> 4; node 5 alone.
Csr SmallGraph(bool directed = true) {
	std::vector<EdgeTriple> edges = {{0, 1, 1}, {1, 2, 1}, {2, 0, 1}, {3, 4, 1}};
	return Csr::Build(6, edges, {directed, false, Aggregator::None});
}

AlgorithmRows RunNamed(const Csr &g, const std::string &name, const Parameters &parameters = {},
                  const NodeSets &sets = {}) {
	const AlgorithmShape *shape = FindAlgorithm(name);
	EXPECT_NE(shape, nullptr) << name;
	return RunAlgorithm(g, *shape, parameters, sets);
}

std::string ErrorOf(const std::function<void()> &run) {
	try {
		run();
	} catch (const std::exception &error) {
		return error.what();
	}
	return "";
}

TEST(GraphAlgorithms, CatalogueShapesAndParameters) {
	EXPECT_EQ(FindAlgorithm("no_such"), nullptr);
	const AlgorithmShape *distance = FindAlgorithm("distance");
	ASSERT_NE(distance, nullptr);
	EXPECT_EQ(distance->node_columns, 2);
	EXPECT_EQ(distance->value, ValueKind::Float);
	EXPECT_TRUE(TakesParameter(*distance, "from_"));
	EXPECT_FALSE(TakesParameter(*distance, "from"));
	EXPECT_FALSE(TakesParameter(*FindAlgorithm("is_acyclic"), "use_cache"));
	EXPECT_EQ(NodeSetParameter("between"), NodeSetRole::Between);
	EXPECT_EQ(NodeSetParameter("full"), std::nullopt);
	EXPECT_NE(AlgorithmNames().find("label_propagation"), std::string::npos);
}

// Every row runs with its parameters left out (each one its runner reads has
// a default there, taken only by parameters it takes), and the kernels'
// option structures start from the same defaults as the rows.
TEST(GraphAlgorithms, EachRowCarriesItsDefaults) {
	Csr g = SmallGraph(false);
	for (auto &row : Algorithms()) {
		for (auto &[name, value] : ParameterDefaults(row)) {
			EXPECT_TRUE(TakesParameter(row, name)) << row.name << ": " << name;
			EXPECT_FALSE(NodeSetParameter(name)) << row.name << ": " << name;
		}
		EXPECT_EQ(ErrorOf([&] { RunAlgorithm(g, row, {}, {}); }), "") << row.name;
	}
	auto defaults = [](const char *name) {
		std::map<std::string, double> out;
		for (auto &[parameter, value] : ParameterDefaults(*FindAlgorithm(name))) {
			out[parameter] = std::stod(value);
		}
		return out;
	};
	auto louvain = defaults("louvain");
	LouvainOptions louvain_options;
	EXPECT_EQ(louvain["max_levels"], louvain_options.max_levels);
	EXPECT_EQ(louvain["max_sweeps"], louvain_options.max_sweeps);
	EXPECT_EQ(louvain["level_tolerance"], louvain_options.level_tolerance);
	EXPECT_EQ(louvain["sweep_tolerance"], louvain_options.sweep_tolerance);
	EXPECT_EQ(louvain["randomization_seed"], louvain_options.seed);
	auto infomap = defaults("infomap");
	InfomapOptions infomap_options;
	EXPECT_EQ(infomap["max_levels"], infomap_options.max_levels);
	EXPECT_EQ(infomap["max_sweeps"], infomap_options.max_sweeps);
	EXPECT_EQ(infomap["level_tolerance"], infomap_options.level_tolerance);
	EXPECT_EQ(infomap["sweep_tolerance"], infomap_options.sweep_tolerance);
	EXPECT_EQ(infomap["teleportation_rate"], infomap_options.teleportation_rate);
	EXPECT_EQ(infomap["visit_rate_tolerance"], infomap_options.visit_rate_tolerance);
	EXPECT_EQ(infomap["randomization_seed"], infomap_options.seed);
	auto leiden = defaults("leiden");
	LeidenOptions leiden_options;
	EXPECT_EQ(leiden["resolution"], leiden_options.resolution);
	EXPECT_EQ(leiden["max_levels"], leiden_options.max_levels);
	auto label_propagation = defaults("label_propagation");
	LabelPropagationOptions label_options;
	EXPECT_EQ(label_propagation["max_sweeps"], label_options.max_sweeps);
	EXPECT_EQ(label_propagation["sweep_tolerance"], label_options.sweep_tolerance);
	EXPECT_EQ(label_propagation["randomization_seed"], label_options.seed);
}

TEST(GraphAlgorithms, ParametersAreCheckedAndParsed) {
	Csr g = SmallGraph();
	EXPECT_NE(ErrorOf([&] { RunNamed(g, "pagerank", {{"damping", "0.5"}}); }).find("takes no parameter 'damping'"),
	          std::string::npos);
	EXPECT_NE(ErrorOf([&] { RunNamed(g, "pagerank", {{"max_iter", "ten"}}); }).find("a whole number for 'max_iter'"),
	          std::string::npos);
	EXPECT_NE(ErrorOf([&] { RunNamed(g, "pagerank", {{"tolerance", "nan"}}); }).find("a finite number"),
	          std::string::npos);
	EXPECT_NE(ErrorOf([&] { RunNamed(g, "num_nodes", {{"of", "x"}}); }).find("it takes none"), std::string::npos);
	EXPECT_NE(ErrorOf([&] { RunNamed(g, "betweenness_centrality", {{"num_pivots", "0"}}); }).find("num_pivots"),
	          std::string::npos);
	// Python's own spellings of numbers and flags.
	AlgorithmRows ranks = RunNamed(g, "pagerank", {{"damping_factor", "0.85"}, {"tolerance", "1e-06"},
	                                          {"max_iter", "200"}, {"diagnostic_info", "0"}});
	EXPECT_EQ(ranks.size, 6u);
	EXPECT_EQ(RunNamed(g, "reachable", {{"use_cache", "1"}}).size, 3u * 3u + 2u + 1u + 1u);
}

TEST(GraphAlgorithms, NodeSetsRestrictRows) {
	Csr g = SmallGraph();
	NodeSets of;
	of.of = NodeList {1, 5};
	AlgorithmRows degrees = RunNamed(g, "outdegree", {}, of);
	ASSERT_EQ(degrees.size, 2u);
	EXPECT_EQ(degrees.nodes[0], (std::vector<NodeId> {1, 5}));
	EXPECT_EQ(degrees.integers, (std::vector<int64_t> {1, 0}));

	NodeSets pairs;
	pairs.from = NodeList {0, 3};
	pairs.to = NodeList {2, 4};
	AlgorithmRows reach = RunNamed(g, "reachable", {}, pairs);
	EXPECT_EQ(reach.nodes[0], (std::vector<NodeId> {0, 3}));
	EXPECT_EQ(reach.nodes[1], (std::vector<NodeId> {2, 4}));

	NodeSets between;
	between.between = NodeList {0, 1};
	AlgorithmRows distances = RunNamed(g, "distance", {}, between);
	EXPECT_EQ(distances.size, 4u); // (0,0) (0,1) (1,0) (1,1)

	NodeSets none;
	none.from = NodeList {};
	EXPECT_EQ(RunNamed(g, "reachable", {}, none).size, 0u);
}

TEST(GraphAlgorithms, FullSimilarityScoresEveryPairAndIsBounded) {
	Csr g = SmallGraph(false);
	NodeSets sets;
	sets.from = NodeList {0};
	AlgorithmRows all = RunNamed(g, "preferential_attachment", {{"full", "1"}}, sets);
	EXPECT_EQ(all.size, 5u); // every other node, with or without a common neighbour
	AlgorithmRows common = RunNamed(g, "preferential_attachment", {}, sets);
	EXPECT_EQ(common.size, 2u); // 1 and 2 share a neighbour with 0
}

TEST(GraphAlgorithms, LabelsAreNumberedByFirstNode) {
	Csr g = SmallGraph();
	AlgorithmRows components = RunNamed(g, "weakly_connected_component");
	EXPECT_EQ(components.integers, (std::vector<int64_t> {1, 1, 1, 2, 2, 3}));
	AlgorithmRows communities = RunNamed(g, "label_propagation");
	ASSERT_EQ(communities.size, 6u);
	EXPECT_EQ(communities.integers.front(), 1);
	EXPECT_EQ(communities.integers[3], communities.integers[4]);
}

TEST(GraphCacheTest, KeepsRecentGraphsWithinItsBudget) {
	GraphCache cache;
	cache.SetBudget(3000);
	for (int i = 0; i < 4; ++i) {
		cache.StoreGraph("g" + std::to_string(i), 1, std::make_shared<const int>(i), 1000);
	}
	EXPECT_EQ(cache.Stats().graphs, 3u);
	EXPECT_EQ(cache.Stats().evictions, 1u);
	EXPECT_EQ(cache.FindGraph("g0", 1), nullptr); // the least recently used made room
	ASSERT_NE(cache.FindGraph("g1", 1), nullptr);
	EXPECT_EQ(cache.FindGraph("g1", 2), nullptr); // stored as another type: none
	cache.StoreGraph("huge", 1, std::make_shared<const int>(9), 5000);
	EXPECT_EQ(cache.FindGraph("huge", 1), nullptr); // past the budget alone: used once, not kept
	EXPECT_EQ(cache.Stats().bytes, 0u);
}

TEST(GraphCacheTest, KeepsAnswersWithTheirGraph) {
	GraphCache cache;
	auto answer = std::make_shared<const AlgorithmRows>();
	cache.StoreGraph("g", 1, std::make_shared<const int>(1), 100);
	cache.StoreAnswer("g", "pagerank", answer);
	EXPECT_EQ(cache.FindAnswer("g", "pagerank"), answer);
	cache.StoreAnswer("none", "pagerank", answer); // no graph, no answer
	EXPECT_EQ(cache.FindAnswer("none", "pagerank"), nullptr);
	for (size_t i = 0; i < kAnswersPerGraph; ++i) {
		cache.StoreAnswer("g", "call" + std::to_string(i), answer);
	}
	EXPECT_EQ(cache.FindAnswer("g", "pagerank"), nullptr); // the oldest answer made room
	EXPECT_NE(cache.FindAnswer("g", "call0"), nullptr);
	// An answer of another kind is none; one past a quarter of the budget is not
	// kept, and its graph stays.
	cache.StoreAnswer("g", "walk", 3, std::make_shared<const int>(2), 10);
	EXPECT_NE(cache.FindAnswer("g", "walk", 3), nullptr);
	EXPECT_EQ(cache.FindAnswer("g", "walk", 4), nullptr);
	cache.SetBudget(4000);
	cache.StoreAnswer("g", "huge", 3, std::make_shared<const int>(3), 1001);
	EXPECT_EQ(cache.FindAnswer("g", "huge", 3), nullptr);
	EXPECT_NE(cache.FindGraph("g", 1), nullptr);
}

TEST(GraphCacheTest, APinnedGraphOutlivesItsEviction) {
	GraphCache cache;
	cache.SetBudget(1000);
	EXPECT_FALSE(cache.Pin("g"));
	cache.StoreGraph("g", 1, std::make_shared<const int>(1), 1000);
	EXPECT_TRUE(cache.Pin("g"));
	cache.StoreGraph("other", 1, std::make_shared<const int>(2), 1000); // evicts g
	EXPECT_EQ(cache.Stats().graphs, 1u);
	EXPECT_NE(cache.FindGraph("g", 1), nullptr); // the statement that pinned it still finds it
	for (size_t i = 0; i < GraphCache::kPins; ++i) {
		cache.StoreGraph("p" + std::to_string(i), 1, std::make_shared<const int>(3), 10);
		cache.SetBudget(1000);
		EXPECT_TRUE(cache.Pin("p" + std::to_string(i)));
	}
	EXPECT_EQ(cache.FindGraph("g", 1), nullptr); // later pins pushed it out
}

} // namespace
