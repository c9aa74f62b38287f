// Reading a model file into memory once, so the bytes checked are the bytes
// the runtime loads: a file swapped after the check cannot be run.
#pragma once

#include <string>

namespace drev::inference {

// The file's bytes. When `expected_sha256` is not empty, the bytes' SHA-256
// (lower-case hex) must equal it. Throws std::runtime_error naming `function`
// and the path: a missing or unreadable file, an empty one, or a hash mismatch.
std::string ReadModelFile(const std::string &path, const std::string &expected_sha256, const std::string &function);

} // namespace drev::inference
