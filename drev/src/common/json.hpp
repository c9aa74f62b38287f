// Minimal JSON: writing the extension's text answers, and reading JSON texts
// (string arrays given as arguments, and documents DuckDB writes, such as the
// parse tree of a statement).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drev {

// A JSON string literal (with quotes) of UTF-8 text.
std::string JsonString(std::string_view text);

// The strings of a JSON array of strings (`["a", "b\u00e9"]`, whitespace
// allowed between tokens), or nothing when the text is anything else.
std::optional<std::vector<std::string>> ParseJsonStringArray(std::string_view text);

// A JSON value read from text. Numbers keep their text as written (NaN,
// Infinity and -Infinity, as Python writes numbers that are not finite, are
// read as numbers too); objects keep their members in order (a name given
// twice keeps both).
struct JsonValue {
	enum class Kind { Null, Bool, Number, String, Array, Object };
	Kind kind = Kind::Null;
	bool boolean = false;
	std::string text; // Number: as written; String: decoded
	std::vector<JsonValue> items;
	std::vector<std::pair<std::string, JsonValue>> members;

	bool IsNull() const {
		return kind == Kind::Null;
	}
	// The first member named `name` of an object, or null (none, or not an object).
	const JsonValue *Find(std::string_view name) const;
	// The member's string, or `fallback` when missing or not a string.
	std::string StringOf(std::string_view name, std::string fallback = "") const;
};

// The value of a whole JSON text (whitespace around it allowed), or nothing
// when the text is not JSON or nests deeper than 256 levels.
std::optional<JsonValue> ParseJson(std::string_view text);

class JsonObjectWriter {
public:
	void Field(std::string_view name, std::string_view text_value);
	void RawField(std::string_view name, std::string_view json_value);
	std::string Finish();

private:
	std::string out_ = "{";
	bool first_ = true;
};

} // namespace drev
