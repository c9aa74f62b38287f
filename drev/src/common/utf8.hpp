// UTF-8 validation for text that reaches DuckDB as VARCHAR.
#pragma once

#include <string>
#include <cstdint>
#include <string_view>

namespace drev {

// Offset of the first byte that does not start or continue a valid UTF-8
// sequence, or npos when the whole text is valid.
inline size_t Utf8InvalidAt(std::string_view s) {
	size_t i = 0;
	const size_t n = s.size();
	while (i < n) {
		auto c = static_cast<unsigned char>(s[i]);
		size_t len;
		uint32_t cp;
		if (c < 0x80) {
			++i;
			continue;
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
			return i;
		}
		if (i + len > n) {
			return i;
		}
		for (size_t k = 1; k < len; ++k) {
			auto cc = static_cast<unsigned char>(s[i + k]);
			if ((cc & 0xC0) != 0x80) {
				return i;
			}
			cp = (cp << 6) | (cc & 0x3F);
		}
		// overlong forms, surrogates and values past U+10FFFF
		if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
		    (cp >= 0xD800 && cp <= 0xDFFF)) {
			return i;
		}
		i += len;
	}
	return std::string::npos;
}

} // namespace drev
