// Minimal JSON writing for the extension's text answers.
#pragma once

#include <string>
#include <string_view>

namespace drev {

// A JSON string literal (with quotes) of UTF-8 text.
std::string JsonString(std::string_view text);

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
