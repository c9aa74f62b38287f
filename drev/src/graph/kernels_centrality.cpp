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
#include "graph/kernels.hpp"
#include "graph/kernels_detail.hpp"

namespace drev::graph {

namespace {

constexpr size_t kBlock = size_t(1) << 14;

void CheckIterationSettings(const char *algorithm, double tolerance, int64_t max_iter) {
	if (!(tolerance > 0) || !std::isfinite(tolerance)) {
		throw std::runtime_error(std::string("drev: ") + algorithm + " tolerance must be a number above 0, not " +
		                         Number(tolerance));
	}
	if (max_iter < 1) {
		throw std::runtime_error(std::string("drev: ") + algorithm + " max_iter must be at least 1, not " +
		                         std::to_string(max_iter));
	}
}

[[noreturn]] void NotConverged(const char *algorithm, int64_t max_iter, double tolerance) {
	throw std::runtime_error(std::string("drev: ") + algorithm + " did not converge within max_iter = " +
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
		throw std::runtime_error("drev: pagerank damping_factor must lie in [0, 1], not " + Number(damping));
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
	for (int64_t iteration = 1; iteration <= max_iter; ++iteration) {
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
	for (int64_t iteration = 1; iteration <= max_iter; ++iteration) {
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

// One source's Brandes pass: shortest paths from s (hops, or weights with the
// lightest of parallel edges), then dependencies added into `total`.
struct BrandesWorker {
	const Csr &g;
	bool weighted;
	// A node's state in 16 bytes: the searches are bound by random reads of
	// it. `value` is the path count during the search, then, once the node's
	// dependency is known, (1 + dependency) / path count, the one figure its
	// predecessors need.
	struct Slot {
		double dist = -1.0;
		double value = 0.0;
	};
	std::vector<Slot> slot;
	std::vector<char> state; // weighted only: 1 settled, 2 dependency known
	std::vector<NodeId> order;

	BrandesWorker(const Csr &graph)
	    : g(graph), weighted(graph.Weighted()), slot(graph.NumNodes()), state(weighted ? graph.NumNodes() : 0) {
	}

	// body(w, weight) once per distinct out-neighbour of v.
	template <class Body>
	void ForEachSuccessor(NodeId v, const Body &body) const {
		const Adjacency &out = g.Out();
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
		order.clear();
		slot[s].dist = 0;
		slot[s].value = 1;
		if (!weighted) {
			order.push_back(s);
			for (size_t head = 0; head < order.size(); ++head) {
				NodeId v = order[head];
				double next_dist = slot[v].dist + 1, paths = slot[v].value;
				ForEachSuccessor(v, [&](NodeId w, double) {
					Slot &next = slot[w];
					if (next.dist < 0) {
						next.dist = next_dist;
						order.push_back(w);
					}
					if (next.dist == next_dist) {
						next.value += paths;
					}
				});
			}
		} else {
			using Item = std::pair<double, NodeId>;
			std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
			queue.push({0.0, s});
			while (!queue.empty()) {
				auto [d, v] = queue.top();
				queue.pop();
				if (state[v] || d > slot[v].dist) {
					continue;
				}
				state[v] = 1;
				order.push_back(v);
				ForEachSuccessor(v, [&](NodeId w, double weight) {
					if (state[w]) {
						return;
					}
					Slot &next = slot[w];
					double through = d + weight;
					if (next.dist < 0 || through < next.dist) {
						next.dist = through;
						next.value = slot[v].value;
						queue.push({through, w});
					} else if (through == next.dist) {
						next.value += slot[v].value;
					}
				});
			}
		}
		// Reverse settling order: every successor on a shortest path is done
		// before its predecessors (weighted: marked 2, as zero weights tie).
		for (size_t k = order.size(); k-- > 0;) {
			NodeId v = order[k];
			double sum = 0, here = slot[v].dist;
			ForEachSuccessor(v, [&](NodeId w, double weight) {
				const Slot &next = slot[w];
				if (w != v && next.dist == here + (weighted ? weight : 1.0) && (!weighted || state[w] == 2)) {
					sum += next.value;
				}
			});
			double paths = slot[v].value, dependency = paths * sum;
			if (v != s) {
				total[v] += dependency;
			}
			slot[v].value = (1 + dependency) / paths;
			if (weighted) {
				state[v] = 2;
			}
		}
		for (NodeId v : order) {
			slot[v] = Slot {};
			if (weighted) {
				state[v] = 0;
			}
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
	// A fixed number of accumulators from the size of the work, each filled by
	// one thread from a fixed run of sources, then added in order.
	size_t work = sources.size() * (g.Out().target.size() + n);
	size_t buckets = std::min<size_t>(sources.size(), work >= (size_t(1) << 22) ? 8 : 1);
	buckets = std::max<size_t>(buckets, 1);
	std::vector<std::vector<double>> partial(buckets);
	RunParts(buckets, [&](size_t b) {
		partial[b].assign(n, 0.0);
		BrandesWorker worker(g);
		for (size_t i = sources.size() * b / buckets; i < sources.size() * (b + 1) / buckets; ++i) {
			worker.Run(sources[i], partial[b]);
		}
	});
	std::vector<double> total(n, 0.0);
	for (const auto &part : partial) {
		for (size_t v = 0; v < n; ++v) {
			total[v] += part[v];
		}
	}
	if (n > 2) {
		double scale = 1.0 / (double(n - 1) * double(n - 2));
		if (sampled) {
			scale *= double(n) / double(num_pivots);
		}
		for (double &value : total) {
			value *= scale;
		}
	}
	return total;
}

} // namespace drev::graph
