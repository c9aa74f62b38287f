// The path search against a brute force written plainly here: every walk of
// small random graphs (cycles, self-loops, parallel edges under different
// labels, duplicate rows) is listed up to a length bound, matched against the
// pattern with std::regex (labels as letters), filtered by the restrictor's
// definition and selected per (source, target) pair by the selector's
// definition; the search must give exactly those paths in the same order.
// Then the regex syntax and its refusals, the budget, and the thread pool's
// ordering.
#include <gtest/gtest.h>
#include <limits>
#include <thread>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <tuple>

#include "engine/interrupt.hpp"
#include "paths/walk.hpp"

using namespace drev::paths;

namespace {

const std::vector<std::string> kLabels {"follows", "works at", "x"};

// ---------------------------------------------------------------- patterns

struct Tree {
	enum Kind { Label, Seq, Alt, Repeat } kind = Label;
	int label = 0;
	int min = 0, max = 0;
	bool unbounded = false;
	std::vector<Tree> kids;
};

Tree RandomTree(std::mt19937 &rng, int labels, int depth) {
	Tree t;
	int pick = depth <= 0 ? 0 : int(rng() % 4);
	t.kind = Tree::Kind(pick);
	if (t.kind == Tree::Label) {
		t.label = int(rng() % labels);
		return t;
	}
	if (t.kind == Tree::Repeat) {
		t.kids.push_back(RandomTree(rng, labels, depth - 1));
		t.min = int(rng() % 3);
		t.unbounded = rng() % 3 == 0;
		t.max = t.min + int(rng() % 3);
		return t;
	}
	int kids = 2 + int(rng() % 2);
	for (int i = 0; i < kids; ++i) {
		t.kids.push_back(RandomTree(rng, labels, depth - 1));
	}
	return t;
}

// The text the library writes: every child parenthesised.
std::string Print(const Tree &t) {
	std::string out;
	switch (t.kind) {
	case Tree::Label:
		return "`" + kLabels[t.label] + "`";
	case Tree::Seq:
	case Tree::Alt:
		for (size_t i = 0; i < t.kids.size(); ++i) {
			out += (i ? (t.kind == Tree::Seq ? " . " : "|") : "") + ("(" + Print(t.kids[i]) + ")");
		}
		return out;
	case Tree::Repeat:
		out = "(" + Print(t.kids[0]) + ")";
		if (t.min == 0 && !t.unbounded && t.max == 1) {
			return out + "?";
		}
		if (t.min == 0 && t.unbounded) {
			return out + "*";
		}
		if (t.min == 1 && t.unbounded) {
			return out + "+";
		}
		if (t.unbounded) {
			return out + "{" + std::to_string(t.min) + ",}";
		}
		return out + "{" + std::to_string(t.min) + "," + std::to_string(t.max) + "}";
	}
	return out;
}

// The same pattern for std::regex, label i as the letter 'a' + i.
std::string Ecma(const Tree &t) {
	std::string out;
	switch (t.kind) {
	case Tree::Label:
		return std::string(1, char('a' + t.label));
	case Tree::Seq:
		for (auto &k : t.kids) {
			out += "(?:" + Ecma(k) + ")";
		}
		return out;
	case Tree::Alt:
		for (size_t i = 0; i < t.kids.size(); ++i) {
			out += (i ? "|" : "") + ("(?:" + Ecma(t.kids[i]) + ")");
		}
		return "(?:" + out + ")";
	case Tree::Repeat:
		return "(?:" + Ecma(t.kids[0]) + "){" + std::to_string(t.min) + "," +
		       (t.unbounded ? "" : std::to_string(t.max)) + "}";
	}
	return out;
}

// The longest word the pattern matches; -1 when unbounded.
int MaxLength(const Tree &t) {
	int best = 0;
	switch (t.kind) {
	case Tree::Label:
		return 1;
	case Tree::Seq:
		for (auto &k : t.kids) {
			int m = MaxLength(k);
			if (m < 0) {
				return -1;
			}
			best += m;
		}
		return best;
	case Tree::Alt:
		for (auto &k : t.kids) {
			int m = MaxLength(k);
			if (m < 0) {
				return -1;
			}
			best = std::max(best, m);
		}
		return best;
	case Tree::Repeat: {
		int m = MaxLength(t.kids[0]);
		if (m == 0) {
			return 0;
		}
		if (m < 0 || t.unbounded) {
			return -1;
		}
		return m * t.max;
	}
	}
	return best;
}

// ---------------------------------------------------------------- brute force

using HopKey = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>; // from, label, to, field

HopKey KeyOf(const Hop &h) {
	return {h.from, h.label, h.to, h.field};
}

struct Row {
	uint32_t source, target, length;
	uint64_t group, rank;
	std::vector<HopKey> hops;
	bool operator==(const Row &o) const {
		return std::tie(source, target, length, group, rank, hops) ==
		       std::tie(o.source, o.target, o.length, o.group, o.rank, o.hops);
	}
};

std::string Show(const Row &r) {
	std::string out = std::to_string(r.source) + "->" + std::to_string(r.target) + " len " +
	                  std::to_string(r.length) + " g" + std::to_string(r.group) + " r" + std::to_string(r.rank) + " [";
	for (auto &[f, l, t, d] : r.hops) {
		out += " " + std::to_string(f) + "-" + std::string(1, char('a' + l)) + "->" + std::to_string(t);
		if (d != kNoField) {
			out += "#" + std::to_string(d);
		}
	}
	return out + " ]";
}

std::string ShowAll(const std::vector<Row> &rows) {
	std::string out;
	for (auto &r : rows) {
		out += "  " + Show(r) + "\n";
	}
	return out;
}

bool AdmittedPlainly(Restrictor r, uint32_t source, const std::vector<HopKey> &hops) {
	std::vector<uint32_t> nodes {source};
	for (auto &h : hops) {
		nodes.push_back(std::get<2>(h));
	}
	switch (r) {
	case Restrictor::Walk:
		return true;
	case Restrictor::Trail:
		return std::set<HopKey>(hops.begin(), hops.end()).size() == hops.size();
	case Restrictor::Simple:
		for (size_t i = 0; i < nodes.size(); ++i) {
			for (size_t j = i + 1; j < nodes.size(); ++j) {
				if (nodes[i] == nodes[j] && !(i == 0 && j == nodes.size() - 1)) {
					return false;
				}
			}
		}
		return true;
	case Restrictor::Acyclic:
		return std::set<uint32_t>(nodes.begin(), nodes.end()).size() == nodes.size();
	}
	return false;
}

// Every admitted walk from `source` of at most `bound` hops whose labels
// match, in (length, hop order). A walk the restrictor refuses has no admitted
// extension, so refused prefixes are not extended.
std::vector<std::vector<HopKey>> Walks(const std::set<HopKey> &edges, uint32_t source, int bound,
                                       Restrictor restrictor, const std::regex &pattern) {
	std::vector<std::vector<HopKey>> out {{}};
	std::vector<std::vector<HopKey>> layer {{}};
	for (int length = 1; length <= bound; ++length) {
		std::vector<std::vector<HopKey>> next;
		for (auto &walk : layer) {
			uint32_t at = walk.empty() ? source : std::get<2>(walk.back());
			for (auto &e : edges) {
				if (std::get<0>(e) == at) {
					next.push_back(walk);
					next.back().push_back(e);
					if (!AdmittedPlainly(restrictor, source, next.back())) {
						next.pop_back();
					}
				}
			}
		}
		std::sort(next.begin(), next.end());
		out.insert(out.end(), next.begin(), next.end());
		layer.swap(next);
	}
	std::vector<std::vector<HopKey>> matching;
	for (auto &walk : out) {
		std::string word;
		for (auto &h : walk) {
			word += char('a' + std::get<1>(h));
		}
		if (std::regex_match(word, pattern)) {
			matching.push_back(std::move(walk));
		}
	}
	return matching;
}

// The selector's choice among `walks` (admitted, matching, in order) per target.
std::vector<Row> Select(const std::vector<std::vector<HopKey>> &walks, uint32_t source, Selector selector,
                        uint64_t k) {
	struct PerTarget {
		uint64_t count = 0, groups = 0, rank = 0;
		uint32_t first = 0, last = 0;
	};
	std::map<uint32_t, PerTarget> seen;
	std::vector<Row> out;
	for (auto &walk : walks) {
		uint32_t target = walk.empty() ? source : std::get<2>(walk.back());
		uint32_t length = uint32_t(walk.size());
		PerTarget &p = seen[target];
		Row row {source, target, length, 0, 0, walk};
		bool keep = false;
		switch (selector) {
		case Selector::Any:
		case Selector::AnyShortest:
			keep = p.count == 0;
			break;
		case Selector::Reachable:
			keep = p.count == 0;
			row.hops.clear();
			break;
		case Selector::AllShortest:
			keep = p.count == 0 || length == p.first;
			break;
		case Selector::ShortestK:
		case Selector::AnyK:
			keep = p.count < k;
			break;
		case Selector::ShortestKGroups:
			if (p.count == 0 || length != p.last) {
				++p.groups;
				p.rank = 0;
			}
			keep = p.groups <= k;
			row.group = p.groups;
			row.rank = ++p.rank;
			break;
		case Selector::AllWalks:
			keep = true;
			break;
		}
		if (p.count++ == 0) {
			p.first = length;
		}
		p.last = length;
		if (keep) {
			out.push_back(row);
		}
	}
	return out;
}

std::vector<Row> Collect(const Graph &graph, const Pattern &pattern, const std::vector<uint32_t> &sources,
                     const SearchOptions &options) {
	std::vector<Row> rows;
	Search(graph, pattern, sources, options, [&](const FoundPath &p) {
		Row row {p.source, p.target, p.length, p.group, p.rank, {}};
		for (auto &h : p.hops) {
			row.hops.push_back(KeyOf(h));
		}
		rows.push_back(row);
	});
	return rows;
}

const Selector kSelectors[] = {Selector::Any,       Selector::AnyShortest,     Selector::AllShortest,
                               Selector::Reachable, Selector::ShortestK,       Selector::ShortestKGroups,
                               Selector::AnyK,      Selector::AllWalks};
const Restrictor kRestrictors[] = {Restrictor::Walk, Restrictor::Trail, Restrictor::Simple, Restrictor::Acyclic};

TEST(PathsWalk, MatchesBruteForceOnRandomGraphs) {
	std::mt19937 rng(20261218);
	int compared = 0;
	for (int round = 0; round < 400; ++round) {
		const uint32_t n = 1 + rng() % 5;
		const int labels = 2 + int(rng() % 2);
		Graph graph;
		graph.node_count = n;
		const int edge_rows = int(rng() % 9);
		for (int e = 0; e < edge_rows; ++e) {
			Edge edge {uint32_t(rng() % n), uint32_t(rng() % n), uint32_t(rng() % labels), kNoField};
			if (rng() % 4 == 0) {
				edge.field = rng() % 2;
			}
			graph.edges.push_back(edge);
			if (rng() % 5 == 0) {
				graph.edges.push_back(edge); // the same hop twice: one hop
			}
		}
		std::set<HopKey> edges;
		for (auto &e : graph.edges) {
			edges.insert({e.source, e.label, e.target, e.field});
		}
		Tree tree = RandomTree(rng, labels, 1 + int(rng() % 3));
		const std::string text = Print(tree);
		const std::regex matcher(Ecma(tree));
		const int longest = MaxLength(tree);
		std::vector<std::string> names(kLabels.begin(), kLabels.begin() + labels);
		Pattern pattern(text, names);
		std::vector<uint32_t> sources;
		for (uint32_t s = 0; s < n; ++s) {
			sources.push_back(n - 1 - s);
		}
		sources.push_back(0); // searched once
		for (Restrictor restrictor : kRestrictors) {
			// Under a restrictor no admitted path is longer than this, so the
			// brute force is exact; under WALK it is exact up to `bound`.
			int bound = restrictor == Restrictor::Walk      ? 6
			            : restrictor == Restrictor::Trail   ? int(edges.size())
			            : restrictor == Restrictor::Simple  ? int(n)
			                                                : int(n) - 1;
			std::vector<std::vector<std::vector<HopKey>>> walks;
			for (uint32_t s = 0; s < n; ++s) {
				walks.push_back(Walks(edges, n - 1 - s, bound, restrictor, matcher));
			}
			for (Selector selector : kSelectors) {
				if (selector == Selector::AllWalks && restrictor == Restrictor::Walk) {
					if (longest < 0 || longest > bound) {
						continue; // infinite or too long to list: see the budget tests
					}
				}
				for (uint64_t k : {1u, 2u, 3u}) {
					bool counted = selector == Selector::ShortestK || selector == Selector::ShortestKGroups ||
					               selector == Selector::AnyK;
					if (!counted && k > 1) {
						break;
					}
					SearchOptions options;
					options.selector = selector;
					options.restrictor = restrictor;
					options.k = k;
					options.threads = 1 + rng() % 3;
					std::vector<Row> got = Collect(graph, pattern, sources, options);
					std::vector<Row> expected, got_within;
					for (uint32_t s = 0; s < n; ++s) {
						auto part = Select(walks[s], n - 1 - s, selector, k);
						expected.insert(expected.end(), part.begin(), part.end());
					}
					for (auto &row : got) {
						// every path is a real, matching, admitted path from its source
						std::string word;
						uint32_t at = row.source;
						for (auto &h : row.hops) {
							ASSERT_EQ(std::get<0>(h), at);
							ASSERT_TRUE(edges.count(h));
							word += char('a' + std::get<1>(h));
							at = std::get<2>(h);
						}
						if (selector != Selector::Reachable) {
							ASSERT_EQ(row.hops.size(), row.length);
							ASSERT_EQ(at, row.target);
							ASSERT_TRUE(std::regex_match(word, matcher)) << Show(row);
							ASSERT_TRUE(AdmittedPlainly(restrictor, row.source, row.hops)) << Show(row);
						} else {
							ASSERT_TRUE(row.hops.empty());
						}
						if (int(row.length) <= bound) {
							got_within.push_back(row);
						}
					}
					ASSERT_EQ(got_within, expected)
					    << "pattern " << text << ", selector " << int(selector) << ", restrictor " << int(restrictor)
					    << ", k " << k << "\ngot:\n"
					    << ShowAll(got_within) << "expected:\n"
					    << ShowAll(expected);
					// without hops: the same rows, in the same order
					options.want_hops = false;
					std::vector<Row> bare = Collect(graph, pattern, sources, options);
					ASSERT_EQ(bare.size(), got.size());
					for (size_t i = 0; i < bare.size(); ++i) {
						ASSERT_TRUE(bare[i].hops.empty());
						ASSERT_EQ(std::tie(bare[i].source, bare[i].target, bare[i].length, bare[i].group, bare[i].rank),
						          std::tie(got[i].source, got[i].target, got[i].length, got[i].group, got[i].rank));
					}
					++compared;
				}
			}
		}
	}
	EXPECT_GT(compared, 5000);
}

// ---------------------------------------------------------------- regex

Graph Chain(uint32_t hops, uint32_t label = 0) {
	Graph g;
	g.node_count = hops + 1;
	for (uint32_t i = 0; i < hops; ++i) {
		g.edges.push_back({i, i + 1, label, kNoField});
	}
	return g;
}

std::set<uint32_t> LengthsFromZero(const Graph &g, const Pattern &p) {
	SearchOptions options;
	options.selector = Selector::AllWalks;
	std::set<uint32_t> lengths;
	for (auto &row : Collect(g, p, {0}, options)) {
		lengths.insert(row.length);
	}
	return lengths;
}

// One adjacency, built once and kept, serves searches under every pattern and
// selector, and nodes past it (sources no edge names) are nodes without edges:
// the answers equal those of a fresh graph holding those nodes.
TEST(PathsWalk, AKeptAdjacencyAnswersAsAFreshGraph) {
	std::mt19937 rng(20261228);
	const std::vector<std::string> names = {"a", "b"};
	const std::vector<std::string> patterns = {"`a` . (`b`)*", "(`a` | `b`)+", "(`a`)*", "`b` . `a`?"};
	for (int round = 0; round < 60; ++round) {
		const uint32_t held = 1 + rng() % 6, extra = rng() % 3;
		Graph kept;
		kept.node_count = held;
		for (int e = 0, edges = int(rng() % 12); e < edges; ++e) {
			kept.edges.push_back({uint32_t(rng() % held), uint32_t(rng() % held), uint32_t(rng() % 2), kNoField});
		}
		Graph fresh = kept;
		fresh.node_count = held + extra;
		auto adjacency = BuildAdjacency(kept);
		std::vector<uint32_t> sources;
		for (uint32_t s = held + extra; s-- > 0;) {
			sources.push_back(s);
		}
		for (auto &text : patterns) {
			Pattern pattern(text, names);
			for (Selector selector : {Selector::AnyShortest, Selector::Reachable, Selector::AllShortest}) {
				SearchOptions options;
				options.selector = selector;
				options.threads = 1 + rng() % 2;
				std::vector<Row> got;
				Search(*adjacency, held + extra, pattern, sources, options, [&](const FoundPath &p) {
					Row row {p.source, p.target, p.length, p.group, p.rank, {}};
					for (auto &h : p.hops) {
						row.hops.push_back(KeyOf(h));
					}
					got.push_back(row);
				});
				EXPECT_EQ(got, Collect(fresh, pattern, sources, options)) << "round " << round << ", " << text;
			}
		}
	}
}

TEST(PathsWalk, LibraryTextsCompileWithTheirMeaning) {
	const std::vector<std::string> labels {"follows", "works", "f"};
	const Graph chain = Chain(7);
	struct Case {
		std::string text;
		std::set<uint32_t> lengths; // of `follows` chains from node 0 within 7 hops
	};
	const std::vector<Case> cases {
	    {"(`follows`) . (`works`)", {}},
	    {"(`follows`) . ((`works`)|(`follows`))", {2}},
	    {"(`follows`)*", {0, 1, 2, 3, 4, 5, 6, 7}},
	    {"(`follows`)+", {1, 2, 3, 4, 5, 6, 7}},
	    {"(`follows`)?", {0, 1}},
	    {"(`follows`){2,}", {2, 3, 4, 5, 6, 7}},
	    {"(`follows`){2,5}", {2, 3, 4, 5}},
	    {"(`follows`){1,1}", {1}},
	    {"(`follows`){0,0}", {0}},
	    {"(`follows`){2,2}", {2}},
	    {"`f`", {}},
	    // any well-formed text, not only the library's
	    {"`follows` . `follows`", {2}},
	    {"`works`|`follows`", {1}},
	    {"(`follows`)*", {0, 1, 2, 3, 4, 5, 6, 7}},
	    {"`follows`{2}", {2}},
	    {" ( `follows` ) { 3 , } ", {3, 4, 5, 6, 7}},
	    {"`follows`**", {0, 1, 2, 3, 4, 5, 6, 7}},
	    {"`follows`?{2}", {0, 1, 2}},
	    {"(`follows`{2}){2}|`follows`", {1, 4}},
	};
	for (auto &c : cases) {
		Pattern p(c.text, labels);
		EXPECT_EQ(LengthsFromZero(chain, p), c.lengths) << c.text;
	}
	EXPECT_TRUE(Pattern("(`follows`){0,0}", labels).MatchesEmpty());
	EXPECT_FALSE(Pattern("(`follows`)+", labels).MatchesEmpty());
	// equivalent texts minimise to the same automaton
	EXPECT_EQ(Pattern("(`follows`)*", labels).StateCount(), 1u);
	EXPECT_EQ(Pattern("((`follows`)|(`follows`)) . ((`follows`)*)", labels).StateCount(), 2u);
}

TEST(PathsWalk, RefusesBadPatterns) {
	const std::vector<std::string> labels {"follows", "works"};
	struct Case {
		std::string text;
		std::string message; // a part of the refusal
	};
	const std::vector<Case> cases {
	    {"", "empty"},
	    {"   ", "empty"},
	    {"(`follows`){3,1}", "{3,1}"},
	    {"`likes`", "`likes`, which no relationship"},
	    {"(`follows`) . (`likes`)", "`likes`"},
	    {"(`follows`", "position 11: expected ')'"},
	    {"`follows", "position 1"},
	    {"()", "position 2"},
	    {"`follows` `works`", "position 11"},
	    {"`follows` .", "position 12"},
	    {"`follows`{", "repeat count"},
	    {"`follows`{-1,2}", "repeat count"},
	    {"`follows`{1,2", "'}'"},
	    {"follows", "position 1"},
	    {"`follows`|", "position 11"},
	    {"*", "position 1"},
	    {"`follows`{999999999999}", "exceeds"},
	    {"((`follows`){100}){100}", "automaton of more than"},
	};
	for (auto &c : cases) {
		try {
			Pattern p(c.text, labels);
			ADD_FAILURE() << "accepted: " << c.text;
		} catch (const PathError &e) {
			std::string message = e.what();
			EXPECT_EQ(message.rfind("drev: ", 0), 0u) << message;
			EXPECT_NE(message.find(c.message), std::string::npos) << c.text << " -> " << message;
		}
	}
}

TEST(PathsWalk, SelectorAndRestrictorNames) {
	EXPECT_EQ(ParseSelector("ANY_SHORTEST"), Selector::AnyShortest);
	EXPECT_EQ(ParseSelector("SHORTEST_K_GROUPS"), Selector::ShortestKGroups);
	EXPECT_EQ(ParseSelector("ANY_K"), Selector::AnyK);
	EXPECT_EQ(ParseRestrictor("ACYCLIC"), Restrictor::Acyclic);
	EXPECT_THROW(ParseSelector("any_shortest"), PathError);
	EXPECT_THROW(ParseSelector("SHORTEST"), PathError);
	try {
		ParseRestrictor("PATH");
		ADD_FAILURE();
	} catch (const PathError &e) {
		EXPECT_NE(std::string(e.what()).find("WALK, TRAIL, SIMPLE, ACYCLIC"), std::string::npos);
	}
}

// ---------------------------------------------------------------- semantics in small

TEST(PathsWalk, EmptyPathsKAndCallerErrors) {
	const std::vector<std::string> labels {"a"};
	Graph g = Chain(2);
	// {0,0}: every source is its own target at length 0, whatever the edges
	auto rows = Collect(g, Pattern("(`a`){0,0}", labels), {2, 0}, {});
	ASSERT_EQ(rows.size(), 2u);
	EXPECT_EQ(rows[0].source, 2u);
	EXPECT_EQ(rows[0].target, 2u);
	EXPECT_EQ(rows[0].length, 0u);
	EXPECT_TRUE(rows[0].hops.empty());
	// k = 0 asks for nothing
	SearchOptions none;
	none.selector = Selector::ShortestK;
	none.k = 0;
	EXPECT_TRUE(Collect(g, Pattern("(`a`)*", labels), {0}, none).empty());
	// ids out of range are the caller's bug, refused
	EXPECT_THROW(Collect(g, Pattern("`a`", labels), {3}, {}), PathError);
	Graph bad = g;
	bad.edges.push_back({0, 1, 1, kNoField});
	EXPECT_THROW(Collect(bad, Pattern("`a`", labels), {0}, {}), PathError);
}

TEST(PathsWalk, SimpleMayCloseACycleAcyclicMayNot) {
	const std::vector<std::string> labels {"a"};
	Graph triangle;
	triangle.node_count = 3;
	triangle.edges = {{0, 1, 0, kNoField}, {1, 2, 0, kNoField}, {2, 0, 0, kNoField}};
	Pattern plus("(`a`)+", labels);
	SearchOptions options;
	options.selector = Selector::AllWalks;
	options.restrictor = Restrictor::Simple;
	auto simple = Collect(triangle, plus, {0}, options);
	ASSERT_EQ(simple.size(), 3u);
	EXPECT_EQ(simple[2].target, 0u);
	EXPECT_EQ(simple[2].length, 3u);
	options.restrictor = Restrictor::Acyclic;
	EXPECT_EQ(Collect(triangle, plus, {0}, options).size(), 2u);
	// under a restrictor, ANY_SHORTEST is the first admitted path: the first
	// three-hop walk to 2, 0->1->0->2, repeats node 0; 0->1->3->2 does not
	Graph g;
	g.node_count = 4;
	g.edges = {{0, 1, 0, kNoField}, {1, 0, 0, kNoField}, {0, 2, 0, kNoField},
	           {1, 3, 0, kNoField}, {3, 2, 0, kNoField}};
	Pattern three("(`a`){3,3}", labels);
	SearchOptions shortest;
	auto walk = Collect(g, three, {0}, shortest);
	shortest.restrictor = Restrictor::Acyclic;
	auto acyclic = Collect(g, three, {0}, shortest);
	ASSERT_EQ(walk.size(), 2u); // 1 and 2 in three hops
	EXPECT_EQ(std::get<2>(walk[1].hops[1]), 0u);
	ASSERT_EQ(acyclic.size(), 1u); // only 0->1->3->2
	EXPECT_EQ(acyclic[0].target, 2u);
	EXPECT_EQ(std::get<2>(acyclic[0].hops[1]), 3u);
}

// ---------------------------------------------------------------- budget

void ExpectBudgetStop(const Graph &g, const Pattern &p, const SearchOptions &options) {
	try {
		Collect(g, p, {0}, options);
		ADD_FAILURE() << "no budget stop";
	} catch (const PathError &e) {
		std::string message = e.what();
		EXPECT_NE(message.find("more than " + std::to_string(options.budget)), std::string::npos) << message;
		EXPECT_NE(message.find(options.budget_setting), std::string::npos) << message;
	}
}

TEST(PathsWalk, BudgetStopsEnumerationsRatherThanHanging) {
	const std::vector<std::string> labels {"a"};
	Graph dense;
	dense.node_count = 9;
	for (uint32_t i = 0; i < 9; ++i) {
		for (uint32_t j = 0; j < 9; ++j) {
			if (i != j) {
				dense.edges.push_back({i, j, 0, kNoField});
			}
		}
	}
	Pattern plus("(`a`)+", labels);
	SearchOptions acyclic;
	acyclic.selector = Selector::AllWalks;
	acyclic.restrictor = Restrictor::Acyclic;
	acyclic.budget = 50;
	acyclic.budget_setting = "my_budget_setting";
	ExpectBudgetStop(dense, plus, acyclic);
	// the infinite answer of every walk around a cycle
	Graph cycle = Chain(2);
	cycle.edges.push_back({2, 0, 0, kNoField});
	SearchOptions all;
	all.selector = Selector::AllWalks;
	all.budget = 100'000;
	all.want_hops = false; // the paths' hops grow with the square of the budget
	ExpectBudgetStop(cycle, plus, all);
	all.threads = 4;
	ExpectBudgetStop(cycle, Pattern("(`a`)*", labels), all);
	// a product breadth-first search is never counted
	SearchOptions cheap;
	cheap.budget = 0;
	EXPECT_EQ(Collect(dense, plus, {0}, cheap).size(), 9u);
	// a failing source stops a threaded search with the budget's own message
	std::vector<uint32_t> sources(9);
	std::iota(sources.begin(), sources.end(), 0);
	acyclic.threads = 4;
	try {
		Search(dense, plus, sources, acyclic, [](const FoundPath &) {});
		ADD_FAILURE();
	} catch (const PathError &e) {
		EXPECT_NE(std::string(e.what()).find("my_budget_setting"), std::string::npos) << e.what();
	}
}

TEST(PathsWalk, AnInterruptRequestedDuringASearchStopsIt) {
	// Every acyclic walk of a complete graph of 12 nodes: hundreds of millions,
	// more than the search can finish. The statement's baseline is taken before
	// the requester starts, so the request stops the search whether it lands
	// before the search makes its watch or while it runs.
	const std::vector<std::string> labels {"a"};
	Graph dense;
	dense.node_count = 12;
	for (uint32_t i = 0; i < 12; ++i) {
		for (uint32_t j = 0; j < 12; ++j) {
			if (i != j) {
				dense.edges.push_back({i, j, 0, kNoField});
			}
		}
	}
	Pattern plus("(`a`)+", labels);
	for (unsigned threads : {1u, 4u}) {
		SearchOptions options;
		options.selector = Selector::AllWalks;
		options.restrictor = Restrictor::Acyclic;
		options.budget = std::numeric_limits<uint64_t>::max();
		options.want_hops = false;
		options.threads = threads;
		std::vector<uint32_t> sources(12);
		std::iota(sources.begin(), sources.end(), 0);
		drev::InterruptBaseline statement(drev::InterruptRequests());
		std::thread requester([] { drev::NoteInterruptRequest(); });
		EXPECT_THROW(Search(dense, plus, sources, options, [](const FoundPath &) {}), drev::InterruptedError)
		    << threads << " threads";
		requester.join();
	}
}

// ---------------------------------------------------------------- threads and scale

Graph RandomGraph(uint32_t nodes, uint32_t edges, uint32_t labels, uint32_t seed) {
	std::mt19937_64 rng(seed);
	Graph g;
	g.node_count = nodes;
	g.edges.reserve(edges);
	for (uint32_t i = 0; i < edges; ++i) {
		g.edges.push_back({uint32_t(rng() % nodes), uint32_t(rng() % nodes), uint32_t(rng() % labels), kNoField});
	}
	return g;
}

TEST(PathsWalk, ThreadsKeepTheSingleThreadedOrder) {
	const std::vector<std::string> labels {"a", "b"};
	Graph g = RandomGraph(300, 700, 2, 7);
	std::vector<uint32_t> sources;
	for (uint32_t s = 0; s < 60; ++s) {
		sources.push_back((s * 37) % 300);
	}
	Pattern pattern("(`a`) . ((`b`)*)", labels);
	for (Selector selector : {Selector::AnyShortest, Selector::AllShortest, Selector::ShortestKGroups}) {
		for (Restrictor restrictor : {Restrictor::Walk, Restrictor::Acyclic}) {
			SearchOptions options;
			options.selector = selector;
			options.restrictor = restrictor;
			options.k = 2;
			options.threads = 1;
			auto one = Collect(g, pattern, sources, options);
			options.threads = 5;
			auto many = Collect(g, pattern, sources, options);
			EXPECT_FALSE(one.empty());
			EXPECT_TRUE(one == many) << int(selector) << " " << int(restrictor);
		}
	}
	// a sink that fails stops the workers and its error comes out unchanged
	SearchOptions options;
	options.threads = 4;
	size_t calls = 0;
	EXPECT_THROW(Search(g, pattern, sources, options,
	                    [&](const FoundPath &) {
		                    if (++calls == 50) {
			                    throw std::runtime_error("sink full");
		                    }
	                    }),
	             std::runtime_error);
	EXPECT_EQ(calls, 50u);
}

// Timings of the two shapes the engine's bench measures, search only; run
// with --gtest_also_run_disabled_tests.
TEST(PathsWalk, DISABLED_TimingOnALargeRandomGraph) {
	const std::vector<std::string> labels {"a", "b"};
	Graph g = RandomGraph(100'000, 300'000, 2, 11);
	Pattern pattern("(`a`) . ((`b`)*)", labels);
	std::vector<uint32_t> sources;
	for (uint32_t s = 0; s < 100; ++s) {
		sources.push_back(s * 997 % 100'000);
	}
	for (unsigned threads : {1u, 0u}) {
		for (bool hops : {false, true}) {
			SearchOptions options;
			options.threads = threads;
			options.want_hops = hops;
			size_t rows = 0, hop_count = 0;
			auto start = std::chrono::steady_clock::now();
			Search(g, pattern, sources, options, [&](const FoundPath &p) {
				++rows;
				hop_count += p.hops.size();
			});
			double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
			std::printf("ANY_SHORTEST, 100 sources, threads %u, hops %d: %zu rows, %zu hops, %.1f ms\n", threads,
			            int(hops), rows, hop_count, ms);
		}
	}
	SearchOptions reach;
	reach.selector = Selector::Reachable;
	size_t rows = 0;
	auto start = std::chrono::steady_clock::now();
	Search(g, pattern, {sources[1]}, reach, [&](const FoundPath &) { ++rows; });
	double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
	std::printf("REACHABLE, 1 source: %zu rows, %.1f ms\n", rows, ms);
}

} // namespace

namespace {

bool SameAdjacency(const LabelledAdjacency &a, const LabelledAdjacency &b) {
	return a.node_count == b.node_count && a.label_bound == b.label_bound && a.label_edge == b.label_edge &&
	       a.offset == b.offset && a.src == b.src && a.dst == b.dst && a.lab == b.lab && a.fld == b.fld &&
	       a.roffset == b.roffset && a.redge == b.redge &&
	       std::equal(a.steps.begin(), a.steps.end(), b.steps.begin(), b.steps.end(),
	                  [](auto x, auto y) { return x.target == y.target && x.label == y.label; });
}

Graph RandomLabelled(std::mt19937 &rng, uint32_t nodes, size_t edges) {
	Graph g;
	g.node_count = nodes;
	for (size_t e = 0; e < edges; ++e) {
		uint32_t field = rng() % 4 == 0 ? uint32_t(rng() % 3) : kNoField;
		g.edges.push_back({uint32_t(rng() % nodes), uint32_t(rng() % nodes), uint32_t(rng() % 2), field});
	}
	return g;
}

} // namespace

// An update after edits (duplicate rows included) is exactly the build over the
// edited rows; too many changes, or another node count, ask for a build.
TEST(PathsWalk, UpdatedAdjacencyIsTheBuildOfTheEditedRows) {
	std::mt19937 rng(93);
	enum Edit { Insert, Delete, MoveEnd, Relabel, Duplicate };
	for (Edit edit : {Insert, Delete, MoveEnd, Relabel, Duplicate}) {
		for (int round = 0; round < 20; ++round) {
			Graph kept = RandomLabelled(rng, 200, 600);
			auto before = BuildAdjacency(kept);
			Graph edited = kept;
			for (int i = 0; i < 3; ++i) {
				size_t at = rng() % edited.edges.size();
				Edge &e = edited.edges[at];
				switch (edit) {
				case Insert:
					edited.edges.push_back({uint32_t(rng() % 200), uint32_t(rng() % 200), 1, kNoField});
					break;
				case Delete:
					edited.edges.erase(edited.edges.begin() + std::ptrdiff_t(at));
					break;
				case MoveEnd:
					e.target = uint32_t(rng() % 200);
					break;
				case Relabel:
					e.label = 1 - e.label;
					break;
				case Duplicate:
					edited.edges.push_back(e);
					break;
				}
			}
			auto updated = UpdatedAdjacency(*before, edited);
			ASSERT_TRUE(updated) << "edit " << int(edit) << ", round " << round;
			EXPECT_TRUE(SameAdjacency(*updated, *BuildAdjacency(edited))) << "edit " << int(edit) << ", round " << round;
		}
	}
	Graph kept = RandomLabelled(rng, 200, 2000);
	auto before = BuildAdjacency(kept);
	Graph rewired = RandomLabelled(rng, 200, 2000);
	EXPECT_FALSE(UpdatedAdjacency(*before, rewired));
	Graph grown = kept;
	grown.node_count = 201;
	EXPECT_FALSE(UpdatedAdjacency(*before, grown));
	Graph outside = kept;
	outside.edges.push_back({0, 200, 0, kNoField});
	EXPECT_THROW(UpdatedAdjacency(*before, outside), PathError);
}

// REACHABLE through a component's closure reaches exactly the targets of the
// plain search, from sources inside, outside and leading into the component.
TEST(PathsWalk, ReachableThroughAClosureReachesTheSameTargets) {
	std::mt19937 rng(94);
	const std::vector<std::string> names {"a", "b"};
	for (const char *text : {"`a` . `b`*", "(`a` | `b`)+", "`b`* . `a` . `b`*", "(`a` . `b`)*"}) {
		Pattern pattern(text, names);
		Graph g = RandomLabelled(rng, 3000, 14000);
		auto adjacency = BuildAdjacency(g);
		std::shared_ptr<const ReachClosure> closure;
		for (uint32_t seed = 0; seed < 50 && !(closure && !closure->inside.empty()); ++seed) {
			closure = BuildReachClosure(*adjacency, pattern, seed);
		}
		ASSERT_TRUE(closure && !closure->inside.empty()) << text;
		std::vector<uint32_t> sources;
		for (int i = 0; i < 40; ++i) {
			sources.push_back(uint32_t(rng() % 3002)); // 3000 and 3001: nodes without edges
		}
		auto targets = [&](const ReachClosure *with) {
			SearchOptions options;
			options.selector = Selector::Reachable;
			options.want_hops = false;
			options.threads = 2;
			options.closure = with;
			std::map<uint32_t, std::set<uint32_t>> found;
			size_t rows = 0;
			Search(*adjacency, 3002, pattern, sources, options, [&](const FoundPath &p) {
				if (p.closure) {
					found[p.source].insert(with->targets.begin(), with->targets.end());
					return;
				}
				EXPECT_TRUE(found[p.source].insert(p.target).second) << "a target twice";
				++rows;
			});
			return std::make_pair(found, rows);
		};
		auto [plain, plain_rows] = targets(nullptr);
		auto [through, through_rows] = targets(closure.get());
		EXPECT_EQ(plain, through) << text;
		EXPECT_LT(through_rows, plain_rows) << text << ": no search entered the component";
	}
}

// A seed reaching fewer than kMinClosureStates product states builds no
// closure; one reaching that many builds one, though around no component
// (a chain's states are each their own), and a cycle that large is one.
TEST(PathsWalk, AClosureIsBuiltFromSeedsReachingEnoughStates) {
	const std::vector<std::string> names {"b"};
	Pattern pattern("`b`*", names);
	const uint32_t length = uint32_t(kMinClosureStates);
	for (bool cycle : {false, true}) {
		Graph g;
		g.node_count = length + 1;
		for (uint32_t v = 0; v + 1 < length; ++v) {
			g.edges.push_back({v, v + 1, 0, kNoField});
		}
		if (cycle) {
			g.edges.push_back({length - 1, 0, 0, kNoField});
		}
		auto adjacency = BuildAdjacency(g);
		// The seed's state counts: from node 1 the chain reaches one too few.
		EXPECT_EQ(BuildReachClosure(*adjacency, pattern, 1) != nullptr, cycle);
		auto closure = BuildReachClosure(*adjacency, pattern, 0);
		ASSERT_TRUE(closure);
		EXPECT_EQ(closure->inside.empty(), !cycle);
		EXPECT_EQ(closure->targets.size(), cycle ? length : 0);
		EXPECT_EQ(BuildReachClosure(*adjacency, pattern, length), nullptr); // a node without edges
	}
}

// A component whose long tail holds the middle of the seed's search: the
// closure is still built around the component, and reaches the tail too.
TEST(PathsWalk, AClosureIsBuiltAroundAComponentPastWhichLiesALongTail) {
	const std::vector<std::string> names {"a", "b"};
	Pattern pattern("`a` . `b`*", names);
	const uint32_t component = 1100, tail = 4000, seed = component + tail;
	Graph g;
	g.node_count = seed + 1;
	for (uint32_t v = 0; v < component; ++v) {
		g.edges.push_back({v, (v + 1) % component, 1, kNoField});
		g.edges.push_back({v, (v * 7 + 3) % component, 1, kNoField});
	}
	g.edges.push_back({0, component, 1, kNoField});
	for (uint32_t v = component; v + 1 < component + tail; ++v) {
		g.edges.push_back({v, v + 1, 1, kNoField});
	}
	g.edges.push_back({seed, 0, 0, kNoField});
	auto closure = BuildReachClosure(*BuildAdjacency(g), pattern, seed);
	ASSERT_TRUE(closure);
	EXPECT_FALSE(closure->inside.empty());
	EXPECT_TRUE(closure->Inside(0, 1) || closure->Inside(0, 2));
	EXPECT_EQ(closure->targets.size(), component + tail);
}
