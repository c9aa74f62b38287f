// What the compiler asks of the catalog: concepts, their members (through
// their parents), key columns and foreign keys. Entries arrive as raw text from
// registration, so everything the compiler relies on is checked here and a bad
// entry becomes a clear refusal, never a crash or a guess.
#pragma once

#include <string>

#include "catalog/catalog.hpp"

namespace drev {

const ConceptEntry *FindConcept(const CatalogSnapshot &catalog, const std::string &name);

struct Member {
	const PropertyEntry *property = nullptr;
	const RelationshipEntry *relationship = nullptr;
	explicit operator bool() const {
		return property || relationship;
	}
};

// A property or relationship of the concept, its own or a parent's (nearest first).
Member FindMember(const CatalogSnapshot &catalog, const ConceptEntry &concept_entry, const std::string &name);

// The column that holds the concept's key: its one key column; for a composite
// key, the first key column when one is named "id", else the generated "id".
std::string KeyColumn(const ConceptEntry &concept_entry);

// The foreign key registered on that column (the names as registration gave
// them); nullptr when none.
const ForeignKeyEntry *FindForeignKey(const CatalogSnapshot &catalog, const std::string &child_table,
                                      const std::string &column);

// The relationship's mapping, with every name the compiler will use checked.
const Mapping &CheckedMapping(const RelationshipEntry &relationship);

bool EqualsIgnoringCase(const std::string &a, const std::string &b);

} // namespace drev
