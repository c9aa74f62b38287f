// One walk over Well-Known Binary, before any geometry library reads it: every
// count fits in the bytes that follow, nesting is bounded, the kinds are the
// seven planar ones, and every coordinate is finite (a point of NaNs alone is
// the empty point); otherwise the geometry reader would allocate what a forged
// count claims, or recurse as deep as the bytes nest. The same walk writes the
// geometry's Well-Known Text, each number in the shortest form that reads back
// as the same double.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drev::geometry {

// The deepest nesting of collections accepted (a collection in a collection ...).
inline constexpr int kMaxNesting = 32;

// Empty when `wkb` is one well-formed geometry and nothing after it; otherwise
// what is wrong with it, in words ("ends inside a coordinate", ...).
std::string WkbFault(std::string_view wkb);

// The WKT of a well-formed geometry ("POINT (1 2)", "POLYGON Z EMPTY", ...), or
// none when WkbFault finds it faulty.
std::optional<std::string> WkbAsText(std::string_view wkb);

} // namespace drev::geometry
