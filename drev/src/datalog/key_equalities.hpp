// The variables of a rule's body that equalities between their keys make one
// (`m.id == a.id`): the in-memory join holds a variable as its key's code, so
// two variables with equal keys are one variable there and the filter goes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "catalog/catalog.hpp"
#include "compiler/bound.hpp"

namespace drev::datalog {

// The two aliases `filter` equates when it is `x.k == y.k'` and each side
// names the one key column of its variable's concept (`concepts`: alias to
// concept name); nothing for any other condition.
std::optional<std::pair<std::string, std::string>> KeyEquality(const CatalogSnapshot &catalog,
                                                               const std::map<std::string, std::string> &concepts,
                                                               const bound::Expr &filter);

// Classes of aliases made one, each named by one of its members.
class AliasClasses {
public:
	void Unite(const std::string &a, const std::string &b);
	// The member naming the class of `alias` (`alias` itself when alone).
	std::string Root(const std::string &alias) const;

private:
	std::map<std::string, std::string> parent_;
};

} // namespace drev::datalog
