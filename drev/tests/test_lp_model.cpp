// Linear and mixed-integer programs solved through the solver library loaded at
// run time: optima worked by hand (a diet LP with its duals and basis, a
// knapsack whose LP relaxation differs from its integer optimum), the statuses
// of infeasible, unbounded and time-limited problems, the model builder's
// refusals and a missing library. Skipped when the library was not built.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include "solve/highs_library.hpp"
#include "solve/live_solver.hpp"
#include "solve/lp_model.hpp"

using namespace drev::solve;

namespace {

std::string LibraryPath() {
	const char *override_path = std::getenv("DREV_HIGHS_LIBRARY");
	return override_path && *override_path ? override_path : DREV_HIGHS_TEST_LIBRARY;
}

class LpModelTest : public ::testing::Test {
protected:
	void SetUp() override {
		struct stat info {};
		if (stat(LibraryPath().c_str(), &info) != 0) {
			GTEST_SKIP() << "no solver library at " << LibraryPath();
		}
		options.library_path = LibraryPath();
	}

	SolveOptions options;
};

constexpr double kTolerance = 1e-7;

// min 2x + 3y  s.t.  x + 2y >= 8,  3x + y >= 9,  x, y >= 0.
// The optimum is the corner x = 2, y = 3 (cost 13); its duals solve
// 2 = p1 + 3 p2, 3 = 2 p1 + p2: p1 = 1.4, p2 = 0.2.
LpModel Diet() {
	LpModel model;
	int32_t x = model.AddColumn(2.0);
	int32_t y = model.AddColumn(3.0);
	model.AddRow(8.0, kInfinity, {{x, 1.0}, {y, 2.0}});
	model.AddRow(9.0, kInfinity, {{x, 3.0}, {y, 1.0}});
	return model;
}

TEST_F(LpModelTest, DietLpHasItsOptimumDualsAndBasis) {
	Solution s = Solve(Diet(), options);
	ASSERT_EQ(s.status, SolveStatus::Optimal) << s.detail;
	ASSERT_TRUE(s.has_primal && s.has_dual && s.has_basis);
	EXPECT_NEAR(s.objective, 13.0, kTolerance);
	EXPECT_NEAR(s.column_values[0], 2.0, kTolerance);
	EXPECT_NEAR(s.column_values[1], 3.0, kTolerance);
	EXPECT_NEAR(s.row_values[0], 8.0, kTolerance);
	EXPECT_NEAR(s.row_values[1], 9.0, kTolerance);
	EXPECT_NEAR(s.row_duals[0], 1.4, kTolerance);
	EXPECT_NEAR(s.row_duals[1], 0.2, kTolerance);
	EXPECT_NEAR(s.reduced_costs[0], 0.0, kTolerance);
	EXPECT_NEAR(s.reduced_costs[1], 0.0, kTolerance);
	EXPECT_EQ(s.column_basis, (std::vector<BasisStatus> {BasisStatus::Basic, BasisStatus::Basic}));
	EXPECT_EQ(s.row_basis, (std::vector<BasisStatus> {BasisStatus::Lower, BasisStatus::Lower}));
}

TEST_F(LpModelTest, MaximiseWithOffsetAndANonbasicColumn) {
	// max 3x + 2y + 5  s.t.  x + y <= 4,  x <= 3 (bound), y <= 10: x = 3, y = 1 (16);
	// z costs -1 and stays at its lower bound 0 with reduced cost -1.
	LpModel model;
	model.SetSense(Sense::Maximize);
	model.SetOffset(5.0);
	int32_t x = model.AddColumn(3.0, 0.0, 3.0);
	int32_t y = model.AddColumn(2.0, 0.0, 10.0);
	int32_t z = model.AddColumn(-1.0);
	model.AddRow(-kInfinity, 4.0, {{x, 1.0}, {y, 1.0}, {z, 1.0}});
	Solution s = Solve(model, options);
	ASSERT_EQ(s.status, SolveStatus::Optimal) << s.detail;
	EXPECT_NEAR(s.objective, 16.0, kTolerance);
	EXPECT_NEAR(s.column_values[0], 3.0, kTolerance);
	EXPECT_NEAR(s.column_values[1], 1.0, kTolerance);
	EXPECT_NEAR(s.column_values[2], 0.0, kTolerance);
	EXPECT_NEAR(s.reduced_costs[2], -3.0, kTolerance); // -1 less the row's dual 2
	EXPECT_EQ(s.column_basis[0], BasisStatus::Upper);
	EXPECT_EQ(s.column_basis[2], BasisStatus::Lower);
}

// max 10a + 13b + 7c + 8d  s.t.  4a + 6b + 3c + 5d <= 12, binary: of the sets
// that fit, {a, c, d} (weight 12) is worth most, 25; the LP relaxation reaches
// 27.83 with a fraction of b, so a solver that dropped integrality fails here.
TEST_F(LpModelTest, KnapsackMipKeepsIntegrality) {
	LpModel model;
	model.SetSense(Sense::Maximize);
	std::vector<std::pair<double, double>> items = {{10, 4}, {13, 6}, {7, 3}, {8, 5}};
	std::vector<std::pair<int32_t, double>> weight;
	for (auto [value, w] : items) {
		weight.emplace_back(model.AddColumn(value, 0.0, 1.0, ColumnKind::Binary), w);
	}
	model.AddRow(-kInfinity, 12.0, weight);
	Solution s = Solve(model, options);
	ASSERT_EQ(s.status, SolveStatus::Optimal) << s.detail;
	ASSERT_TRUE(s.has_primal);
	EXPECT_FALSE(s.has_dual);
	EXPECT_FALSE(s.has_basis);
	EXPECT_NEAR(s.objective, 25.0, kTolerance);
	std::vector<double> expected = {1, 0, 1, 1};
	for (size_t i = 0; i < expected.size(); ++i) {
		EXPECT_NEAR(s.column_values[i], expected[i], kTolerance) << "item " << i;
	}
}

TEST_F(LpModelTest, ColumnKindsNarrowTheOptimum) {
	// max x + y  s.t.  2x + 2y <= 7: 3.5 continuous, 3 integer; a binary pair
	// is held to [0, 1] whatever bounds it was given, so 2.
	struct Case {
		ColumnKind kind;
		double upper;
		double optimum;
	};
	for (Case c : {Case {ColumnKind::Continuous, 10.0, 3.5}, Case {ColumnKind::Integer, 10.0, 3.0},
	               Case {ColumnKind::Binary, 10.0, 2.0}}) {
		LpModel model;
		model.SetSense(Sense::Maximize);
		int32_t x = model.AddColumn(1.0, -5.0, c.upper, c.kind);
		int32_t y = model.AddColumn(1.0, -5.0, c.upper, c.kind);
		model.AddRow(-kInfinity, 7.0, {{x, 2.0}, {y, 2.0}});
		Solution s = Solve(model, options);
		ASSERT_EQ(s.status, SolveStatus::Optimal) << s.detail;
		EXPECT_NEAR(s.objective, c.optimum, kTolerance) << "kind " << static_cast<int>(c.kind);
	}
}

TEST_F(LpModelTest, RowTermsOnOneColumnAreSummedAndZerosDropped) {
	// x + x + 0y >= 4 is 2x >= 4: min x is 2.
	LpModel model;
	int32_t x = model.AddColumn(1.0);
	int32_t y = model.AddColumn(1.0);
	model.AddRow(4.0, kInfinity, {{x, 1.0}, {y, 0.0}, {x, 1.0}});
	EXPECT_EQ(model.NonzeroCount(), 1u);
	Solution s = Solve(model, options);
	ASSERT_EQ(s.status, SolveStatus::Optimal) << s.detail;
	EXPECT_NEAR(s.objective, 2.0, kTolerance);

	// Terms out of column order, one column's cancelling: the row holds the
	// others in column order; terms already in order are kept as they came.
	LpModel other;
	int32_t a = other.AddColumn(1.0), b = other.AddColumn(1.0), c = other.AddColumn(1.0);
	other.AddRow(1.0, kInfinity, {{c, 2.0}, {b, 1.0}, {a, 3.0}, {b, -1.0}});
	other.AddRow(1.0, kInfinity, {{a, 1.0}, {b, 0.5}, {c, 4.0}});
	EXPECT_EQ(other.term_columns(), (std::vector<int32_t> {a, c, a, b, c}));
	EXPECT_EQ(other.term_values(), (std::vector<double> {3.0, 2.0, 1.0, 0.5, 4.0}));
	EXPECT_EQ(other.row_starts(), (std::vector<int32_t> {0, 2, 5}));
}

// Sources with supplies, sinks with demands, a cost per route: an LP of a few
// dozen columns whose optimum takes the simplex a number of iterations.
LpModel Transport(double first_supply) {
	std::mt19937 random(11);
	std::uniform_real_distribution<double> cost(1.0, 20.0);
	constexpr int kSources = 5, kSinks = 6;
	LpModel model;
	std::vector<std::vector<std::pair<int32_t, double>>> from(kSources), to(kSinks);
	for (int s = 0; s < kSources; ++s) {
		for (int k = 0; k < kSinks; ++k) {
			int32_t column = model.AddColumn(cost(random));
			from[s].emplace_back(column, 1.0);
			to[k].emplace_back(column, 1.0);
		}
	}
	for (int s = 0; s < kSources; ++s) {
		model.AddRow(-kInfinity, s == 0 ? first_supply : 30.0, from[s]);
	}
	for (int k = 0; k < kSinks; ++k) {
		model.AddRow(20.0, kInfinity, to[k]);
	}
	return model;
}

TEST_F(LpModelTest, AStartingBasisReachesTheSameOptimumInFewerIterations) {
	Solution first = Solve(Transport(30.0), options);
	ASSERT_EQ(first.status, SolveStatus::Optimal) << first.detail;
	ASSERT_TRUE(first.has_basis);
	ASSERT_EQ(first.basis.columns.size(), 30u);
	ASSERT_EQ(first.basis.rows.size(), 11u);
	ASSERT_GT(first.iterations, 0);

	// One supply changed: from the last basis as from scratch, one optimum.
	SolveOptions warm = options;
	warm.start = &first.basis;
	Solution cold = Solve(Transport(12.0), options);
	Solution again = Solve(Transport(12.0), warm);
	ASSERT_EQ(again.status, SolveStatus::Optimal) << again.detail;
	EXPECT_NEAR(again.objective, cold.objective, 1e-6 * std::abs(cold.objective));
	EXPECT_LT(again.iterations, cold.iterations);
	// The same model from its own optimal basis needs no iteration at all.
	EXPECT_EQ(Solve(Transport(30.0), warm).iterations, 0);

	// A basis of another shape is not used; one the solver refuses (every
	// column basic) only means a start from scratch.
	SolverBasis short_basis {{1, 1}, {0}};
	SolverBasis refused {std::vector<int32_t>(30, 1), std::vector<int32_t>(11, 1)};
	for (const SolverBasis *start : {&short_basis, &refused}) {
		SolveOptions odd = options;
		odd.start = start;
		Solution answer = Solve(Transport(12.0), odd);
		ASSERT_EQ(answer.status, SolveStatus::Optimal) << answer.detail;
		EXPECT_NEAR(answer.objective, cold.objective, 1e-6 * std::abs(cold.objective));
	}
}

// One transport model changed between solves of a kept instance: each answer
// is the one a fresh instance gives the same model.
TEST_F(LpModelTest, AKeptSolverChangesItsModelInPlaceAndAnswersAsAFreshOne) {
	LiveSolver live;
	Solution first = live.Solve(Transport(30.0), options);
	ASSERT_EQ(first.status, SolveStatus::Optimal) << first.detail;
	EXPECT_FALSE(live.changed_in_place());

	LpModel costlier = Transport(12.0);
	costlier.AddCost(3, 5.0); // a cost, beside the supply
	LpModel wider = Transport(12.0);
	wider.AddRow(-kInfinity, 70.0, {{0, 1.0}, {7, 2.0}}); // another shape: a row more
	LpModel smaller = wider;
	smaller.SetOffset(4.0);
	struct Round {
		const char *what;
		const LpModel *model;
		bool in_place;
	};
	for (const Round &round : {Round {"a supply and a cost", &costlier, true}, Round {"a row more", &wider, false},
	                           Round {"the offset", &smaller, true}}) {
		Solution again = live.Solve(*round.model, options);
		Solution fresh = Solve(*round.model, options);
		ASSERT_EQ(again.status, SolveStatus::Optimal) << round.what << ": " << again.detail;
		EXPECT_EQ(live.changed_in_place(), round.in_place) << round.what;
		EXPECT_NEAR(again.objective, fresh.objective, 1e-6 * std::abs(fresh.objective)) << round.what;
		for (size_t c = 0; c < fresh.column_values.size(); ++c) {
			EXPECT_NEAR(again.column_values[c], fresh.column_values[c], 1e-6) << round.what << ", column " << c;
		}
		if (round.in_place) {
			EXPECT_LT(again.iterations, fresh.iterations) << round.what;
		}
	}
}

TEST_F(LpModelTest, KeptSolversLeaveLeastRecentlyUsedFirstWithinCountAndBytes) {
	auto solved = [&](double supply) {
		auto solver = std::make_unique<LiveSolver>();
		solver->Solve(Transport(supply), options);
		return solver;
	};
	size_t one = solved(30.0)->Bytes() + 1;
	LiveSolvers kept(2, 3 * one);
	kept.Keep("a", solved(30.0));
	kept.Keep("b", solved(25.0));
	ASSERT_NE(kept.Take("a"), nullptr); // taken out: "b" is the only one left
	EXPECT_EQ(kept.Take("a"), nullptr);
	kept.Keep("a", solved(30.0));
	kept.Keep("c", solved(20.0)); // past the count: "b", the least recently used, leaves
	LiveSolverStats stats = kept.Stats();
	EXPECT_EQ(stats.solvers, 2u);
	EXPECT_EQ(stats.evictions, 1u);
	EXPECT_EQ(stats.hits, 1u);
	EXPECT_EQ(stats.misses, 1u);
	EXPECT_EQ(kept.Take("b"), nullptr);
	EXPECT_NE(kept.Take("c"), nullptr);
	// One solver past the byte bound on its own is not kept.
	LiveSolvers small(8, one / 2);
	small.Keep("a", solved(30.0));
	EXPECT_EQ(small.Stats().solvers, 0u);
	EXPECT_EQ(small.Stats().bytes, 0u);
}

TEST_F(LpModelTest, ModelWithoutRowsSitsOnItsBounds) {
	LpModel model;
	model.SetOffset(1.5);
	model.AddColumn(2.0, 1.0, 5.0);
	model.AddColumn(-1.0, 0.0, 4.0, ColumnKind::Integer);
	Solution s = Solve(model, options);
	ASSERT_EQ(s.status, SolveStatus::Optimal) << s.detail;
	EXPECT_NEAR(s.objective, 2.0 - 4.0 + 1.5, kTolerance);
}

TEST_F(LpModelTest, InfeasibleAndUnboundedProblemsSaySo) {
	struct Case {
		const char *name;
		bool integer;
		bool unbounded;
	};
	for (Case c : {Case {"infeasible lp", false, false}, Case {"infeasible mip", true, false},
	               Case {"unbounded lp", false, true}}) {
		LpModel model;
		model.SetSense(Sense::Maximize);
		auto kind = c.integer ? ColumnKind::Integer : ColumnKind::Continuous;
		int32_t x = model.AddColumn(1.0, 0.0, kInfinity, kind);
		int32_t y = model.AddColumn(1.0, 0.0, kInfinity, kind);
		if (c.unbounded) {
			model.AddRow(-kInfinity, 1.0, {{x, 1.0}, {y, -1.0}});
		} else {
			model.AddRow(5.0, kInfinity, {{x, 1.0}, {y, 1.0}});
			model.AddRow(-kInfinity, 3.0, {{x, 1.0}, {y, 1.0}});
		}
		Solution s = Solve(model, options);
		EXPECT_EQ(s.status, c.unbounded ? SolveStatus::Unbounded : SolveStatus::Infeasible)
		    << c.name << ": " << SolveStatusName(s.status) << " (" << s.detail << ")";
		if (!c.unbounded) {
			EXPECT_FALSE(s.has_primal) << c.name;
		}
	}
}

// A multi-dimensional knapsack over random weights that presolve does not
// settle; with no time at all the search stops at its first check.
TEST_F(LpModelTest, TimeLimitStopsTheSearch) {
	std::mt19937 random(7);
	std::uniform_int_distribution<int> draw(10, 99);
	LpModel model;
	model.SetSense(Sense::Maximize);
	const int items = 60;
	for (int i = 0; i < items; ++i) {
		model.AddColumn(draw(random), 0.0, 1.0, ColumnKind::Binary);
	}
	for (int r = 0; r < 5; ++r) {
		std::vector<std::pair<int32_t, double>> terms;
		double total = 0;
		for (int i = 0; i < items; ++i) {
			double w = draw(random);
			terms.emplace_back(i, w);
			total += w;
		}
		model.AddRow(-kInfinity, std::floor(total / 2), terms);
	}
	options.time_limit_sec = 0.0;
	Solution s = Solve(model, options);
	EXPECT_EQ(s.status, SolveStatus::TimeLimit) << SolveStatusName(s.status) << " (" << s.detail << ")";

	options.time_limit_sec = -1.0;
	EXPECT_THROW(Solve(model, options), std::invalid_argument);
}

TEST(LpModelBuilder, RefusesUnknownColumnsAndNaN) {
	LpModel model;
	int32_t x = model.AddColumn(1.0);
	EXPECT_THROW(model.AddRow(0.0, 1.0, {{x + 1, 1.0}}), std::invalid_argument);
	EXPECT_THROW(model.AddRow(0.0, 1.0, {{-1, 1.0}}), std::invalid_argument);
	EXPECT_THROW(model.AddRow(0.0, 1.0, {{x, std::nan("")}}), std::invalid_argument);
	EXPECT_THROW(model.AddRow(std::nan(""), 1.0, {{x, 1.0}}), std::invalid_argument);
	EXPECT_THROW(model.AddColumn(std::nan("")), std::invalid_argument);
	EXPECT_THROW(model.AddColumn(1.0, std::nan("")), std::invalid_argument);
	// A refused row or column leaves the model as it was.
	EXPECT_EQ(model.ColumnCount(), 1u);
	EXPECT_EQ(model.RowCount(), 0u);
	EXPECT_EQ(model.row_starts().size(), 1u);
}

TEST(HighsLibrary, MissingLibraryNamesWhereItLooked) {
	const std::string missing = "/nonexistent/drev-test/libhighs.so";
	EXPECT_FALSE(HighsAvailable(missing));
	try {
		LoadHighs(missing);
		FAIL() << "expected HighsUnavailable";
	} catch (const HighsUnavailable &error) {
		std::string message = error.what();
		EXPECT_EQ(message.rfind("drev: ", 0), 0u) << message;
		EXPECT_NE(message.find(missing), std::string::npos) << message;
		EXPECT_NE(message.find(kSettingHighsLibraryPath), std::string::npos) << message;
	}
	LpModel model;
	model.AddColumn(1.0);
	SolveOptions options;
	options.library_path = missing;
	EXPECT_THROW(Solve(model, options), HighsUnavailable);
	// A directory stands for the library file inside it.
	EXPECT_EQ(HighsCandidates("/nonexistent"), std::vector<std::string> {"/nonexistent"});
	EXPECT_EQ(HighsCandidates("/tmp").front().rfind("/tmp/libhighs.", 0), 0u);
}

TEST_F(LpModelTest, LibraryReportsItsVersionAndIsLoadedOnce) {
	const HighsApi &first = LoadHighs(options.library_path);
	const HighsApi &second = LoadHighs(options.library_path);
	EXPECT_EQ(&first, &second);
	EXPECT_EQ(first.version.rfind("1.", 0), 0u) << first.version;
	EXPECT_TRUE(HighsAvailable(options.library_path));
}

} // namespace
