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

namespace {

// fact(k1, k2, w) JOIN dim1(id, name) ON k1 = id JOIN dim2(id, tag) ON k2 = id,
// outputs (name, tag): every later relation of a row's plan is reached by a
// probe, whichever relation the row arrives at.
ViewQuery Star() {
	ViewQuery query;
	query.relations = {{"fact", "f"}, {"dim1", "a"}, {"dim2", "b"}};
	query.joins = {{{0, "k1"}, {1, "id"}}, {{0, "k2"}, {2, "id"}}};
	query.outputs = {{"name", ColumnRef {1, "name"}, {}}, {"tag", ColumnRef {2, "tag"}, {}}};
	return query;
}

// What a caller holding `text` as an integer hands over beside it (see
// FlatRows::small): the integer plus one when in [0, 2^31), else 0.
uint32_t SmallOf(const std::string &text) {
	if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
		return 0;
	}
	uint64_t number = std::stoull(text);
	return number < (uint64_t(1) << 31) ? uint32_t(number) + 1 : 0;
}

const std::vector<std::vector<std::string>> kStarColumns {{"k1", "k2", "w"}, {"id", "name"}, {"id", "tag"}};

struct Held {
	Row row;
	double payload;
};

std::map<Row, std::string> RecomputeStar(Semiring semiring, const std::vector<std::vector<Held>> &held) {
	// each dimension's rows by their id
	std::multimap<std::string, const Held *> by_id[3];
	for (size_t relation = 1; relation < 3; ++relation) {
		for (auto &row : held[relation]) {
			if (row.row[0]) {
				by_id[relation].emplace(*row.row[0], &row);
			}
		}
	}
	std::map<Row, std::vector<double>> derivations;
	for (auto &f : held[0]) {
		if (!f.row[0] || !f.row[1]) {
			continue; // NULL joins nothing
		}
		auto as = by_id[1].equal_range(*f.row[0]);
		auto bs = by_id[2].equal_range(*f.row[1]);
		for (auto a = as.first; a != as.second; ++a) {
			for (auto b = bs.first; b != bs.second; ++b) {
				double value = semiring == Semiring::Tropical ? f.payload + a->second->payload + b->second->payload
				                                              : f.payload * a->second->payload * b->second->payload;
				derivations[{a->second->row[1], b->second->row[1]}].push_back(value);
			}
		}
	}
	std::map<Row, std::string> out;
	for (auto &[row, values] : derivations) {
		double total = 0;
		for (auto v : values) {
			total += v;
		}
		switch (semiring) {
		case Semiring::Boolean:
			out[row] = "true";
			break;
		case Semiring::Counting:
			out[row] = std::to_string(int64_t(total));
			break;
		case Semiring::Tropical:
			out[row] = std::to_string(*std::min_element(values.begin(), values.end()));
			break;
		case Semiring::Real:
			out[row] = std::to_string(total);
			break;
		}
	}
	return out;
}

} // namespace

// Rows handed over in batches (as a write's chunks are), to every relation of
// a three-way join: batches repeat rows, delete rows of their own relation
// received earlier, in the same payload or another, and rows never received;
// join values are small integers (handed as integers too, or as texts only),
// integers too large for the view's direct arrays, texts and NULL. The
// answers' values are a few texts (so a batch's derivations fall on few
// answers, and repeat them) or, in a second pass, many: texts, NULL and
// integers, small and not, so that some answers' ids are small and others
// not within one batch. After each batch the view equals a recomputation.
TEST(IvmView, BatchesOverAThreeWayJoinMatchARecomputation) {
	for (auto [semiring, wide] : std::vector<std::pair<Semiring, bool>> {{Semiring::Boolean, false},
	                                                                   {Semiring::Counting, false},
	                                                                   {Semiring::Tropical, false},
	                                                                   {Semiring::Real, false},
	                                                                   {Semiring::Boolean, true},
	                                                                   {Semiring::Counting, true}}) {
		std::mt19937 random(5 + int(semiring) + (wide ? 100 : 0));
		auto name_value = [&]() -> Value {
			if (!wide) {
				return Value("v" + std::to_string(random() % 3));
			}
			switch (random() % 4) {
			case 0:
				return random() % 4 ? Value(std::to_string(random() % 40)) : std::nullopt;
			default:
				return Value("v" + std::to_string(random() % 60));
			}
		};
		View view("v", Star(), semiring, kStarColumns);
		std::vector<std::vector<Held>> held(3);
		const char *tables[] = {"fact", "dim1", "dim2"};
		auto join_value = [&]() -> Value {
			switch (random() % 10) {
			case 0:
				return std::nullopt;
			case 1:
				return Value("k" + std::to_string(random() % 3)); // a text
			case 2:
				return Value(std::to_string(3000000000u + random() % 3)); // past 2^31: interned
			case 3:
				return Value(std::to_string(100000 + random() % 3)); // past the direct arrays' bounds
			default:
				return Value(std::to_string(random() % 12));
			}
		};
		auto payload_of = [&](double payload) {
			return semiring == Semiring::Counting ? std::to_string(int(payload)) : std::to_string(payload);
		};
		for (int step = 0; step < 200; ++step) {
			size_t relation = step < 6 ? size_t(step % 3) : size_t(random() % 3);
			auto &rows = held[relation];
			bool remove = !rows.empty() && random() % 3 == 0;
			double payload = semiring == Semiring::Counting ? double(1 + random() % 2) : double(random() % 4) / 2;
			std::vector<Row> batch;
			size_t count = 1 + random() % 12;
			for (size_t n = 0; n < count; ++n) {
				if (remove) {
					// a row held, or (now and then) one never received
					if (random() % 8 == 0) {
						batch.push_back({Value("never"), Value("never"), Value("0")});
						batch.back().resize(kStarColumns[relation].size());
					} else {
						batch.push_back(rows[random() % rows.size()].row);
					}
				} else if (relation == 0) {
					batch.push_back({join_value(), join_value(), Value(std::to_string(random() % 3))});
				} else {
					batch.push_back({join_value(), name_value()});
				}
			}
			// the expected rows: a delete takes back one received row of its payload, if any
			for (auto &row : batch) {
				if (!remove) {
					rows.push_back({row, payload});
					continue;
				}
				// a Boolean view reads no payload: any of the row's goes; nor
				// does it read a fact's w: a row of the same keys goes
				auto found = std::find_if(rows.begin(), rows.end(), [&](const Held &h) {
					bool same = relation == 0 ? h.row[0] == row[0] && h.row[1] == row[1] : h.row == row;
					return same && (semiring == Semiring::Boolean || h.payload == payload);
				});
				if (found != rows.end()) {
					rows.erase(found);
				}
			}
			// handed over as a write's chunk: the texts, and the small integers as integers too (or not)
			FlatRows flat(kStarColumns[relation].size());
			bool with_small = random() % 2;
			for (auto &row : batch) {
				RowView values;
				for (auto &value : row) {
					values.push_back(value ? ValueView(*value) : std::nullopt);
					if (with_small) {
						flat.small.push_back(value ? SmallOf(*value) : 0);
					}
				}
				flat.Add(values.data());
			}
			view.PropagateBatch(tables[relation], remove ? -1 : 1, flat, payload_of(payload));
			ASSERT_EQ(Answer(view, semiring), RecomputeStar(semiring, held))
			    << "semiring " << int(semiring) << (wide ? " wide" : "") << " step " << step;
		}
	}
}
