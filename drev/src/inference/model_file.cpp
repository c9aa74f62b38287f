#include "inference/model_file.hpp"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/sha256.hpp"

namespace drev::inference {

std::string ReadModelFile(const std::string &path, const std::string &expected_sha256, const std::string &function) {
	std::ifstream file(path, std::ios::binary);
	if (!file) {
		throw std::runtime_error(function + ": cannot read the model file '" + path + "'");
	}
	std::ostringstream bytes;
	bytes << file.rdbuf();
	std::string model = bytes.str();
	if (model.empty()) {
		throw std::runtime_error(function + ": the model file '" + path + "' is empty");
	}
	if (!expected_sha256.empty()) {
		std::string expected;
		for (char c : expected_sha256) {
			expected.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
		}
		std::string actual = Sha256Hex(model);
		if (actual != expected) {
			throw std::runtime_error(function + ": the model file '" + path +
			                         "' is not the one recorded at export (SHA-256 " + actual + ", expected " +
			                         expected + "); refusing to run it");
		}
	}
	return model;
}

} // namespace drev::inference
