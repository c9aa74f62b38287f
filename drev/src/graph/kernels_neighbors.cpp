// Neighbours, degrees and the neighbourhood similarity scores.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "graph/kernels.hpp"
#include "graph/kernels_detail.hpp"

namespace drev::graph {

namespace {

Adjacency DistinctOneWay(const Csr &g, const Adjacency &side) {
	Adjacency result;
	result.start.assign(size_t(g.NumNodes()) + 1, 0);
	result.target.reserve(side.target.size());
	for (NodeId u = 0; u < g.NumNodes(); ++u) {
		for (uint64_t i = side.Begin(u); i < side.End(u); ++i) {
			if (i == side.Begin(u) || side.target[i] != side.target[i - 1]) {
				result.target.push_back(side.target[i]);
			}
		}
		result.start[u + 1] = result.target.size();
	}
	return result;
}

// Calls `visit` with every node in both sorted neighbour lists of u and v.
template <class Visit>
void ForEachCommon(const Adjacency &nbr, NodeId u, NodeId v, Visit &&visit) {
	uint64_t a = nbr.Begin(u), ae = nbr.End(u), b = nbr.Begin(v), be = nbr.End(v);
	while (a < ae && b < be) {
		NodeId x = nbr.target[a], y = nbr.target[b];
		if (x < y) {
			++a;
		} else if (y < x) {
			++b;
		} else {
			visit(x);
			++a;
			++b;
		}
	}
}

size_t CountCommon(const Adjacency &nbr, NodeId u, NodeId v) {
	size_t common = 0;
	ForEachCommon(nbr, u, v, [&](NodeId x) { common += x != u && x != v; });
	return common;
}

struct Scorer {
	const Adjacency &nbr;
	const std::vector<uint64_t> &degree;
	Similarity measure;

	double operator()(NodeId u, NodeId v) const {
		double nu = double(nbr.End(u) - nbr.Begin(u)), nv = double(nbr.End(v) - nbr.Begin(v));
		switch (measure) {
		case Similarity::Jaccard: {
			double common_all = 0; // the union counts u and v as members too
			ForEachCommon(nbr, u, v, [&](NodeId) { ++common_all; });
			double united = nu + nv - common_all;
			return united == 0 ? 0.0 : double(CountCommon(nbr, u, v)) / united;
		}
		case Similarity::Cosine:
			return nu == 0 || nv == 0 ? 0.0 : double(CountCommon(nbr, u, v)) / std::sqrt(nu * nv);
		case Similarity::AdamicAdar: {
			double sum = 0;
			ForEachCommon(nbr, u, v, [&](NodeId x) {
				// Below degree 2 only when u == v: such a term counts 0, not 1 / log 1.
				if (x != u && x != v && degree[x] >= 2) {
					sum += 1.0 / std::log(double(degree[x]));
				}
			});
			return sum;
		}
		case Similarity::PreferentialAttachment:
			return double(degree[u]) * double(degree[v]);
		}
		return 0;
	}
};

} // namespace

std::vector<NodePair> Neighbours(const Csr &g, Direction direction, const NodeList &of) {
	NodeList sources = EveryNodeOr(g, of);
	Adjacency nbr;
	switch (direction) {
	case Direction::Both:
		nbr = DistinctNeighbours(g);
		break;
	case Direction::In:
		nbr = DistinctOneWay(g, g.In());
		break;
	case Direction::Out:
		nbr = DistinctOneWay(g, g.Out());
		break;
	}
	std::vector<NodePair> pairs;
	for (NodeId u : sources) {
		for (uint64_t i = nbr.Begin(u); i < nbr.End(u); ++i) {
			pairs.emplace_back(u, nbr.target[i]);
		}
	}
	return pairs;
}

std::vector<NodeTriple> CommonNeighbours(const Csr &g, const NodeList &from, const NodeList &to) {
	NodeList sources = EveryNodeOr(g, from);
	std::vector<char> wanted(g.NumNodes(), to.empty() ? 1 : 0);
	for (NodeId v : EveryNodeOr(g, to)) {
		wanted[v] = 1;
	}
	Adjacency nbr = DistinctNeighbours(g);
	std::vector<NodeTriple> triples, mine;
	for (NodeId u : sources) {
		mine.clear();
		for (uint64_t i = nbr.Begin(u); i < nbr.End(u); ++i) {
			NodeId w = nbr.target[i];
			if (w == u) {
				continue;
			}
			for (uint64_t j = nbr.Begin(w); j < nbr.End(w); ++j) {
				NodeId v = nbr.target[j];
				if (v != u && v != w && wanted[v]) {
					mine.push_back({u, v, w});
				}
			}
		}
		std::sort(mine.begin(), mine.end());
		triples.insert(triples.end(), mine.begin(), mine.end());
	}
	return triples;
}

std::vector<uint64_t> Degrees(const Csr &g, Direction direction) {
	std::vector<uint64_t> degree(g.NumNodes(), 0);
	auto add = [&](const Adjacency &side) {
		for (NodeId u = 0; u < g.NumNodes(); ++u) {
			degree[u] += side.End(u) - side.Begin(u);
		}
	};
	if (!g.Directed()) {
		add(g.Out());
		for (NodeId u = 0; u < g.NumNodes(); ++u) {
			const Adjacency &out = g.Out();
			for (uint64_t i = out.Begin(u); i < out.End(u); ++i) {
				degree[u] += out.target[i] == u;
			}
		}
		return degree;
	}
	if (direction != Direction::In) {
		add(g.Out());
	}
	if (direction != Direction::Out) {
		add(g.In());
	}
	return degree;
}

std::vector<double> WeightedDegrees(const Csr &g, Direction direction) {
	std::vector<double> degree(g.NumNodes(), 0.0);
	auto add = [&](const Adjacency &side, bool loops_twice) {
		for (NodeId u = 0; u < g.NumNodes(); ++u) {
			for (uint64_t i = side.Begin(u); i < side.End(u); ++i) {
				degree[u] += side.Weight(i) * (loops_twice && side.target[i] == u ? 2.0 : 1.0);
			}
		}
	};
	if (!g.Directed()) {
		add(g.Out(), true);
		return degree;
	}
	if (direction != Direction::In) {
		add(g.Out(), false);
	}
	if (direction != Direction::Out) {
		add(g.In(), false);
	}
	return degree;
}

std::vector<double> DegreeCentrality(const Csr &g) {
	NodeId n = g.NumNodes();
	if (n <= 1) {
		return std::vector<double>(n, 1.0);
	}
	std::vector<uint64_t> degree = Degrees(g, Direction::Both);
	std::vector<double> centrality(n);
	for (NodeId u = 0; u < n; ++u) {
		centrality[u] = double(degree[u]) / double(n - 1);
	}
	return centrality;
}

std::vector<ScoredPair> ScorePairs(const Csr &g, Similarity measure, const std::vector<NodePair> &pairs) {
	for (const auto &[u, v] : pairs) {
		EveryNodeOr(g, {u, v});
	}
	Adjacency nbr = DistinctNeighbours(g);
	std::vector<uint64_t> degree = Degrees(g, Direction::Both);
	Scorer score {nbr, degree, measure};
	std::vector<ScoredPair> scored;
	scored.reserve(pairs.size());
	for (const auto &[u, v] : pairs) {
		scored.push_back({u, v, score(u, v)});
	}
	return scored;
}

std::vector<ScoredPair> SimilarPairs(const Csr &g, Similarity measure, const NodeList &from) {
	NodeList sources = EveryNodeOr(g, from);
	Adjacency nbr = DistinctNeighbours(g);
	std::vector<uint64_t> degree = Degrees(g, Direction::Both);
	Scorer score {nbr, degree, measure};
	std::vector<ScoredPair> scored;
	std::vector<NodeId> partners;
	for (NodeId u : sources) {
		partners.clear();
		for (uint64_t i = nbr.Begin(u); i < nbr.End(u); ++i) {
			NodeId w = nbr.target[i];
			for (uint64_t j = w == u ? nbr.End(w) : nbr.Begin(w); j < nbr.End(w); ++j) {
				NodeId v = nbr.target[j];
				if (v != u && v != w) {
					partners.push_back(v);
				}
			}
		}
		std::sort(partners.begin(), partners.end());
		partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
		for (NodeId v : partners) {
			scored.push_back({u, v, score(u, v)});
		}
	}
	return scored;
}

} // namespace drev::graph
