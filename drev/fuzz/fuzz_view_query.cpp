// Fuzz target for incremental views: a parse tree (JSON, as DuckDB's
// json_serialize_sql writes it), mutated, is either read as a view's query or
// refused with the engine's own error ("drev: "); a query that reads becomes a
// view, which then takes random rows without failing other than by refusal.
// Run by ctest with a fixed seed over the fixture trees; a libFuzzer build
// links LLVMFuzzerTestOneInput alone.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "ivm/view.hpp"
#include "ivm/view_query.hpp"
#include "mutate.hpp"

namespace {

uint64_t queries_read = 0, trees_parsed = 0;

const std::vector<std::string> kTableColumns = {"src", "dst", "id", "name", "w", "k", "x", "y", "z"};

std::optional<std::vector<std::string>> ColumnsOf(const std::string &table) {
	if (table == "missing") {
		return std::nullopt;
	}
	return kTableColumns;
}

void Expect(bool holds) {
	if (!holds) {
		__builtin_trap();
	}
}

void Drive(const drev::ivm::ViewQuery &query, uint64_t seed) {
	std::vector<std::vector<std::string>> columns(query.relations.size(), kTableColumns);
	drev::ivm::View view("v", query, drev::ivm::Semiring::Tropical, columns);
	std::mt19937_64 rng(seed);
	for (int step = 0; step < 40; ++step) {
		auto &relation = query.relations[rng() % query.relations.size()];
		drev::ivm::Row row;
		for (size_t c = 0; c < kTableColumns.size(); ++c) {
			row.push_back(rng() % 5 ? std::optional<std::string>(std::to_string(rng() % 4)) : std::nullopt);
		}
		try {
			view.Propagate(relation.table, rng() % 3 ? 1 : -1, row, std::to_string(rng() % 7));
		} catch (const drev::ivm::ViewError &error) {
			Expect(std::string_view(error.what()).starts_with("drev: "));
		}
	}
	view.Rows();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	std::string text(reinterpret_cast<const char *>(data), size);
	auto tree = drev::ParseJson(text);
	if (!tree) {
		return 0;
	}
	++trees_parsed;
	try {
		auto query = drev::ivm::ReadViewQuery(*tree, "v", ColumnsOf);
		++queries_read;
		Expect(!query.relations.empty());
		Drive(query, size);
	} catch (const drev::ivm::ViewQueryError &error) {
		Expect(std::string_view(error.what()).starts_with("drev: incremental view 'v': "));
	}
	return 0;
}

#ifndef DREV_LIBFUZZER
namespace {

const char *const kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "true", "false", "0", "\"\"",
                               "\"type\":\"COLUMN_REF\"", "\"column_names\":[\"x\"]", "\"table_name\":\"t\"",
                               "\"class\":\"CONSTANT\"", "\"type\":\"BASE_TABLE\"", "\"type\":\"JOIN\"",
                               "\"COMPARE_EQUAL\"", "\"CONJUNCTION_OR\"", "\"alias\":\"a\"", "\\u0000", "\\"};

} // namespace

// --seed N --iterations N --trees <parse_trees.txt>: the file's JSON lines
// (every second line; the others are the SQL they came from) are the corpus.
int main(int argc, char **argv) {
	uint64_t seed = 1, iterations = 10000;
	std::vector<std::string> corpus;
	for (int i = 1; i + 1 < argc; i += 2) {
		if (!std::strcmp(argv[i], "--seed")) {
			seed = std::stoull(argv[i + 1]);
		} else if (!std::strcmp(argv[i], "--iterations")) {
			iterations = std::stoull(argv[i + 1]);
		} else if (!std::strcmp(argv[i], "--trees")) {
			std::ifstream in(argv[i + 1]);
			std::string line;
			while (std::getline(in, line)) {
				if (line.starts_with("{")) {
					corpus.push_back(line);
				}
			}
		}
	}
	if (corpus.empty()) {
		std::fprintf(stderr, "fuzz_view_query: no parse trees given (--trees)\n");
		return 1;
	}
	std::mt19937_64 rng(seed);
	for (auto &tree : corpus) {
		LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(tree.data()), tree.size());
	}
	for (uint64_t i = 0; i < iterations; ++i) {
		auto input = drev::fuzz::Mutate(corpus[rng() % corpus.size()], rng, kTokens);
		LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
	}
	std::printf("fuzz_view_query: %llu inputs (%llu parsed, %llu read as queries), seed %llu: no failure\n",
	            static_cast<unsigned long long>(iterations), static_cast<unsigned long long>(trees_parsed),
	            static_cast<unsigned long long>(queries_read), static_cast<unsigned long long>(seed));
	return 0;
}
#endif
