// Rules bound once and resolved against the catalog: what each write reads,
// which reads a negation or an aggregate holds, and refusals that point at
// the node at fault.
#include <gtest/gtest.h>

#include "compiler/compiler.hpp"
#include "datalog/program.hpp"

using namespace drev;

namespace {

CatalogSnapshot NodeGraphCatalog() {
	CatalogSnapshot catalog;
	catalog.concepts["Node"] = {"Node", "node", {"id"}, {}, false};
	catalog.properties[{"Node", "val"}] = {"Node", "val", "val"};
	auto relate = [&](const std::string &name, const std::string &mapping) {
		catalog.relationships[{"Node", name}] = {"Node", name, "Node", ParseMapping(mapping), mapping};
	};
	relate("edge", "JT:edge:s:t");
	relate("reach", "JT:reach:s:t");
	relate("cut", "JT:cut:s:t");
	relate("parent", "FK:parent_id");
	return catalog;
}

// A rule with one head over variables A and B of Node, `filters` its body's conditions.
std::string OneHeadRule(const std::string &head, const std::string &filters) {
	return "[22,r,,[9,,,[10,,,][11,,," + filters + "][13,,,[0,A,Node][0,B,Node]]]" + head + "]";
}

DatalogWrite Prepare(const std::string &text, const CatalogSnapshot &catalog) {
	auto writes = PrepareRule("r", ParseAst(text), catalog);
	EXPECT_EQ(writes.size(), 1u);
	return writes.front();
}

// The same head written with `aggregate` over B's val per A, in the body.
std::string ValueUnder(const std::string &aggregate) {
	return OneHeadRule("[2,%3D,,[1,val,A][5,,1]]",
	            "[14,edge,A,[5,,B]][2,>,,[6," + aggregate + ",,[1,val,B][12,,,[0,A,Node]]][5,,0]]");
}

} // namespace

TEST(DatalogRule, ANegatedCallIsReadUnderItsNegation) {
	auto catalog = NodeGraphCatalog();
	auto write = Prepare(OneHeadRule("[14,cut,A,[5,,B]]", "[6,NOT,,[14,reach,A,[5,,B]]]"), catalog);
	EXPECT_EQ(write.table, "cut");
	EXPECT_EQ(write.relation, "cut");
	EXPECT_EQ(write.reads, (std::set<std::string> {"node", "reach"}));
	EXPECT_EQ(write.negated, (std::set<std::string> {"reach"}));
	EXPECT_EQ(write.read_relations, (std::set<std::string> {"node", "reach"}));
	EXPECT_EQ(write.negated_relations, (std::set<std::string> {"reach"}));
}

TEST(DatalogRule, EveryAggregateOfTheVocabularyHoldsItsReads) {
	auto catalog = NodeGraphCatalog();
	// median, product, mode and var_pop are aggregates as much as sum is; abs is not
	for (auto [function, held] : std::initializer_list<std::pair<const char *, bool>> {
	         {"sum", true}, {"median", true}, {"product", true}, {"mode", true}, {"var_pop", true}, {"abs", false}}) {
		std::string text = std::string(function) == "abs"
		                       ? OneHeadRule("[2,%3D,,[1,val,A][5,,1]]", "[14,edge,A,[5,,B]][2,>,,[6,abs,,[1,val,B]][5,,0]]")
		                       : ValueUnder(function);
		auto write = Prepare(text, catalog);
		EXPECT_EQ(write.relation, "node.val") << function;
		EXPECT_EQ(write.negated_relations.count("node.val") > 0, held) << function;
		EXPECT_EQ(write.negated_relations.count("edge"), 0u) << function;
		if (held) {
			// it reads the column it writes: the recursion cannot be stratified
			EXPECT_THROW(Stratify({write}), CompileError) << function;
		} else {
			EXPECT_NO_THROW(Stratify({write})) << function;
		}
	}
}

TEST(DatalogRule, AHeadsFoldIsReadButHoldsNothing) {
	auto catalog = NodeGraphCatalog();
	auto write =
	    Prepare(OneHeadRule("[2,%3D,,[1,val,B][6,min,,[2,%2B,,[1,val,A][5,,1.0]]]]", "[14,edge,A,[5,,B]]"), catalog);
	EXPECT_EQ(write.read_relations, (std::set<std::string> {"node", "edge", "node.val"}));
	EXPECT_TRUE(write.negated_relations.empty());
	EXPECT_TRUE(Stratify({write}).front().recursive);
}

TEST(DatalogRule, ReadsThroughAColumnCountAsScans) {
	auto catalog = NodeGraphCatalog();
	// reach read by a call and again as B's column: two scans of its table, so
	// no semi-naive round may swap the new rows in for one of them
	auto write = Prepare(OneHeadRule("[14,reach,A,[5,,B]]", "[14,reach,A,[5,,B]][2,%3D,,[1,reach,B][1,id,A]]"), catalog);
	EXPECT_EQ(CountReads(write, "reach", catalog), 2u);
	EXPECT_EQ(CountReads(write, "edge", catalog), 0u);
	// a foreign key is a column of the row read already: no scan of its own
	auto parent = Prepare(OneHeadRule("[14,reach,A,[5,,B]]", "[2,%3D,,[1,parent,A][1,id,B]]"), catalog);
	EXPECT_EQ(parent.read_relations, (std::set<std::string> {"node", "node.parent_id"}));
	EXPECT_EQ(CountReads(parent, "node", catalog), 2u); // A and B
}

TEST(DatalogRule, TheBodyCompilesAsTheQueryProjectingTheHeadsValues) {
	auto catalog = NodeGraphCatalog();
	// each rule beside the query written by hand: its body's conditions and
	// variables, projecting what the head writes under the columns it writes
	std::string variables = "[13,,,[0,A,Node][0,B,Node]]";
	auto query = [&](const std::string &projections, const std::string &filters) {
		return "[9,,,[10,,," + projections + "][11,,," + filters + "]" + variables + "]";
	};
	std::string pair = "[7,s,,[1,id,A]][7,t,,[1,id,B]]";
	struct Case {
		std::string rule, query;
	};
	for (auto &[rule, expected] : std::vector<Case> {
	         {OneHeadRule("[14,reach,A,[5,,B]]", "[14,edge,A,[5,,B]]"), query(pair, "[14,edge,A,[5,,B]]")},
	         {OneHeadRule("[14,cut,A,[5,,B]]", "[6,NOT,,[14,reach,A,[5,,B]]]"),
	          query(pair, "[6,NOT,,[14,reach,A,[5,,B]]]")},
	         {OneHeadRule("[2,%3D,,[1,val,B][6,min,,[2,%2B,,[1,val,A][5,,1.0]]]]", "[14,edge,A,[5,,B]]"),
	          query("[7,__drev_key,,[1,id,B]][7,val,,[6,min,,[2,%2B,,[1,val,A][5,,1.0]]]]", "[14,edge,A,[5,,B]]")},
	         {OneHeadRule("[14,parent,A,[5,,B]]", "[14,edge,A,[5,,B]]"),
	          query("[7,__drev_key,,[1,id,A]][7,parent_id,,[1,id,B]]", "[14,edge,A,[5,,B]]")},
	         {OneHeadRule("[25,Node,,[7,id,,[2,%2B,,[1,id,A][5,,100]]]]", "[14,edge,A,[5,,B]]"),
	          query("[7,id,,[2,%2B,,[1,id,A][5,,100]]]", "[14,edge,A,[5,,B]]")},
	     }) {
		auto write = Prepare(rule, catalog);
		ASSERT_TRUE(write.body) << rule;
		EXPECT_EQ(Compile(*write.body, catalog, {}).sql, CompileText(expected, catalog, {}).sql) << rule;
	}
}

TEST(DatalogRule, RefusalsNameTheRuleAndTheNodeAtFault) {
	auto catalog = NodeGraphCatalog();
	struct Case {
		std::string text;
		std::string at; // the text of the node at fault
		std::string message;
	};
	std::vector<Case> cases {
	    // the binder: shapes of heads and body
	    {OneHeadRule("[14,reach,A,[5,,B][5,,A][5,,B]]", ""), "[14,reach,A", "its head 'reach' must name one target variable"},
	    {OneHeadRule("[2,<,,[1,val,A][5,,1]]", ""), "[2,<", "a head comparison must be 'property = value'"},
	    {OneHeadRule("[5,,1]", ""), "[5,,1]", "a head of kind CONSTANT is not evaluated yet"},
	    {OneHeadRule("[14,reach,A,[5,,B]]", "[6,nope,,[1,val,A]]"), "[6,nope", "unknown function 'nope'"},
	    // the catalog
	    {OneHeadRule("[14,nothing,A,[5,,B]]", ""), "[14,nothing", "its head writes 'Node.nothing', which is not a registered"},
	    {OneHeadRule("[2,%3D,,[1,weight,A][5,,1]]", ""), "[2,%3D", "its head sets 'Node.weight', which is not a registered"},
	    {OneHeadRule("[14,reach,A,[5,,C]]", ""), "[14,reach", "its head 'reach' uses a variable its body does not bind"},
	    {OneHeadRule("[25,Ghost,,[7,id,,[1,id,A]]]", ""), "[25,Ghost", "its head creates 'Ghost', which is not a registered"},
	    {OneHeadRule("[14,reach,A,[5,,B]][24,tropical,PRODUCT]", ""), "[24,tropical", "adds by 'PRODUCT'"},
	};
	for (auto &c : cases) {
		try {
			PrepareRule("r", ParseAst(c.text), catalog);
			ADD_FAILURE() << "not refused: " << c.text;
		} catch (const CompileError &error) {
			std::string message = error.what();
			EXPECT_TRUE(message.starts_with("drev: rule 'r': ")) << message;
			EXPECT_NE(message.find(c.message), std::string::npos) << message;
			auto at = " (at byte " + std::to_string(c.text.find(c.at)) + ")";
			EXPECT_NE(message.find(at), std::string::npos) << message << " lacks" << at;
		}
	}
}

TEST(DatalogRule, IndexedHeadsWriteTheirIndexColumns) {
	auto catalog = NodeGraphCatalog();
	auto relate = [&](const std::string &name, const std::string &target, const std::string &mapping) {
		catalog.relationships[{"Node", name}] = {"Node", name, target, ParseMapping(mapping), mapping};
	};
	relate("price", "", "JV:price:s:price!day");
	relate("met", "Node", "JT:met:s:t!day#hours");
	// a value of one concept by its index: the entity's key, the index, the value
	auto price = Prepare(OneHeadRule("[2,%3D,,[1,price,A[5,,3]][5,,1.5]]", ""), catalog);
	EXPECT_EQ(price.table, "price");
	EXPECT_FALSE(price.update);
	EXPECT_EQ(price.columns, (std::vector<std::string> {"s", "day", "price"}));
	// a weighted pair by its index: both keys, the index, the value
	auto met = Prepare(OneHeadRule("[27,met,A,[5,,B][5,,1.5][5,,3]]", ""), catalog);
	EXPECT_EQ(met.columns, (std::vector<std::string> {"s", "t", "day", "hours"}));

	std::vector<std::pair<std::string, std::string>> refused {
	    {OneHeadRule("[2,%3D,,[1,edge,A[5,,3]][5,,1]]", ""), "only a value bridge with index columns takes them"},
	    {OneHeadRule("[2,%3D,,[1,price,A[5,,3][5,,4]][5,,1]]", ""), "with 2 index values, but it has 1 index columns"},
	    {OneHeadRule("[27,met,A,[5,,B][5,,1.5]]", ""), "with 0 index values, but its bridge has 1 index columns"},
	    {OneHeadRule("[27,met,A,[5,,B][5,,1.5][5,,3]][24,tropical,MIN]", ""), "so its head takes no index values"},
	};
	for (auto &[text, message] : refused) {
		try {
			PrepareRule("r", ParseAst(text), catalog);
			ADD_FAILURE() << "not refused: " << text;
		} catch (const CompileError &error) {
			EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
		}
	}
}

TEST(DatalogRule, AValueOfABridgeWithoutIndexColumnsIsARowOfThatBridge) {
	auto catalog = NodeGraphCatalog();
	auto relate = [&](const std::string &name, const std::string &mapping) {
		catalog.relationships[{"Node", name}] = {"Node", name, "", ParseMapping(mapping), mapping};
	};
	relate("hot", "JV:node_hot:s:hot");
	relate("price", "JV:price:s:price!day");
	// a flag kept beside the concept's table: the entity's key and the value, a row
	// the take-back deletes rather than a column it sets back
	auto hot = Prepare(OneHeadRule("[2,%3D,,[1,hot,A][5,,true]]", ""), catalog);
	EXPECT_EQ(hot.table, "node_hot");
	EXPECT_FALSE(hot.update);
	EXPECT_EQ(hot.columns, (std::vector<std::string> {"s", "hot"}));
	// a bridge with index columns still needs its index values
	try {
		PrepareRule("r", ParseAst(OneHeadRule("[2,%3D,,[1,price,A][5,,1]]", "")), catalog);
		ADD_FAILURE() << "not refused";
	} catch (const CompileError &error) {
		EXPECT_NE(std::string(error.what()).find("its head sets 'Node.price', which is not a registered"),
		          std::string::npos)
		    << error.what();
	}
}
