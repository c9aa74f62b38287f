// Grounding a PROBLEM node: reading it, key texts, the queries each monomial
// becomes and the program built from their rows (served here by a script in
// place of the database), then solving it when the solver library was built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "solve/handed_answer.hpp"
#include "solve/prescriptive_solve.hpp"
#include "solve/problem_grounding.hpp"

using namespace drev;
using namespace drev::solve;

namespace {

// x over Item (key code) in [0, 10]; sum(x) <= 10; maximise sum(w * x).
constexpr const char *kProblem =
    "[18,,,[19,,,[6,Variable_1,cont,[5,,0][5,,10][0,Item,Concept][1,x,Item]]]"
    "[20,,,[6,Cap,,[2,%3C%3D,,[6,sum,,[1,x,item]][5,,10]][12,,,]]]"
    "[21,,,[6,maximize,,[6,sum,,[2,%2A,,[1,w,item][1,x,item]]]]]"
    "[12,,,[0,item,Item]]]";

CatalogSnapshot Catalog() {
	CatalogSnapshot catalog;
	catalog.concepts["Item"] = ConceptEntry {"Item", "item", {"code"}, {}, false};
	return catalog;
}

// Answers each query with the next scripted rows, recording the queries.
struct Script {
	struct Answer {
		size_t text_columns;
		bool has_coefficient;
		std::vector<std::pair<std::vector<std::string>, double>> rows;
	};
	std::deque<Answer> answers;
	std::vector<Node> queries;

	RunGroundQuery Runner() {
		return [this](const Node &query, size_t text_columns, bool has_coefficient,
		              const std::function<void(const GroundChunk &)> &emit) {
			queries.push_back(query);
			ASSERT_FALSE(answers.empty()) << "an unscripted query: " << WriteAst(query);
			Answer answer = answers.front();
			answers.pop_front();
			ASSERT_EQ(answer.text_columns, text_columns) << WriteAst(query);
			ASSERT_EQ(answer.has_coefficient, has_coefficient) << WriteAst(query);
			// One chunk of every row, column by column.
			size_t rows = answer.rows.size();
			std::vector<std::vector<std::string_view>> texts(text_columns, std::vector<std::string_view>(rows));
			std::vector<double> coefficients(rows);
			for (size_t r = 0; r < rows; ++r) {
				for (size_t c = 0; c < text_columns; ++c) {
					texts[c][r] = answer.rows[r].first[c];
				}
				coefficients[r] = answer.rows[r].second;
			}
			GroundChunk chunk;
			for (auto &column : texts) {
				chunk.columns.push_back({column.data(), nullptr, nullptr});
			}
			if (has_coefficient) {
				chunk.coefficients = coefficients.data();
			}
			chunk.end = rows;
			emit(chunk);
		};
	}
};

Script ItemScript() {
	Script script;
	script.answers.push_back({1, false, {{{"a"}, 0}, {{"b"}, 0}}});
	script.answers.push_back({1, false, {{{"a"}, 0}, {{"b"}, 0}}});
	script.answers.push_back({1, true, {{{"a"}, 2.0}, {{"b"}, 3.0}}});
	return script;
}

TEST(ProblemGrounding, KeyTextsEscapeOnlyCompositeKeys) {
	EXPECT_EQ(KeyText({"a_b"}), "a_b");
	EXPECT_EQ(KeyText({"a_b", "c\\d"}), "a\\_b_c\\\\d");
	EXPECT_NE(KeyText({"a_b", "c"}), KeyText({"a", "b_c"}));
	EXPECT_EQ(KeyText({"", "x"}), "_x");
}

TEST(ProblemGrounding, ReadsTheProblemsLists) {
	ProblemSpec problem = ReadProblem(ParseAst(kProblem));
	ASSERT_EQ(problem.variables.size(), 1u);
	EXPECT_EQ(problem.variables[0].name, "Variable_1");
	EXPECT_EQ(problem.variables[0].concept_name, "Item");
	EXPECT_EQ(problem.variables[0].property, "x");
	ASSERT_EQ(problem.constraints.size(), 1u);
	EXPECT_EQ(problem.constraints[0].name, "Cap");
	ASSERT_TRUE(problem.objective.has_value());
	EXPECT_EQ(problem.objective->sense, "maximize");
	EXPECT_THROW(ReadProblem(ParseAst("[9,,,[10,,,[5,,1]]]")), ProblemError);
	EXPECT_THROW(ReadProblem(ParseAst("[18,,,[19,,,[6,V,real,[5,,NULL][5,,NULL][0,I,Concept][1,x,I]]]]")),
	             ProblemError);
}

TEST(ProblemGrounding, EachMonomialIsOneDistinctQueryAndTheProgramAddsThemUp) {
	ProblemSpec problem = ReadProblem(ParseAst(kProblem));
	CatalogSnapshot catalog = Catalog();
	Script script = ItemScript();
	GroundProblem ground = Ground(problem, catalog, script.Runner());
	EXPECT_TRUE(script.answers.empty());
	ASSERT_EQ(script.queries.size(), 3u);
	// A term's rows are its variable's keys (one row per binding: every concept
	// variable the query reads is projected) and its coefficient.
	EXPECT_EQ(WriteAst(script.queries[0]), "[9,,,[10,,,[6,uuid_to_string,,[1,code,item]]][13,,,[0,item,Item]]]");
	EXPECT_EQ(WriteAst(script.queries[2]), "[9,,,[10,,,[6,uuid_to_string,,[1,code,item]][6,float,,[1,w,item]]][13,,,[0,"
	                                       "item,Item]]]");

	const LpModel &model = ground.model;
	ASSERT_EQ(model.ColumnCount(), 2u);
	EXPECT_EQ(ground.variable_keys[0]->Texts(), (std::vector<std::string> {"a", "b"}));
	EXPECT_EQ(model.column_lower(), (std::vector<double> {0.0, 0.0}));
	EXPECT_EQ(model.column_upper(), (std::vector<double> {10.0, 10.0}));
	ASSERT_EQ(model.RowCount(), 1u);
	EXPECT_EQ(model.row_upper()[0], 10.0);
	EXPECT_EQ(model.term_values(), (std::vector<double> {1.0, 1.0}));
	EXPECT_EQ(model.costs(), (std::vector<double> {2.0, 3.0}));
	EXPECT_EQ(model.sense(), Sense::Maximize);
	EXPECT_EQ(ground.instances[0], (std::vector<std::string> {""}));
}

TEST(ProblemGrounding, APlanNamesTheQueriesAGroundingRunsLeavingOutWhatTheMemoAnswers) {
	ProblemSpec problem = ReadProblem(ParseAst(kProblem));
	CatalogSnapshot catalog = Catalog();
	// Each query named by its AST text; every part it reads has the print "p".
	IdentifyGroundQuery identify = [](const Node &query) { return QueryIdentity {WriteAst(query), "p"}; };
	GroundMemo none;
	std::vector<PlannedQuery> planned = PlanGround(problem, catalog, identify, none);
	Script script = ItemScript();
	GroundMemo next;
	Ground(problem, catalog, script.Runner(), identify, none, next);
	ASSERT_EQ(planned.size(), script.queries.size());
	for (size_t i = 0; i < planned.size(); ++i) {
		EXPECT_EQ(WriteAst(planned[i].query), WriteAst(script.queries[i]));
	}
	EXPECT_EQ(planned[2].text_columns, 1u);
	EXPECT_TRUE(planned[2].has_coefficient);
	EXPECT_FALSE(planned[0].has_coefficient);

	// With the memo of that grounding, every query is answered by it: none to run,
	// and the memo is left whole for the grounding that follows the plan.
	for (auto &[key, entry] : next.entries) {
		entry.fingerprint = "p";
	}
	size_t remembered = next.entries.size();
	EXPECT_TRUE(PlanGround(problem, catalog, identify, next).empty());
	Script none_run;
	GroundMemo after;
	GroundProblem again = Ground(problem, catalog, none_run.Runner(), identify, next, after);
	EXPECT_TRUE(none_run.queries.empty());
	EXPECT_EQ(after.entries.size(), remembered);
	EXPECT_EQ(again.model.costs(), (std::vector<double> {2.0, 3.0}));
}

TEST(ProblemGrounding, AKeyReadTwiceIsOneColumnAndTermsFindTheirColumnsInAnyOrder) {
	// The variable's rows name b twice (a join repeats it): one column each for
	// b and a, in the order first read. The terms come in another order.
	ProblemSpec problem = ReadProblem(ParseAst(kProblem));
	CatalogSnapshot catalog = Catalog();
	Script script;
	script.answers.push_back({1, false, {{{"b"}, 0}, {{"a"}, 0}, {{"b"}, 0}}});
	script.answers.push_back({1, false, {{{"a"}, 0}, {{"b"}, 0}}});
	script.answers.push_back({1, true, {{{"a"}, 2.0}, {{"b"}, 3.0}}});
	GroundProblem ground = Ground(problem, catalog, script.Runner());
	EXPECT_EQ(ground.variable_keys[0]->Texts(), (std::vector<std::string> {"b", "a"}));
	ASSERT_EQ(ground.model.ColumnCount(), 2u);
	EXPECT_EQ(ground.model.costs(), (std::vector<double> {3.0, 2.0}));
	EXPECT_EQ(ground.model.term_columns(), (std::vector<int32_t> {0, 1}));

	// The same rows without the repeat, in order: no index is needed, and the
	// terms arriving out of order still reach their columns.
	Script ordered;
	ordered.answers.push_back({1, false, {{{"a"}, 0}, {{"b"}, 0}}});
	ordered.answers.push_back({1, false, {{{"b"}, 0}, {{"a"}, 0}}});
	ordered.answers.push_back({1, true, {{{"b"}, 3.0}, {{"a"}, 2.0}, {{"c"}, 9.0}}});
	GroundProblem again = Ground(problem, catalog, ordered.Runner());
	EXPECT_EQ(again.variable_keys[0]->Texts(), (std::vector<std::string> {"a", "b"}));
	EXPECT_EQ(again.model.costs(), (std::vector<double> {2.0, 3.0}));
}

TEST(ProblemGrounding, AConceptVariableReadButNotProjectedMakesTheRowsDistinct) {
	// sum(x) over items that have some order: the order joins without being a
	// binding of the sum, so an item with two orders must still count once.
	CatalogSnapshot catalog = Catalog();
	catalog.concepts["Order"] = ConceptEntry {"Order", "orders", {"oid"}, {}, false};
	ProblemSpec problem = ReadProblem(ParseAst(
	    "[18,,,[19,,,[6,V,cont,[5,,NULL][5,,NULL][0,Item,Concept][1,x,Item]]]"
	    "[20,,,[6,C,,[2,%3C%3D,,[6,sum,,[1,x,item]][5,,10]][11,,,[2,%3D,,[1,item,o][0,item,Item]]][12,,,]]]"
	    "[21,,,][12,,,[0,item,Item][0,o,Order]]]"));
	Script script;
	script.answers.push_back({1, false, {{{"a"}, 0}}});
	script.answers.push_back({1, false, {{{"a"}, 0}}});
	Ground(problem, catalog, script.Runner());
	ASSERT_EQ(script.queries.size(), 2u);
	EXPECT_EQ(script.queries[1].children[0].children[0].name, "distinct");
}

TEST(ProblemGrounding, AScopeRelationshipCallJoinsEveryQueryOfTheConstraint) {
	// sum(x).per(box) <= box.cap under the scope item.box(box): the item is read
	// only by the sum and the call, yet the query of the right side ranges over
	// it too, so a box no item goes in is no instance.
	CatalogSnapshot catalog = Catalog();
	catalog.concepts["Box"] = ConceptEntry {"Box", "box", {"bid"}, {}, false};
	ProblemSpec problem = ReadProblem(ParseAst(
	    "[18,,,[19,,,[6,V,cont,[5,,NULL][5,,NULL][0,Item,Concept][1,x,Item]]]"
	    "[20,,,[6,C,,[2,%3C%3D,,[6,sum,,[1,x,item][12,,,[0,b,Box]]][1,cap,b]][11,,,[14,box,item,[5,,b]]][12,,,]]]"
	    "[21,,,][12,,,[0,item,Item][0,b,Box]]]"));
	Script script;
	script.answers.push_back({1, false, {{{"a"}, 0}}});
	script.answers.push_back({2, false, {{{"1", "a"}, 0}}});
	script.answers.push_back({1, true, {{{"1"}, 4.0}}});
	Ground(problem, catalog, script.Runner());
	ASSERT_EQ(script.queries.size(), 3u);
	const Node &right = script.queries[2];
	const Node &concepts = right.children.back();
	ASSERT_EQ(concepts.type, NodeType::CONCEPTS) << WriteAst(right);
	ASSERT_EQ(concepts.children.size(), 2u) << WriteAst(right);
	EXPECT_EQ(concepts.children[0].name, "item");
	EXPECT_EQ(right.children[0].children[0].name, "distinct") << WriteAst(right);
}

TEST(ProblemGrounding, RefusesWhatIsNotLinear) {
	CatalogSnapshot catalog = Catalog();
	const std::string head = "[18,,,[19,,,[6,V,cont,[5,,NULL][5,,NULL][0,Item,Concept][1,x,Item]]][20,,,[6,C,,";
	const std::string tail = "[12,,,]]][21,,,][12,,,[0,item,Item]]]";
	for (const char *formula : {
	         "[2,%3C%3D,,[2,%2A,,[1,x,item][1,x,item]][5,,4]]", // a product of decision variables
	         "[2,%3C%3D,,[6,max,,[1,x,item]][5,,4]]",          // an aggregate other than sum
	         "[2,%3C%3D,,[6,abs,,[1,x,item]][5,,4]]",          // a function of a decision variable
	         "[2,%2B,,[1,x,item][5,,4]]",                     // no comparison
	     }) {
		Script script;
		script.answers.push_back({1, false, {{{"a"}, 0}}});
		ProblemSpec problem = ReadProblem(ParseAst(head + formula + tail));
		EXPECT_THROW(Ground(problem, catalog, script.Runner()), ProblemError) << formula;
	}
}

TEST(ProblemGrounding, SolvesTheGroundedProgramWhenTheSolverIsThere) {
	const char *override_path = std::getenv("DREV_HIGHS_LIBRARY");
	std::string library = override_path && *override_path ? override_path : DREV_HIGHS_TEST_LIBRARY;
	struct stat info {};
	if (stat(library.c_str(), &info) != 0) {
		GTEST_SKIP() << "no solver library at " << library;
	}
	ProblemSpec problem = ReadProblem(ParseAst(kProblem));
	CatalogSnapshot catalog = Catalog();
	Script script = ItemScript();
	GroundProblem ground = Ground(problem, catalog, script.Runner());
	SolveRequest request;
	request.library_path = library;
	SolveReport report = SolveGrounded(problem, ground, request);
	const std::vector<ResultRow> rows = report.AllRows();
	EXPECT_EQ(report.status, "OPTIMAL");
	ASSERT_GE(rows.size(), 5u);
	EXPECT_EQ(rows[0].element_type, "status");
	EXPECT_NEAR(*rows[0].value, 30.0, 1e-9);
	std::map<std::string, double> values;
	for (auto &row : rows) {
		if (row.element_type == "variable") {
			values[std::string(row.key)] = *row.value;
		}
		if (row.element_type == "constraint") {
			EXPECT_EQ(row.name, "Cap");
			// b is at its bound: one more unit of capacity goes to a, worth 2
			EXPECT_NEAR(*row.value, 2.0, 1e-9);
		}
	}
	EXPECT_NEAR(values["a"], 0.0, 1e-9);
	EXPECT_NEAR(values["b"], 10.0, 1e-9);
	SolveReport failure = FailureReport("why");
	EXPECT_EQ(failure.status, "ERROR");
	EXPECT_EQ(failure.AllRows()[1].name, "why");
}

} // namespace

TEST(HandedAnswers, EachConnectionHoldsItsLastAnswerAndTheLeastRecentlyHandedLeaveFirst) {
	HandedAnswers answers(2);
	auto answer = [](const char *name) {
		auto made = std::make_shared<HandedAnswer>();
		made->names.push_back(name);
		return made;
	};
	answers.Put(1, answer("a"));
	answers.Put(2, answer("b"));
	EXPECT_EQ(answers.Get(1)->names[0], "a");
	answers.Put(1, answer("c")); // a connection's next solve replaces its last
	EXPECT_EQ(answers.Get(1)->names[0], "c");
	answers.Put(3, answer("d")); // past the bound: connection 2 handed least recently
	EXPECT_EQ(answers.Get(2), nullptr);
	EXPECT_EQ(answers.Get(3)->names[0], "d");
	answers.Put(3, nullptr); // a solve that hands nothing over leaves nothing to read
	EXPECT_EQ(answers.Get(3), nullptr);
	EXPECT_EQ(answers.Get(1)->names[0], "c");
}

TEST(KeptAnswers, AVariableReadsItsLastKeptAnswerUntilRevertedOrForgotten) {
	KeptAnswers kept(3);
	auto answer = [](std::vector<std::string> names) {
		auto made = std::make_shared<HandedAnswer>();
		made->names = std::move(names);
		return made;
	};
	auto first = answer({"x", "y"});
	auto second = answer({"y"});
	kept.Keep(1, first);
	kept.Keep(1, second);
	EXPECT_EQ(kept.Find(1, "x").first, first);
	EXPECT_EQ(kept.Find(1, "y").first, second); // each variable its own last
	EXPECT_EQ(kept.Find(1, "y").second, 0u);
	EXPECT_EQ(kept.Find(2, "y").first, nullptr); // another connection keeps its own
	kept.Revert(1, "y");                        // a write-back that did not stand
	EXPECT_EQ(kept.Find(1, "y").first, first);
	EXPECT_EQ(kept.Find(1, "y").second, 1u);
	kept.Revert(1, "y"); // nothing before it: nothing to read
	EXPECT_EQ(kept.Find(1, "y").first, nullptr);
	kept.Forget(1, "x");
	EXPECT_EQ(kept.Find(1, "x").first, nullptr);
	// Past the bound the least recently kept go first.
	kept.Keep(1, answer({"a"}));
	kept.Keep(2, answer({"a"}));
	kept.Keep(3, answer({"a"}));
	kept.Keep(1, answer({"b"}));
	EXPECT_EQ(kept.Find(1, "a").first, nullptr);
	EXPECT_NE(kept.Find(2, "a").first, nullptr);
	EXPECT_NE(kept.Find(1, "b").first, nullptr);
}

TEST(KeptAnswers, AConstraintKeepsItsOwnRowsApartFromAVariableOfItsName) {
	KeptAnswers kept(8);
	using Kind = KeptAnswers::Kind;
	auto answer = [](double price) {
		auto made = std::make_shared<HandedAnswer>();
		made->names = {"x"};
		made->constraints.push_back({"x", {"k"}, {price}, {0}});
		return made;
	};
	auto first = answer(1.5), second = answer(2.5);
	kept.Keep(1, first);
	kept.Keep(1, second);
	auto [rows, at] = kept.Find(1, "x", Kind::Constraint);
	ASSERT_NE(rows, nullptr);
	// Its own copy: a constraint's view holds no variable's solutions.
	EXPECT_NE(rows, second);
	EXPECT_TRUE(rows->names.empty());
	EXPECT_EQ(rows->constraints[at].shadow_prices[0], 2.5);
	EXPECT_EQ(kept.Find(1, "x").first, second); // the variable of the same name
	kept.Revert(1, "x", Kind::Constraint);
	auto [before, before_at] = kept.Find(1, "x", Kind::Constraint);
	ASSERT_NE(before, nullptr);
	EXPECT_EQ(before->constraints[before_at].shadow_prices[0], 1.5);
	EXPECT_EQ(kept.Find(1, "x").first, second); // reverted apart
}
