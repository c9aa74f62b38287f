// Minimal JSON writing (and reading of string arrays) for the extension's text answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drev {

// A JSON string literal (with quotes) of UTF-8 text.
std::string JsonString(std::string_view text);

// The strings of a JSON array of strings (`["a", "b\u00e9"]`, whitespace
// allowed between tokens), or nothing when the text is anything else.
std::optional<std::vector<std::string>> ParseJsonStringArray(std::string_view text);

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
