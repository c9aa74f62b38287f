// JSON string escaping and a small object writer.
#include "common/json.hpp"

#include <cstdint>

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

namespace {

void AppendUtf8(uint32_t code, std::string &out) {
	if (code < 0x80) {
		out += static_cast<char>(code);
	} else if (code < 0x800) {
		out += static_cast<char>(0xC0 | (code >> 6));
		out += static_cast<char>(0x80 | (code & 0x3F));
	} else if (code < 0x10000) {
		out += static_cast<char>(0xE0 | (code >> 12));
		out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
		out += static_cast<char>(0x80 | (code & 0x3F));
	} else {
		out += static_cast<char>(0xF0 | (code >> 18));
		out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
		out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
		out += static_cast<char>(0x80 | (code & 0x3F));
	}
}

class JsonReader {
public:
	explicit JsonReader(std::string_view text) : text_(text) {
	}

	// The whole text as one value.
	std::optional<JsonValue> Whole() {
		auto value = Value(0);
		SkipSpace();
		if (!value || at_ != text_.size()) {
			return std::nullopt;
		}
		return value;
	}

private:
	std::string_view text_;
	size_t at_ = 0;

	static constexpr size_t kMaxDepth = 256;

	std::optional<JsonValue> Value(size_t depth) {
		if (depth > kMaxDepth) {
			return std::nullopt;
		}
		SkipSpace();
		if (at_ == text_.size()) {
			return std::nullopt;
		}
		JsonValue value;
		char c = text_[at_];
		if (c == '"') {
			auto text = String();
			if (!text) {
				return std::nullopt;
			}
			value.kind = JsonValue::Kind::String;
			value.text = std::move(*text);
		} else if (c == '[') {
			++at_;
			value.kind = JsonValue::Kind::Array;
			if (!Take(']')) {
				do {
					auto item = Value(depth + 1);
					if (!item) {
						return std::nullopt;
					}
					value.items.push_back(std::move(*item));
				} while (Take(','));
				if (!Take(']')) {
					return std::nullopt;
				}
			}
		} else if (c == '{') {
			++at_;
			value.kind = JsonValue::Kind::Object;
			if (!Take('}')) {
				do {
					auto name = String();
					if (!name || !Take(':')) {
						return std::nullopt;
					}
					auto member = Value(depth + 1);
					if (!member) {
						return std::nullopt;
					}
					value.members.emplace_back(std::move(*name), std::move(*member));
				} while (Take(','));
				if (!Take('}')) {
					return std::nullopt;
				}
			}
		} else if (Word("true")) {
			value.kind = JsonValue::Kind::Bool;
			value.boolean = true;
		} else if (Word("false")) {
			value.kind = JsonValue::Kind::Bool;
		} else if (Word("null")) {
			value.kind = JsonValue::Kind::Null;
		} else {
			auto number = Number();
			if (!number) {
				return std::nullopt;
			}
			value.kind = JsonValue::Kind::Number;
			value.text = std::move(*number);
		}
		return value;
	}

	bool Word(std::string_view word) {
		if (text_.substr(at_, word.size()) != word) {
			return false;
		}
		at_ += word.size();
		return true;
	}

	// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
	std::optional<std::string> Number() {
		size_t start = at_;
		// Python's JSON writer spells numbers that are not finite as bare words.
		for (std::string_view word : {"NaN", "Infinity", "-Infinity"}) {
			if (Word(word)) {
				return std::string(word);
			}
		}
		auto digit = [&] { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; };
		auto digits = [&] {
			if (!digit()) {
				return false;
			}
			while (digit()) {
				++at_;
			}
			return true;
		};
		if (at_ < text_.size() && text_[at_] == '-') {
			++at_;
		}
		if (at_ < text_.size() && text_[at_] == '0') {
			++at_;
		} else if (!digits()) {
			return std::nullopt;
		}
		if (at_ < text_.size() && text_[at_] == '.') {
			++at_;
			if (!digits()) {
				return std::nullopt;
			}
		}
		if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
			++at_;
			if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
				++at_;
			}
			if (!digits()) {
				return std::nullopt;
			}
		}
		return std::string(text_.substr(start, at_ - start));
	}

	void SkipSpace() {
		while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
			++at_;
		}
	}

	bool Take(char c) {
		SkipSpace();
		if (at_ < text_.size() && text_[at_] == c) {
			++at_;
			return true;
		}
		return false;
	}

	std::optional<uint32_t> Hex4() {
		if (at_ + 4 > text_.size()) {
			return std::nullopt;
		}
		uint32_t code = 0;
		for (size_t i = 0; i < 4; ++i) {
			char c = text_[at_++];
			code <<= 4;
			if (c >= '0' && c <= '9') {
				code |= uint32_t(c - '0');
			} else if (c >= 'a' && c <= 'f') {
				code |= uint32_t(c - 'a' + 10);
			} else if (c >= 'A' && c <= 'F') {
				code |= uint32_t(c - 'A' + 10);
			} else {
				return std::nullopt;
			}
		}
		return code;
	}

	std::optional<std::string> String() {
		if (!Take('"')) {
			return std::nullopt;
		}
		std::string out;
		while (at_ < text_.size()) {
			unsigned char c = static_cast<unsigned char>(text_[at_++]);
			if (c == '"') {
				return out;
			}
			if (c < 0x20) {
				return std::nullopt;
			}
			if (c != '\\') {
				out += static_cast<char>(c);
				continue;
			}
			if (at_ == text_.size()) {
				return std::nullopt;
			}
			char escape = text_[at_++];
			switch (escape) {
			case '"':
			case '\\':
			case '/':
				out += escape;
				break;
			case 'b':
				out += '\b';
				break;
			case 'f':
				out += '\f';
				break;
			case 'n':
				out += '\n';
				break;
			case 'r':
				out += '\r';
				break;
			case 't':
				out += '\t';
				break;
			case 'u': {
				auto code = Hex4();
				if (!code) {
					return std::nullopt;
				}
				if (*code >= 0xD800 && *code < 0xDC00) {
					// a high surrogate must be followed by its low half
					if (at_ + 2 > text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') {
						return std::nullopt;
					}
					at_ += 2;
					auto low = Hex4();
					if (!low || *low < 0xDC00 || *low >= 0xE000) {
						return std::nullopt;
					}
					*code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
				} else if (*code >= 0xDC00 && *code < 0xE000) {
					return std::nullopt;
				}
				AppendUtf8(*code, out);
				break;
			}
			default:
				return std::nullopt;
			}
		}
		return std::nullopt;
	}
};

} // namespace

std::optional<std::vector<std::string>> ParseJsonStringArray(std::string_view text) {
	auto value = ParseJson(text);
	if (!value || value->kind != JsonValue::Kind::Array) {
		return std::nullopt;
	}
	std::vector<std::string> out;
	for (auto &item : value->items) {
		if (item.kind != JsonValue::Kind::String) {
			return std::nullopt;
		}
		out.push_back(item.text);
	}
	return out;
}

std::optional<JsonValue> ParseJson(std::string_view text) {
	return JsonReader(text).Whole();
}

const JsonValue *JsonValue::Find(std::string_view name) const {
	for (auto &[member, value] : members) {
		if (member == name) {
			return &value;
		}
	}
	return nullptr;
}

std::string JsonValue::StringOf(std::string_view name, std::string fallback) const {
	auto *value = Find(name);
	return value && value->kind == Kind::String ? value->text : fallback;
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
