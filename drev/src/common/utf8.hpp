// UTF-8 validation for text that reaches DuckDB as VARCHAR.
#pragma once

#include <string>
#include <cstdint>
#include <string_view>

namespace drev {

// The length of the valid UTF-8 sequence starting at byte `i` of `s`, or 0
// when none starts there (a stray continuation byte, a cut or overlong form,
// a surrogate, a value past U+10FFFF).
inline size_t Utf8SequenceAt(std::string_view s, size_t i) {
	const size_t n = s.size();
	if (i >= n) {
		return 0;
	}
	auto c = static_cast<unsigned char>(s[i]);
	size_t len;
	uint32_t cp;
	if (c < 0x80) {
		return 1;
	} else if ((c & 0xE0) == 0xC0) {
		len = 2;
		cp = c & 0x1F;
	} else if ((c & 0xF0) == 0xE0) {
		len = 3;
		cp = c & 0x0F;
	} else if ((c & 0xF8) == 0xF0) {
		len = 4;
		cp = c & 0x07;
	} else {
		return 0;
	}
	if (i + len > n) {
		return 0;
	}
	for (size_t k = 1; k < len; ++k) {
		auto cc = static_cast<unsigned char>(s[i + k]);
		if ((cc & 0xC0) != 0x80) {
			return 0;
		}
		cp = (cp << 6) | (cc & 0x3F);
	}
	if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
	    (cp >= 0xD800 && cp <= 0xDFFF)) {
		return 0;
	}
	return len;
}

// Offset of the first byte that does not start or continue a valid UTF-8
// sequence, or npos when the whole text is valid.
inline size_t Utf8InvalidAt(std::string_view s) {
	for (size_t i = 0; i < s.size();) {
		size_t len = Utf8SequenceAt(s, i);
		if (len == 0) {
			return i;
		}
		i += len;
	}
	return std::string::npos;
}

// `s` with each byte that belongs to no valid sequence replaced by U+FFFD:
// what the engine hands DuckDB as message text is always valid UTF-8.
inline std::string Utf8Valid(std::string_view s) {
	size_t bad = Utf8InvalidAt(s);
	if (bad == std::string::npos) {
		return std::string(s);
	}
	std::string out(s.substr(0, bad));
	for (size_t i = bad; i < s.size();) {
		size_t len = Utf8SequenceAt(s, i);
		if (len == 0) {
			out += "\xEF\xBF\xBD";
			++i;
		} else {
			out.append(s.substr(i, len));
			i += len;
		}
	}
	return out;
}

// At most `max_bytes` of `s` from its start, cut on a character boundary, with
// "..." after a cut: for quoting user text of any length in a message.
inline std::string Utf8Excerpt(std::string_view s, size_t max_bytes) {
	if (s.size() <= max_bytes) {
		return std::string(s);
	}
	size_t end = max_bytes;
	// back over continuation bytes to the start of the character cut in two
	while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
		--end;
	}
	return std::string(s.substr(0, end)) + "...";
}

} // namespace drev
