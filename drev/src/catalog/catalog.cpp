// The per-database semantic catalog.
#include "catalog/catalog.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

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

CatalogSnapshot &Catalog::Writable() {
	// Under the unique lock no new reference can be taken, so a count of one
	// means nobody else can see the snapshot: change it in place.
	if (current_.use_count() > 1) {
		current_ = std::make_shared<CatalogSnapshot>(*current_);
	}
	return *current_;
}

namespace {

// Versions are drawn from one count for every catalog of the process: a
// version names one state of one catalog, so what is kept per version (key
// kinds read from tables, say) can never be taken for another database's.
// Zero stays the empty catalog's.
uint64_t NextVersion() {
	static std::atomic<uint64_t> next {0};
	return ++next;
}

} // namespace

void Catalog::Changed() {
	Writable().version = NextVersion();
}

void Catalog::RequireConcept(const std::string &name, const char *what) const {
	if (!current_->concepts.count(name)) {
		throw CatalogError(std::string(what) + " '" + name + "' is not a registered concept");
	}
}

void Catalog::RequireAcyclic(const ConceptEntry &entry) const {
	if (!parent_mentions_.count(entry.name)) {
		if (std::find(entry.parents.begin(), entry.parents.end(), entry.name) != entry.parents.end()) {
			throw CatalogError("concept '" + entry.name + "' cannot be its own parent");
		}
		return; // nothing registered descends from it
	}
	// Walk up from the new parents through the registered ones; parents not
	// registered yet end the walk (they may follow in a later row).
	std::vector<std::string> pending(entry.parents.begin(), entry.parents.end());
	std::set<std::string> seen;
	while (!pending.empty()) {
		std::string name = std::move(pending.back());
		pending.pop_back();
		if (name == entry.name) {
			throw CatalogError(entry.parents.end() !=
			                           std::find(entry.parents.begin(), entry.parents.end(), entry.name)
			                       ? "concept '" + entry.name + "' cannot be its own parent"
			                       : "concept '" + entry.name + "' would be its own ancestor (a parent cycle)");
		}
		if (!seen.insert(name).second) {
			continue;
		}
		auto it = current_->concepts.find(name);
		if (it != current_->concepts.end()) {
			pending.insert(pending.end(), it->second.parents.begin(), it->second.parents.end());
		}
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
	RequireAcyclic(entry);
	auto &concepts = Writable().concepts;
	auto it = concepts.find(entry.name);
	for (auto &parent : entry.parents) {
		++parent_mentions_[parent];
	}
	if (it != concepts.end()) {
		for (auto &parent : it->second.parents) {
			if (--parent_mentions_[parent] == 0) {
				parent_mentions_.erase(parent);
			}
		}
		// re-registration keeps the synthetic mark: it is a separate registration
		entry.synthetic = it->second.synthetic;
		it->second = std::move(entry);
	} else {
		auto name = entry.name;
		concepts.emplace(std::move(name), std::move(entry));
	}
	Changed();
}

void Catalog::MarkConceptSynthetic(const std::string &name) {
	RequireName(name, "concept name");
	std::unique_lock lock(mutex_);
	if (!current_->concepts.count(name)) {
		throw CatalogError("concept '" + name + "' is not registered");
	}
	Writable().concepts.at(name).synthetic = true;
	Changed();
}

void Catalog::UpsertProperty(PropertyEntry entry) {
	RequireName(entry.concept_name, "concept name");
	RequireName(entry.name, "property name");
	RequireName(entry.column, "column name");
	std::unique_lock lock(mutex_);
	RequireConcept(entry.concept_name, "concept");
	MemberKey key {entry.concept_name, entry.name};
	Writable().properties[key] = std::move(entry);
	Changed();
}

void Catalog::UpsertRelationship(RelationshipEntry entry) {
	RequireName(entry.source, "source concept name");
	RequireName(entry.name, "relationship name");
	std::unique_lock lock(mutex_);
	RequireConcept(entry.source, "source concept");
	MemberKey key {entry.source, entry.name};
	Writable().relationships[key] = std::move(entry);
	Changed();
}

void Catalog::UpsertRelationshipProperty(const std::string &relationship, const std::string &property) {
	RequireName(relationship, "relationship name");
	RequireName(property, "property name");
	std::unique_lock lock(mutex_);
	relationship_properties_[{relationship, property}] = true;
	Changed();
}

void Catalog::UpsertView(const std::string &name, const std::string &sql) {
	RequireName(name, "view name");
	RequireName(sql, "view SQL");
	std::unique_lock lock(mutex_);
	Writable().views[name] = sql;
	Changed();
}

void Catalog::UpsertConstraint(const std::string &name, const std::string &violation_sql) {
	RequireName(name, "constraint name");
	RequireName(violation_sql, "constraint SQL");
	std::unique_lock lock(mutex_);
	for (auto &entry : constraints_) {
		if (entry.first == name) {
			entry.second = violation_sql;
			Changed();
			return;
		}
	}
	constraints_.emplace_back(name, violation_sql);
	Changed();
}

void Catalog::UpsertDatalogRule(const std::string &name, const std::string &ast_text) {
	RequireName(name, "rule name");
	RequireName(ast_text, "rule AST text");
	std::unique_lock lock(mutex_);
	datalog_rules_[name] = ast_text;
	Changed();
}

void Catalog::UpsertForeignKey(ForeignKeyEntry entry) {
	RequireName(entry.child_table, "child table");
	RequireName(entry.column, "foreign-key column");
	RequireName(entry.parent_table, "parent table");
	RequireName(entry.parent_key, "parent key column");
	std::unique_lock lock(mutex_);
	MemberKey key {entry.child_table, entry.column};
	Writable().foreign_keys[key] = std::move(entry);
	Changed();
}

bool Catalog::RemoveForeignKey(const std::string &child_table, const std::string &column) {
	std::unique_lock lock(mutex_);
	MemberKey key {child_table, column};
	if (!current_->foreign_keys.count(key)) {
		return false;
	}
	Writable().foreign_keys.erase(key);
	Changed();
	return true;
}

std::vector<ForeignKeyEntry> Catalog::ForeignKeys() const {
	std::shared_lock lock(mutex_);
	std::vector<ForeignKeyEntry> keys;
	keys.reserve(current_->foreign_keys.size());
	for (auto &entry : current_->foreign_keys) {
		keys.push_back(entry.second);
	}
	return keys;
}

void Catalog::Clear() {
	std::unique_lock lock(mutex_);
	// A fresh snapshot keeps only the keys; a held one is left untouched.
	auto cleared = std::make_shared<CatalogSnapshot>();
	cleared->foreign_keys = current_->foreign_keys;
	cleared->version = NextVersion();
	current_ = std::move(cleared);
	relationship_properties_.clear();
	parent_mentions_.clear();
	constraints_.clear();
	datalog_rules_.clear();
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
	return FindIn(current_->concepts, name);
}

std::optional<PropertyEntry> Catalog::FindProperty(const std::string &concept_name, const std::string &name) const {
	std::shared_lock lock(mutex_);
	return FindIn(current_->properties, MemberKey {concept_name, name});
}

std::optional<RelationshipEntry> Catalog::FindRelationship(const std::string &source, const std::string &name) const {
	std::shared_lock lock(mutex_);
	return FindIn(current_->relationships, MemberKey {source, name});
}

std::optional<ForeignKeyEntry> Catalog::FindForeignKey(const std::string &child_table,
                                                       const std::string &column) const {
	std::shared_lock lock(mutex_);
	return FindIn(current_->foreign_keys, MemberKey {child_table, column});
}

bool Catalog::HasRelationshipProperty(const std::string &relationship, const std::string &property) const {
	std::shared_lock lock(mutex_);
	return relationship_properties_.count({relationship, property}) > 0;
}

std::optional<std::string> Catalog::FindDatalogRule(const std::string &name) const {
	std::shared_lock lock(mutex_);
	return FindIn(datalog_rules_, name);
}

std::map<std::string, std::string> Catalog::DatalogRules() const {
	std::shared_lock lock(mutex_);
	return datalog_rules_;
}

std::optional<std::string> Catalog::FindView(const std::string &name) const {
	std::shared_lock lock(mutex_);
	return FindIn(current_->views, name);
}

SnapshotRef Catalog::Snapshot() const {
	std::shared_lock lock(mutex_);
	return SnapshotRef(current_);
}

uint64_t Catalog::Version() const {
	std::shared_lock lock(mutex_);
	return current_->version;
}

Catalog::Counts Catalog::Count() const {
	std::shared_lock lock(mutex_);
	auto &c = *current_;
	return Counts {c.concepts.size(), c.properties.size(),   c.relationships.size(),  relationship_properties_.size(),
	               c.views.size(),    constraints_.size(),  datalog_rules_.size(),  c.foreign_keys.size()};
}

} // namespace drev
