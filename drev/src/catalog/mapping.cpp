// Reader and writer of relationship mapping strings.
#include "catalog/mapping.hpp"

namespace drev {

namespace {

void CheckName(std::string_view name, const char *what) {
	if (name.empty()) {
		throw MappingError(std::string("empty ") + what);
	}
	for (char c : name) {
		if (kMappingReservedChars.find(c) != std::string_view::npos) {
			throw MappingError(std::string(what) + " '" + std::string(name) + "' contains '" + c + "'");
		}
	}
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
	std::vector<std::string_view> parts;
	size_t start = 0;
	while (true) {
		size_t at = text.find(sep, start);
		if (at == std::string_view::npos) {
			parts.push_back(text.substr(start));
			return parts;
		}
		parts.push_back(text.substr(start, at - start));
		start = at + 1;
	}
}

bool ParseFlag(char c, const char *end) {
	if (c == 'q') {
		return true;
	}
	if (c == '-') {
		return false;
	}
	throw MappingError(std::string("flag for the ") + end + " end must be 'q' or '-', got '" + c + "'");
}

} // namespace

Mapping ParseMapping(std::string_view text) {
	Mapping m;
	if (text.starts_with("FKT:") || text.starts_with("FK:")) {
		bool target = text.starts_with("FKT:");
		m.kind = target ? MappingKind::FKT : MappingKind::FK;
		m.column = std::string(text.substr(target ? 4 : 3));
		CheckName(m.column, "key column");
		return m;
	}
	if (text.starts_with("JT:")) {
		m.kind = MappingKind::JT;
	} else if (text.starts_with("JV:")) {
		m.kind = MappingKind::JV;
	} else {
		throw MappingError("unknown mapping kind (expected JT:, JV:, FK: or FKT:)");
	}
	std::string_view rest = text.substr(3);

	size_t at = rest.find('@');
	if (at != std::string_view::npos) {
		std::string_view flags = rest.substr(at + 1);
		if (flags.size() != 2) {
			throw MappingError("flags part must be exactly two characters, got '@" + std::string(flags) + "'");
		}
		m.source_qualified = ParseFlag(flags[0], "source");
		m.target_qualified = ParseFlag(flags[1], "target");
		if (!m.source_qualified && !m.target_qualified) {
			throw MappingError("flags part '@--' is not written: a string with both ends bare has no flags part");
		}
		rest = rest.substr(0, at);
	}

	size_t hash = rest.find('#');
	if (hash != std::string_view::npos) {
		if (m.kind == MappingKind::JV) {
			throw MappingError("a JV mapping has no value part: its value column is the third name");
		}
		m.value_column = std::string(rest.substr(hash + 1));
		CheckName(m.value_column, "value column");
		rest = rest.substr(0, hash);
	}

	size_t bang = rest.find('!');
	if (bang != std::string_view::npos) {
		for (auto idx : Split(rest.substr(bang + 1), ',')) {
			CheckName(idx, "index column");
			m.index_keys.emplace_back(idx);
		}
		rest = rest.substr(0, bang);
	}

	auto names = Split(rest, ':');
	if (names.size() != 3) {
		throw MappingError("expected <table>:<source key>:<" +
		                   std::string(m.kind == MappingKind::JV ? "value column" : "target key") + "> after the prefix");
	}
	CheckName(names[0], "table");
	CheckName(names[1], "source key");
	CheckName(names[2], m.kind == MappingKind::JV ? "value column" : "target key");
	m.table = std::string(names[0]);
	m.source_key = std::string(names[1]);
	m.target_key = std::string(names[2]);
	return m;
}

std::string FormatMapping(const Mapping &m) {
	switch (m.kind) {
	case MappingKind::FK:
		return "FK:" + m.column;
	case MappingKind::FKT:
		return "FKT:" + m.column;
	case MappingKind::JT:
	case MappingKind::JV:
		break;
	}
	std::string out = m.kind == MappingKind::JT ? "JT:" : "JV:";
	out += m.table + ":" + m.source_key + ":" + m.target_key;
	if (!m.index_keys.empty()) {
		out += '!';
		for (size_t i = 0; i < m.index_keys.size(); ++i) {
			out += (i ? "," : "") + m.index_keys[i];
		}
	}
	if (!m.value_column.empty()) {
		out += '#' + m.value_column;
	}
	if (m.source_qualified || m.target_qualified) {
		out += '@';
		out += m.source_qualified ? 'q' : '-';
		out += m.target_qualified ? 'q' : '-';
	}
	return out;
}

} // namespace drev
