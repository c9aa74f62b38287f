// The property feature encoding of the library's PropertyTransformer, rebuilt
// from its JSON configuration so native inference feeds a network exactly the
// columns it was trained on.
//
// The configuration lists property names per kind and the fitted state per
// "<concept>.<column>": category codes, (mean, deviation) pairs and the width
// of each text property's hashed word counts. A concept's feature keys are the
// bare column name (continuous, integer, category: a category written later
// replaces a numeric key of the same name), four calendar keys per datetime
// property and sixteen "_dim_<i>" keys per text property; the matrix's columns
// follow the keys in plain byte order, as the library sorts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace drev::inference {

// A configuration, or rows, native inference cannot encode as training did.
class EncodingError : public StageError<Stage::Inference> {
public:
	using StageError::StageError;
};

// The library's word hash: djb2 over the UTF-8 bytes taken as signed 8-bit
// values, as a signed 32-bit number.
int32_t Djb2HashWord(std::string_view word);
// The word's bucket among `buckets` (floor modulo: never negative).
int64_t TextHashBucket(std::string_view word, int64_t buckets);
// The words of a text split at runs of white space (what Python's str.split()
// treats as white space, in UTF-8), none empty.
std::vector<std::string_view> SplitWords(std::string_view text);

// Calendar parts of a day counted from 1970-01-01 (negative before it).
struct CivilDate {
	int64_t year;
	unsigned month;       // 1-12
	unsigned day;         // 1-31
	unsigned day_of_week; // Monday 0 .. Sunday 6
};
CivilDate CivilFromDays(int64_t days);

// Number of hash buckets the library's "hash" text encoding counts words in.
inline constexpr int64_t kHashBuckets = 16;

// Category codes by value text; looked up by views without copying the text.
using CategoryCodes = std::map<std::string, int64_t, std::less<>>;

struct EncodingConfig {
	std::vector<std::string> category, continuous, datetime, integer, text;
	std::map<std::string, CategoryCodes> category_maps;
	std::map<std::string, std::pair<double, double>> continuous_stats;
	std::map<std::string, int64_t> text_dims;
};

// Reads the library's configuration JSON. Throws EncodingError naming what is wrong.
EncodingConfig ParseEncodingConfig(std::string_view json);

enum class FeatureKind { Continuous, Category, Datetime, Text };

// One property a concept's matrix reads, and where its keys land.
struct PropertyPlan {
	std::string name; // the property, which is also its column name
	FeatureKind kind = FeatureKind::Continuous;
	double mean = 0.0, deviation = 1.0;                   // Continuous
	const CategoryCodes *codes = nullptr;                  // Category
	// Matrix column of each of the property's keys in the kind's own order
	// (one; four calendar parts; sixteen buckets), or kUnused for a key a later
	// property replaced.
	std::vector<size_t> columns;
};
inline constexpr size_t kUnused = static_cast<size_t>(-1);

struct EncodingPlan {
	std::vector<PropertyPlan> properties; // only those with a column still in use
	std::vector<std::string> keys;        // the matrix's feature keys, in column order
	size_t Width() const {
		return keys.empty() ? 1 : keys.size();
	}
};

// The encoding of `concept_name`'s rows. `has_property` says whether the
// concept has a property of that name (datetime properties leave no fitted
// state to tell). `function` names the SQL function in refusals.
EncodingPlan PlanEncoding(const EncodingConfig &config, const std::string &concept_name,
                          const std::function<bool(const std::string &)> &has_property, const std::string &function);

// The code of a category value in the library's text form (null is "missing");
// a value the fit never saw takes code 0, as the library's does.
int64_t CategoryCode(const PropertyPlan &property, std::optional<std::string_view> text);

// A row-major matrix of `rows` x plan.Width() floats, zero-filled: with no
// keys, the library's single column of zeros.
class FeatureMatrix {
public:
	FeatureMatrix(const EncodingPlan &plan, size_t rows);
	size_t Rows() const {
		return rows_;
	}
	size_t Width() const {
		return width_;
	}
	std::vector<float> &Values() {
		return values_;
	}

	// Each fills the columns of one property from its values, one per row.
	void FillContinuous(const PropertyPlan &property, const std::vector<std::optional<double>> &values);
	// `codes`: each value's CategoryCode.
	void FillCategory(const PropertyPlan &property, const std::vector<int64_t> &codes);
	// `days`: each value's day from 1970-01-01; null is a missing date.
	void FillDatetime(const PropertyPlan &property, const std::vector<std::optional<int64_t>> &days);
	// `lowered`: each text already lower-cased; null is the empty text.
	void FillText(const PropertyPlan &property, const std::vector<std::optional<std::string>> &lowered);

private:
	size_t rows_, width_;
	std::vector<float> values_;
	void Set(size_t row, size_t column, double value);
};

} // namespace drev::inference
