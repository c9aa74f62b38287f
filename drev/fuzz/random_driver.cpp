// A deterministic driver for the fuzz target, run by ctest (and under the
// sanitizer build): mutates the fixture corpus and random token soups with a
// fixed seed. A libFuzzer build links the target without this file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mutate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Every file of the directory is one input, except golden files, whose
// "ast: " lines are one input each.
void LoadCorpus(const std::string &dir, std::vector<std::string> &corpus) {
	for (auto &entry : std::filesystem::directory_iterator(dir)) {
		std::ifstream in(entry.path(), std::ios::binary);
		if (entry.path().extension() == ".golden") {
			std::string line;
			while (std::getline(in, line)) {
				if (line.starts_with("ast: ")) {
					corpus.push_back(line.substr(5));
				}
			}
			continue;
		}
		std::stringstream buffer;
		buffer << in.rdbuf();
		corpus.push_back(buffer.str());
	}
}

const char *const kTokens[] = {"[", "]", ",", "%", "%2", "%27", "%5B", "\"", "5", "9", "10", "26", "27", "28",
                               "[0,p,Person]", "[0,q,Person[5,optional,true]]", "[1,age,p]", "[1,tag,p]",
                               "[14,knows,p,[5,,q]]", "[6,NOT,,", "[2,%3D,,", "[4,%7C,,", "[3,%26,,", "[0,x,Primitive]",
                               "[27,rates,p,[5,,c]", "[17,,UNION,", "[8,IS NOT NULL,,", "[5,,null]", "jt_p%01knows%01q",
                               "0", "00", "'", "True", "null", "limit", "%FF", "%C3%A9", " ", "7", "[9,,,",
                               "[10,,,", "[5,,", "[26,,,", "JT:", "JV:", "FK:", "FKT:", ":", "!", "#", "@q-",
                               "@-q", "@qq", "@--", ","};

} // namespace

int main(int argc, char **argv) {
	uint64_t seed = 1;
	uint64_t iterations = 10000;
	std::vector<std::string> corpus;
	for (int i = 1; i + 1 < argc; i += 2) {
		if (!std::strcmp(argv[i], "--seed")) {
			seed = std::stoull(argv[i + 1]);
		} else if (!std::strcmp(argv[i], "--iterations")) {
			iterations = std::stoull(argv[i + 1]);
		} else if (!std::strcmp(argv[i], "--corpus")) {
			LoadCorpus(argv[i + 1], corpus);
		}
	}
	if (corpus.empty()) {
		corpus.push_back("[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,]]");
	}
	for (auto mapping : {"JT:rel:source_id:target_id!year,month#weight@q-", "JV:rel_item_price:source_id:price",
	                     "FK:manager_id", "FKT:owner_id", "JT:t:s:u@-q"}) {
		corpus.push_back(mapping);
	}
	std::mt19937_64 rng(seed);
	for (auto &text : corpus) {
		LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(text.data()), text.size());
	}
	for (uint64_t i = 0; i < iterations; ++i) {
		std::string input;
		if (i % 5 == 4) {
			size_t pieces = rng() % 40;
			for (size_t p = 0; p < pieces; ++p) {
				input += kTokens[rng() % (sizeof(kTokens) / sizeof(kTokens[0]))];
			}
		} else {
			input = drev::fuzz::Mutate(corpus[rng() % corpus.size()], rng, kTokens);
		}
		LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
	}
	std::printf("fuzz_reader: %llu inputs, seed %llu: no failure\n", static_cast<unsigned long long>(iterations),
	            static_cast<unsigned long long>(seed));
	return 0;
}
