// JSON string escaping and a small object writer.
#include "common/json.hpp"

namespace drev {

std::string JsonString(std::string_view text) {
	static const char *kHex = "0123456789abcdef";
	std::string out;
	out.reserve(text.size() + 2);
	out += '"';
	for (unsigned char c : text) {
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\t':
			out += "\\t";
			break;
		case '\b':
			out += "\\b";
			break;
		case '\f':
			out += "\\f";
			break;
		default:
			if (c < 0x20) {
				out += "\\u00";
				out += kHex[c >> 4];
				out += kHex[c & 15];
			} else {
				out += static_cast<char>(c);
			}
		}
	}
	out += '"';
	return out;
}

void JsonObjectWriter::Field(std::string_view name, std::string_view text_value) {
	RawField(name, JsonString(text_value));
}

void JsonObjectWriter::RawField(std::string_view name, std::string_view json_value) {
	if (!first_) {
		out_ += ',';
	}
	first_ = false;
	out_ += JsonString(name);
	out_ += ':';
	out_ += json_value;
}

std::string JsonObjectWriter::Finish() {
	return out_ + "}";
}

} // namespace drev
