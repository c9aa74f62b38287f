// Recursive incremental views against a fixpoint recomputed from scratch
// from the rows handed over, after every one of many random inserts and
// deletes: transitive closure (Boolean), single-source distances (tropical)
// and path sums over a DAG (real). Their queries are read from DuckDB's own
// parse trees (tests/fixtures/view_queries/parse_trees.txt).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "ivm/recursive_view.hpp"

using namespace drev;
using namespace drev::ivm;

namespace {

const std::string kClosure = R"(SELECT p1.src, e.dst FROM "__fivm__reach" AS p1 JOIN edges AS e ON p1.dst = e.src)";
const std::string kEdges = "SELECT src, dst FROM edges";
const std::string kDistance = R"(SELECT e."dst" FROM "__fivm__dist" AS p1 JOIN "edges" AS e ON e."src" = p1."id")";
const std::vector<std::string> kEdgeColumns {"src", "dst", "w"};

ViewQuery Query(const std::string &sql, const std::string &view) {
	static const std::map<std::string, JsonValue> trees = [] {
		std::map<std::string, JsonValue> out;
		std::ifstream file(std::string(DREV_FIXTURES) + "/view_queries/parse_trees.txt");
		std::string text, tree;
		while (std::getline(file, text) && std::getline(file, tree)) {
			out.emplace(text, ParseJson(tree).value());
		}
		return out;
	}();
	auto columns_of = [](const std::string &table) -> std::optional<std::vector<std::string>> {
		if (table == "edges") {
			return kEdgeColumns;
		}
		if (table == "__fivm__reach") {
			return std::vector<std::string> {"src", "dst"};
		}
		if (table == "__fivm__dist") {
			return std::vector<std::string> {"id"};
		}
		return std::nullopt;
	};
	return ReadViewQuery(trees.at(sql), view, columns_of);
}

// reach(src, dst): edges, closed under reach JOIN edges.
std::unique_ptr<RecursiveView> Closure() {
	return std::make_unique<RecursiveView>("__fivm__reach", std::vector<std::string> {"src", "dst"},
	                                       Query(kClosure, "__fivm__reach"), Semiring::Boolean,
	                                       std::vector<std::vector<std::string>> {{"src", "dst"}, kEdgeColumns});
}

// dist(id): seeds, and dist JOIN edges adding the edge's weight.
std::unique_ptr<RecursiveView> Distances(Semiring semiring) {
	return std::make_unique<RecursiveView>("__fivm__dist", std::vector<std::string> {"id"},
	                                       Query(kDistance, "__fivm__dist"), semiring,
	                                       std::vector<std::vector<std::string>> {{"id"}, kEdgeColumns});
}

Value Text(int value) {
	return std::to_string(value);
}

std::string WeightText(double weight) {
	std::ostringstream out;
	out << weight;
	return out.str();
}

std::map<Row, double> Numbers(const IncrementalView &view) {
	std::map<Row, double> out;
	for (auto &[row, payload] : view.Rows()) {
		out[row] = std::stod(payload);
	}
	return out;
}

void ExpectNear(const std::map<Row, double> &actual, const std::map<Row, double> &expected, int step) {
	ASSERT_EQ(actual.size(), expected.size()) << "step " << step;
	for (auto &[row, value] : expected) {
		ASSERT_TRUE(actual.count(row)) << "step " << step << ": missing " << row[0].value_or("NULL");
		ASSERT_NEAR(actual.at(row), value, 1e-9) << "step " << step << ": row " << row[0].value_or("NULL");
	}
}

std::string Refusal(const std::function<void()> &call) {
	try {
		call();
	} catch (const ViewError &error) {
		return error.what();
	}
	return "";
}

// An edge as handed over: (src, dst, w) with the weight as its payload.
struct WeightedEdge {
	Row row;
	double weight;
};

} // namespace

TEST(IvmRecursiveView, ClosureFollowsRandomInsertsAndDeletesOfACyclicGraph) {
	auto view = Closure();
	std::mt19937 random(5);
	std::vector<WeightedEdge> edges;
	auto node = [&]() -> Value {
		int v = int(random() % 9);
		return v == 8 ? std::nullopt : Text(v); // sometimes NULL
	};
	// Rows received before the non-recursive rule exists reach it when it is added.
	for (int i = 0; i < 6; ++i) {
		edges.push_back({{Text(i), Text(i + 1), Value("0")}, 0});
		view->Propagate("edges", 1, edges.back().row, std::nullopt);
	}
	EXPECT_TRUE(view->Rows().empty());
	view->AddRule(Query(kEdges, "__fivm__reach"), {kEdgeColumns});
	EXPECT_EQ(view->Rows().size(), 21u); // the chain 0 -> 6: every i < j
	for (int step = 0; step < 800; ++step) {
		if (!edges.empty() && random() % 2 == 0) { // about as many deletes: the graph stays sparse
			size_t at = random() % edges.size();
			view->Propagate("EDGES", -1, edges[at].row, std::nullopt);
			edges.erase(edges.begin() + std::ptrdiff_t(at));
		} else {
			edges.push_back({{node(), node(), Value("0")}, 0}); // repeats make a bag
			view->Propagate("edges", 1, edges.back().row, std::nullopt);
		}
		if (step % 50 == 0) { // never received: changes nothing
			view->Propagate("edges", -1, {Text(1), Text(99), Value("0")}, std::nullopt);
		}
		std::set<Row> expected;
		for (auto &edge : edges) {
			expected.insert({edge.row[0], edge.row[1]});
		}
		for (bool grew = true; grew;) {
			grew = false;
			for (auto pair : std::set<Row>(expected)) {
				for (auto &edge : edges) {
					if (pair[1] && edge.row[0] == pair[1] && expected.insert({pair[0], edge.row[1]}).second) {
						grew = true;
					}
				}
			}
		}
		std::set<Row> actual;
		for (auto &[row, payload] : view->Rows()) {
			ASSERT_EQ(payload, "true");
			actual.insert(row);
		}
		ASSERT_EQ(actual, expected) << "step " << step;
	}
}

TEST(IvmRecursiveView, DistancesFollowRandomInsertsAndDeletesOfEdgesAndSeeds) {
	// Non-negative weights on a graph with cycles (zero-weight ones among
	// them), and signed weights on a DAG: each way the view settles values.
	for (bool signed_dag : {false, true}) {
		auto view = Distances(Semiring::Tropical);
		std::mt19937 random(signed_dag ? 11 : 7);
		std::vector<WeightedEdge> edges;
		std::vector<std::pair<int, double>> seeds;
		for (int step = 0; step < 800; ++step) {
			int kind = int(random() % 6);
			if (kind == 0 && !seeds.empty()) {
				size_t at = random() % seeds.size();
				view->Propagate("__FIVM__dist", -1, {Text(seeds[at].first)}, WeightText(seeds[at].second));
				seeds.erase(seeds.begin() + std::ptrdiff_t(at));
			} else if (kind == 1) {
				seeds.emplace_back(int(random() % 3), double(random() % 4));
				view->Propagate("__fivm__dist", 1, {Text(seeds.back().first)}, WeightText(seeds.back().second));
			} else if (kind == 2 && !edges.empty()) {
				size_t at = random() % edges.size();
				view->Propagate("edges", -1, edges[at].row, WeightText(edges[at].weight));
				edges.erase(edges.begin() + std::ptrdiff_t(at));
			} else {
				int a = int(random() % 8), b = int(random() % 8);
				if (signed_dag && a >= b) {
					continue;
				}
				double weight = signed_dag ? (double(random() % 5) - 2) / 2 : double(random() % 4) / 2;
				edges.push_back({{Text(a), Text(b), WeightText(weight)}, weight});
				view->Propagate("edges", 1, edges.back().row, WeightText(weight));
			}
			// Bellman-Ford from the seeds
			std::map<Row, double> expected;
			for (auto &[id, value] : seeds) {
				auto [at, added] = expected.try_emplace({Text(id)}, value);
				at->second = std::min(at->second, value);
			}
			for (bool lowered = true; lowered;) {
				lowered = false;
				for (auto &edge : edges) {
					auto from = expected.find({edge.row[0]});
					if (from == expected.end()) {
						continue;
					}
					double value = from->second + edge.weight;
					auto [to, added] = expected.try_emplace({edge.row[1]}, value);
					if (added || value < to->second) {
						to->second = value;
						lowered = true;
					}
				}
			}
			ExpectNear(Numbers(*view), expected, step);
		}
	}
}

TEST(IvmRecursiveView, RealSumsFollowRandomInsertsAndDeletesOnADag) {
	auto view = Distances(Semiring::Real);
	std::mt19937 random(3);
	std::vector<WeightedEdge> edges;
	std::vector<std::pair<int, double>> seeds;
	for (int step = 0; step < 600; ++step) {
		int kind = int(random() % 5);
		if (kind == 0 && !seeds.empty()) {
			size_t at = random() % seeds.size();
			view->Propagate("__fivm__dist", -1, {Text(seeds[at].first)}, WeightText(seeds[at].second));
			seeds.erase(seeds.begin() + std::ptrdiff_t(at));
		} else if (kind == 1) {
			seeds.emplace_back(int(random() % 3), double(random() % 4) / 2);
			view->Propagate("__fivm__dist", 1, {Text(seeds.back().first)}, WeightText(seeds.back().second));
		} else if (kind == 2 && !edges.empty()) {
			size_t at = random() % edges.size();
			view->Propagate("edges", -1, edges[at].row, WeightText(edges[at].weight));
			edges.erase(edges.begin() + std::ptrdiff_t(at));
		} else {
			int a = int(random() % 7), b = a + 1 + int(random() % 2); // a short DAG, so sums stay small
			double weight = (double(random() % 5) - 1) / 2;             // zero and negative weights too
			edges.push_back({{Text(a), Text(b), WeightText(weight)}, weight});
			view->Propagate("edges", 1, edges.back().row, WeightText(weight));
		}
		// in topological order: the sum over every path and whether any exists
		std::map<int, std::pair<int64_t, double>> paths; // node -> (derivations, sum)
		for (auto &[id, value] : seeds) {
			paths[id].first += 1;
			paths[id].second += value;
		}
		for (int node = 0; node < 10; ++node) {
			if (!paths.count(node)) {
				continue;
			}
			for (auto &edge : edges) {
				if (*edge.row[0] == std::to_string(node)) {
					auto &to = paths[std::stoi(*edge.row[1])];
					to.first += paths[node].first;
					to.second += paths[node].second * edge.weight;
				}
			}
		}
		std::map<Row, double> expected;
		for (auto &[node, path] : paths) {
			if (path.first > 0) {
				expected[{Text(node)}] = path.second;
			}
		}
		ExpectNear(Numbers(*view), expected, step);
	}
}

TEST(IvmRecursiveView, CyclesThatDoNotConvergeAndBadRowsAreRefusedLeavingTheViewUnchanged) {
	auto real = Distances(Semiring::Real);
	real->Propagate("__fivm__dist", 1, {Text(1)}, "2");
	real->Propagate("edges", 1, {Text(1), Text(2), Value("3")}, "3");
	auto before = Numbers(*real);
	EXPECT_NE(Refusal([&] { real->Propagate("edges", 1, {Text(2), Text(1), Value("1")}, "1"); })
	              .find("cycle of its rows, whose real sum does not converge"),
	          std::string::npos);
	EXPECT_EQ(Numbers(*real), before);
	// The refused edge was not kept: deleting it changes nothing, the rest works on.
	real->Propagate("edges", -1, {Text(2), Text(1), Value("1")}, "1");
	real->Propagate("edges", 1, {Text(2), Text(3), Value("1")}, "0.5");
	EXPECT_EQ(Numbers(*real), (std::map<Row, double> {{{Text(1)}, 2}, {{Text(2)}, 6}, {{Text(3)}, 3}}));

	// A rule whose rows would flow into a cycle is refused, and not kept.
	auto cyclic = Distances(Semiring::Real);
	for (auto [a, b] : {std::pair {0, 1}, {1, 2}, {2, 1}}) {
		cyclic->Propagate("edges", 1, {Text(a), Text(b), Value("1")}, "1");
	}
	auto from_zero = Query("SELECT dst FROM edges WHERE src = 0", "__fivm__dist");
	EXPECT_NE(Refusal([&] { cyclic->AddRule(from_zero, {kEdgeColumns}); }).find("does not converge"),
	          std::string::npos);
	cyclic->Propagate("edges", -1, {Text(2), Text(1), Value("1")}, "1");
	cyclic->Propagate("edges", 1, {Text(0), Text(3), Value("1")}, "1"); // no rule derives from it
	EXPECT_TRUE(cyclic->Rows().empty());

	auto tropical = Distances(Semiring::Tropical);
	tropical->Propagate("__fivm__dist", 1, {Text(0)}, "0");
	tropical->Propagate("edges", 1, {Text(0), Text(1), Value("1")}, "1");
	tropical->Propagate("edges", 1, {Text(1), Text(0), Value("-1")}, "-1"); // a zero-weight cycle is fine
	before = Numbers(*tropical);
	EXPECT_EQ(before, (std::map<Row, double> {{{Text(0)}, 0}, {{Text(1)}, 1}}));
	EXPECT_NE(Refusal([&] { tropical->Propagate("edges", 1, {Text(1), Text(0), Value("-2")}, "-2"); })
	              .find("cycle of negative weight"),
	          std::string::npos);
	EXPECT_EQ(Numbers(*tropical), before);

	auto closure = Closure();
	closure->AddRule(Query(kEdges, "__fivm__reach"), {kEdgeColumns});
	closure->Propagate("edges", 1, {Text(1), Text(2), Value("0")}, std::nullopt);
	std::vector<std::pair<std::function<void()>, std::string>> refused {
	    {[&] { closure->Propagate("nodes", 1, {Text(1)}, std::nullopt); }, "it does not read table 'nodes'"},
	    {[&] { closure->Propagate("edges", 1, {Text(1)}, std::nullopt); }, "a row of 'edges' has 3 columns, not 1"},
	    {[&] { closure->Propagate("__fivm__reach", 1, {Text(1)}, std::nullopt); }, "has 2 columns, not 1"},
	    {[&] { closure->Propagate("edges", 0, {Text(1), Text(2), Value("0")}, std::nullopt); }, "op must be 1"},
	    {[&] { tropical->Propagate("edges", 1, {Text(1), Text(2), Value("0")}, "x"); },
	     "is a row's weight, a number, not 'x'"},
	    {[&] { real->Propagate("__fivm__dist", 1, {Text(1)}, std::nullopt); }, "a number, not 'NULL'"},
	    {[&] { closure->AddRule(Query(kClosure, "__fivm__reach"), {{"src", "dst"}, kEdgeColumns}); },
	     "reads base tables only, not the view itself"},
	    {[&] { closure->AddRule(Query("SELECT dst FROM edges WHERE src = 0", "__fivm__reach"), {kEdgeColumns}); },
	     "outputs 1 columns; the view has 2"},
	    {[&] {
		     RecursiveView("__fivm__reach", {"src", "dst"}, Query(kEdges, "__fivm__reach"), Semiring::Boolean,
		                   {kEdgeColumns});
	     },
	     "does not read the view '__fivm__reach' itself"},
	    {[&] {
		     RecursiveView("__fivm__dist", {"id"}, Query(kDistance, "__fivm__dist"), Semiring::Counting,
		                   {{"id"}, kEdgeColumns});
	     },
	     "cannot count derivations"},
	};
	for (auto &[call, expected] : refused) {
		auto message = Refusal(call);
		EXPECT_EQ(message.rfind("drev: incremental view '", 0), 0u) << message;
		EXPECT_NE(message.find(expected), std::string::npos) << message;
	}
	EXPECT_EQ(closure->Rows().size(), 1u);
	EXPECT_EQ(closure->Tables(), std::vector<std::string> {"edges"});
	EXPECT_TRUE(closure->Reads("EDGES"));
	EXPECT_FALSE(closure->Reads("__fivm__reach"));
}

TEST(IvmRecursiveView, ADeleteNeverReceivedDoesNotCancelALaterInsert) {
	auto view = Distances(Semiring::Tropical);
	view->Propagate("__fivm__dist", -1, {Text(0)}, "0");
	view->Propagate("edges", -1, {Text(0), Text(1), Value("2")}, "2");
	EXPECT_TRUE(view->Rows().empty());
	view->Propagate("__fivm__dist", 1, {Text(0)}, "0");
	view->Propagate("edges", 1, {Text(0), Text(1), Value("2")}, "2");
	view->Propagate("edges", -1, {Text(0), Text(1), Value("2")}, "5"); // received with another payload
	EXPECT_EQ(Numbers(*view), (std::map<Row, double> {{{Text(0)}, 0}, {{Text(1)}, 2}}));
}

TEST(IvmRecursiveView, ClonesAreIndependent) {
	auto view = Closure();
	view->AddRule(Query(kEdges, "__fivm__reach"), {kEdgeColumns});
	view->Propagate("edges", 1, {Text(1), Text(2), Value("0")}, std::nullopt);
	auto copy = view->Clone();
	view->Propagate("edges", -1, {Text(1), Text(2), Value("0")}, std::nullopt); // gone from the original only
	copy->Propagate("edges", 1, {Text(2), Text(3), Value("0")}, std::nullopt);
	EXPECT_EQ(copy->Rows().size(), 3u); // 1-2, 2-3, 1-3: the copy's indexes join its own rows
	view->Propagate("edges", 1, {Text(2), Text(3), Value("0")}, std::nullopt);
	EXPECT_EQ(view->Rows().size(), 1u);
}

TEST(IvmRecursiveView, SchemaText) {
	using Schema = std::vector<std::pair<std::string, std::string>>;
	EXPECT_EQ(ReadViewSchema(R"("src" BIGINT, "dst" BIGINT)", "v"), (Schema {{"src", "BIGINT"}, {"dst", "BIGINT"}}));
	EXPECT_EQ(ReadViewSchema(R"("a""b" VARCHAR, id DECIMAL(18, 3))", "v"),
	          (Schema {{"a\"b", "VARCHAR"}, {"id", "DECIMAL(18, 3)"}}));
	std::vector<std::pair<std::string, std::string>> bad {
	    {"  ", "its schema is empty"},
	    {R"("a" BIGINT, "A" INTEGER)", "names column 'A' twice"},
	    {R"("a BIGINT)", "is not closed"},
	    {R"("a")", "gives column 'a' no type"},
	    {R"("a" BIGINT,)", "ends with a comma"},
	    {R"(a BIGINT; DROP TABLE t)", "not a SQL type name"},
	    {R"("a"BIGINT)", "is not followed by a blank"},
	};
	for (auto &[schema, expected] : bad) {
		auto message = Refusal([&] { ReadViewSchema(schema, "v"); });
		EXPECT_EQ(message.rfind("drev: incremental view 'v': ", 0), 0u) << schema << ": " << message;
		EXPECT_NE(message.find(expected), std::string::npos) << schema << ": " << message;
	}
}
