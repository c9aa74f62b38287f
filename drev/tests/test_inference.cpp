// Native inference's pure parts: the word hash (from the fixture the library's
// tests read too), the encoding plan, calendar parts, SHA-256, the model
// metadata reader, where the runtime library is looked for and 128-bit cells.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "engine/wide_integers.hpp"
#include "inference/feature_encoding.hpp"
#include "inference/onnx_metadata.hpp"
#include "inference/onnx_runtime.hpp"

using namespace drev;
using namespace drev::inference;

TEST(Inference, WordHashMatchesTheLibrarysFixture) {
	std::ifstream file(std::string(DREV_FIXTURES) + "/djb2_words.tsv");
	ASSERT_TRUE(file) << "fixture missing";
	std::string line;
	int cases = 0;
	while (std::getline(file, line)) {
		if (!line.empty() && line[0] == '#') {
			continue;
		}
		std::istringstream fields(line);
		std::string word, hash, bucket;
		std::getline(fields, word, '\t');
		std::getline(fields, hash, '\t');
		std::getline(fields, bucket, '\t');
		EXPECT_EQ(Djb2HashWord(word), std::stoll(hash)) << word;
		EXPECT_EQ(TextHashBucket(word, 16), std::stoll(bucket)) << word;
		++cases;
	}
	EXPECT_GE(cases, 4);
}

TEST(Inference, SplitsWordsAtPythonWhiteSpace) {
	using Words = std::vector<std::string_view>;
	EXPECT_EQ(SplitWords("  a  bc\td\n"), (Words {"a", "bc", "d"}));
	EXPECT_EQ(SplitWords(""), Words {});
	// NO-BREAK SPACE and IDEOGRAPHIC SPACE separate words too; an accented letter does not.
	EXPECT_EQ(SplitWords("\xc3\xbc" "ber\xc2\xa0x\xe3\x80\x80y"), (Words {"\xc3\xbc" "ber", "x", "y"}));
}

TEST(Inference, CalendarPartsOfDays) {
	struct Case {
		int64_t days;
		int64_t year;
		unsigned month, day, weekday;
	};
	for (const Case &c : std::vector<Case> {{0, 1970, 1, 1, 3},
	                                        {10957, 2000, 1, 1, 5},
	                                        {-1, 1969, 12, 31, 2},
	                                        {19723, 2024, 1, 1, 0},
	                                        {19782, 2024, 2, 29, 3}}) {
		CivilDate date = CivilFromDays(c.days);
		EXPECT_EQ(date.year, c.year) << c.days;
		EXPECT_EQ(date.month, c.month) << c.days;
		EXPECT_EQ(date.day, c.day) << c.days;
		EXPECT_EQ(date.day_of_week, c.weekday) << c.days;
	}
}

namespace {

const char *kConfig = R"({"category": ["kind", "age"], "continuous": ["score"], "datetime": ["born"],
 "integer": ["n"], "text": ["bio"],
 "category_maps": {"P.kind": {"a": 0, "b": 1}, "P.age": {"1": 0}, "Q.kind": {"z": 0}},
 "continuous_stats": {"P.score": [2.0, 4.0], "P.age": [1.0, 1.0], "P.n": [NaN, 1.0]},
 "text_dims": {"P.bio": 16}})";

} // namespace

TEST(Inference, PlanOrdersKeysAsTheLibrarySortsThem) {
	EncodingConfig config = ParseEncodingConfig(kConfig);
	EXPECT_TRUE(std::isnan(config.continuous_stats.at("P.n").first));
	EncodingPlan plan = PlanEncoding(config, "P", [](const std::string &name) { return name == "born"; }, "f");
	std::vector<std::string> expected = {"age", "bio_dim_0", "bio_dim_1", "bio_dim_10", "bio_dim_11", "bio_dim_12",
	                                     "bio_dim_13", "bio_dim_14", "bio_dim_15", "bio_dim_2", "bio_dim_3",
	                                     "bio_dim_4", "bio_dim_5", "bio_dim_6", "bio_dim_7", "bio_dim_8", "bio_dim_9",
	                                     "born_day", "born_dayofweek", "born_month", "born_year", "kind", "n",
	                                     "score"};
	EXPECT_EQ(plan.keys, expected);
	// "age" is a category (written after the numeric kinds), never both.
	for (const auto &property : plan.properties) {
		if (property.name == "age") {
			EXPECT_EQ(property.kind, FeatureKind::Category);
		}
	}
	// Another concept's state is never used: Q has only its own "kind" codes.
	EncodingPlan other = PlanEncoding(config, "Q", [](const std::string &) { return false; }, "f");
	EXPECT_EQ(other.keys, std::vector<std::string> {"kind"});
	EncodingPlan none = PlanEncoding(config, "R", [](const std::string &) { return false; }, "f");
	EXPECT_EQ(none.Width(), 1u);
}

TEST(Inference, FillsTheMatrixAsTheLibraryEncodes) {
	EncodingConfig config = ParseEncodingConfig(kConfig);
	EncodingPlan plan = PlanEncoding(config, "P", [](const std::string &) { return true; }, "f");
	FeatureMatrix matrix(plan, 2);
	auto column = [&](const std::string &key) {
		return static_cast<size_t>(std::find(plan.keys.begin(), plan.keys.end(), key) - plan.keys.begin());
	};
	for (const auto &property : plan.properties) {
		if (property.name == "score") {
			matrix.FillContinuous(property, {6.0, std::nullopt});
		} else if (property.name == "kind") {
			matrix.FillCategory(property, {CategoryCode(property, "b"), CategoryCode(property, "unseen")});
			EXPECT_EQ(CategoryCode(property, std::nullopt), 0); // "missing" was never fitted
		} else if (property.name == "born") {
			matrix.FillDatetime(property, {19782, std::nullopt});
		} else if (property.name == "bio") {
			matrix.FillText(property, {"abc abc features", std::nullopt});
		}
	}
	auto at = [&](size_t row, const std::string &key) { return matrix.Values()[row * matrix.Width() + column(key)]; };
	EXPECT_FLOAT_EQ(at(0, "score"), 1.0f);
	EXPECT_FLOAT_EQ(at(1, "score"), -0.5f);
	EXPECT_FLOAT_EQ(at(0, "kind"), 1.0f);
	EXPECT_FLOAT_EQ(at(1, "kind"), 0.0f);
	EXPECT_FLOAT_EQ(at(0, "born_year"), 2.4f);
	EXPECT_FLOAT_EQ(at(0, "born_month"), 1.0f / 12.0f);
	EXPECT_FLOAT_EQ(at(0, "born_day"), 28.0f / 31.0f);
	EXPECT_FLOAT_EQ(at(0, "born_dayofweek"), 3.0f / 7.0f);
	EXPECT_FLOAT_EQ(at(1, "born_year"), 0.0f);
	EXPECT_FLOAT_EQ(at(0, "bio_dim_11"), 2.0f);
	EXPECT_FLOAT_EQ(at(0, "bio_dim_4"), 1.0f);
	EXPECT_FLOAT_EQ(at(1, "bio_dim_11"), 0.0f);
}

TEST(Inference, RefusesWhatItCannotReproduce) {
	EncodingConfig config = ParseEncodingConfig(
	    R"({"category": [], "continuous": [], "datetime": [], "integer": [], "text": ["bio"],
	        "category_maps": {}, "continuous_stats": {}, "text_dims": {"P.bio": 384}})");
	EXPECT_THROW(PlanEncoding(config, "P", [](const std::string &) { return true; }, "f"), EncodingError);
	for (const char *bad : {"[]", "{}", R"({"category": [1], "continuous": [], "datetime": [], "integer": [],
	                        "text": [], "category_maps": {}, "continuous_stats": {}, "text_dims": {}})"}) {
		EXPECT_THROW(ParseEncodingConfig(bad), EncodingError) << bad;
	}
}

TEST(Inference, Sha256KnownAnswers) {
	EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
	EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
	          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
	EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
	          "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

namespace {

std::string Varint(uint64_t value) {
	std::string out;
	while (value >= 0x80) {
		out.push_back(static_cast<char>((value & 0x7f) | 0x80));
		value >>= 7;
	}
	out.push_back(static_cast<char>(value));
	return out;
}

std::string Field(uint64_t number, const std::string &bytes) {
	return Varint((number << 3) | 2) + Varint(bytes.size()) + bytes;
}

} // namespace

TEST(Inference, ReadsModelMetadataAndSkipsTheRest) {
	std::string entry = Field(1, kMetaNodeCount) + Field(2, "42");
	std::string model = Varint(1 << 3) + Varint(8) +      // ir_version
	                    Field(7, std::string(300, 'g')) + // graph, skipped
	                    Field(14, entry) + Field(14, Field(1, "k") + Field(2, "v"));
	auto metadata = ReadModelMetadata(model);
	EXPECT_EQ(metadata.at(kMetaNodeCount), "42");
	EXPECT_EQ(metadata.at("k"), "v");
	EXPECT_TRUE(ReadModelMetadata("").empty());
	EXPECT_THROW(ReadModelMetadata(Field(7, "abc").substr(0, 3)), ModelFormatError);
	EXPECT_THROW(ReadModelMetadata(Varint((1 << 3) | 3)), ModelFormatError);
}

TEST(Inference, RuntimeCandidatesAndTheErrorNamingThem) {
	EXPECT_EQ(RuntimeCandidates("/no/such/libonnxruntime.so.1.30.0"),
	          std::vector<std::string> {"/no/such/libonnxruntime.so.1.30.0"});
	try {
		LoadRuntime("/no/such/libonnxruntime.so.1.30.0");
		FAIL() << "a missing library loaded";
	} catch (const RuntimeUnavailable &error) {
		std::string message = error.what();
		EXPECT_NE(message.find("/no/such/libonnxruntime.so.1.30.0"), std::string::npos) << message;
		EXPECT_NE(message.find("drev_onnxruntime_override_path"), std::string::npos) << message;
	}
	EXPECT_FALSE(RuntimeAvailable("/no/such/libonnxruntime.so.1.30.0"));
}

TEST(Inference, WideIntegersConvertThroughTheirMagnitude) {
	const uint64_t all = ~uint64_t{0};
	EXPECT_EQ(SignedWideToDouble(0, 7), 7.0);
	EXPECT_EQ(SignedWideToDouble(-1, all - 2), -3.0); // -3: the halves alone would cancel
	EXPECT_EQ(SignedWideToDouble(-1, 0), -18446744073709551616.0);
	EXPECT_EQ(SignedWideToDouble(INT64_MIN, 0), -std::ldexp(1.0, 127));
	EXPECT_EQ(SignedWideToDouble(1, 5), 18446744073709551616.0 + 5.0);
	EXPECT_EQ(UnsignedWideToDouble(all, all), std::ldexp(1.0, 128));
	EXPECT_EQ(UnsignedWideToDouble(0, 3), 3.0);
}
