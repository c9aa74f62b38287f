// Components, acyclicity, the diameter's bounds, reachability and distances,
// triangles and clustering.
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <queue>
#include <stdexcept>

#include "common/threads.hpp"
#include "graph/kernels.hpp"
#include "graph/kernels_detail.hpp"

namespace drev::graph {

namespace {

// Node ranges [bounds[p], bounds[p + 1]) of about equal edge work.
std::vector<size_t> NodeRuns(const Adjacency &adjacency, size_t parts) {
	std::vector<size_t> start(adjacency.start.size());
	for (size_t u = 0; u < start.size(); ++u) {
		start[u] = size_t(adjacency.start[u]) + u; // a node costs a little even without edges
	}
	return BalancedRuns(start, parts);
}

// body(v) for every node an edge leaves v towards (Out), both ways when undirected.
template <class Body>
void ForEachOut(const Csr &g, NodeId v, const Body &body) {
	const Adjacency &out = g.Out();
	for (uint64_t i = out.Begin(v); i < out.End(v); ++i) {
		body(out.target[i]);
	}
}

// Hop distances from s along out-edges (both ways when undirected) into dist
// (-1: not reached), the reached nodes into `reached` level by level.
//
// Level by level, each level found one of two ways: from the frontier outwards
// (each frontier node's out-edges), or, once the frontier's edges outnumber a
// fraction of those of the nodes not yet reached, from the unreached nodes
// inwards (each looks for an in-neighbour in the frontier and stops at the
// first). On a graph with hubs the middle levels hold most nodes, and the
// inward steps look at a small part of their edges. Both find the same
// levels, so the distances do not depend on the choice.
void Bfs(const Csr &g, NodeId s, std::vector<int32_t> &dist, std::vector<NodeId> &reached,
         std::vector<uint64_t> &frontier_bits) {
	// The inward step pays a pass over every node; taken while the frontier's
	// edges are above 1/kInwardShare of the unexplored ones.
	constexpr uint64_t kInwardShare = 14;
	const Adjacency &out = g.Out(), &in = g.In();
	const size_t n = g.NumNodes();
	reached.clear();
	reached.push_back(s);
	dist[s] = 0;
	uint64_t unexplored = out.target.size() - (out.End(s) - out.Begin(s));
	uint64_t frontier_edges = out.End(s) - out.Begin(s);
	size_t begin = 0;
	for (int32_t level = 0; begin < reached.size(); ++level) {
		const size_t end = reached.size();
		uint64_t next_edges = 0;
		if (frontier_edges * kInwardShare > unexplored && n >= 1024) {
			frontier_bits.assign((n + 63) / 64, 0);
			for (size_t i = begin; i < end; ++i) {
				frontier_bits[reached[i] >> 6] |= uint64_t(1) << (reached[i] & 63);
			}
			for (NodeId v = 0; v < n; ++v) {
				if (dist[v] >= 0) {
					continue;
				}
				for (uint64_t e = in.Begin(v); e < in.End(v); ++e) {
					NodeId u = in.target[e];
					if (frontier_bits[u >> 6] >> (u & 63) & 1) {
						dist[v] = level + 1;
						reached.push_back(v);
						next_edges += out.End(v) - out.Begin(v);
						break;
					}
				}
			}
		} else {
			for (size_t i = begin; i < end; ++i) {
				NodeId v = reached[i];
				for (uint64_t e = out.Begin(v); e < out.End(v); ++e) {
					NodeId w = out.target[e];
					if (dist[w] < 0) {
						dist[w] = level + 1;
						reached.push_back(w);
						next_edges += out.End(w) - out.Begin(w);
					}
				}
			}
		}
		unexplored -= std::min(unexplored, next_edges);
		frontier_edges = next_edges;
		begin = end;
	}
}

void Bfs(const Csr &g, NodeId s, std::vector<int32_t> &dist, std::vector<NodeId> &reached) {
	thread_local std::vector<uint64_t> frontier_bits;
	Bfs(g, s, dist, reached, frontier_bits);
}

// The reached nodes in id order: a pass over the ids when they are many,
// else a sort of the list.
void SortReached(const std::vector<int32_t> &dist, std::vector<NodeId> &reached) {
	if (reached.size() * 16 < dist.size()) {
		std::sort(reached.begin(), reached.end());
		return;
	}
	size_t at = 0;
	for (NodeId v = 0; v < dist.size() && at < reached.size(); ++v) {
		if (dist[v] >= 0) {
			reached[at++] = v;
		}
	}
}

// Threads for a search from each of `sources` (never more than sources).
size_t SourceParts(const Csr &g, size_t sources) {
	size_t per_source = g.Out().target.size() + g.NumNodes();
	return std::min(ThreadsFor(sources * per_source, size_t(1) << 16), std::max<size_t>(sources, 1));
}

} // namespace

std::vector<NodeId> WeaklyConnectedComponents(const Csr &g) {
	size_t n = g.NumNodes();
	// A concurrent union-find that always hangs the larger root under the
	// smaller: parents only decrease, so each root is its set's smallest id.
	std::vector<std::atomic<NodeId>> parent(n);
	for (size_t u = 0; u < n; ++u) {
		parent[u].store(NodeId(u), std::memory_order_relaxed);
	}
	auto find = [&](NodeId x) {
		while (true) {
			NodeId p = parent[x].load(std::memory_order_relaxed);
			if (p == x) {
				return x;
			}
			NodeId grand = parent[p].load(std::memory_order_relaxed);
			if (grand != p) {
				parent[x].compare_exchange_weak(p, grand, std::memory_order_relaxed);
			}
			x = grand;
		}
	};
	const Adjacency &out = g.Out();
	size_t parts = ThreadsFor(out.target.size());
	std::vector<size_t> runs = NodeRuns(out, parts);
	RunParts(parts, [&](size_t p) {
		for (size_t u = runs[p]; u < runs[p + 1]; ++u) {
			for (uint64_t i = out.Begin(NodeId(u)); i < out.End(NodeId(u)); ++i) {
				NodeId a = NodeId(u), b = out.target[i];
				while (true) {
					a = find(a);
					b = find(b);
					if (a == b) {
						break;
					}
					if (a < b) {
						std::swap(a, b);
					}
					NodeId expected = a;
					if (parent[a].compare_exchange_strong(expected, b, std::memory_order_relaxed)) {
						break;
					}
				}
			}
		}
	});
	std::vector<NodeId> label(n);
	for (size_t u = 0; u < n; ++u) {
		label[u] = find(NodeId(u));
	}
	return label;
}

bool IsConnected(const Csr &g) {
	if (g.NumNodes() == 0) {
		return false;
	}
	for (NodeId label : WeaklyConnectedComponents(g)) {
		if (label != 0) {
			return false;
		}
	}
	return true;
}

bool IsAcyclic(const Csr &g) {
	size_t n = g.NumNodes();
	if (!g.Directed()) {
		std::vector<NodeId> label = WeaklyConnectedComponents(g);
		uint64_t components = 0;
		for (size_t u = 0; u < n; ++u) {
			components += label[u] == u;
		}
		return g.NumEdges() + components == n;
	}
	std::vector<uint64_t> indegree(n);
	for (size_t v = 0; v < n; ++v) {
		indegree[v] = g.In().End(NodeId(v)) - g.In().Begin(NodeId(v));
	}
	std::vector<NodeId> ready;
	for (size_t v = 0; v < n; ++v) {
		if (indegree[v] == 0) {
			ready.push_back(NodeId(v));
		}
	}
	size_t removed = 0;
	while (!ready.empty()) {
		NodeId v = ready.back();
		ready.pop_back();
		++removed;
		ForEachOut(g, v, [&](NodeId w) {
			if (--indegree[w] == 0) {
				ready.push_back(w);
			}
		});
	}
	return removed == n;
}

DiameterBounds DiameterRange(const Csr &g, uint64_t exact_budget) {
	size_t n = g.NumNodes();
	DiameterBounds bounds;
	if (n == 0) {
		return bounds;
	}
	uint64_t entries = g.Out().target.size();
	if (double(n) * double(n + entries) <= double(exact_budget)) {
		size_t parts = SourceParts(g, n);
		std::vector<int64_t> longest(parts, 0);
		RunParts(parts, [&](size_t p) {
			std::vector<int32_t> dist(n, -1);
			std::vector<NodeId> reached;
			for (size_t s = n * p / parts; s < n * (p + 1) / parts; ++s) {
				Bfs(g, NodeId(s), dist, reached);
				longest[p] = std::max<int64_t>(longest[p], dist[reached.back()]);
				for (NodeId v : reached) {
					dist[v] = -1;
				}
			}
		});
		bounds.min = bounds.max = *std::max_element(longest.begin(), longest.end());
		return bounds;
	}
	std::vector<int32_t> dist(n, -1), second(n, -1);
	std::vector<NodeId> reached, reached_second;
	std::vector<char> seen(n, 0);
	if (!g.Directed()) {
		// One search per component from its smallest node, then one from the
		// farthest node found: eccentricities bound the diameter from below,
		// twice any of them from above.
		for (size_t s = 0; s < n; ++s) {
			if (seen[s]) {
				continue;
			}
			Bfs(g, NodeId(s), dist, reached);
			NodeId far = reached.back();
			int64_t ecc = dist[far];
			Bfs(g, far, second, reached_second);
			bounds.min = std::max<int64_t>({bounds.min, ecc, second[reached_second.back()]});
			bounds.max = std::max<int64_t>(bounds.max, 2 * ecc);
			for (NodeId v : reached) {
				seen[v] = 1;
				dist[v] = -1;
			}
			for (NodeId v : reached_second) {
				second[v] = -1;
			}
		}
		return bounds;
	}
	// Directed: sweeps from the node with most out-edges and onwards from the
	// farthest node each time give the lower bound; n - 1 bounds any path.
	NodeId start = 0;
	for (size_t u = 0; u < n; ++u) {
		if (g.Out().End(NodeId(u)) - g.Out().Begin(NodeId(u)) > g.Out().End(start) - g.Out().Begin(start)) {
			start = NodeId(u);
		}
	}
	for (int sweep = 0; sweep < 4; ++sweep) {
		Bfs(g, start, dist, reached);
		bounds.min = std::max<int64_t>(bounds.min, dist[reached.back()]);
		start = reached.back();
		for (NodeId v : reached) {
			dist[v] = -1;
		}
	}
	bounds.max = std::max<int64_t>(bounds.min, int64_t(n) - 1);
	return bounds;
}

std::vector<NodePair> Reachable(const Csr &g, const NodeList &from) {
	NodeList sources = EveryNodeOr(g, from);
	size_t n = g.NumNodes();
	size_t parts = SourceParts(g, sources.size());
	std::vector<std::vector<NodePair>> found(parts);
	RunParts(parts, [&](size_t p) {
		std::vector<int32_t> dist(n, -1);
		std::vector<NodeId> reached;
		for (size_t i = sources.size() * p / parts; i < sources.size() * (p + 1) / parts; ++i) {
			NodeId s = sources[i];
			Bfs(g, s, dist, reached);
			SortReached(dist, reached);
			found[p].reserve(found[p].size() + reached.size());
			for (NodeId v : reached) {
				found[p].emplace_back(s, v);
				dist[v] = -1;
			}
		}
	});
	if (parts == 1) {
		return std::move(found[0]);
	}
	std::vector<NodePair> pairs;
	for (auto &part : found) {
		pairs.insert(pairs.end(), part.begin(), part.end());
	}
	return pairs;
}

std::vector<ScoredPair> Distances(const Csr &g, const NodeList &from) {
	NodeList sources = EveryNodeOr(g, from);
	if (g.Weighted()) {
		RequireNonNegativeWeights(g, "distance");
	}
	size_t n = g.NumNodes();
	size_t parts = SourceParts(g, sources.size());
	std::vector<std::vector<ScoredPair>> found(parts);
	RunParts(parts, [&](size_t p) {
		std::vector<NodeId> reached;
		if (!g.Weighted()) {
			std::vector<int32_t> hops(n, -1);
			for (size_t i = sources.size() * p / parts; i < sources.size() * (p + 1) / parts; ++i) {
				NodeId s = sources[i];
				Bfs(g, s, hops, reached);
				SortReached(hops, reached);
				found[p].reserve(found[p].size() + reached.size());
				for (NodeId v : reached) {
					found[p].push_back({s, v, double(hops[v])});
					hops[v] = -1;
				}
			}
			return;
		}
		std::vector<double> dist(n, -1.0);
		std::vector<char> done(n, 0);
		for (size_t i = sources.size() * p / parts; i < sources.size() * (p + 1) / parts; ++i) {
			NodeId s = sources[i];
			reached.clear();
			const Adjacency &out = g.Out();
			SettleLeastSums(
			    s, dist, done,
			    [&](NodeId v, const auto &body) {
				    for (uint64_t e = out.Begin(v); e < out.End(v); ++e) {
					    body(out.target[e], out.Weight(e));
				    }
			    },
			    [&](NodeId v) { reached.push_back(v); }, [](NodeId, NodeId) {}, [](NodeId, NodeId) {});
			std::sort(reached.begin(), reached.end());
			for (NodeId v : reached) {
				found[p].push_back({s, v, dist[v]});
				dist[v] = -1;
				done[v] = 0;
			}
		}
	});
	if (parts == 1) {
		return std::move(found[0]);
	}
	std::vector<ScoredPair> pairs;
	for (auto &part : found) {
		pairs.insert(pairs.end(), part.begin(), part.end());
	}
	return pairs;
}

namespace {

// The simple undirected graph oriented from lower to higher (degree, id):
// each triangle is found once, at its lowest node, as (u, v, w) with v, w in
// forward(u) and w in forward(v). Orienting towards the hubs keeps every
// forward list short (below the square root of twice the edges).
struct Oriented {
	Adjacency forward;
	NodeId n = 0;
	std::vector<size_t> runs; // node runs of about equal triangle work, one per thread

	explicit Oriented(const Csr &g) : n(g.NumNodes()) {
		Adjacency simple = SimpleUndirected(g);
		auto degree = [&](NodeId u) { return simple.End(u) - simple.Begin(u); };
		auto before = [&](NodeId a, NodeId b) {
			return degree(a) < degree(b) || (degree(a) == degree(b) && a < b);
		};
		size_t parts = ThreadsFor(simple.target.size() + n);
		std::vector<size_t> simple_runs = NodeRuns(simple, parts);
		std::vector<uint64_t> kept(size_t(n) + 1, 0);
		RunParts(parts, [&](size_t p) {
			for (size_t u = simple_runs[p]; u < simple_runs[p + 1]; ++u) {
				uint64_t count = 0;
				for (uint64_t i = simple.Begin(NodeId(u)); i < simple.End(NodeId(u)); ++i) {
					count += before(NodeId(u), simple.target[i]);
				}
				kept[u + 1] = count;
			}
		});
		for (size_t u = 0; u < n; ++u) {
			kept[u + 1] += kept[u];
		}
		forward.start = std::move(kept);
		forward.target.resize(forward.start.back());
		RunParts(parts, [&](size_t p) {
			for (size_t u = simple_runs[p]; u < simple_runs[p + 1]; ++u) {
				uint64_t at = forward.Begin(NodeId(u));
				for (uint64_t i = simple.Begin(NodeId(u)); i < simple.End(NodeId(u)); ++i) {
					if (before(NodeId(u), simple.target[i])) {
						forward.target[at++] = simple.target[i];
					}
				}
			}
		});
		// The work at u: its forward list marked and unmarked, and every
		// forward neighbour's list scanned.
		std::vector<size_t> cost(size_t(n) + 1, 0);
		RunParts(parts, [&](size_t p) {
			for (size_t u = simple_runs[p]; u < simple_runs[p + 1]; ++u) {
				size_t work = 1 + 2 * (forward.End(NodeId(u)) - forward.Begin(NodeId(u)));
				for (uint64_t i = forward.Begin(NodeId(u)); i < forward.End(NodeId(u)); ++i) {
					NodeId v = forward.target[i];
					work += forward.End(v) - forward.Begin(v);
				}
				cost[u + 1] = work;
			}
		});
		for (size_t u = 0; u < n; ++u) {
			cost[u + 1] += cost[u];
		}
		runs = BalancedRuns(cost, ThreadsFor(cost.back(), size_t(1) << 20));
	}

	// body(part, u, v, w) for every triangle, parts over threads; returns the
	// number of parts.
	template <class Body>
	size_t ForEachTriangle(const Body &body) const {
		size_t parts = runs.size() - 1;
		RunParts(parts, [&](size_t p) {
			// forward(u) marked, so each w of forward(v) is one lookup.
			std::vector<char> marked(n, 0);
			for (size_t u = runs[p]; u < runs[p + 1]; ++u) {
				uint64_t first = forward.Begin(NodeId(u)), end = forward.End(NodeId(u));
				if (end - first < 2) {
					continue;
				}
				for (uint64_t i = first; i < end; ++i) {
					marked[forward.target[i]] = 1;
				}
				for (uint64_t i = first; i < end; ++i) {
					NodeId v = forward.target[i];
					for (uint64_t j = forward.Begin(v); j < forward.End(v); ++j) {
						NodeId w = forward.target[j];
						if (marked[w]) {
							body(p, NodeId(u), v, w);
						}
					}
				}
				for (uint64_t i = first; i < end; ++i) {
					marked[forward.target[i]] = 0;
				}
			}
		});
		return parts;
	}
};

} // namespace

std::vector<NodeTriple> Triangles(const Csr &g, bool unique) {
	Oriented oriented(g);
	std::vector<std::vector<NodeTriple>> found(8);
	oriented.ForEachTriangle([&](size_t p, NodeId u, NodeId v, NodeId w) {
		NodeId t[3] = {u, v, w};
		std::sort(t, t + 3);
		if (unique) {
			found[p].push_back({t[0], t[1], t[2]});
			return;
		}
		do {
			found[p].push_back({t[0], t[1], t[2]});
		} while (std::next_permutation(t, t + 3));
	});
	std::vector<NodeTriple> triangles;
	for (auto &part : found) {
		triangles.insert(triangles.end(), part.begin(), part.end());
	}
	std::sort(triangles.begin(), triangles.end());
	return triangles;
}

std::vector<uint64_t> TriangleCounts(const Csr &g) {
	Oriented oriented(g);
	size_t n = g.NumNodes();
	std::vector<std::vector<uint64_t>> counts(8);
	oriented.ForEachTriangle([&](size_t p, NodeId u, NodeId v, NodeId w) {
		if (counts[p].empty()) {
			counts[p].assign(n, 0);
		}
		++counts[p][u];
		++counts[p][v];
		++counts[p][w];
	});
	std::vector<uint64_t> total(n, 0);
	for (const auto &part : counts) {
		for (size_t u = 0; u < part.size(); ++u) {
			total[u] += part[u];
		}
	}
	return total;
}

uint64_t NumTriangles(const Csr &g) {
	Oriented oriented(g);
	std::vector<uint64_t> counts(8, 0);
	oriented.ForEachTriangle([&](size_t p, NodeId, NodeId, NodeId) { ++counts[p]; });
	uint64_t total = 0;
	for (uint64_t c : counts) {
		total += c;
	}
	return total;
}

std::vector<double> LocalClustering(const Csr &g) {
	std::vector<uint64_t> triangles = TriangleCounts(g);
	Adjacency simple = SimpleUndirected(g);
	std::vector<double> coefficient(g.NumNodes(), 0.0);
	for (NodeId u = 0; u < g.NumNodes(); ++u) {
		double d = double(simple.End(u) - simple.Begin(u));
		if (d >= 2) {
			coefficient[u] = 2.0 * double(triangles[u]) / (d * (d - 1));
		}
	}
	return coefficient;
}

double AverageClustering(const Csr &g) {
	std::vector<double> coefficient = LocalClustering(g);
	if (coefficient.empty()) {
		return 0;
	}
	double sum = 0;
	for (double c : coefficient) {
		sum += c;
	}
	return sum / double(coefficient.size());
}

} // namespace drev::graph
