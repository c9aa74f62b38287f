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

// The same for the concept named `concept_name`; empty when no concept has that name.
Member FindMember(const CatalogSnapshot &catalog, const std::string &concept_name, const std::string &name);

// The column that holds the concept's key: its one key column; for a composite
// key, the first key column when one is named "id", else the generated "id".
std::string KeyColumn(const ConceptEntry &concept_entry);

// The foreign key registered on that column (the names as registration gave
// them); nullptr when none.
const ForeignKeyEntry *FindForeignKey(const CatalogSnapshot &catalog, const std::string &child_table,
                                      const std::string &column);

// The relationship's mapping, with every name the compiler will use checked.
const Mapping &CheckedMapping(const RelationshipEntry &relationship);

// Where a relationship's pairs are stored: its bridge table (JT, JV), or the
// table of the concept whose column holds the other end's key (FK: the
// source's, FKT: the target's; empty when that concept is not registered).
struct PairStorage {
	std::string table;
	std::string column; // FK and FKT: the key column; empty for a bridge
};
PairStorage StoredPairs(const CatalogSnapshot &catalog, const RelationshipEntry &relationship);

// A query reads a property stored on the bridge that relates `source` to
// `target` through `relationship` under the variable alias
// "jt_<source>\x01<relationship>\x01<target>"; false for any other alias.
bool SplitJoinTableAlias(const std::string &alias, std::string &source, std::string &relationship,
                         std::string &target);

bool EqualsIgnoringCase(const std::string &a, const std::string &b);

} // namespace drev
