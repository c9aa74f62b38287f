// The graph-algorithm catalogue, one row per algorithm with its runner, and
// its one entry point over the kernels.
#include "graph/algorithms.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>
#include <stdexcept>

#include "graph/kernels_detail.hpp"

namespace drev::graph {

namespace {

// A pair search over every ordered pair of this many nodes is refused rather
// than left to exhaust memory.
constexpr uint64_t kMaxFullPairs = uint64_t(1) << 26;

} // namespace

// The parameters of one call, parsed on demand and checked for their kind.
class ParameterReader {
public:
	ParameterReader(const AlgorithmShape &shape, const Parameters &parameters)
	    : shape_(shape), parameters_(parameters), defaults_(ParameterDefaults(shape)) {
		for (auto &[name, value] : parameters) {
			if (!TakesParameter(shape, name) || NodeSetParameter(name)) {
				throw Error(Stage::Graph, "drev: graph algorithm '" + std::string(shape.name) +
				                            "' takes no parameter '" + name + "'" + Accepted());
			}
		}
	}

	// A parameter's value, or its default in the algorithm's row.
	double Real(std::string_view name) const {
		const std::string *text = Find(name);
		if (!text) {
			text = &Default(name);
		}
		double value = 0;
		auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
		if (error != std::errc() || end != text->data() + text->size() || !std::isfinite(value)) {
			Refuse(name, *text, "a finite number");
		}
		return value;
	}

	int64_t Integer(std::string_view name) const {
		const std::string *text = Find(name);
		if (!text) {
			text = &Default(name);
		}
		int64_t value = 0;
		auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
		if (error != std::errc() || end != text->data() + text->size()) {
			Refuse(name, *text, "a whole number");
		}
		return value;
	}

	bool Flag(std::string_view name) const {
		const std::string *text = Find(name);
		if (!text || *text == "0" || *text == "False" || *text == "false") {
			return false;
		}
		if (*text == "1" || *text == "True" || *text == "true") {
			return true;
		}
		Refuse(name, *text, "a flag (True or False)");
	}

private:
	const std::string *Find(std::string_view name) const {
		for (auto &[key, value] : parameters_) {
			if (key == name) {
				return &value;
			}
		}
		return nullptr;
	}

	// A runner reads only parameters its row gives a default.
	const std::string &Default(std::string_view name) const {
		for (auto &[key, value] : defaults_) {
			if (key == name) {
				return value;
			}
		}
		throw std::logic_error("drev: graph algorithm '" + std::string(shape_.name) + "' has no default for '" +
		                       std::string(name) + "'");
	}

	[[noreturn]] void Refuse(std::string_view name, const std::string &text, const char *wanted) const {
		throw Error(Stage::Graph, "drev: graph algorithm '" + std::string(shape_.name) + "' needs " + wanted +
		                            " for '" + std::string(name) + "', got '" + text + "'");
	}

	std::string Accepted() const {
		return shape_.parameters.empty() ? " (it takes none)"
		                                 : " (it takes: " + std::string(shape_.parameters) + ")";
	}

	const AlgorithmShape &shape_;
	const Parameters &parameters_;
	Parameters defaults_;
};

namespace {

bool Contains(const std::optional<NodeList> &set, NodeId u) {
	return !set || std::binary_search(set->begin(), set->end(), u);
}

// The nodes a role allows: the intersection of the given sets, or none given.
std::optional<NodeList> Intersect(const std::optional<NodeList> &a, const std::optional<NodeList> &b) {
	if (!a) {
		return b;
	}
	if (!b) {
		return a;
	}
	NodeList both;
	std::set_intersection(a->begin(), a->end(), b->begin(), b->end(), std::back_inserter(both));
	return both;
}

NodeList AllNodes(const Csr &g) {
	return EveryNodeOr(g, {});
}

// Per-node values as rows, the nodes restricted to `of`.
template <class Value, class Push>
void PerNode(const Csr &g, const std::optional<NodeList> &of, const std::vector<Value> &values, AlgorithmRows &rows,
             Push &&push) {
	auto add = [&](NodeId u) {
		rows.nodes[0].push_back(u);
		push(values[u]);
		++rows.size;
	};
	if (of) {
		for (NodeId u : *of) {
			add(u);
		}
	} else {
		for (NodeId u = 0; u < g.NumNodes(); ++u) {
			add(u);
		}
	}
}

// Labels renumbered 1, 2, ... by first appearance in node order, so equal
// partitions answer equal labels whatever the kernel numbered them. Every
// kernel's labels are below the node count (a component's smallest node, a
// community's number), so one array over them does.
template <class Label>
std::vector<int64_t> Renumber(const std::vector<Label> &labels) {
	std::vector<int64_t> number(labels.size(), 0), out(labels.size());
	int64_t next = 0;
	for (size_t u = 0; u < labels.size(); ++u) {
		int64_t &n = number.at(size_t(labels[u]));
		if (n == 0) {
			n = ++next;
		}
		out[u] = n;
	}
	return out;
}

// Room for every pair up front: a search's answer holds up to a row per node,
// and growing the columns row by row copies them over and over.
void ReserveRows(size_t more, bool scored, AlgorithmRows &rows) {
	rows.nodes[0].reserve(rows.size + more);
	rows.nodes[1].reserve(rows.size + more);
	if (scored) {
		rows.reals.reserve(rows.size + more);
	}
}

void PushPairs(const std::vector<NodePair> &pairs, const std::optional<NodeList> &second, AlgorithmRows &rows) {
	ReserveRows(pairs.size(), false, rows);
	for (auto &[u, v] : pairs) {
		if (Contains(second, v)) {
			rows.nodes[0].push_back(u);
			rows.nodes[1].push_back(v);
			++rows.size;
		}
	}
}

void PushScored(const std::vector<ScoredPair> &pairs, const std::optional<NodeList> &second, AlgorithmRows &rows) {
	ReserveRows(pairs.size(), true, rows);
	for (auto &pair : pairs) {
		if (Contains(second, pair.b)) {
			rows.nodes[0].push_back(pair.a);
			rows.nodes[1].push_back(pair.b);
			rows.reals.push_back(pair.score);
			++rows.size;
		}
	}
}

} // namespace

// One call of an algorithm: the graph, the parameters read through the row,
// the node sets as each role restricts them, and the rows answered.
struct AlgorithmCall {
	AlgorithmCall(const Csr &graph, const AlgorithmShape &row, const ParameterReader &reader, const NodeSets &sets)
	    : g(graph), shape(row), read(reader), of(sets.of), first(Intersect(sets.from, sets.between)),
	      second(Intersect(sets.to, sets.between)), sources(first ? *first : NodeList {}),
	      no_sources(first && first->empty()) {
	}
	const Csr &g;
	const AlgorithmShape &shape;
	const ParameterReader &read;
	const std::optional<NodeList> &of;
	// Pairs: the first node from `from_` (and `between`), the second from `to` (and `between`).
	const std::optional<NodeList> first, second;
	const NodeList sources;
	const bool no_sources;
	AlgorithmRows rows;

	void Integer(int64_t value) {
		rows.integers.push_back(value);
	}
	void Real(double value) {
		rows.reals.push_back(value);
	}
	// The one row of a graph-wide value.
	template <class Push>
	void One(Push &&push) {
		push();
		rows.size = 1;
	}
	template <class Value>
	void PerNodeIntegers(const std::optional<NodeList> &restrict_to, const std::vector<Value> &values) {
		PerNode(g, restrict_to, values, rows, [&](Value value) { Integer(int64_t(value)); });
	}
	void PerNodeReals(const std::optional<NodeList> &restrict_to, const std::vector<double> &values) {
		PerNode(g, restrict_to, values, rows, [&](double value) { Real(value); });
	}
	void Triples(const std::vector<NodeTriple> &triples) {
		for (auto &triple : triples) {
			rows.nodes[0].push_back(triple.a);
			rows.nodes[1].push_back(triple.b);
			rows.nodes[2].push_back(triple.c);
			++rows.size;
		}
	}
};

namespace {

// ---- the runners, one per row or per family of rows

void RunNumNodes(AlgorithmCall &c) {
	c.One([&] { c.Integer(c.g.NumNodes()); });
}

void RunNumEdges(AlgorithmCall &c) {
	c.One([&] { c.Integer(int64_t(c.g.NumEdges())); });
}

template <Direction direction>
void RunNeighbours(AlgorithmCall &c) {
	if (!(c.of && c.of->empty())) {
		PushPairs(Neighbours(c.g, direction, c.of ? *c.of : NodeList {}), std::nullopt, c.rows);
	}
}

void RunCommonNeighbours(AlgorithmCall &c) {
	if (!c.no_sources && !(c.second && c.second->empty())) {
		c.Triples(CommonNeighbours(c.g, c.sources, c.second ? *c.second : NodeList {}));
	}
}

template <Direction direction>
void RunDegrees(AlgorithmCall &c) {
	c.PerNodeIntegers(c.of, Degrees(c.g, direction));
}

template <Direction direction>
void RunWeightedDegrees(AlgorithmCall &c) {
	c.PerNodeReals(c.of, WeightedDegrees(c.g, direction));
}

void RunDegreeCentrality(AlgorithmCall &c) {
	c.PerNodeReals(c.of, DegreeCentrality(c.g));
}

void RunEigenvectorCentrality(AlgorithmCall &c) {
	auto result = EigenvectorCentrality(c.g, c.read.Real("tolerance"), c.read.Integer("max_iter"));
	c.PerNodeReals(std::nullopt, result.values);
}

void RunBetweennessCentrality(AlgorithmCall &c) {
	int64_t pivots = c.read.Integer("num_pivots");
	if (pivots < 1) {
		throw Error(Stage::Graph, "drev: graph algorithm 'betweenness_centrality' needs num_pivots of 1 or "
		                            "more, got " +
		                            std::to_string(pivots));
	}
	c.PerNodeReals(std::nullopt, BetweennessCentrality(c.g, pivots));
}

void RunPageRank(AlgorithmCall &c) {
	auto result =
	    PageRank(c.g, c.read.Real("damping_factor"), c.read.Real("tolerance"), c.read.Integer("max_iter"));
	c.PerNodeReals(std::nullopt, result.values);
}

template <bool unique>
void RunTriangles(AlgorithmCall &c) {
	c.Triples(Triangles(c.g, unique));
}

void RunNumTriangles(AlgorithmCall &c) {
	c.One([&] { c.Integer(int64_t(NumTriangles(c.g))); });
}

void RunTriangleCounts(AlgorithmCall &c) {
	c.PerNodeIntegers(c.of, TriangleCounts(c.g));
}

void RunLocalClustering(AlgorithmCall &c) {
	c.PerNodeReals(c.of, LocalClustering(c.g));
}

void RunAverageClustering(AlgorithmCall &c) {
	c.One([&] { c.Real(AverageClustering(c.g)); });
}

void RunReachable(AlgorithmCall &c) {
	if (!c.no_sources) {
		PushPairs(Reachable(c.g, c.sources), c.second, c.rows);
	}
}

void RunDistances(AlgorithmCall &c) {
	if (!c.no_sources) {
		PushScored(Distances(c.g, c.sources), c.second, c.rows);
	}
}

void RunWeaklyConnectedComponents(AlgorithmCall &c) {
	c.PerNodeIntegers(c.of, Renumber(WeaklyConnectedComponents(c.g)));
}

template <bool upper>
void RunDiameterBound(AlgorithmCall &c) {
	DiameterBounds bounds = DiameterRange(c.g);
	c.One([&] { c.Integer(upper ? bounds.max : bounds.min); });
}

void RunIsConnected(AlgorithmCall &c) {
	c.One([&] { c.rows.flags.push_back(IsConnected(c.g)); });
}

void RunIsAcyclic(AlgorithmCall &c) {
	c.One([&] { c.rows.flags.push_back(IsAcyclic(c.g)); });
}

template <Similarity measure>
void RunSimilarity(AlgorithmCall &c) {
	if (c.read.Flag("full")) {
		// Every ordered pair of distinct nodes the sets allow, scored even without a common neighbour.
		NodeList from = c.first ? *c.first : AllNodes(c.g);
		NodeList to = c.second ? *c.second : AllNodes(c.g);
		if (uint64_t(from.size()) * uint64_t(to.size()) > kMaxFullPairs) {
			throw Error(Stage::Graph, "drev: graph algorithm '" + std::string(c.shape.name) +
			                            "' with full=True would score " +
			                            std::to_string(uint64_t(from.size()) * uint64_t(to.size())) +
			                            " pairs; name the nodes with from_, to or between");
		}
		std::vector<NodePair> pairs;
		for (NodeId u : from) {
			for (NodeId v : to) {
				if (u != v) {
					pairs.emplace_back(u, v);
				}
			}
		}
		PushScored(ScorePairs(c.g, measure, pairs), std::nullopt, c.rows);
	} else if (!c.no_sources) {
		PushScored(SimilarPairs(c.g, measure, c.sources), c.second, c.rows);
	}
}

void RunLouvain(AlgorithmCall &c) {
	LouvainOptions options;
	options.max_levels = c.read.Integer("max_levels");
	options.max_sweeps = c.read.Integer("max_sweeps");
	options.level_tolerance = c.read.Real("level_tolerance");
	options.sweep_tolerance = c.read.Real("sweep_tolerance");
	options.seed = uint64_t(c.read.Integer("randomization_seed"));
	c.PerNodeIntegers(std::nullopt, Renumber(Louvain(c.g, options)));
}

void RunInfomap(AlgorithmCall &c) {
	InfomapOptions options;
	options.max_levels = c.read.Integer("max_levels");
	options.max_sweeps = c.read.Integer("max_sweeps");
	options.level_tolerance = c.read.Real("level_tolerance");
	options.sweep_tolerance = c.read.Real("sweep_tolerance");
	options.teleportation_rate = c.read.Real("teleportation_rate");
	options.visit_rate_tolerance = c.read.Real("visit_rate_tolerance");
	options.seed = uint64_t(c.read.Integer("randomization_seed"));
	c.PerNodeIntegers(std::nullopt, Renumber(Infomap(c.g, options)));
}

void RunLeiden(AlgorithmCall &c) {
	LeidenOptions options;
	options.resolution = c.read.Real("resolution");
	options.max_levels = c.read.Integer("max_levels");
	c.PerNodeIntegers(c.of, Renumber(Leiden(c.g, options)));
}

void RunLabelPropagation(AlgorithmCall &c) {
	LabelPropagationOptions options;
	options.max_sweeps = c.read.Integer("max_sweeps");
	options.sweep_tolerance = c.read.Real("sweep_tolerance");
	options.seed = uint64_t(c.read.Integer("randomization_seed"));
	c.PerNodeIntegers(std::nullopt, Renumber(LabelPropagation(c.g, options)));
}

constexpr std::string_view kPairSets = "full from_ to between";

// One row per algorithm, in the order the library's catalogue lists them:
// name, node columns, value, parameters, their defaults and the runner.
// The library's Graph methods send every parameter with its default; the
// defaults here serve a SQL caller who leaves one out, and both lists are
// checked against each other by the library's tests.
constexpr std::array<AlgorithmShape, 37> kAlgorithms {{
    {"num_nodes", 0, ValueKind::Integer, "", "", RunNumNodes},
    {"num_edges", 0, ValueKind::Integer, "", "", RunNumEdges},
    {"neighbor", 2, ValueKind::None, "of", "", RunNeighbours<Direction::Both>},
    {"inneighbor", 2, ValueKind::None, "of", "", RunNeighbours<Direction::In>},
    {"outneighbor", 2, ValueKind::None, "of", "", RunNeighbours<Direction::Out>},
    {"common_neighbor", 3, ValueKind::None, kPairSets, "", RunCommonNeighbours},
    {"degree", 1, ValueKind::Integer, "of", "", RunDegrees<Direction::Both>},
    {"indegree", 1, ValueKind::Integer, "of", "", RunDegrees<Direction::In>},
    {"outdegree", 1, ValueKind::Integer, "of", "", RunDegrees<Direction::Out>},
    {"weighted_degree", 1, ValueKind::Float, "of", "", RunWeightedDegrees<Direction::Both>},
    {"weighted_indegree", 1, ValueKind::Float, "of", "", RunWeightedDegrees<Direction::In>},
    {"weighted_outdegree", 1, ValueKind::Float, "of", "", RunWeightedDegrees<Direction::Out>},
    {"degree_centrality", 1, ValueKind::Float, "of", "", RunDegreeCentrality},
    {"eigenvector_centrality", 1, ValueKind::Float, "tolerance max_iter diagnostic_info",
     "tolerance=1e-06 max_iter=200 diagnostic_info=0", RunEigenvectorCentrality},
    {"betweenness_centrality", 1, ValueKind::Float, "num_pivots diagnostic_info", "num_pivots=100 diagnostic_info=0",
     RunBetweennessCentrality},
    {"pagerank", 1, ValueKind::Float, "damping_factor tolerance max_iter diagnostic_info",
     "damping_factor=0.85 tolerance=1e-06 max_iter=200 diagnostic_info=0", RunPageRank},
    {"triangle", 3, ValueKind::None, "full", "", RunTriangles<false>},
    {"unique_triangle", 3, ValueKind::None, "full", "", RunTriangles<true>},
    {"num_triangles", 0, ValueKind::Integer, "", "", RunNumTriangles},
    {"triangle_count", 1, ValueKind::Integer, "of", "", RunTriangleCounts},
    {"local_clustering_coefficient", 1, ValueKind::Float, "of", "", RunLocalClustering},
    {"average_clustering_coefficient", 0, ValueKind::Float, "", "", RunAverageClustering},
    {"reachable", 2, ValueKind::None, "full from_ to between use_cache", "use_cache=0", RunReachable},
    {"distance", 2, ValueKind::Float, kPairSets, "", RunDistances},
    {"weakly_connected_component", 1, ValueKind::Integer, "of use_cache", "use_cache=0",
     RunWeaklyConnectedComponents},
    {"min_bound", 0, ValueKind::Integer, "", "", RunDiameterBound<false>},
    {"max_bound", 0, ValueKind::Integer, "", "", RunDiameterBound<true>},
    {"is_connected", 0, ValueKind::Boolean, "use_cache", "use_cache=0", RunIsConnected},
    {"is_acyclic", 0, ValueKind::Boolean, "", "", RunIsAcyclic},
    {"jaccard_similarity", 2, ValueKind::Float, kPairSets, "", RunSimilarity<Similarity::Jaccard>},
    {"cosine_similarity", 2, ValueKind::Float, kPairSets, "", RunSimilarity<Similarity::Cosine>},
    {"adamic_adar", 2, ValueKind::Float, kPairSets, "", RunSimilarity<Similarity::AdamicAdar>},
    {"preferential_attachment", 2, ValueKind::Float, kPairSets, "",
     RunSimilarity<Similarity::PreferentialAttachment>},
    {"infomap", 1, ValueKind::Integer,
     "max_levels max_sweeps level_tolerance sweep_tolerance teleportation_rate visit_rate_tolerance "
     "randomization_seed diagnostic_info",
     "max_levels=1 max_sweeps=10 level_tolerance=0.01 sweep_tolerance=0.0001 teleportation_rate=0.15 "
     "visit_rate_tolerance=1e-15 randomization_seed=8675309 diagnostic_info=0",
     RunInfomap},
    {"louvain", 1, ValueKind::Integer,
     "max_levels max_sweeps level_tolerance sweep_tolerance randomization_seed diagnostic_info",
     "max_levels=1 max_sweeps=10 level_tolerance=0.01 sweep_tolerance=0.0001 randomization_seed=8675309 "
     "diagnostic_info=0",
     RunLouvain},
    {"leiden", 1, ValueKind::Integer, "resolution max_levels of", "resolution=1 max_levels=100", RunLeiden},
    {"label_propagation", 1, ValueKind::Integer, "max_sweeps sweep_tolerance randomization_seed diagnostic_info",
     "max_sweeps=10 sweep_tolerance=0.0001 randomization_seed=8675309 diagnostic_info=0", RunLabelPropagation},
}};

// The words of a space-separated list.
std::vector<std::string_view> Words(std::string_view list) {
	std::vector<std::string_view> out;
	while (!list.empty()) {
		size_t space = list.find(' ');
		out.push_back(list.substr(0, space));
		list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
	}
	return out;
}

} // namespace

std::span<const AlgorithmShape> Algorithms() {
	return kAlgorithms;
}

Parameters ParameterDefaults(const AlgorithmShape &shape) {
	Parameters out;
	for (auto word : Words(shape.defaults)) {
		size_t equals = word.find('=');
		out.emplace_back(std::string(word.substr(0, equals)), std::string(word.substr(equals + 1)));
	}
	return out;
}

const AlgorithmShape *FindAlgorithm(std::string_view name) {
	for (auto &shape : kAlgorithms) {
		if (shape.name == name) {
			return &shape;
		}
	}
	return nullptr;
}

std::string AlgorithmNames() {
	std::vector<std::string_view> names;
	for (auto &shape : kAlgorithms) {
		names.push_back(shape.name);
	}
	std::sort(names.begin(), names.end());
	std::string out;
	for (auto name : names) {
		out += (out.empty() ? "" : ", ") + std::string(name);
	}
	return out;
}

bool TakesParameter(const AlgorithmShape &shape, std::string_view parameter) {
	auto names = Words(shape.parameters);
	return std::find(names.begin(), names.end(), parameter) != names.end();
}

std::optional<NodeSetRole> NodeSetParameter(std::string_view parameter) {
	if (parameter == "of") {
		return NodeSetRole::Of;
	}
	if (parameter == "from_") {
		return NodeSetRole::From;
	}
	if (parameter == "to") {
		return NodeSetRole::To;
	}
	if (parameter == "between") {
		return NodeSetRole::Between;
	}
	return std::nullopt;
}

AlgorithmRows RunAlgorithm(const Csr &g, const AlgorithmShape &shape, const Parameters &parameters,
                           const NodeSets &sets) {
	ParameterReader read(shape, parameters);
	AlgorithmCall call(g, shape, read, sets);
	shape.run(call);
	return std::move(call.rows);
}

} // namespace drev::graph
