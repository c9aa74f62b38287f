// The per-database semantic catalog.
#include "catalog/catalog.hpp"

#include <mutex>

#include "common/json.hpp"

namespace drev {

namespace {
void RequireName(const std::string &name, const char *what) {
	if (name.empty()) {
		throw CatalogError(std::string(what) + " must not be empty");
	}
}
} // namespace

std::vector<std::string> SplitList(const std::string &text) {
	std::vector<std::string> out;
	if (text.empty()) {
		return out;
	}
	size_t start = 0;
	while (true) {
		size_t at = text.find(',', start);
		out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
		if (at == std::string::npos) {
			return out;
		}
		start = at + 1;
	}
}

void Catalog::RequireConcept(const std::string &name, const char *what) const {
	if (!concepts_.count(name)) {
		throw CatalogError(std::string(what) + " '" + name + "' is not a registered concept");
	}
}

void Catalog::UpsertConcept(ConceptEntry entry) {
	RequireName(entry.name, "concept name");
	RequireName(entry.table, "concept table");
	for (auto &key : entry.key_columns) {
		RequireName(key, "key column name");
	}
	for (auto &parent : entry.parents) {
		RequireName(parent, "parent concept name");
	}
	std::unique_lock lock(mutex_);
	auto it = concepts_.find(entry.name);
	if (it != concepts_.end()) {
		// re-registration keeps the synthetic mark: it is a separate registration
		entry.synthetic = it->second.synthetic;
		it->second = std::move(entry);
	} else {
		auto name = entry.name;
		concepts_.emplace(std::move(name), std::move(entry));
	}
	++version_;
}

void Catalog::MarkConceptSynthetic(const std::string &name) {
	RequireName(name, "concept name");
	std::unique_lock lock(mutex_);
	auto it = concepts_.find(name);
	if (it == concepts_.end()) {
		throw CatalogError("concept '" + name + "' is not registered");
	}
	it->second.synthetic = true;
	++version_;
}

void Catalog::UpsertProperty(PropertyEntry entry) {
	RequireName(entry.concept_name, "concept name");
	RequireName(entry.name, "property name");
	RequireName(entry.column, "column name");
	std::unique_lock lock(mutex_);
	RequireConcept(entry.concept_name, "concept");
	MemberKey key {entry.concept_name, entry.name};
	properties_[key] = std::move(entry);
	++version_;
}

void Catalog::UpsertRelationship(RelationshipEntry entry) {
	RequireName(entry.source, "source concept name");
	RequireName(entry.name, "relationship name");
	std::unique_lock lock(mutex_);
	RequireConcept(entry.source, "source concept");
	MemberKey key {entry.source, entry.name};
	relationships_[key] = std::move(entry);
	++version_;
}

void Catalog::UpsertRelationshipProperty(const std::string &relationship, const std::string &property) {
	RequireName(relationship, "relationship name");
	RequireName(property, "property name");
	std::unique_lock lock(mutex_);
	relationship_properties_[{relationship, property}] = true;
	++version_;
}

void Catalog::UpsertView(const std::string &name, const std::string &sql) {
	RequireName(name, "view name");
	RequireName(sql, "view SQL");
	std::unique_lock lock(mutex_);
	views_[name] = sql;
	++version_;
}

void Catalog::UpsertConstraint(const std::string &name, const std::string &violation_sql) {
	RequireName(name, "constraint name");
	RequireName(violation_sql, "constraint SQL");
	std::unique_lock lock(mutex_);
	for (auto &entry : constraints_) {
		if (entry.first == name) {
			entry.second = violation_sql;
			++version_;
			return;
		}
	}
	constraints_.emplace_back(name, violation_sql);
	++version_;
}

void Catalog::UpsertDatalogRule(const std::string &name, const std::string &ast_text) {
	RequireName(name, "rule name");
	RequireName(ast_text, "rule AST text");
	std::unique_lock lock(mutex_);
	datalog_rules_[name] = ast_text;
	++version_;
}

void Catalog::UpsertForeignKey(ForeignKeyEntry entry) {
	RequireName(entry.child_table, "child table");
	RequireName(entry.column, "foreign-key column");
	RequireName(entry.parent_table, "parent table");
	RequireName(entry.parent_key, "parent key column");
	std::unique_lock lock(mutex_);
	MemberKey key {entry.child_table, entry.column};
	foreign_keys_[key] = std::move(entry);
	++version_;
}

void Catalog::Clear() {
	std::unique_lock lock(mutex_);
	concepts_.clear();
	properties_.clear();
	relationships_.clear();
	relationship_properties_.clear();
	views_.clear();
	constraints_.clear();
	datalog_rules_.clear();
	++version_;
}

std::string Catalog::ConstraintsJson() const {
	std::shared_lock lock(mutex_);
	JsonObjectWriter json;
	for (auto &entry : constraints_) {
		json.Field(entry.first, entry.second);
	}
	return json.Finish();
}

template <class Map, class Key>
static auto FindIn(const Map &map, const Key &key) -> std::optional<typename Map::mapped_type> {
	auto it = map.find(key);
	if (it == map.end()) {
		return std::nullopt;
	}
	return it->second;
}

std::optional<ConceptEntry> Catalog::FindConcept(const std::string &name) const {
	std::shared_lock lock(mutex_);
	return FindIn(concepts_, name);
}

std::optional<PropertyEntry> Catalog::FindProperty(const std::string &concept_name, const std::string &name) const {
	std::shared_lock lock(mutex_);
	return FindIn(properties_, MemberKey {concept_name, name});
}

std::optional<RelationshipEntry> Catalog::FindRelationship(const std::string &source, const std::string &name) const {
	std::shared_lock lock(mutex_);
	return FindIn(relationships_, MemberKey {source, name});
}

std::optional<ForeignKeyEntry> Catalog::FindForeignKey(const std::string &child_table,
                                                       const std::string &column) const {
	std::shared_lock lock(mutex_);
	return FindIn(foreign_keys_, MemberKey {child_table, column});
}

bool Catalog::HasRelationshipProperty(const std::string &relationship, const std::string &property) const {
	std::shared_lock lock(mutex_);
	return relationship_properties_.count({relationship, property}) > 0;
}

std::optional<std::string> Catalog::FindDatalogRule(const std::string &name) const {
	std::shared_lock lock(mutex_);
	return FindIn(datalog_rules_, name);
}

std::optional<std::string> Catalog::FindView(const std::string &name) const {
	std::shared_lock lock(mutex_);
	return FindIn(views_, name);
}

CatalogSnapshot Catalog::Snapshot() const {
	std::shared_lock lock(mutex_);
	return CatalogSnapshot {concepts_, properties_, relationships_, foreign_keys_, views_, version_};
}

uint64_t Catalog::Version() const {
	std::shared_lock lock(mutex_);
	return version_;
}

Catalog::Counts Catalog::Count() const {
	std::shared_lock lock(mutex_);
	return Counts {concepts_.size(),  properties_.size(),   relationships_.size(),  relationship_properties_.size(),
	               views_.size(),     constraints_.size(),  datalog_rules_.size(),  foreign_keys_.size()};
}

} // namespace drev
