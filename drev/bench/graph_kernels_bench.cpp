// Times building the compressed graph and the heavy kernels over an edge list
// read from a binary file of int32 (source, target) pairs, as a Python driver
// writes it next to a peer's timings of the same graph.
//
//   graph_kernels_bench EDGES [--nodes N] [--directed] [--repeat K] [--pivots P]
//
// Nodes are 0..N-1 (default: up to the largest id in the file). Prints a
// "<step> <median ms> [what it found]" line per step, the found figures
// (PageRank's iterations, the components, the triangles) for a glance
// against a peer's.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/kernels.hpp"

using namespace drev::graph;

namespace {

std::vector<EdgeTriple> ReadEdges(const std::string &path) {
	std::FILE *file = std::fopen(path.c_str(), "rb");
	if (!file) {
		throw std::runtime_error("cannot open " + path);
	}
	std::fseek(file, 0, SEEK_END);
	long bytes = std::ftell(file);
	std::fseek(file, 0, SEEK_SET);
	std::vector<int32_t> ends(size_t(std::max(bytes, 0L)) / sizeof(int32_t));
	size_t got = std::fread(ends.data(), sizeof(int32_t), ends.size(), file);
	std::fclose(file);
	if (bytes < 0 || got != ends.size() || size_t(bytes) % (2 * sizeof(int32_t)) != 0) {
		throw std::runtime_error(path + " does not hold whole (source, target) pairs of int32");
	}
	std::vector<EdgeTriple> edges(ends.size() / 2);
	for (size_t i = 0; i < edges.size(); ++i) {
		if (ends[2 * i] < 0 || ends[2 * i + 1] < 0) {
			throw std::runtime_error(path + ": edge " + std::to_string(i) + " has a negative node id");
		}
		edges[i] = {NodeId(ends[2 * i]), NodeId(ends[2 * i + 1]), 1.0};
	}
	return edges;
}

// The median of `repeat` runs of `step` in milliseconds.
double MedianMs(int repeat, const std::function<void()> &step) {
	std::vector<double> times;
	for (int i = 0; i < repeat; ++i) {
		auto start = std::chrono::steady_clock::now();
		step();
		times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
	}
	std::sort(times.begin(), times.end());
	return times[times.size() / 2];
}

int Run(int argc, char **argv) {
	if (argc < 2) {
		std::fprintf(stderr, "usage: %s EDGES [--nodes N] [--directed] [--repeat K] [--pivots P]\n", argv[0]);
		return 2;
	}
	std::string path = argv[1];
	int64_t nodes = -1, pivots = 100;
	int repeat = 3;
	bool directed = false;
	for (int i = 2; i < argc; ++i) {
		std::string flag = argv[i];
		auto value = [&]() -> std::string {
			if (i + 1 >= argc) {
				throw std::runtime_error(flag + " needs a value");
			}
			return argv[++i];
		};
		if (flag == "--nodes") {
			nodes = std::stoll(value());
		} else if (flag == "--directed") {
			directed = true;
		} else if (flag == "--repeat") {
			repeat = std::max(1, std::stoi(value()));
		} else if (flag == "--pivots") {
			pivots = std::stoll(value());
		} else {
			throw std::runtime_error("unknown flag " + flag);
		}
	}
	std::vector<EdgeTriple> edges = ReadEdges(path);
	if (nodes < 0) {
		nodes = 0;
		for (const auto &e : edges) {
			nodes = std::max<int64_t>(nodes, int64_t(std::max(e.source, e.target)) + 1);
		}
	}
	std::printf("graph %lld nodes %zu edges %s\n", (long long)nodes, edges.size(),
	            directed ? "directed" : "undirected");
	Csr g;
	double ms = MedianMs(repeat, [&] { g = Csr::Build(NodeId(nodes), edges, {directed, false, Aggregator::None}); });
	std::printf("build %.1f\n", ms);

	IterationResult pagerank;
	ms = MedianMs(repeat, [&] { pagerank = PageRank(g); });
	std::printf("pagerank %.1f %lld\n", ms, (long long)pagerank.iterations);

	std::vector<NodeId> wcc;
	ms = MedianMs(repeat, [&] { wcc = WeaklyConnectedComponents(g); });
	uint64_t components = 0;
	for (size_t u = 0; u < wcc.size(); ++u) {
		components += wcc[u] == u;
	}
	std::printf("wcc %.1f %llu\n", ms, (unsigned long long)components);

	// Hop distances from the node of highest degree: one search over the whole graph.
	NodeId hub = 0;
	for (NodeId u = 0; u < g.NumNodes(); ++u) {
		hub = g.Out().End(u) - g.Out().Begin(u) > g.Out().End(hub) - g.Out().Begin(hub) ? u : hub;
	}
	std::vector<ScoredPair> reached;
	ms = MedianMs(repeat, [&] { reached = Distances(g, {hub}); });
	std::printf("distances %.1f %zu\n", ms, reached.size());

	uint64_t triangles = 0;
	ms = MedianMs(repeat, [&] { triangles = NumTriangles(g); });
	std::printf("triangles %.1f %llu\n", ms, (unsigned long long)triangles);

	std::vector<double> betweenness;
	ms = MedianMs(repeat, [&] { betweenness = BetweennessCentrality(g, pivots); });
	std::printf("betweenness %.1f %lld\n", ms, (long long)pivots);
	return 0;
}

} // namespace

int main(int argc, char **argv) {
	try {
		return Run(argc, argv);
	} catch (const std::exception &error) {
		std::fprintf(stderr, "graph_kernels_bench: %s\n", error.what());
		return 1;
	}
}
