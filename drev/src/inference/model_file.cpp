#include "inference/model_file.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/error.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"

namespace drev::inference {

namespace {

// An ONNX model is one protobuf message, which cannot pass 2 GB.
constexpr size_t kMaxModelBytes = size_t(2) << 30;

} // namespace

std::string ReadModelFile(const std::string &path, const std::string &expected_sha256, const std::string &function) {
	// Only a regular file: a device or a pipe ('/dev/zero') would be read without end.
	std::error_code error;
	if (std::filesystem::exists(path, error) && !std::filesystem::is_regular_file(path, error)) {
		throw Error(Stage::Inference, function + ": the model file '" + Utf8Excerpt(path, 300) +
		                         "' is not a regular file one can read");
	}
	std::ifstream file(path, std::ios::binary);
	if (!file) {
		throw Error(Stage::Inference, function + ": cannot read the model file '" + Utf8Excerpt(path, 300) + "'");
	}
	std::string model;
	char chunk[1 << 16];
	while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
		if (model.size() + size_t(file.gcount()) > kMaxModelBytes) {
			throw Error(Stage::Inference, function + ": the model file '" + Utf8Excerpt(path, 300) +
			                         "' is larger than 2 GB, more than an ONNX model holds");
		}
		model.append(chunk, size_t(file.gcount()));
	}
	if (model.empty()) {
		throw Error(Stage::Inference, function + ": the model file '" + path + "' is empty");
	}
	if (!expected_sha256.empty()) {
		std::string expected;
		for (char c : expected_sha256) {
			expected.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
		}
		std::string actual = Sha256Hex(model);
		if (actual != expected) {
			throw Error(Stage::Inference, function + ": the model file '" + path +
			                         "' is not the one recorded at export (SHA-256 " + actual + ", expected " +
			                         expected + "); refusing to run it");
		}
	}
	return model;
}

} // namespace drev::inference
