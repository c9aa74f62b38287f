// Native replay of the library's property feature encoding (see the header).
#include "inference/feature_encoding.hpp"

#include <cmath>
#include <cstdlib>

#include "common/json.hpp"

namespace drev::inference {

namespace {

// One UTF-8 code point starting at `at`; `size` gets its byte count.
uint32_t DecodeUtf8(std::string_view text, size_t at, size_t &size) {
	auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
	unsigned char lead = byte(at);
	size_t need = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
	if (at + need > text.size()) {
		need = 1;
	}
	uint32_t point = need == 1 ? lead : need == 2 ? lead & 0x1f : need == 3 ? lead & 0x0f : lead & 0x07;
	for (size_t i = 1; i < need; ++i) {
		point = (point << 6) | (byte(at + i) & 0x3f);
	}
	size = need;
	return point;
}

bool IsPythonSpace(uint32_t point) {
	return (point >= 0x09 && point <= 0x0d) || (point >= 0x1c && point <= 0x20) || point == 0x85 || point == 0xa0 ||
	       point == 0x1680 || (point >= 0x2000 && point <= 0x200a) || point == 0x2028 || point == 0x2029 ||
	       point == 0x202f || point == 0x205f || point == 0x3000;
}

double ParseNumber(const JsonValue &value, const std::string &what) {
	if (value.kind != JsonValue::Kind::Number) {
		throw EncodingError("drev: the encoding configuration's " + what + " is not a number");
	}
	if (value.text == "NaN") {
		return std::nan("");
	}
	if (value.text == "Infinity") {
		return HUGE_VAL;
	}
	if (value.text == "-Infinity") {
		return -HUGE_VAL;
	}
	return std::strtod(value.text.c_str(), nullptr);
}

const JsonValue &Member(const JsonValue &root, const char *name, JsonValue::Kind kind) {
	const JsonValue *member = root.Find(name);
	if (!member || member->kind != kind) {
		throw EncodingError(std::string("drev: the encoding configuration lacks its \"") + name + "\" " +
		                    (kind == JsonValue::Kind::Array ? "array" : "object"));
	}
	return *member;
}

std::vector<std::string> Names(const JsonValue &root, const char *name) {
	std::vector<std::string> names;
	for (const JsonValue &item : Member(root, name, JsonValue::Kind::Array).items) {
		if (item.kind != JsonValue::Kind::String) {
			throw EncodingError(std::string("drev: the encoding configuration's \"") + name +
			                    "\" holds something other than names");
		}
		names.push_back(item.text);
	}
	return names;
}

} // namespace

int32_t Djb2HashWord(std::string_view word) {
	uint32_t h = 5381;
	for (char c : word) {
		// Bytes 128-255 count as -128..-1, as a signed char does.
		h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
	}
	return static_cast<int32_t>(h);
}

int64_t TextHashBucket(std::string_view word, int64_t buckets) {
	int64_t remainder = Djb2HashWord(word) % buckets;
	return remainder < 0 ? remainder + buckets : remainder;
}

std::vector<std::string_view> SplitWords(std::string_view text) {
	std::vector<std::string_view> words;
	size_t start = std::string_view::npos;
	for (size_t at = 0; at < text.size();) {
		size_t size = 1;
		bool space = IsPythonSpace(DecodeUtf8(text, at, size));
		if (space && start != std::string_view::npos) {
			words.push_back(text.substr(start, at - start));
			start = std::string_view::npos;
		} else if (!space && start == std::string_view::npos) {
			start = at;
		}
		at += size;
	}
	if (start != std::string_view::npos) {
		words.push_back(text.substr(start));
	}
	return words;
}

CivilDate CivilFromDays(int64_t days) {
	// Howard Hinnant's days_from_civil inverse, over 400-year eras.
	int64_t z = days + 719468;
	int64_t era = (z >= 0 ? z : z - 146096) / 146097;
	int64_t doe = z - era * 146097;
	int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	int64_t mp = (5 * doy + 2) / 153;
	int64_t day = doy - (153 * mp + 2) / 5 + 1;
	int64_t month = mp < 10 ? mp + 3 : mp - 9;
	int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
	// 1970-01-01 was a Thursday (3, counting Monday as 0).
	int64_t weekday = ((days + 3) % 7 + 7) % 7;
	return CivilDate {year, static_cast<unsigned>(month), static_cast<unsigned>(day), static_cast<unsigned>(weekday)};
}

EncodingConfig ParseEncodingConfig(std::string_view json) {
	auto root = ParseJson(json);
	if (!root || root->kind != JsonValue::Kind::Object) {
		throw EncodingError("drev: the encoding configuration is not a JSON object");
	}
	EncodingConfig config;
	config.category = Names(*root, "category");
	config.continuous = Names(*root, "continuous");
	config.datetime = Names(*root, "datetime");
	config.integer = Names(*root, "integer");
	config.text = Names(*root, "text");
	for (const auto &[key, codes] : Member(*root, "category_maps", JsonValue::Kind::Object).members) {
		if (codes.kind != JsonValue::Kind::Object) {
			throw EncodingError("drev: the category codes of \"" + key + "\" are not an object");
		}
		auto &out = config.category_maps[key];
		for (const auto &[text, code] : codes.members) {
			out[text] = static_cast<int64_t>(ParseNumber(code, "category code of \"" + key + "\""));
		}
	}
	for (const auto &[key, pair] : Member(*root, "continuous_stats", JsonValue::Kind::Object).members) {
		if (pair.kind != JsonValue::Kind::Array || pair.items.size() != 2) {
			throw EncodingError("drev: the statistics of \"" + key + "\" are not a (mean, deviation) pair");
		}
		config.continuous_stats[key] = {ParseNumber(pair.items[0], "mean of \"" + key + "\""),
		                                ParseNumber(pair.items[1], "deviation of \"" + key + "\"")};
	}
	for (const auto &[key, width] : Member(*root, "text_dims", JsonValue::Kind::Object).members) {
		config.text_dims[key] = static_cast<int64_t>(ParseNumber(width, "text width of \"" + key + "\""));
	}
	return config;
}

EncodingPlan PlanEncoding(const EncodingConfig &config, const std::string &concept_name,
                          const std::function<bool(const std::string &)> &has_property, const std::string &function) {
	EncodingPlan plan;
	// Feature key -> (property, index among its keys); a later write replaces
	// an earlier one, as the library's feature map does.
	std::map<std::string, std::pair<size_t, size_t>> keys;
	auto add = [&](PropertyPlan property, const std::vector<std::string> &property_keys) {
		size_t index = plan.properties.size();
		property.columns.assign(property_keys.size(), kUnused);
		plan.properties.push_back(std::move(property));
		for (size_t i = 0; i < property_keys.size(); ++i) {
			keys[property_keys[i]] = {index, i};
		}
	};
	auto qualified = [&](const std::string &name) { return concept_name + "." + name; };

	std::vector<std::string> numeric = config.continuous;
	numeric.insert(numeric.end(), config.integer.begin(), config.integer.end());
	for (const std::string &name : numeric) {
		auto stats = config.continuous_stats.find(qualified(name));
		if (stats == config.continuous_stats.end()) {
			continue;
		}
		PropertyPlan property;
		property.name = name;
		property.kind = FeatureKind::Continuous;
		property.mean = stats->second.first;
		property.deviation = stats->second.second;
		add(std::move(property), {name});
	}
	for (const std::string &name : config.category) {
		auto codes = config.category_maps.find(qualified(name));
		if (codes == config.category_maps.end()) {
			continue;
		}
		PropertyPlan property;
		property.name = name;
		property.kind = FeatureKind::Category;
		property.codes = &codes->second;
		add(std::move(property), {name});
	}
	for (const std::string &name : config.datetime) {
		if (!has_property(name)) {
			continue;
		}
		PropertyPlan property;
		property.name = name;
		property.kind = FeatureKind::Datetime;
		add(std::move(property), {name + "_year", name + "_month", name + "_day", name + "_dayofweek"});
	}
	for (const std::string &name : config.text) {
		auto width = config.text_dims.find(qualified(name));
		if (width == config.text_dims.end() || width->second == 0) {
			continue;
		}
		if (width->second != kHashBuckets) {
			// Only hashed word counts can be recomputed here; a sentence model's
			// embedding of this width cannot.
			throw EncodingError(function + ": text property \"" + name + "\" of " + concept_name + " was encoded into " +
			                    std::to_string(width->second) + " columns by a sentence model, which native inference "
			                    "cannot reproduce; predict in process instead");
		}
		PropertyPlan property;
		property.name = name;
		property.kind = FeatureKind::Text;
		std::vector<std::string> text_keys;
		for (int64_t i = 0; i < kHashBuckets; ++i) {
			text_keys.push_back(name + "_dim_" + std::to_string(i));
		}
		add(std::move(property), text_keys);
	}

	// std::map orders its keys byte by byte, which for UTF-8 is code-point order.
	for (const auto &[key, source] : keys) {
		plan.properties[source.first].columns[source.second] = plan.keys.size();
		plan.keys.push_back(key);
	}
	std::vector<PropertyPlan> used;
	for (PropertyPlan &property : plan.properties) {
		for (size_t column : property.columns) {
			if (column != kUnused) {
				used.push_back(std::move(property));
				break;
			}
		}
	}
	plan.properties = std::move(used);
	return plan;
}

FeatureMatrix::FeatureMatrix(const EncodingPlan &plan, size_t rows)
    : rows_(rows), width_(plan.Width()), values_(rows * plan.Width(), 0.0f) {
}

void FeatureMatrix::Set(size_t row, size_t column, double value) {
	if (column != kUnused) {
		values_[row * width_ + column] = static_cast<float>(value);
	}
}

void FeatureMatrix::FillContinuous(const PropertyPlan &property, const std::vector<std::optional<double>> &values) {
	for (size_t row = 0; row < rows_; ++row) {
		// Missing and NaN values both read as 0.0 before scaling.
		double value = values[row] && !std::isnan(*values[row]) ? *values[row] : 0.0;
		Set(row, property.columns[0], (value - property.mean) / property.deviation);
	}
}

int64_t CategoryCode(const PropertyPlan &property, std::optional<std::string_view> text) {
	auto found = property.codes->find(text ? *text : std::string_view("missing"));
	return found == property.codes->end() ? 0 : found->second;
}

void FeatureMatrix::FillCategory(const PropertyPlan &property, const std::vector<int64_t> &codes) {
	for (size_t row = 0; row < rows_; ++row) {
		Set(row, property.columns[0], static_cast<double>(codes[row]));
	}
}

void FeatureMatrix::FillDatetime(const PropertyPlan &property, const std::vector<std::optional<int64_t>> &days) {
	for (size_t row = 0; row < rows_; ++row) {
		CivilDate date = days[row] ? CivilFromDays(*days[row]) : CivilDate {2000, 1, 1, 0};
		Set(row, property.columns[0], static_cast<double>(date.year - 2000) / 10.0);
		Set(row, property.columns[1], static_cast<double>(date.month - 1) / 12.0);
		Set(row, property.columns[2], static_cast<double>(date.day - 1) / 31.0);
		Set(row, property.columns[3], static_cast<double>(date.day_of_week) / 7.0);
	}
}

void FeatureMatrix::FillText(const PropertyPlan &property, const std::vector<std::optional<std::string>> &lowered) {
	for (size_t row = 0; row < rows_; ++row) {
		if (!lowered[row]) {
			continue;
		}
		double counts[kHashBuckets] = {};
		for (std::string_view word : SplitWords(*lowered[row])) {
			counts[TextHashBucket(word, kHashBuckets)] += 1.0;
		}
		for (int64_t bucket = 0; bucket < kHashBuckets; ++bucket) {
			Set(row, property.columns[bucket], counts[bucket]);
		}
	}
}

} // namespace drev::inference
