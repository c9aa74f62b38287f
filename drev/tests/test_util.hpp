// Shared helpers for the engine's unit tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace drev_test {

inline std::string FixturePath(const std::string &name) {
	return std::string(DREV_FIXTURES) + "/" + name;
}

inline std::string ReadFixture(const std::string &name) {
	std::ifstream in(FixturePath(name), std::ios::binary);
	std::stringstream buffer;
	buffer << in.rdbuf();
	return buffer.str();
}

// Rows of a tab-separated fixture, skipping '#' comments; missing trailing
// fields read as empty.
inline std::vector<std::vector<std::string>> ReadTsv(const std::string &name, size_t columns) {
	std::ifstream in(FixturePath(name));
	std::vector<std::vector<std::string>> rows;
	std::string line;
	while (std::getline(in, line)) {
		if (!line.empty() && line[0] == '#') {
			continue;
		}
		std::vector<std::string> row;
		size_t start = 0;
		while (true) {
			size_t tab = line.find('\t', start);
			row.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
			if (tab == std::string::npos) {
				break;
			}
			start = tab + 1;
		}
		row.resize(columns);
		rows.push_back(row);
	}
	return rows;
}

} // namespace drev_test
