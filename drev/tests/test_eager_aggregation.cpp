// Eager aggregation: the form a grouped question with a threshold takes, and
// the shapes the pass leaves as lowering wrote them.
#include <gtest/gtest.h>

#include "compiler/compiler.hpp"
#include "golden.hpp"

using namespace drev;

namespace {

const SelectChecker kAcceptAll = [](std::string_view, std::string_view) {};

// Departments and their staff; `dept_keys` is the department's identity.
void Register(Catalog &catalog, const std::string &dept_keys = "id", bool foreign_key = false) {
	std::vector<std::vector<std::string>> rows {
	    {"concept", "Dept", "dept", dept_keys, ""},
	    {"concept", "Emp", "emp", "id", ""},
	    {"property", "Dept", "name", "name"},
	    {"property", "Emp", "salary", "salary"},
	    {"property", "Emp", "grade", "grade"},
	    {"relationship", "Emp", "dept", "Dept", "FK:dept_id"},
	};
	if (foreign_key) {
		rows.push_back({"fk", "emp", "dept_id", "dept", "id", "0"});
	}
	drev_test::RegisterGoldenCatalog(catalog, rows);
}

std::string Compile(const std::string &ast, const Catalog &catalog, bool eager = true) {
	CompileOptions options;
	options.check_select = &kAcceptAll;
	if (!eager) {
		options.disabled_passes.insert("eager_aggregation");
	}
	return CompileText(ast, catalog.Snapshot(), options).sql;
}

// A query over staff `emp` in departments `dept`: `select` and `where` are AST
// items, `order` the variables in the order the query names them.
std::string Query(const std::string &select, const std::string &where,
                  const std::string &order = "[0,emp,Emp][0,dept,Dept]") {
	return "[9,,,[10,,," + select + "][11,,,[14,dept,emp,[5,,dept]]" + where + "][12,,,[0,dept,Dept]][13,,," + order +
	       "][15,,,]]";
}

const std::string kSum = "[6,sum,,[1,salary,emp][12,,,[0,dept,Dept]]]";
const std::string kCount = "[6,count,,[0,emp,Emp][12,,,[0,dept,Dept]]]";
const std::string kThreshold = "[2,%3E,,[6,sum,,[1,salary,emp][12,,,[0,dept,Dept]]][5,,100]]";

TEST(EagerAggregation, AggregatesTheStaffBeforeJoiningTheDepartment) {
	Catalog catalog;
	Register(catalog);
	EXPECT_EQ(Compile(Query("[1,name,dept]" + kSum, kThreshold), catalog),
	          "SELECT \"dept\".\"name\" AS \"name\", \"eager1\".\"drev_a0\" AS \"val\" FROM (SELECT "
	          "\"emp\".\"dept_id\" AS \"drev_key\", sum(\"emp\".\"salary\") AS \"drev_a0\" FROM \"emp\" AS \"emp\" "
	          "GROUP BY \"emp\".\"dept_id\" HAVING sum(\"emp\".\"salary\") > 100) AS \"eager1\" JOIN "
	          "\"dept\" AS \"dept\" ON \"dept\".\"id\" = \"eager1\".\"drev_key\"");
}

TEST(EagerAggregation, StaffConditionsGoBelowAndDepartmentConditionsAbove) {
	Catalog catalog;
	Register(catalog);
	// the department named first: it stays the join's left side
	std::string ast = Query("[1,name,dept]" + kSum + kCount,
	                        kThreshold + "[2,%21%3D,,[1,name,dept][5,,%27x%27]][2,%3E,,[1,salary,emp][5,,1]]",
	                        "[0,dept,Dept][0,emp,Emp]");
	EXPECT_EQ(Compile(ast, catalog),
	          "SELECT \"dept\".\"name\" AS \"name\", \"eager1\".\"drev_a0\" AS \"val\", \"eager1\".\"drev_a1\" AS "
	          "\"val\" FROM \"dept\" AS \"dept\" JOIN (SELECT \"emp\".\"dept_id\" AS \"drev_key\", "
	          "sum(\"emp\".\"salary\") AS \"drev_a0\", count(\"emp\".\"id\") AS \"drev_a1\" FROM \"emp\" AS \"emp\" "
	          "WHERE \"emp\".\"salary\" > 1 GROUP BY \"emp\".\"dept_id\" HAVING sum(\"emp\".\"salary\") > 100) AS "
	          "\"eager1\" ON \"dept\".\"id\" = \"eager1\".\"drev_key\" WHERE \"dept\".\"name\" <> 'x'");
}

TEST(EagerAggregation, LeavesShapesItCannotProveAlone) {
	struct Case {
		const char *title;
		std::string ast;
		std::string dept_keys = "id";
		bool foreign_key = false;
	};
	const std::vector<Case> cases {
	    {"no threshold: the join reads every group either way", Query("[1,name,dept]" + kSum, "")},
	    {"a department identified by two columns", Query("[1,name,dept]" + kSum, kThreshold), "id,region"},
	    {"a threshold reading the department",
	     Query("[1,name,dept]" + kSum, "[2,%3E,,[6,sum,,[1,salary,emp][12,,,[0,dept,Dept]]][1,id,dept]]")},
	    {"a condition reading both", Query("[1,name,dept]" + kSum, kThreshold + "[2,%3E,,[1,salary,emp][1,id,dept]]")},
	    {"an aggregate reading the department",
	     Query("[1,name,dept][6,max,,[1,name,dept][12,,,[0,dept,Dept]]]", kThreshold)},
	    {"grouped by a staff column alone",
	     "[9,,,[10,,,[1,grade,emp][6,sum,,[1,salary,emp][12,,,[1,grade,emp]]]][11,,,[14,dept,emp,[5,,dept]][2,%3E,,"
	     "[6,sum,,[1,salary,emp][12,,,[1,grade,emp]]][5,,100]]][12,,,[1,grade,emp]][13,,,[0,emp,Emp][0,dept,Dept]]"
	     "[15,,,]]"},
	    // the department's join is removed by the asserted key instead
	    {"a registered foreign key and only the key read", Query("[1,id,dept]" + kSum, kThreshold), "id", true},
	};
	for (auto &test : cases) {
		SCOPED_TRACE(test.title);
		Catalog catalog;
		Register(catalog, test.dept_keys, test.foreign_key);
		std::string plain = Compile(test.ast, catalog, false);
		EXPECT_EQ(Compile(test.ast, catalog), plain);
		EXPECT_EQ(plain.find("eager1"), std::string::npos);
	}
}

} // namespace
