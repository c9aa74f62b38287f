// Reader of the compiler's golden files (tests/fixtures/golden/*.golden), the
// same files tests/test_engine_compile_golden.py runs against DuckDB.
//
//   # a comment
//   === catalog          one registration per line, fields separated by tabs:
//   concept <name> <table> <key columns> <parents>
//   synthetic <concept>
//   property <concept> <name> <column>
//   relationship <source> <name> <target> <mapping>
//   fk <child table> <column> <parent table> <parent key> <child is NOT NULL: 0/1>
//   view <concept> <SQL>
//   === data             SQL run before the cases (only by the Python test)
//   === case <title>     one case: "key: value" lines
//   ast: <AST text>
//   sql: <expected SQL>          or   error: <expected message>
//   contradiction: true|false    asserted: true|false
//   options: no_asserted_key_elimination, disable <pass>
//   rows: / rows_sql: / ordered:  expected rows (only the Python test reads them)
#pragma once

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/mapping.hpp"
#include "test_util.hpp"

namespace drev_test {

struct GoldenCase {
	std::string file;
	std::string title;
	std::map<std::string, std::string> fields;
	const std::vector<std::vector<std::string>> *catalog = nullptr;
};

struct GoldenFile {
	std::string name;
	std::vector<std::vector<std::string>> catalog;
	std::vector<GoldenCase> cases;
};

inline std::vector<std::string> SplitTabs(const std::string &line) {
	std::vector<std::string> fields;
	size_t start = 0;
	while (true) {
		size_t tab = line.find('\t', start);
		fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
		if (tab == std::string::npos) {
			return fields;
		}
		start = tab + 1;
	}
}

inline GoldenFile ReadGoldenFile(const std::filesystem::path &path) {
	GoldenFile file;
	file.name = path.filename().string();
	std::ifstream in(path);
	std::string line, section;
	GoldenCase *current = nullptr;
	std::string last_key;
	while (std::getline(in, line)) {
		if (line.starts_with("=== ")) {
			section = line.substr(4);
			current = nullptr;
			if (section.starts_with("case ")) {
				file.cases.push_back({file.name, section.substr(5), {}, nullptr});
				current = &file.cases.back();
				section = "case";
			}
			continue;
		}
		if (line.empty() || line[0] == '#') {
			continue;
		}
		if (section == "catalog") {
			file.catalog.push_back(SplitTabs(line));
		} else if (section == "case" && current) {
			static const std::set<std::string> kKeys {"ast", "sql", "error", "contradiction", "asserted",
			                                          "options", "rows", "rows_sql", "ordered"};
			size_t colon = line.find(": ");
			bool keyed = colon != std::string::npos && kKeys.count(line.substr(0, colon));
			if (keyed) {
				last_key = line.substr(0, colon);
				current->fields[last_key] = line.substr(colon + 2);
			} else if (line.back() == ':' && kKeys.count(line.substr(0, line.size() - 1))) {
				last_key = line.substr(0, line.size() - 1);
				current->fields[last_key] = "";
			} else {
				current->fields[last_key] += (current->fields[last_key].empty() ? "" : "\n") + line;
			}
		}
	}
	return file;
}

inline std::vector<GoldenFile> &GoldenFiles() {
	static std::vector<GoldenFile> files = [] {
		std::vector<GoldenFile> out;
		std::vector<std::filesystem::path> paths;
		for (auto &entry : std::filesystem::directory_iterator(FixturePath("golden"))) {
			if (entry.path().extension() == ".golden") {
				paths.push_back(entry.path());
			}
		}
		std::sort(paths.begin(), paths.end());
		for (auto &path : paths) {
			out.push_back(ReadGoldenFile(path));
		}
		for (auto &file : out) {
			for (auto &golden_case : file.cases) {
				golden_case.catalog = &file.catalog;
			}
		}
		return out;
	}();
	return files;
}

inline std::vector<GoldenCase> AllGoldenCases() {
	std::vector<GoldenCase> cases;
	for (auto &file : GoldenFiles()) {
		cases.insert(cases.end(), file.cases.begin(), file.cases.end());
	}
	return cases;
}

// The catalog a golden file describes.
inline void RegisterGoldenCatalog(drev::Catalog &catalog, const std::vector<std::vector<std::string>> &rows) {
	for (auto row : rows) {
		row.resize(6);
		const std::string &kind = row[0];
		if (kind == "concept") {
			catalog.UpsertConcept({row[1], row[2], drev::SplitList(row[3]), drev::SplitList(row[4]), false});
		} else if (kind == "synthetic") {
			catalog.MarkConceptSynthetic(row[1]);
		} else if (kind == "property") {
			catalog.UpsertProperty({row[1], row[2], row[3]});
		} else if (kind == "relationship") {
			catalog.UpsertRelationship({row[1], row[2], row[3], drev::ParseMapping(row[4]), row[4]});
		} else if (kind == "fk") {
			catalog.UpsertForeignKey({row[1], row[2], row[3], row[4], row[5] == "1"});
		} else if (kind == "view") {
			catalog.UpsertView(row[1], row[2]);
		} else {
			throw std::runtime_error("unknown catalog row kind '" + kind + "'");
		}
	}
}

} // namespace drev_test
