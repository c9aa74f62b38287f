// Relationship mapping strings: where the pairs of a relationship are stored.
//
//   JT:<table>:<source key>:<target key>[!<idx>,<idx>...][#<value column>][@<s><t>]
//   JV:<table>:<source key>:<value column>[!<idx>,...][@<s><t>]
//   FK:<column>     key column on the source concept's table
//   FKT:<column>    key column on the target concept's table
//
// Flags: 'q' means that end stores hierarchy-global keys ("<Concept>:<key>"),
// '-' the bare key. The reader takes the flags part off first, then splits what
// remains at '#', then at '!'.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace drev {

enum class MappingKind { JT, JV, FK, FKT };

struct Mapping {
	MappingKind kind = MappingKind::JT;
	std::string table;      // JT, JV
	std::string source_key; // JT, JV
	std::string target_key; // JT: target end's key column; JV: the value column
	std::vector<std::string> index_keys;
	std::string value_column; // JT only, may be empty
	bool source_qualified = false;
	bool target_qualified = false;
	std::string column; // FK, FKT

	bool IsBridge() const {
		return kind == MappingKind::JT || kind == MappingKind::JV;
	}
	bool operator==(const Mapping &) const = default;
};

class MappingError : public StageError<Stage::Catalog> {
public:
	using StageError::StageError;
};

// Parses a mapping string; throws MappingError naming what is wrong.
Mapping ParseMapping(std::string_view text);

// Writes the canonical string of a mapping; ParseMapping(FormatMapping(m)) == m.
std::string FormatMapping(const Mapping &mapping);

// Characters that would make a mapping string ambiguous inside a name.
inline constexpr std::string_view kMappingReservedChars = ":,!#@";

} // namespace drev
