// The views of a database across connections and their transactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ivm/registry.hpp"
#include "ivm/recursive_view.hpp"
#include "ivm/view.hpp"

using namespace drev::ivm;

namespace {

// SELECT a FROM t (Boolean).
std::unique_ptr<View> Projection(const std::string &name) {
	ViewQuery query;
	query.relations = {{"t", "t"}};
	query.outputs = {{"a", ColumnRef {0, "a"}, {}}};
	return std::make_unique<View>(name, query, Semiring::Boolean, std::vector<std::vector<std::string>> {{"a"}});
}

size_t Count(const Registry &registry, uint64_t connection) {
	return registry.Rows(connection, "V").size();
}

} // namespace

TEST(IvmRegistry, TransactionsAreSeenByTheirConnectionUntilCommitAndUndoneByRollback) {
	Registry registry;
	registry.Create(Projection("v"));
	EXPECT_THROW(registry.Create(Projection("V")), ViewError);
	EXPECT_EQ(registry.ViewsReading("T"), (std::vector<std::string> {"v"}));
	EXPECT_TRUE(registry.ViewsReading("t", Semiring::Tropical).empty());
	EXPECT_TRUE(registry.ViewsReading("unknown").empty());

	registry.Propagate(1, "v", "t", 1, {Value("x")}, std::nullopt); // autocommit: seen by all
	EXPECT_EQ(Count(registry, 2), 1u);

	registry.Begin(1);
	registry.Propagate(1, "v", "t", 1, {Value("y")}, std::nullopt);
	EXPECT_EQ(Count(registry, 1), 2u);
	EXPECT_EQ(Count(registry, 2), 1u);
	registry.Rollback(1);
	EXPECT_EQ(Count(registry, 1), 1u);
	EXPECT_FALSE(registry.InTransaction(1));

	registry.Begin(1);
	registry.Propagate(1, "v", "t", 1, {Value("y")}, std::nullopt);
	registry.Propagate(2, "v", "t", 1, {Value("z")}, std::nullopt); // another connection commits meanwhile
	EXPECT_EQ(Count(registry, 1), 3u); // its own y and the others' committed z
	EXPECT_EQ(Count(registry, 2), 2u); // x and z: not y before it commits
	registry.Commit(1);
	EXPECT_EQ(Count(registry, 1), 3u);
	EXPECT_EQ(Count(registry, 2), 3u);

	// a refused row leaves the transaction as it was
	registry.Begin(3);
	EXPECT_THROW(registry.Propagate(3, "v", "t", 1, {Value("a"), Value("b")}, std::nullopt), ViewError);
	EXPECT_THROW(registry.Propagate(3, "missing", "t", 1, {Value("a")}, std::nullopt), ViewError);
	registry.Commit(3);
	EXPECT_EQ(Count(registry, 3), 3u);
}

TEST(IvmRegistry, RollbackTakesBackDeletesAndIgnoresDeletesOfRowsNeverHeld) {
	Registry registry;
	registry.Create(Projection("v"));
	registry.Propagate(1, "v", "t", 1, {Value("x")}, std::nullopt);
	registry.Begin(1);
	registry.Propagate(1, "v", "t", -1, {Value("x")}, std::nullopt);
	registry.Propagate(1, "v", "t", -1, {Value("never")}, std::nullopt); // not held: nothing to undo
	registry.Propagate(1, "v", "t", 1, {Value("y")}, std::nullopt);
	EXPECT_EQ(Count(registry, 1), 1u); // y
	EXPECT_EQ(Count(registry, 2), 1u); // x, as committed
	registry.Propagate(2, "v", "t", 1, {Value("never")}, std::nullopt);
	registry.Rollback(1);
	// x is back, y is gone, and the other connection's row stands
	auto rows = registry.Rows(2, "v");
	std::vector<std::string> seen;
	for (auto &[row, payload] : rows) {
		seen.push_back(*row[0]);
	}
	std::sort(seen.begin(), seen.end());
	EXPECT_EQ(seen, (std::vector<std::string> {"never", "x"}));
}

TEST(IvmRegistry, RollbackRestoresARecursiveView) {
	// distances from seeds along e(src, dst) with weights: SELECT e.dst FROM d JOIN e ON e.src = d.id
	ViewQuery recursive;
	recursive.relations = {{"d", "d"}, {"e", "e"}};
	recursive.joins = {{ColumnRef {1, "src"}, ColumnRef {0, "id"}}};
	recursive.outputs = {{"dst", ColumnRef {1, "dst"}, {}}};
	Registry registry;
	registry.Create(std::make_unique<RecursiveView>("d", std::vector<std::string> {"id"}, recursive,
	                                                Semiring::Tropical,
	                                                std::vector<std::vector<std::string>> {{"id"}, {"src", "dst"}}));
	auto distances = [&] {
		std::map<std::string, std::string> out;
		for (auto &[row, payload] : registry.Rows(1, "d")) {
			out[*row[0]] = payload;
		}
		return out;
	};
	registry.Propagate(1, "d", "d", 1, {Value("a")}, "0");
	registry.Propagate(1, "d", "e", 1, {Value("a"), Value("b")}, "2");
	auto before = distances();
	registry.Begin(1);
	registry.Propagate(1, "d", "e", -1, {Value("a"), Value("b")}, "2");
	registry.Propagate(1, "d", "e", -1, {Value("a"), Value("b")}, "5"); // never held at weight 5
	registry.Propagate(1, "d", "e", 1, {Value("b"), Value("c")}, "1");
	registry.Rollback(1);
	EXPECT_EQ(distances(), before);
	EXPECT_EQ(before, (std::map<std::string, std::string> {{"a", "0"}, {"b", "2"}}));
}

// The undo log keeps a batch's values end to end: NULL and the empty text
// stay apart, and a batch deleting one row twice logs only the delete that
// took it.
TEST(IvmRegistry, RollbackOfBatchesKeepsNullsEmptyTextsAndRepeatedDeletesApart) {
	Registry registry;
	registry.Create(Projection("v"));
	auto seen = [&](uint64_t connection) {
		std::map<std::string, int> out; // "<NULL>" for NULL
		for (auto &[row, payload] : registry.Rows(connection, "v")) {
			++out[row[0] ? "'" + *row[0] + "'" : "<NULL>"];
		}
		return out;
	};
	std::string held = "held", long_text(300, 'q');
	registry.PropagateAll(1, {{"v", "t", 1, {{ValueView(held)}, {ValueView(long_text)}}, std::nullopt}});
	auto before = seen(1);
	registry.Begin(1);
	std::string empty;
	registry.PropagateAll(1, {{"v", "t", 1, {{ValueView(empty)}, {std::nullopt}, {ValueView(empty)}}, std::nullopt},
	                          {"v", "t", -1, {{ValueView(held)}, {ValueView(held)}, {ValueView(long_text)}}, std::nullopt}});
	EXPECT_EQ(seen(1), (std::map<std::string, int> {{"''", 1}, {"<NULL>", 1}}));
	EXPECT_EQ(seen(2), before); // another connection reads around the open transaction
	registry.Rollback(1);
	EXPECT_EQ(seen(1), before);
	EXPECT_EQ(before, (std::map<std::string, int> {{"'held'", 1}, {"'" + long_text + "'", 1}}));
	// the empty text was taken back twice, as it came: nothing of it stays behind
	registry.PropagateAll(1, {{"v", "t", 1, {{ValueView(empty)}}, std::nullopt}});
	registry.PropagateAll(1, {{"v", "t", -1, {{ValueView(empty)}}, std::nullopt}});
	EXPECT_EQ(seen(1), before);
}

// A batch's integers that came as integers too (FlatRows::small) are logged
// as integers and written out again only at rollback: the rows taken back are
// the rows handed over, beside texts and NULLs of the same batch.
TEST(IvmRegistry, RollbackOfBatchesTakesBackIntegersLoggedAsIntegers) {
	Registry registry;
	registry.Create(Projection("v"));
	auto seen = [&] {
		std::map<std::string, int> out;
		for (auto &[row, payload] : registry.Rows(1, "v")) {
			++out[row[0] ? *row[0] : "<NULL>"];
		}
		return out;
	};
	std::vector<std::string> texts {"7", "2147483647", "x", "0"};
	auto batch = [&](std::vector<size_t> picks) {
		FlatRows rows(1);
		for (auto pick : picks) {
			ValueView value = pick < texts.size() ? ValueView(texts[pick]) : std::nullopt;
			rows.Add(&value);
		}
		rows.small.resize(rows.count, 0);
		for (size_t at = 0; at < picks.size(); ++at) {
			if (picks[at] != 2 && picks[at] < texts.size()) { // 2^31 - 1 too: the largest such
				rows.small[at] = uint32_t(std::stoul(texts[picks[at]])) + 1;
			}
		}
		return rows;
	};
	registry.PropagateAll(1, {{"v", "t", 1, batch({0, 1, 2}), std::nullopt}});
	auto before = seen();
	registry.Begin(1);
	registry.PropagateAll(1, {{"v", "t", -1, batch({0, 2, 0, 1}), std::nullopt}});
	registry.PropagateAll(1, {{"v", "t", 1, batch({3, 4, 3}), std::nullopt}});
	EXPECT_EQ(seen(), (std::map<std::string, int> {{"0", 1}, {"<NULL>", 1}}));
	registry.Rollback(1);
	EXPECT_EQ(seen(), before);
	EXPECT_EQ(before, (std::map<std::string, int> {{"7", 1}, {"2147483647", 1}, {"x", 1}}));
	// the integer taken back is the one held: a delete of it as an integer takes it
	registry.PropagateAll(1, {{"v", "t", -1, batch({0}), std::nullopt}});
	EXPECT_EQ(seen(), (std::map<std::string, int> {{"2147483647", 1}, {"x", 1}}));
}

namespace {

// fact(k1, k2, w) JOIN dim(id, name) ON k1 = id, outputs (name, k2), counting;
// and the same with a condition on fact's own rows (w > 2).
std::unique_ptr<View> FactsByName(const std::string &name, bool condition) {
	ViewQuery query;
	query.relations = {{"fact", "f"}, {"dim", "d"}};
	query.joins = {{{0, "k1"}, {1, "id"}}};
	query.outputs = {{"name", ColumnRef {1, "name"}, {}}, {"k2", ColumnRef {0, "k2"}, {}}};
	if (condition) {
		query.conditions = {{{0, "w"}, CompareOp::Gt, std::nullopt, {Literal::Kind::Number, "2"}}};
	}
	return std::make_unique<View>(name, query, Semiring::Counting,
	                              std::vector<std::vector<std::string>> {{"k1", "k2", "w"}, {"id", "name"}});
}

// Fact rows (k1, k2; w not read) as integers only: 0 in `small` for NULL.
FlatRows IntegerFacts(const std::vector<std::pair<uint32_t, uint32_t>> &rows) {
	FlatRows out(3);
	out.count = rows.size();
	out.integers_only = true;
	for (auto [k1, k2] : rows) {
		out.small.insert(out.small.end(), {k1, k2, 0});
	}
	return out;
}

// The same rows as texts, as any caller may hand them.
FlatRows TextFacts(const std::vector<std::pair<uint32_t, uint32_t>> &rows, std::vector<std::string> &texts) {
	texts.clear();
	texts.reserve(rows.size() * 2);
	FlatRows out(3);
	for (auto [k1, k2] : rows) {
		ValueView row[3];
		for (auto [at, small] : {std::pair {0, k1}, std::pair {1, k2}}) {
			if (small != 0) {
				texts.push_back(std::to_string(small - 1));
				row[at] = texts.back();
			}
		}
		out.Add(row);
	}
	return out;
}

} // namespace

// Rows of integers only (no texts) change a view as the same rows as texts
// do, NULL included, and a transaction takes them back; a delete of rows
// handed as texts, made with integers only, takes them.
TEST(IvmRegistry, RowsOfIntegersOnlyAreTheRowsTheirTextsAre) {
	std::vector<std::pair<uint32_t, uint32_t>> facts {{1, 8}, {2, 8}, {1, 0}, {1, 8}, {3, 9}}; // k2 0: NULL
	std::string a = "a", b = "b", one = "0", two = "1";
	Registry by_integers, by_texts;
	for (auto *registry : {&by_integers, &by_texts}) {
		registry->Create(FactsByName("v", false));
		registry->PropagateAll(1, {{"v", "dim", 1, {{ValueView(one), ValueView(a)}, {ValueView(two), ValueView(b)}},
		                            std::nullopt}});
	}
	auto rows = [](const Registry &registry) {
		auto out = registry.Rows(1, "v");
		std::sort(out.begin(), out.end());
		return out;
	};
	auto before = rows(by_integers);
	std::vector<std::string> texts;
	by_integers.Begin(1);
	by_integers.PropagateAll(1, {{"v", "fact", 1, IntegerFacts(facts), std::nullopt}});
	by_texts.PropagateAll(1, {{"v", "fact", 1, TextFacts(facts, texts), std::nullopt}});
	EXPECT_EQ(rows(by_integers), rows(by_texts));
	EXPECT_EQ(rows(by_integers).size(), 3u); // (a, 7) twice, (a, NULL), (b, 7); k1 2 joins nothing
	by_integers.Rollback(1);
	EXPECT_EQ(rows(by_integers), before);

	by_texts.PropagateAll(1, {{"v", "fact", -1, IntegerFacts({{1, 8}, {3, 9}, {1, 0}}), std::nullopt}});
	by_texts.PropagateAll(1, {{"v", "fact", -1, IntegerFacts({{1, 8}}), std::nullopt}});
	by_integers.PropagateAll(1, {{"v", "fact", 1, IntegerFacts({{2, 8}}), std::nullopt}});
	EXPECT_EQ(rows(by_texts), rows(by_integers));

	// a view whose condition reads the rows' texts says it takes none without them
	Registry checked;
	checked.Create(FactsByName("w", true));
	EXPECT_TRUE(by_texts.PlacesRead("v", "fact")->integer_rows);
	EXPECT_FALSE(checked.PlacesRead("w", "fact")->integer_rows);
	EXPECT_THROW(checked.PropagateAll(1, {{"w", "fact", 1, IntegerFacts(facts), std::nullopt}}), std::logic_error);
}

// Rows of integers only handed over in a transaction are taken by the
// registry's own thread while the caller goes on: every read, commit,
// settle and rollback finds them all in (a rollback drops its own), as a
// registry taking the committed rows at once has them.
TEST(IvmRegistry, RowsTakenByTheRegistrysThreadAreInBeforeAnythingReadsOrEndsThem) {
	Registry kept, at_once;
	std::string a = "a", b = "b", one = "0", two = "1";
	for (auto *registry : {&kept, &at_once}) {
		registry->Create(FactsByName("v", false));
		registry->PropagateAll(9, {{"v", "dim", 1, {{ValueView(one), ValueView(a)}, {ValueView(two), ValueView(b)}},
		                            std::nullopt}});
	}
	auto rows = [](const Registry &registry, uint64_t connection) {
		auto out = registry.Rows(connection, "v");
		std::sort(out.begin(), out.end());
		return out;
	};
	for (uint32_t round = 0; round < 60; ++round) {
		// a write of three chunks, the last one's k2 differing round by round
		std::vector<Registry::Batch> chunks;
		for (uint32_t chunk = 0; chunk < 3; ++chunk) {
			std::vector<std::pair<uint32_t, uint32_t>> facts;
			for (uint32_t at = 0; at < 500; ++at) {
				facts.push_back({1 + (at + round) % 3, chunk == 2 ? 1 + round % 4 : 1 + at % 5});
			}
			chunks.push_back({"v", "fact", round % 5 == 4 ? -1 : 1, IntegerFacts(facts), std::nullopt});
		}
		uint64_t writer = 1 + round % 2;
		kept.Begin(writer);
		for (auto &chunk : chunks) {
			kept.PropagateAll(writer, {chunk});
		}
		ASSERT_EQ(rows(kept, 3), rows(at_once, 3)) << "round " << round; // not the writer's rows yet
		switch (round % 3) {
		case 0:
			kept.Rollback(writer);
			break;
		case 1:
			kept.Commit(writer);
			break;
		default:
			kept.Settle(writer, round);
			break;
		}
		if (round % 3 != 0) {
			for (auto &chunk : chunks) {
				at_once.PropagateAll(writer, {chunk});
			}
		}
		// rows as texts, taken at once: after the rows held back
		std::vector<std::string> texts;
		kept.PropagateAll(3, {{"v", "fact", 1, TextFacts({{1, round + 1}}, texts), std::nullopt}});
		at_once.PropagateAll(3, {{"v", "fact", 1, TextFacts({{1, round + 1}}, texts), std::nullopt}});
		ASSERT_EQ(rows(kept, 3), rows(at_once, 3)) << "round " << round;
	}
	EXPECT_GT(rows(kept, 3).size(), 10u);
}

TEST(IvmRegistry, AWritesHandoverIsTheMostRowsOfOneHandleCountedAgainAtEachEnd) {
	Registry registry;
	auto handed = [&](uint64_t connection) {
		auto handover = registry.TakeHanded(connection);
		return std::make_pair(handover.rows, handover.refused);
	};
	// one write's chunks, to two views (handles 1 and 2), on connection 1;
	// connection 2's own beside them
	registry.Begin(1);
	registry.Begin(2);
	registry.NoteHanded(1, 1, 2048, false);
	registry.NoteHanded(1, 2, 2048, false);
	registry.NoteHanded(1, 1, 952, false);
	registry.NoteHanded(1, 2, 952, true);
	registry.NoteHanded(2, 1, 5, false);
	EXPECT_EQ(handed(1), std::make_pair(int64_t(3000), true));
	EXPECT_EQ(handed(1), std::make_pair(int64_t(0), false)); // taken: counted again
	// every end of a transaction starts the count again, and so does the
	// beginning of the next one
	for (int end = 0; end < 4; ++end) {
		registry.Begin(1);
		registry.NoteHanded(1, 1, 7, true);
		if (end == 0) {
			registry.Commit(1);
		} else if (end == 1) {
			registry.Rollback(1);
		} else if (end == 2) {
			registry.Settle(1, 9);
		} else {
			registry.Commit(1);
			registry.NoteHanded(1, 1, 3, false); // with no transaction open: no write's
		}
		EXPECT_EQ(handed(1), std::make_pair(int64_t(0), false)) << end;
	}
	EXPECT_EQ(handed(2), std::make_pair(int64_t(5), false));
}
