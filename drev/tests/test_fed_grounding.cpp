// The BLOB a feed statement's rows are handed over in: what is put in comes out,
// each query's rows in one order, and bytes of any other shape are refused
// without a read past their end.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "solve/fed_grounding.hpp"

using namespace drev::solve;

namespace {

std::map<int32_t, std::vector<FedRow>> TwoQueries() {
	return {{0, {{{"b", std::nullopt}, 2.5}, {{"a", "x"}, std::nullopt}, {{"a", "x"}, -1.0}}}, {3, {{{"only"}, 7.0}}}};
}

bool Valid(const std::vector<uint64_t> &bits, size_t row) {
	return ((bits[row / 64] >> (row % 64)) & 1) != 0;
}

TEST(FedGrounding, RowsComeOutAsPutInEachQueryInOneOrder) {
	auto rows = TwoQueries();
	FedGrounding fed = DecodeFedRows(EncodeFedRows(rows));
	ASSERT_EQ(fed.queries.size(), 2u);
	const FedQuery &first = fed.queries.at(0);
	ASSERT_EQ(first.columns, 2u);
	ASSERT_EQ(first.rows, 3u);
	// Sorted by keys then coefficient, a missing coefficient first.
	EXPECT_EQ(std::vector<std::string>(first.views[0].begin(), first.views[0].end()),
	          (std::vector<std::string> {"a", "a", "b"}));
	EXPECT_FALSE(Valid(first.coefficient_validity, 0));
	EXPECT_TRUE(Valid(first.coefficient_validity, 1));
	EXPECT_EQ(first.coefficients[1], -1.0);
	EXPECT_EQ(first.coefficients[2], 2.5);
	EXPECT_TRUE(Valid(first.validity[1], 0));
	EXPECT_FALSE(Valid(first.validity[1], 2)); // "b"'s NULL
	EXPECT_EQ(fed.queries.at(3).views[0][0], "only");
	// The same rows in another order give the same BLOB.
	auto shuffled = TwoQueries();
	std::swap(shuffled[0][0], shuffled[0][2]);
	auto again = TwoQueries();
	EXPECT_EQ(EncodeFedRows(shuffled), EncodeFedRows(again));
}

TEST(FedGrounding, EveryCutOrGrownBlobIsRefused) {
	auto rows = TwoQueries();
	std::string blob = EncodeFedRows(rows);
	for (size_t cut = 0; cut < blob.size(); ++cut) {
		EXPECT_THROW(DecodeFedRows(blob.substr(0, cut)), std::invalid_argument) << cut;
	}
	EXPECT_THROW(DecodeFedRows(blob + '\0'), std::invalid_argument);
	// A row count no bytes could hold is refused before anything is made for it.
	std::string huge = blob;
	huge.replace(16, 8, std::string(8, '\xff'));
	EXPECT_THROW(DecodeFedRows(huge), std::invalid_argument);
}

TEST(FedGrounding, NoRowsIsABlobOfNoQueries) {
	std::map<int32_t, std::vector<FedRow>> none;
	EXPECT_TRUE(DecodeFedRows(EncodeFedRows(none)).queries.empty());
}

} // namespace
