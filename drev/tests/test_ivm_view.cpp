// Incremental views against a plain recomputation from the rows handed over,
// after every one of many random inserts and deletes, in each semiring.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "ivm/view.hpp"

using namespace drev::ivm;

namespace {

// edges(src, dst, w) JOIN nodes(id, name, w) ON dst = id, WHERE nodes.w > 2,
// outputs (src, name).
ViewQuery EdgesToNamedNodes(bool distinct) {
	ViewQuery query;
	query.relations = {{"edges", "e"}, {"nodes", "n"}};
	query.joins = {{{0, "dst"}, {1, "id"}}};
	query.conditions = {{{1, "w"}, CompareOp::Gt, std::nullopt, {Literal::Kind::Number, "2"}}};
	query.outputs = {{"src", ColumnRef {0, "src"}, {}}, {"name", ColumnRef {1, "name"}, {}}};
	query.distinct = distinct;
	return query;
}

const std::vector<std::vector<std::string>> kColumns {{"src", "dst", "w"}, {"id", "name", "w"}};

struct Received {
	Row row;
	double payload;
};

// The answer computed from every row received and not taken back.
std::map<Row, std::string> Recompute(Semiring semiring, const std::vector<Received> &edges,
                                     const std::vector<Received> &nodes) {
	std::map<Row, std::vector<double>> derivations;
	for (auto &edge : edges) {
		for (auto &node : nodes) {
			if (!edge.row[1] || !node.row[0] || *edge.row[1] != *node.row[0] || !node.row[2] ||
			    !(std::stod(*node.row[2]) > 2)) {
				continue;
			}
			double value = semiring == Semiring::Tropical ? edge.payload + node.payload : edge.payload * node.payload;
			derivations[{edge.row[0], node.row[1]}].push_back(value);
		}
	}
	std::map<Row, std::string> out;
	for (auto &[row, values] : derivations) {
		switch (semiring) {
		case Semiring::Boolean:
			out[row] = "true";
			break;
		case Semiring::Counting: {
			double total = 0;
			for (auto v : values) {
				total += v;
			}
			out[row] = std::to_string(int64_t(total));
			break;
		}
		case Semiring::Tropical:
			out[row] = std::to_string(*std::min_element(values.begin(), values.end()));
			break;
		case Semiring::Real: {
			double total = 0;
			for (auto v : values) {
				total += v;
			}
			out[row] = std::to_string(total);
			break;
		}
		}
	}
	return out;
}

std::map<Row, std::string> Answer(const View &view, Semiring semiring) {
	std::map<Row, std::string> out;
	for (auto &[row, payload] : view.Rows()) {
		// numbers compared as the recomputation writes them
		bool number = semiring == Semiring::Tropical || semiring == Semiring::Real;
		out[row] = number ? std::to_string(std::stod(payload)) : payload;
	}
	return out;
}

} // namespace

// Small value ranges: every row meets many partners and rows repeat with
// several payloads. Wide ones: the view's tables grow through many rehashes
// and deletes leave tombstones behind, so the answer is checked now and then.
struct RandomRun {
	int range, steps, check_every;
};

TEST(IvmView, RandomInsertsAndDeletesMatchARecomputation) {
	for (auto run : {RandomRun {6, 1000, 1}, RandomRun {3000, 8000, 400}})
	for (auto semiring : {Semiring::Boolean, Semiring::Counting, Semiring::Tropical, Semiring::Real}) {
		std::mt19937 random(17 + int(semiring));
		View view("v", EdgesToNamedNodes(false), semiring, kColumns);
		std::vector<Received> edges, nodes;
		auto value = [&](int range) -> Value {
			int v = int(random() % (range + 1));
			return v == range ? std::nullopt : Value(std::to_string(v)); // sometimes NULL
		};
		for (int step = 0; step < run.steps; ++step) {
			bool edge = random() % 2;
			auto &held = edge ? edges : nodes;
			bool remove = !held.empty() && random() % 3 == 0;
			// payloads: counts for counting views, small weights (exact in binary) otherwise
			double payload = semiring == Semiring::Counting ? double(1 + random() % 3) : double(random() % 8) / 4;
			std::string text = semiring == Semiring::Counting ? std::to_string(int(payload)) : std::to_string(payload);
			if (remove) {
				size_t at = random() % held.size();
				auto gone = held[at];
				held.erase(held.begin() + std::ptrdiff_t(at));
				std::string gone_text = semiring == Semiring::Counting ? std::to_string(int(gone.payload))
				                                                         : std::to_string(gone.payload);
				view.Propagate(edge ? "edges" : "nodes", -1, gone.row, gone_text);
			} else {
				Row row = edge ? Row {value(run.range), value(run.range), Value("0")}
				               : Row {value(run.range), Value("n" + std::to_string(random() % 3)), value(5)};
				held.push_back({row, payload});
				view.Propagate(edge ? "EDGES" : "nodes", 1, row, text);
			}
			// a delete of a row never received changes nothing
			if (step % 97 == 0) {
				view.Propagate("nodes", -1, Row {Value("999"), Value("x"), Value("9")}, std::string("1"));
			}
			if (step % run.check_every == 0 || step == run.steps - 1) {
				ASSERT_EQ(Answer(view, semiring), Recompute(semiring, edges, nodes))
				    << "semiring " << int(semiring) << " range " << run.range << " step " << step;
			}
		}
	}
}

TEST(IvmView, DistinctRowsAndRefusedRows) {
	View view("v", EdgesToNamedNodes(true), Semiring::Counting, kColumns);
	view.Propagate("nodes", 1, {Value("1"), Value("a"), Value("3")}, std::nullopt);
	view.Propagate("edges", 1, {Value("7"), Value("1"), Value("0")}, std::nullopt);
	view.Propagate("edges", 1, {Value("7"), Value("1"), Value("5")}, std::nullopt);
	auto rows = view.Rows();
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(rows[0].second, "1"); // DISTINCT: once, however many derivations
	auto message = [&](auto call) {
		try {
			call();
		} catch (const ViewError &error) {
			return std::string(error.what());
		}
		return std::string();
	};
	EXPECT_EQ(message([&] { view.Propagate("other", 1, {}, std::nullopt); }),
	          "drev: incremental view 'v': it does not read table 'other'");
	EXPECT_NE(message([&] { view.Propagate("edges", 1, {Value("1")}, std::nullopt); }).find("has 3 columns, not 1"),
	          std::string::npos);
	EXPECT_NE(message([&] { view.Propagate("edges", 0, {Value("1"), Value("1"), Value("1")}, std::nullopt); })
	              .find("op must be 1"),
	          std::string::npos);
	EXPECT_NE(message([&] { view.Propagate("edges", 1, {Value("1"), Value("1"), Value("1")}, std::string("x")); })
	              .find("is a row's count"),
	          std::string::npos);
	View tropical("t", EdgesToNamedNodes(false), Semiring::Tropical, kColumns);
	EXPECT_NE(message([&] { tropical.Propagate("nodes", 1, {Value("1"), Value("a"), Value("3")}, std::nullopt); })
	              .find("is a row's weight, a number, not 'NULL'"),
	          std::string::npos);
	EXPECT_EQ(view.Rows().size(), 1u); // refused rows changed nothing
	EXPECT_EQ(SemiringNamed("Natural"), Semiring::Counting);
	EXPECT_FALSE(SemiringNamed("max").has_value());
}

TEST(IvmView, ClonesKeepTheirOwnIndexes) {
	View view("v", EdgesToNamedNodes(false), Semiring::Boolean, kColumns);
	view.Propagate("nodes", 1, {Value("1"), Value("a"), Value("3")}, std::nullopt);
	auto copy = view.Clone();
	view.Propagate("nodes", -1, {Value("1"), Value("a"), Value("3")}, std::nullopt); // gone from the original only
	copy->Propagate("edges", 1, {Value("7"), Value("1"), Value("0")}, std::nullopt);
	EXPECT_EQ(copy->Rows().size(), 1u);
	view.Propagate("edges", 1, {Value("7"), Value("1"), Value("0")}, std::nullopt);
	EXPECT_TRUE(view.Rows().empty());
}
