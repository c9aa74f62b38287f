// The graph-algorithm catalogue and its one entry point over the kernels.
#include "graph/algorithms.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "graph/kernels_detail.hpp"

namespace drev::graph {

namespace {

constexpr std::string_view kPairSets = "full from_ to between";

// In the order the library's catalogue lists them.
constexpr std::array<AlgorithmShape, 37> kAlgorithms {{
    {"num_nodes", 0, ValueKind::Integer, ""},
    {"num_edges", 0, ValueKind::Integer, ""},
    {"neighbor", 2, ValueKind::None, "of"},
    {"inneighbor", 2, ValueKind::None, "of"},
    {"outneighbor", 2, ValueKind::None, "of"},
    {"common_neighbor", 3, ValueKind::None, kPairSets},
    {"degree", 1, ValueKind::Integer, "of"},
    {"indegree", 1, ValueKind::Integer, "of"},
    {"outdegree", 1, ValueKind::Integer, "of"},
    {"weighted_degree", 1, ValueKind::Float, "of"},
    {"weighted_indegree", 1, ValueKind::Float, "of"},
    {"weighted_outdegree", 1, ValueKind::Float, "of"},
    {"degree_centrality", 1, ValueKind::Float, "of"},
    {"eigenvector_centrality", 1, ValueKind::Float, "tolerance max_iter diagnostic_info"},
    {"betweenness_centrality", 1, ValueKind::Float, "num_pivots diagnostic_info"},
    {"pagerank", 1, ValueKind::Float, "damping_factor tolerance max_iter diagnostic_info"},
    {"triangle", 3, ValueKind::None, "full"},
    {"unique_triangle", 3, ValueKind::None, "full"},
    {"num_triangles", 0, ValueKind::Integer, ""},
    {"triangle_count", 1, ValueKind::Integer, "of"},
    {"local_clustering_coefficient", 1, ValueKind::Float, "of"},
    {"average_clustering_coefficient", 0, ValueKind::Float, ""},
    {"reachable", 2, ValueKind::None, "full from_ to between use_cache"},
    {"distance", 2, ValueKind::Float, kPairSets},
    {"weakly_connected_component", 1, ValueKind::Integer, "of use_cache"},
    {"min_bound", 0, ValueKind::Integer, ""},
    {"max_bound", 0, ValueKind::Integer, ""},
    {"is_connected", 0, ValueKind::Boolean, "use_cache"},
    {"is_acyclic", 0, ValueKind::Boolean, ""},
    {"jaccard_similarity", 2, ValueKind::Float, kPairSets},
    {"cosine_similarity", 2, ValueKind::Float, kPairSets},
    {"adamic_adar", 2, ValueKind::Float, kPairSets},
    {"preferential_attachment", 2, ValueKind::Float, kPairSets},
    {"infomap", 1, ValueKind::Integer,
     "max_levels max_sweeps level_tolerance sweep_tolerance teleportation_rate visit_rate_tolerance "
     "randomization_seed diagnostic_info"},
    {"louvain", 1, ValueKind::Integer,
     "max_levels max_sweeps level_tolerance sweep_tolerance randomization_seed diagnostic_info"},
    {"leiden", 1, ValueKind::Integer, "resolution max_levels of"},
    {"label_propagation", 1, ValueKind::Integer, "max_sweeps sweep_tolerance randomization_seed diagnostic_info"},
}};

// A pair search over every ordered pair of this many nodes is refused rather
// than left to exhaust memory.
constexpr uint64_t kMaxFullPairs = uint64_t(1) << 26;

// The parameters of one call, parsed on demand and checked for their kind.
class Reader {
public:
	Reader(const AlgorithmShape &shape, const Parameters &parameters) : shape_(shape), parameters_(parameters) {
		for (auto &[name, value] : parameters) {
			if (!TakesParameter(shape, name) || NodeSetParameter(name)) {
				throw std::invalid_argument("drev: graph algorithm '" + std::string(shape.name) +
				                            "' takes no parameter '" + name + "'" + Accepted());
			}
		}
	}

	double Real(std::string_view name, double fallback) const {
		const std::string *text = Find(name);
		if (!text) {
			return fallback;
		}
		double value = 0;
		auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
		if (error != std::errc() || end != text->data() + text->size() || !std::isfinite(value)) {
			Refuse(name, *text, "a finite number");
		}
		return value;
	}

	int64_t Integer(std::string_view name, int64_t fallback) const {
		const std::string *text = Find(name);
		if (!text) {
			return fallback;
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

	[[noreturn]] void Refuse(std::string_view name, const std::string &text, const char *wanted) const {
		throw std::invalid_argument("drev: graph algorithm '" + std::string(shape_.name) + "' needs " + wanted +
		                            " for '" + std::string(name) + "', got '" + text + "'");
	}

	std::string Accepted() const {
		return shape_.parameters.empty() ? " (it takes none)"
		                                 : " (it takes: " + std::string(shape_.parameters) + ")";
	}

	const AlgorithmShape &shape_;
	const Parameters &parameters_;
};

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

void PushPairs(const std::vector<NodePair> &pairs, const std::optional<NodeList> &second, AlgorithmRows &rows) {
	for (auto &[u, v] : pairs) {
		if (Contains(second, v)) {
			rows.nodes[0].push_back(u);
			rows.nodes[1].push_back(v);
			++rows.size;
		}
	}
}

void PushScored(const std::vector<ScoredPair> &pairs, const std::optional<NodeList> &second, AlgorithmRows &rows) {
	for (auto &pair : pairs) {
		if (Contains(second, pair.b)) {
			rows.nodes[0].push_back(pair.a);
			rows.nodes[1].push_back(pair.b);
			rows.reals.push_back(pair.score);
			++rows.size;
		}
	}
}

Similarity SimilarityOf(std::string_view name) {
	if (name == "jaccard_similarity") {
		return Similarity::Jaccard;
	}
	if (name == "cosine_similarity") {
		return Similarity::Cosine;
	}
	if (name == "adamic_adar") {
		return Similarity::AdamicAdar;
	}
	return Similarity::PreferentialAttachment;
}

} // namespace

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
	std::string_view rest = shape.parameters;
	while (!rest.empty()) {
		size_t space = rest.find(' ');
		if (rest.substr(0, space) == parameter) {
			return true;
		}
		rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
	}
	return false;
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
	Reader read(shape, parameters);
	const std::string_view name = shape.name;
	AlgorithmRows rows;
	auto integer = [&](int64_t value) { rows.integers.push_back(value); };
	auto real = [&](double value) { rows.reals.push_back(value); };
	auto one = [&](auto push) {
		push();
		rows.size = 1;
	};
	const std::optional<NodeList> &of = sets.of;
	// Pairs: the first node from `from_` (and `between`), the second from `to` (and `between`).
	const std::optional<NodeList> first = Intersect(sets.from, sets.between);
	const std::optional<NodeList> second = Intersect(sets.to, sets.between);
	const NodeList sources = first ? *first : NodeList {};
	const bool no_sources = first && first->empty();

	if (name == "num_nodes") {
		one([&] { integer(g.NumNodes()); });
	} else if (name == "num_edges") {
		one([&] { integer(int64_t(g.NumEdges())); });
	} else if (name == "neighbor" || name == "inneighbor" || name == "outneighbor") {
		Direction direction = name == "neighbor" ? Direction::Both : name == "inneighbor" ? Direction::In : Direction::Out;
		if (!(of && of->empty())) {
			PushPairs(Neighbours(g, direction, of ? *of : NodeList {}), std::nullopt, rows);
		}
	} else if (name == "common_neighbor") {
		if (!no_sources && !(second && second->empty())) {
			for (auto &triple : CommonNeighbours(g, sources, second ? *second : NodeList {})) {
				rows.nodes[0].push_back(triple.a);
				rows.nodes[1].push_back(triple.b);
				rows.nodes[2].push_back(triple.c);
				++rows.size;
			}
		}
	} else if (name == "degree" || name == "indegree" || name == "outdegree") {
		Direction direction = name == "degree" ? Direction::Both : name == "indegree" ? Direction::In : Direction::Out;
		PerNode(g, of, Degrees(g, direction), rows, [&](uint64_t d) { integer(int64_t(d)); });
	} else if (name == "weighted_degree" || name == "weighted_indegree" || name == "weighted_outdegree") {
		Direction direction = name == "weighted_degree"     ? Direction::Both
		                      : name == "weighted_indegree" ? Direction::In
		                                                    : Direction::Out;
		PerNode(g, of, WeightedDegrees(g, direction), rows, real);
	} else if (name == "degree_centrality") {
		PerNode(g, of, DegreeCentrality(g), rows, real);
	} else if (name == "eigenvector_centrality") {
		auto result = EigenvectorCentrality(g, read.Real("tolerance", 1e-6), read.Integer("max_iter", 200));
		PerNode(g, std::nullopt, result.values, rows, real);
	} else if (name == "betweenness_centrality") {
		int64_t pivots = read.Integer("num_pivots", 100);
		if (pivots < 1) {
			throw std::invalid_argument("drev: graph algorithm 'betweenness_centrality' needs num_pivots of 1 or "
			                            "more, got " +
			                            std::to_string(pivots));
		}
		PerNode(g, std::nullopt, BetweennessCentrality(g, pivots), rows, real);
	} else if (name == "pagerank") {
		auto result = PageRank(g, read.Real("damping_factor", 0.85), read.Real("tolerance", 1e-6),
		                       read.Integer("max_iter", 200));
		PerNode(g, std::nullopt, result.values, rows, real);
	} else if (name == "triangle" || name == "unique_triangle") {
		for (auto &triple : Triangles(g, name == "unique_triangle")) {
			rows.nodes[0].push_back(triple.a);
			rows.nodes[1].push_back(triple.b);
			rows.nodes[2].push_back(triple.c);
			++rows.size;
		}
	} else if (name == "num_triangles") {
		one([&] { integer(int64_t(NumTriangles(g))); });
	} else if (name == "triangle_count") {
		PerNode(g, of, TriangleCounts(g), rows, [&](uint64_t t) { integer(int64_t(t)); });
	} else if (name == "local_clustering_coefficient") {
		PerNode(g, of, LocalClustering(g), rows, real);
	} else if (name == "average_clustering_coefficient") {
		one([&] { real(AverageClustering(g)); });
	} else if (name == "reachable") {
		if (!no_sources) {
			PushPairs(Reachable(g, sources), second, rows);
		}
	} else if (name == "distance") {
		if (!no_sources) {
			PushScored(Distances(g, sources), second, rows);
		}
	} else if (name == "weakly_connected_component") {
		PerNode(g, of, Renumber(WeaklyConnectedComponents(g)), rows, integer);
	} else if (name == "min_bound" || name == "max_bound") {
		DiameterBounds bounds = DiameterRange(g);
		one([&] { integer(name == "min_bound" ? bounds.min : bounds.max); });
	} else if (name == "is_connected") {
		one([&] { rows.flags.push_back(IsConnected(g)); });
	} else if (name == "is_acyclic") {
		one([&] { rows.flags.push_back(IsAcyclic(g)); });
	} else if (name == "jaccard_similarity" || name == "cosine_similarity" || name == "adamic_adar" ||
	           name == "preferential_attachment") {
		Similarity measure = SimilarityOf(name);
		if (read.Flag("full")) {
			// Every ordered pair of distinct nodes the sets allow, scored even without a common neighbour.
			NodeList from = first ? *first : AllNodes(g);
			NodeList to = second ? *second : AllNodes(g);
			if (uint64_t(from.size()) * uint64_t(to.size()) > kMaxFullPairs) {
				throw std::invalid_argument("drev: graph algorithm '" + std::string(name) + "' with full=True would score " +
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
			PushScored(ScorePairs(g, measure, pairs), std::nullopt, rows);
		} else if (!no_sources) {
			PushScored(SimilarPairs(g, measure, sources), second, rows);
		}
	} else if (name == "louvain") {
		LouvainOptions options;
		options.max_levels = read.Integer("max_levels", options.max_levels);
		options.max_sweeps = read.Integer("max_sweeps", options.max_sweeps);
		options.level_tolerance = read.Real("level_tolerance", options.level_tolerance);
		options.sweep_tolerance = read.Real("sweep_tolerance", options.sweep_tolerance);
		options.seed = uint64_t(read.Integer("randomization_seed", int64_t(options.seed)));
		PerNode(g, std::nullopt, Renumber(Louvain(g, options)), rows, integer);
	} else if (name == "infomap") {
		InfomapOptions options;
		options.max_levels = read.Integer("max_levels", options.max_levels);
		options.max_sweeps = read.Integer("max_sweeps", options.max_sweeps);
		options.level_tolerance = read.Real("level_tolerance", options.level_tolerance);
		options.sweep_tolerance = read.Real("sweep_tolerance", options.sweep_tolerance);
		options.teleportation_rate = read.Real("teleportation_rate", options.teleportation_rate);
		options.visit_rate_tolerance = read.Real("visit_rate_tolerance", options.visit_rate_tolerance);
		options.seed = uint64_t(read.Integer("randomization_seed", int64_t(options.seed)));
		PerNode(g, std::nullopt, Renumber(Infomap(g, options)), rows, integer);
	} else if (name == "leiden") {
		LeidenOptions options;
		options.resolution = read.Real("resolution", options.resolution);
		options.max_levels = read.Integer("max_levels", options.max_levels);
		PerNode(g, of, Renumber(Leiden(g, options)), rows, integer);
	} else if (name == "label_propagation") {
		LabelPropagationOptions options;
		options.max_sweeps = read.Integer("max_sweeps", options.max_sweeps);
		options.sweep_tolerance = read.Real("sweep_tolerance", options.sweep_tolerance);
		options.seed = uint64_t(read.Integer("randomization_seed", int64_t(options.seed)));
		PerNode(g, std::nullopt, Renumber(LabelPropagation(g, options)), rows, integer);
	} else {
		throw std::invalid_argument("drev: unknown graph algorithm '" + std::string(name) + "'");
	}
	return rows;
}

} // namespace drev::graph
