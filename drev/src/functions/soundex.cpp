// drev_soundex: the American Soundex code of a text (a letter and three digits),
// which DuckDB's core does not offer; the function vocabulary's "soundex" calls it.
#include <cctype>

#include "engine/scalar.hpp"
#include "functions/functions.hpp"

namespace drev {

namespace {

// The digit of a consonant, '0' for a vowel (which separates equal digits) and
// 0 for H and W (which do not).
char SoundexDigit(char upper) {
	switch (upper) {
	case 'B': case 'F': case 'P': case 'V':
		return '1';
	case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z':
		return '2';
	case 'D': case 'T':
		return '3';
	case 'L':
		return '4';
	case 'M': case 'N':
		return '5';
	case 'R':
		return '6';
	case 'H': case 'W':
		return 0;
	default:
		return '0';
	}
}

// Letters outside A-Z are skipped; a text without any gives the empty text.
std::string Soundex(std::string_view text) {
	std::string code;
	char last = 0;
	for (char raw : text) {
		if (!std::isalpha(static_cast<unsigned char>(raw)) || static_cast<unsigned char>(raw) >= 0x80) {
			continue;
		}
		char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
		char digit = SoundexDigit(upper);
		if (code.empty()) {
			code += upper;
			last = digit;
		} else if (digit == 0) {
			continue;
		} else if (digit == '0') {
			last = '0';
		} else if (digit != last) {
			code += digit;
			last = digit;
		}
		if (code.size() == 4) {
			break;
		}
	}
	if (!code.empty()) {
		code.resize(4, '0');
	}
	return code;
}

} // namespace

void RegisterSoundex(duckdb_connection connection, const StatePtr &state) {
	RegisterScalar(connection, state,
	               {"drev_soundex", 1, DUCKDB_TYPE_VARCHAR, [](CallContext &, const std::vector<Arg> &a) -> ScalarOutput {
		                if (!a[0]) {
			                return std::monostate {};
		                }
		                return Soundex(*a[0]);
	                }});
}

} // namespace drev
