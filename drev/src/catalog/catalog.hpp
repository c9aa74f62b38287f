// The semantic catalog of one database: concepts, their members, relationships,
// keys, views, constraints and Datalog rules, as the library registers them.
//
// It lives in the extension's memory rather than in tables, so a rollback or an
// undrained result never undoes a registration. Every registration is an upsert
// under its key; the library re-sends the whole model after each clear.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "catalog/mapping.hpp"
#include "common/error.hpp"

namespace drev {

class CatalogError : public StageError<Stage::Catalog> {
public:
	using StageError::StageError;
};

struct ConceptEntry {
	std::string name;
	std::string table;
	std::vector<std::string> key_columns;
	std::vector<std::string> parents;
	bool synthetic = false;
};

struct PropertyEntry {
	std::string concept_name;
	std::string name;
	std::string column;
};

struct RelationshipEntry {
	std::string source;
	std::string name;
	std::string target; // empty for a relationship to a primitive value
	Mapping mapping;
	std::string mapping_text;
};

struct ForeignKeyEntry {
	std::string child_table;
	std::string column;
	std::string parent_table;
	std::string parent_key;
	bool child_not_null = false;
};

using MemberKey = std::pair<std::string, std::string>;

// Everything a compile reads. The catalog hands out shared, immutable
// snapshots: taking one costs a reference count, and a registration copies the
// maps only while some compile still holds the snapshot it would change.
struct CatalogSnapshot {
	std::map<std::string, ConceptEntry> concepts;
	std::map<MemberKey, PropertyEntry> properties;
	std::map<MemberKey, RelationshipEntry> relationships;
	std::map<MemberKey, ForeignKeyEntry> foreign_keys;
	std::map<std::string, std::string> views;
	uint64_t version = 0; // unique in the process past the empty catalog's 0 (catalog.cpp)
};

// A held snapshot. It reads as `const CatalogSnapshot &` wherever one is
// expected, so a compile is written against the plain struct.
class SnapshotRef {
public:
	explicit SnapshotRef(std::shared_ptr<const CatalogSnapshot> snapshot) : snapshot_(std::move(snapshot)) {
	}
	operator const CatalogSnapshot &() const {
		return *snapshot_;
	}
	const CatalogSnapshot &operator*() const {
		return *snapshot_;
	}
	const CatalogSnapshot *operator->() const {
		return snapshot_.get();
	}

private:
	std::shared_ptr<const CatalogSnapshot> snapshot_;
};

// Splits a "a,b,c" list; the empty text is the empty list.
std::vector<std::string> SplitList(const std::string &text);

class Catalog {
public:
	void UpsertConcept(ConceptEntry entry);
	void MarkConceptSynthetic(const std::string &name);
	void UpsertProperty(PropertyEntry entry);
	void UpsertRelationship(RelationshipEntry entry);
	void UpsertRelationshipProperty(const std::string &relationship, const std::string &property);
	void UpsertView(const std::string &name, const std::string &sql);
	void UpsertConstraint(const std::string &name, const std::string &violation_sql);
	void UpsertDatalogRule(const std::string &name, const std::string &ast_text);
	void UpsertForeignKey(ForeignKeyEntry entry);
	// Returns whether the key was registered.
	bool RemoveForeignKey(const std::string &child_table, const std::string &column);
	std::vector<ForeignKeyEntry> ForeignKeys() const;

	// Drops every registration except foreign keys, which describe the physical
	// schema and stay valid across a re-registration of the model.
	void Clear();

	// JSON object of constraint name to its SQL condition, names in order.
	std::string ConstraintsJson() const;

	std::optional<ConceptEntry> FindConcept(const std::string &name) const;
	std::optional<PropertyEntry> FindProperty(const std::string &concept_name, const std::string &name) const;
	std::optional<RelationshipEntry> FindRelationship(const std::string &source, const std::string &name) const;
	std::optional<ForeignKeyEntry> FindForeignKey(const std::string &child_table, const std::string &column) const;
	bool HasRelationshipProperty(const std::string &relationship, const std::string &property) const;
	std::optional<std::string> FindDatalogRule(const std::string &name) const;
	// Every registered rule: name to AST text, in name order.
	std::map<std::string, std::string> DatalogRules() const;
	std::optional<std::string> FindView(const std::string &name) const;

	// The catalog as it stands, shared: no copy is made.
	SnapshotRef Snapshot() const;
	uint64_t Version() const;

	struct Counts {
		size_t concepts, properties, relationships, relationship_properties, views, constraints, datalog_rules,
		    foreign_keys;
	};
	Counts Count() const;

private:
	mutable std::shared_mutex mutex_;
	// What compiles read; replaced by a copy before a change only while a
	// snapshot of it is held elsewhere (copy-on-write).
	std::shared_ptr<CatalogSnapshot> current_ = std::make_shared<CatalogSnapshot>();
	std::map<MemberKey, bool> relationship_properties_;
	// How many registered concepts list each name as a parent: a concept nobody
	// lists cannot close a cycle, so its registration needs no walk.
	std::map<std::string, size_t> parent_mentions_;
	// Constraints keep their registration order for the JSON answer.
	std::vector<std::pair<std::string, std::string>> constraints_;
	std::map<std::string, std::string> datalog_rules_;

	void RequireConcept(const std::string &name, const char *what) const;
	// The snapshot to change, unshared; call under the unique lock.
	CatalogSnapshot &Writable();
	// Marks a change made through Writable() or to the other registries.
	void Changed();
	// Refuses a parent list that names the concept itself or closes a cycle.
	void RequireAcyclic(const ConceptEntry &entry) const;
};

} // namespace drev
