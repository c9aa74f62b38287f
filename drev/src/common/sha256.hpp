// SHA-256 of a byte string, as lower-case hex: how the engine checks that a
// model file is the one its caller recorded before running it.
#pragma once

#include <string>
#include <string_view>

namespace drev {

std::string Sha256Hex(std::string_view bytes);

} // namespace drev
