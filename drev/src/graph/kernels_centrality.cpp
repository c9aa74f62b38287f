// PageRank, eigenvector centrality and betweenness. Sums that cross threads
// are taken per fixed block of nodes (or of sources) and the blocks added in
// order, so answers do not depend on how many threads ran.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>

#include "common/threads.hpp"
#include "engine/interrupt.hpp"
#include "graph/kernels.hpp"
#include "graph/kernels_detail.hpp"

namespace drev::graph {

namespace {

constexpr size_t kBlock = size_t(1) << 14;

void CheckIterationSettings(const char *algorithm, double tolerance, int64_t max_iter) {
	if (!(tolerance > 0) || !std::isfinite(tolerance)) {
		throw Error(Stage::Graph, std::string("drev: ") + algorithm + " tolerance must be a number above 0, not " +
		                         Number(tolerance));
	}
	if (max_iter < 1) {
		throw Error(Stage::Graph, std::string("drev: ") + algorithm + " max_iter must be at least 1, not " +
		                         std::to_string(max_iter));
	}
}

[[noreturn]] void NotConverged(const char *algorithm, int64_t max_iter, double tolerance) {
	throw Error(Stage::Graph, std::string("drev: ") + algorithm + " did not converge within max_iter = " +
	                         std::to_string(max_iter) + " iterations at tolerance " + Number(tolerance));
}

// Node blocks cut into `parts` runs of whole blocks.
struct Blocks {
	size_t n, count, parts;
	explicit Blocks(size_t nodes, size_t work) : n(nodes), count((nodes + kBlock - 1) / kBlock) {
		parts = std::min(ThreadsFor(work, size_t(1) << 16), std::max<size_t>(count, 1));
	}
	// body(block, first node, end node) for every block, blocks spread over threads.
	template <class Body>
	void Run(const Body &body) const {
		RunParts(parts, [&](size_t p) {
			for (size_t b = count * p / parts; b < count * (p + 1) / parts; ++b) {
				body(b, b * kBlock, std::min(n, (b + 1) * kBlock));
			}
		});
	}
};

double SumInOrder(const std::vector<double> &values) {
	double sum = 0;
	for (double v : values) {
		sum += v;
	}
	return sum;
}

} // namespace

IterationResult PageRank(const Csr &g, double damping, double tolerance, int64_t max_iter) {
	if (!(damping >= 0 && damping <= 1)) {
		throw Error(Stage::Graph, "drev: pagerank damping_factor must lie in [0, 1], not " + Number(damping));
	}
	CheckIterationSettings("pagerank", tolerance, max_iter);
	if (g.Weighted()) {
		RequireNonNegativeWeights(g, "pagerank"); // weights are shares of a walk's next step
	}
	size_t n = g.NumNodes();
	IterationResult result;
	if (n == 0) {
		return result;
	}
	const Adjacency &out = g.Out(), &in = g.In();
	Blocks blocks(n, in.target.size() + n);
	std::vector<double> out_weight(n, 0.0);
	blocks.Run([&](size_t, size_t first, size_t end) {
		for (size_t u = first; u < end; ++u) {
			double sum = 0;
			for (uint64_t i = out.Begin(NodeId(u)); i < out.End(NodeId(u)); ++i) {
				sum += out.Weight(i);
			}
			out_weight[u] = sum;
		}
	});
	std::vector<double> x(n, 1.0 / double(n)), next(n), share(n), block_dangling(blocks.count),
	    block_change(blocks.count);
	InterruptWatch interrupt;
	for (int64_t iteration = 1; iteration <= max_iter; ++iteration) {
		interrupt.ThrowIfRequested();
		blocks.Run([&](size_t b, size_t first, size_t end) {
			double dangling = 0;
			for (size_t u = first; u < end; ++u) {
				if (out_weight[u] == 0) {
					share[u] = 0;
					dangling += x[u];
				} else {
					share[u] = x[u] / out_weight[u];
				}
			}
			block_dangling[b] = dangling;
		});
		double base = (damping * SumInOrder(block_dangling) + (1 - damping)) / double(n);
		blocks.Run([&](size_t b, size_t first, size_t end) {
			double change = 0;
			for (size_t v = first; v < end; ++v) {
				double sum = 0;
				for (uint64_t i = in.Begin(NodeId(v)); i < in.End(NodeId(v)); ++i) {
					sum += share[in.target[i]] * in.Weight(i);
				}
				next[v] = base + damping * sum;
				change += std::fabs(next[v] - x[v]);
			}
			block_change[b] = change;
		});
		x.swap(next);
		// The L1 change against `tolerance` itself: against n * tolerance a
		// graph of a million nodes would stop after one step.
		if (SumInOrder(block_change) < tolerance) {
			result.values = std::move(x);
			result.iterations = iteration;
			return result;
		}
	}
	NotConverged("pagerank", max_iter, tolerance);
}

IterationResult EigenvectorCentrality(const Csr &g, double tolerance, int64_t max_iter) {
	CheckIterationSettings("eigenvector_centrality", tolerance, max_iter);
	size_t n = g.NumNodes();
	IterationResult result;
	if (n == 0) {
		return result;
	}
	const Adjacency &in = g.In();
	Blocks blocks(n, in.target.size() + n);
	std::vector<double> x(n, 1.0 / double(n)), next(n), block_sum(blocks.count);
	InterruptWatch interrupt;
	for (int64_t iteration = 1; iteration <= max_iter; ++iteration) {
		interrupt.ThrowIfRequested();
		blocks.Run([&](size_t b, size_t first, size_t end) {
			double squares = 0;
			for (size_t v = first; v < end; ++v) {
				double sum = x[v];
				for (uint64_t i = in.Begin(NodeId(v)); i < in.End(NodeId(v)); ++i) {
					sum += x[in.target[i]] * in.Weight(i);
				}
				next[v] = sum;
				squares += sum * sum;
			}
			block_sum[b] = squares;
		});
		double norm = std::sqrt(SumInOrder(block_sum));
		if (norm == 0) {
			norm = 1;
		}
		blocks.Run([&](size_t b, size_t first, size_t end) {
			double change = 0;
			for (size_t v = first; v < end; ++v) {
				next[v] /= norm;
				change += std::fabs(next[v] - x[v]);
			}
			block_sum[b] = change;
		});
		x.swap(next);
		if (SumInOrder(block_sum) < double(n) * tolerance) {
			result.values = std::move(x);
			result.iterations = iteration;
			return result;
		}
	}
	NotConverged("eigenvector_centrality", max_iter, tolerance);
}

namespace {

// The out-adjacency with nodes renumbered by falling degree (ties by id):
// the hubs every search keeps returning to get the smallest numbers, so their
// state shares a few cache lines instead of being spread over the whole
// array. Each list stays sorted by (new) target, weights alongside.
struct RankedGraph {
	Adjacency out;
	std::vector<NodeId> rank; // rank[old id] = new id
	std::vector<NodeId> node; // node[new id] = old id

	explicit RankedGraph(const Csr &g) {
		const Adjacency &from = g.Out();
		size_t n = g.NumNodes();
		auto degree = [&](NodeId u) { return from.End(u) - from.Begin(u); };
		node.resize(n);
		std::iota(node.begin(), node.end(), NodeId(0));
		std::stable_sort(node.begin(), node.end(), [&](NodeId a, NodeId b) { return degree(a) > degree(b); });
		rank.resize(n);
		for (size_t r = 0; r < n; ++r) {
			rank[node[r]] = NodeId(r);
		}
		out.start.assign(n + 1, 0);
		for (size_t r = 0; r < n; ++r) {
			out.start[r + 1] = out.start[r] + degree(node[r]);
		}
		out.target.resize(from.target.size());
		bool weighted = !from.weight.empty();
		if (weighted) {
			out.weight.resize(from.weight.size());
		}
		size_t parts = ThreadsFor(from.target.size() + n, size_t(1) << 18);
		std::vector<size_t> start(out.start.begin(), out.start.end());
		std::vector<size_t> runs = BalancedRuns(start, parts);
		RunParts(parts, [&](size_t p) {
			std::vector<std::pair<NodeId, double>> list;
			for (size_t r = runs[p]; r < runs[p + 1]; ++r) {
				NodeId u = node[r];
				uint64_t at = out.start[r], first = from.Begin(u), end = from.End(u);
				if (!weighted) {
					NodeId *list_begin = out.target.data() + at;
					for (uint64_t i = first; i < end; ++i) {
						list_begin[i - first] = rank[from.target[i]];
					}
					std::sort(list_begin, list_begin + (end - first));
					continue;
				}
				list.clear();
				for (uint64_t i = first; i < end; ++i) {
					list.emplace_back(rank[from.target[i]], from.weight[i]);
				}
				std::sort(list.begin(), list.end());
				for (size_t k = 0; k < list.size(); ++k) {
					out.target[at + k] = list[k].first;
					out.weight[at + k] = list[k].second;
				}
			}
		});
	}
};

// One source's Brandes pass over a (ranked) adjacency: shortest paths from s
// (hops, or weights with the lightest of parallel edges), then dependencies
// added into `total`.
struct BrandesWorker {
	const Adjacency &out;
	bool weighted;
	// Hop searches: a node's level in 4 bytes, read at every edge, apart from
	// its path count, read only along shortest paths. `value` is the path
	// count during the search, then, once the node's dependency is known,
	// (1 + dependency) / path count, the one figure its predecessors need.
	std::vector<int32_t> level;
	std::vector<double> value;
	// Weighted searches: distances (-1: not reached) and 1 settled, 2
	// dependency known.
	std::vector<double> dist;
	std::vector<char> state;
	std::vector<NodeId> order;
	// Hop searches: the successors on shortest paths of order[k] are
	// successors[successor_end[k - 1] .. successor_end[k]).
	std::vector<NodeId> successors;
	std::vector<size_t> successor_end;

	BrandesWorker(const Adjacency &adjacency, size_t n, bool is_weighted)
	    : out(adjacency), weighted(is_weighted), value(n, 0.0) {
		if (weighted) {
			dist.assign(n, -1.0);
			state.assign(n, 0);
		} else {
			level.assign(n, -1);
		}
	}

	// body(w, weight) once per distinct out-neighbour of v.
	template <class Body>
	void ForEachSuccessor(NodeId v, const Body &body) const {
		uint64_t i = out.Begin(v), end = out.End(v);
		while (i < end) {
			NodeId w = out.target[i];
			double weight = out.Weight(i);
			for (++i; i < end && out.target[i] == w; ++i) {
				weight = std::min(weight, out.Weight(i));
			}
			body(w, weight);
		}
	}

	void Run(NodeId s, std::vector<double> &total) {
		if (weighted) {
			RunWeighted(s, total);
		} else {
			RunHops(s, total);
		}
	}

	void RunHops(NodeId s, std::vector<double> &total) {
		order.clear();
		order.push_back(s);
		successors.clear();
		successor_end.clear();
		level[s] = 0;
		value[s] = 1;
		for (size_t head = 0; head < order.size(); ++head) {
			NodeId v = order[head];
			int32_t next_level = level[v] + 1;
			double paths = value[v];
			// Parallel edges are one step: a repeated target is skipped.
			NodeId last = v;
			for (uint64_t i = out.Begin(v), end = out.End(v); i < end; ++i) {
				NodeId w = out.target[i];
				if (w == last) {
					continue;
				}
				last = w;
				int32_t at = level[w];
				if (at < 0) {
					level[w] = next_level;
					order.push_back(w);
					value[w] = paths;
					successors.push_back(w);
				} else if (at == next_level) {
					value[w] += paths;
					successors.push_back(w);
				}
			}
			successor_end.push_back(successors.size());
		}
		// Reverse visiting order: every successor on a shortest path is done
		// before its predecessors. The successors were listed by the search,
		// so this pass reads no levels and its reads do not wait on each other.
		for (size_t k = order.size(); k-- > 0;) {
			NodeId v = order[k];
			double sum = 0;
			for (size_t i = k == 0 ? 0 : successor_end[k - 1]; i < successor_end[k]; ++i) {
				sum += value[successors[i]];
			}
			double paths = value[v], dependency = paths * sum;
			if (v != s) {
				total[v] += dependency;
			}
			value[v] = (1 + dependency) / paths;
		}
		for (NodeId v : order) {
			level[v] = -1;
			value[v] = 0;
		}
	}

	void RunWeighted(NodeId s, std::vector<double> &total) {
		order.clear();
		dist[s] = 0;
		value[s] = 1;
		SettleLeastSums(
		    s, dist, state, [&](NodeId v, const auto &body) { ForEachSuccessor(v, body); },
		    [&](NodeId v) { order.push_back(v); }, [&](NodeId w, NodeId v) { value[w] = value[v]; },
		    [&](NodeId w, NodeId v) { value[w] += value[v]; });
		// Reverse settling order; a successor counts once marked 2, as zero
		// weights tie.
		for (size_t k = order.size(); k-- > 0;) {
			NodeId v = order[k];
			double sum = 0, here = dist[v];
			ForEachSuccessor(v, [&](NodeId w, double weight) {
				if (w != v && dist[w] == here + weight && state[w] == 2) {
					sum += value[w];
				}
			});
			double paths = value[v], dependency = paths * sum;
			if (v != s) {
				total[v] += dependency;
			}
			value[v] = (1 + dependency) / paths;
			state[v] = 2;
		}
		for (NodeId v : order) {
			dist[v] = -1;
			value[v] = 0;
			state[v] = 0;
		}
	}
};

} // namespace

std::vector<double> BetweennessCentrality(const Csr &g, int64_t num_pivots, uint64_t seed) {
	size_t n = g.NumNodes();
	if (g.Weighted()) {
		RequireNonNegativeWeights(g, "betweenness_centrality");
	}
	NodeList sources(n);
	std::iota(sources.begin(), sources.end(), NodeId(0));
	bool sampled = num_pivots > 0 && size_t(num_pivots) < n;
	if (sampled) {
		std::mt19937_64 rng(seed);
		for (size_t i = 0; i < size_t(num_pivots); ++i) {
			size_t j = i + size_t(rng() % (n - i));
			std::swap(sources[i], sources[j]);
		}
		sources.resize(size_t(num_pivots));
		std::sort(sources.begin(), sources.end());
	}
	RankedGraph ranked(g);
	// A fixed number of accumulators from the size of the work, each filled by
	// one thread from a fixed run of sources, then added in order.
	size_t work = sources.size() * (g.Out().target.size() + n);
	size_t buckets = std::min<size_t>(sources.size(), work >= (size_t(1) << 22) ? 8 : 1);
	buckets = std::max<size_t>(buckets, 1);
	std::vector<std::vector<double>> partial(buckets);
	InterruptWatch interrupt;
	RunParts(buckets, [&](size_t b) {
		partial[b].assign(n, 0.0);
		BrandesWorker worker(ranked.out, n, g.Weighted());
		for (size_t i = sources.size() * b / buckets; i < sources.size() * (b + 1) / buckets; ++i) {
			if (interrupt.Requested()) {
				return; // the calling thread reports it, below
			}
			worker.Run(ranked.rank[sources[i]], partial[b]);
		}
	});
	interrupt.ThrowIfRequested();
	double scale = 1;
	if (n > 2) {
		scale = 1.0 / (double(n - 1) * double(n - 2));
		if (sampled) {
			scale *= double(n) / double(num_pivots);
		}
	}
	std::vector<double> total(n, 0.0);
	for (size_t u = 0; u < n; ++u) {
		double sum = 0;
		for (const auto &part : partial) {
			sum += part[ranked.rank[u]];
		}
		total[u] = n > 2 ? sum * scale : sum;
	}
	return total;
}

} // namespace drev::graph
