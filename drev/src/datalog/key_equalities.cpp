// Equalities between variables' keys, read off a rule's body.
#include "datalog/key_equalities.hpp"

#include <algorithm>

#include "compiler/catalog_lookup.hpp"

namespace drev::datalog {

namespace {

// The concept of `column`'s variable when the column is that concept's one key.
const ConceptEntry *KeyOwner(const CatalogSnapshot &catalog, const std::map<std::string, std::string> &concepts,
                             const bound::Expr &column) {
	if (column.kind != bound::ExprKind::Column || !column.args.empty()) {
		return nullptr; // index values select a row of a relationship, not a key
	}
	auto found = concepts.find(column.value);
	if (found == concepts.end()) {
		return nullptr;
	}
	auto *owner = FindConcept(catalog, found->second);
	if (!owner || owner->key_columns.size() != 1 || owner->key_columns.front().empty()) {
		return nullptr;
	}
	// The column the compiler reads for the name: a registered property's own
	// column, else the name itself (a relationship is no key).
	Member member = FindMember(catalog, *owner, column.name);
	if (member.relationship) {
		return nullptr;
	}
	auto &read = member.property ? member.property->column : column.name;
	return read == owner->key_columns.front() ? owner : nullptr;
}

} // namespace

std::optional<std::pair<std::string, std::string>> KeyEquality(const CatalogSnapshot &catalog,
                                                               const std::map<std::string, std::string> &concepts,
                                                               const bound::Expr &filter) {
	if (filter.kind != bound::ExprKind::Compare || filter.compare != bound::CompareOp::Eq || filter.args.size() != 2) {
		return std::nullopt;
	}
	auto &left = filter.args[0], &right = filter.args[1];
	if (!KeyOwner(catalog, concepts, left) || !KeyOwner(catalog, concepts, right)) {
		return std::nullopt;
	}
	return std::pair {left.value, right.value};
}

void AliasClasses::Unite(const std::string &a, const std::string &b) {
	auto root_a = Root(a), root_b = Root(b);
	if (root_a != root_b) {
		// the smaller name stands for the class: the same whatever order the filters come in
		auto [low, high] = std::minmax(root_a, root_b);
		parent_[high] = low;
		parent_.emplace(low, low);
	}
}

std::string AliasClasses::Root(const std::string &alias) const {
	std::string at = alias;
	for (auto found = parent_.find(at); found != parent_.end() && found->second != at; found = parent_.find(at)) {
		at = found->second;
	}
	return at;
}

} // namespace drev::datalog
