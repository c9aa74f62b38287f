// Catalog lookups for the compiler.
#include "compiler/catalog_lookup.hpp"

#include <set>
#include <vector>

#include "compiler/compile_error.hpp"

namespace drev {

namespace {

void RequireNames(const RelationshipEntry &relationship, std::initializer_list<const std::string *> names) {
	for (auto *name : names) {
		if (name->empty()) {
			throw CompileError("drev: relationship '" + relationship.name + "' of '" + relationship.source +
			                   "' has a malformed mapping '" + relationship.mapping_text + "'");
		}
	}
}

} // namespace

bool EqualsIgnoringCase(const std::string &a, const std::string &b) {
	if (a.size() != b.size()) {
		return false;
	}
	for (size_t i = 0; i < a.size(); ++i) {
		auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
		if (lower(a[i]) != lower(b[i])) {
			return false;
		}
	}
	return true;
}

const ConceptEntry *FindConcept(const CatalogSnapshot &catalog, const std::string &name) {
	auto it = catalog.concepts.find(name);
	return it == catalog.concepts.end() ? nullptr : &it->second;
}

Member FindMember(const CatalogSnapshot &catalog, const ConceptEntry &concept_entry, const std::string &name) {
	// breadth first over the concept and its ancestors; a cycle of parents ends the walk
	std::vector<const ConceptEntry *> frontier {&concept_entry};
	std::set<std::string> seen {concept_entry.name};
	for (size_t i = 0; i < frontier.size(); ++i) {
		const ConceptEntry &current = *frontier[i];
		auto property = catalog.properties.find({current.name, name});
		if (property != catalog.properties.end()) {
			return {&property->second, nullptr};
		}
		auto relationship = catalog.relationships.find({current.name, name});
		if (relationship != catalog.relationships.end()) {
			return {nullptr, &relationship->second};
		}
		for (auto &parent : current.parents) {
			const ConceptEntry *entry = FindConcept(catalog, parent);
			if (entry && seen.insert(parent).second) {
				frontier.push_back(entry);
			}
		}
	}
	return {};
}

Member FindMember(const CatalogSnapshot &catalog, const std::string &concept_name, const std::string &name) {
	const ConceptEntry *entry = FindConcept(catalog, concept_name);
	return entry ? FindMember(catalog, *entry, name) : Member {};
}

std::string KeyColumn(const ConceptEntry &concept_entry) {
	for (auto &key : concept_entry.key_columns) {
		if (key.empty()) {
			throw CompileError("drev: concept '" + concept_entry.name + "' has an empty key column name");
		}
	}
	if (concept_entry.key_columns.empty()) {
		return "id";
	}
	if (concept_entry.key_columns.size() == 1) {
		return concept_entry.key_columns[0];
	}
	for (auto &key : concept_entry.key_columns) {
		if (key == "id") {
			return concept_entry.key_columns[0];
		}
	}
	return "id";
}

const ForeignKeyEntry *FindForeignKey(const CatalogSnapshot &catalog, const std::string &child_table,
                                      const std::string &column) {
	auto it = catalog.foreign_keys.find({child_table, column});
	return it == catalog.foreign_keys.end() ? nullptr : &it->second;
}

const Mapping &CheckedMapping(const RelationshipEntry &relationship) {
	const Mapping &mapping = relationship.mapping;
	switch (mapping.kind) {
	case MappingKind::FK:
	case MappingKind::FKT:
		RequireNames(relationship, {&mapping.column});
		break;
	case MappingKind::JT:
	case MappingKind::JV:
		RequireNames(relationship, {&mapping.table, &mapping.source_key, &mapping.target_key});
		for (auto &index : mapping.index_keys) {
			RequireNames(relationship, {&index});
		}
		break;
	}
	return mapping;
}

PairStorage StoredPairs(const CatalogSnapshot &catalog, const RelationshipEntry &relationship) {
	const Mapping &mapping = CheckedMapping(relationship);
	switch (mapping.kind) {
	case MappingKind::JT:
	case MappingKind::JV:
		return {mapping.table, ""};
	case MappingKind::FK:
	case MappingKind::FKT: {
		const ConceptEntry *holder =
		    FindConcept(catalog, mapping.kind == MappingKind::FK ? relationship.source : relationship.target);
		return {holder ? holder->table : std::string(), mapping.column};
	}
	}
	return {};
}

bool SplitJoinTableAlias(const std::string &alias, std::string &source, std::string &relationship,
                         std::string &target) {
	constexpr char kSep = '\x01';
	if (!alias.starts_with("jt_")) {
		return false;
	}
	size_t first = alias.find(kSep, 3);
	size_t second = first == std::string::npos ? first : alias.find(kSep, first + 1);
	if (second == std::string::npos || alias.find(kSep, second + 1) != std::string::npos) {
		return false;
	}
	source = alias.substr(3, first - 3);
	relationship = alias.substr(first + 1, second - first - 1);
	target = alias.substr(second + 1);
	return !source.empty() && !relationship.empty() && !target.empty();
}

} // namespace drev
