// Aggregates over different variables of one query, each over its own rows.
//
// When aggregates read different variables (a sum over one one-to-many
// neighbour of the group beside a count over another), one join would repeat
// each one's rows once per binding of the other's variables. Each set of
// aggregates that read the same variables is then a grouped subquery of its
// own over all of the query's row filters: variables it does not read occur
// only in those filters there, so they are quantified in an EXISTS and its
// rows are its own. The subqueries are joined on the group keys (IS NOT
// DISTINCT FROM: a key value may be missing), so a group is in the answer
// when every subquery has it, as when the query's rows hold it. Row values go
// with the first set, each HAVING condition with the set it reads.
#include <optional>

#include "compiler/compile_error.hpp"
#include "compiler/lower.hpp"

namespace drev {

namespace {

using bound::Expr;
using bound::ExprKind;

Expr CloneExpr(const Expr &expr);

std::unique_ptr<Expr> ClonePtr(const std::unique_ptr<Expr> &expr) {
	return expr ? std::make_unique<Expr>(CloneExpr(*expr)) : nullptr;
}

Expr CloneExpr(const Expr &expr) {
	Expr copy;
	copy.kind = expr.kind;
	copy.offset = expr.offset;
	copy.name = expr.name;
	copy.value = expr.value;
	copy.extra = expr.extra;
	copy.literal = expr.literal;
	copy.compare = expr.compare;
	copy.arithmetic = expr.arithmetic;
	copy.negated = expr.negated;
	copy.optional = expr.optional;
	copy.primitive = expr.primitive;
	copy.path_marker = expr.path_marker;
	copy.statement = expr.statement;
	copy.call = expr.call;
	copy.distinct = expr.distinct;
	copy.scalar = expr.scalar;
	copy.sort_descending = expr.sort_descending;
	for (auto [from, to] : {std::pair {&expr.args, &copy.args}, std::pair {&expr.filters, &copy.filters},
	                        std::pair {&expr.keys, &copy.keys}, std::pair {&expr.sort, &copy.sort}}) {
		for (auto &item : *from) {
			to->push_back(CloneExpr(item));
		}
	}
	copy.path = ClonePtr(expr.path);
	copy.separator = ClonePtr(expr.separator);
	copy.index = ClonePtr(expr.index);
	copy.shift = ClonePtr(expr.shift);
	copy.fallback = ClonePtr(expr.fallback);
	return copy;
}

const Expr &StripAlias(const Expr &expr) {
	const Expr *current = &expr;
	while (current->kind == ExprKind::Alias && !current->args.empty()) {
		current = &current->args[0];
	}
	return *current;
}

Expr Named(const std::string &name, const Expr &expr) {
	Expr alias;
	alias.kind = ExprKind::Alias;
	alias.name = name;
	alias.offset = expr.offset;
	alias.args.push_back(CloneExpr(StripAlias(expr)));
	return alias;
}

bool Holds(const Expr &expr, const std::set<const Expr *> &aggregates) {
	if (aggregates.count(&expr)) {
		return true;
	}
	bool found = false;
	for (auto &arg : expr.args) {
		found = found || Holds(arg, aggregates);
	}
	bound::ForEachCallPart(expr, [&](const Expr &part) { found = found || Holds(part, aggregates); });
	return found;
}

// The aggregates of a subquery without group keys are over its rows already.
void ClearScalarFlags(Expr &expr) {
	if (expr.kind == ExprKind::Query || expr.kind == ExprKind::SetOperation) {
		return;
	}
	if (expr.kind == ExprKind::FunctionCall && expr.call == bound::CallKind::Aggregate) {
		expr.scalar = false;
	}
	for (auto &arg : expr.args) {
		ClearScalarFlags(arg);
	}
}

void Flatten(const Expr &expr, std::vector<const Expr *> &out) {
	if (expr.kind == ExprKind::And) {
		for (auto &arg : expr.args) {
			Flatten(arg, out);
		}
	} else {
		out.push_back(&expr);
	}
}

} // namespace

plan::Statement StatementLowerer::LowerSplitAggregates(const bound::Query &query,
                                                       const std::vector<std::vector<const bound::Expr *>> &classes,
                                                       const std::vector<const bound::Expr *> &having_filters) {
	std::vector<std::set<const Expr *>> members;
	for (auto &aggregates : classes) {
		members.emplace_back(aggregates.begin(), aggregates.end());
	}
	// A class of scalar aggregates only is one value over its own rows: a
	// one-row subquery without the group keys, cross-joined. Row values and
	// the joins on the group keys go with the first class that is grouped.
	std::vector<bool> scalar_only;
	for (auto &aggregates : classes) {
		bool all_scalar = true;
		for (auto *aggregate : aggregates) {
			all_scalar = all_scalar && aggregate->scalar;
		}
		scalar_only.push_back(all_scalar);
	}
	size_t base = 0;
	while (base < classes.size() && scalar_only[base]) {
		++base;
	}
	if (base == classes.size()) {
		RefuseAt(*classes.front().front(), "scalar aggregates over different variables without a grouped one "
		                                   "beside them are not compiled yet");
	}
	auto class_of = [&](const Expr &expr) {
		std::optional<size_t> found;
		for (size_t k = 0; k < members.size(); ++k) {
			if (Holds(expr, members[k])) {
				if (found) {
					RefuseAt(expr, "a value that reads aggregates over different variables is not compiled yet");
				}
				found = k;
			}
		}
		return found.value_or(base);
	};
	std::vector<const Expr *> filters;
	for (auto &filter : query.filters) {
		Flatten(filter, filters);
	}
	for (auto *filter : filters) {
		if (HoldsWindow(*filter)) {
			RefuseAt(*filter, "a window condition beside aggregates over different variables is not compiled yet");
		}
	}
	for (auto &projection : query.projections) {
		if (HoldsWindow(projection) || StripAlias(projection).kind == ExprKind::EntityCreation) {
			RefuseAt(projection, "this projection beside aggregates over different variables is not compiled yet");
		}
	}

	// The column names are those the query gives its projections in one join.
	std::vector<std::string> names;
	{
		std::set<std::string> aliases = aliases_;
		StatementLowerer naming(catalog_, options_, aliases);
		naming.keep_one_join_ = true;
		plan::Statement single = naming.LowerQuery(query);
		if (single.root->kind != plan::RelKind::Project || single.root->items.size() != query.projections.size()) {
			RefuseAt(query.projections.front(),
			         "this projection beside aggregates over different variables is not compiled yet");
		}
		for (auto &item : single.root->items) {
			names.push_back(item.name);
		}
	}

	std::set<const Expr *> having(having_filters.begin(), having_filters.end());
	std::vector<size_t> projection_class;
	for (auto &projection : query.projections) {
		projection_class.push_back(class_of(projection));
	}
	std::set<std::string> in_query;
	for (auto &[alias, owner] : owners_) {
		if (owner == nullptr || owner == &existential_) {
			in_query.insert(alias);
		}
	}
	plan::RelPtr from;
	std::vector<size_t> order {base};
	for (size_t k = 0; k < classes.size(); ++k) {
		if (k != base) {
			order.push_back(k);
		}
	}
	std::vector<std::string> part_alias(classes.size());
	std::string base_alias;
	for (size_t k : order) {
		bound::Query part;
		part.offset = query.offset;
		for (size_t i = 0; i < query.projections.size(); ++i) {
			if (projection_class[i] == k) {
				part.projections.push_back(Named("drev_c" + std::to_string(i), query.projections[i]));
			}
		}
		if (scalar_only[k]) {
			if (part.projections.empty()) {
				RefuseAt(*classes[k].front(), "a scalar aggregate only a condition reads, beside aggregates over "
				                              "different variables, is not compiled yet");
			}
			for (auto &projection : part.projections) {
				ClearScalarFlags(projection);
			}
		} else {
			for (size_t j = 0; j < query.group_keys.size(); ++j) {
				part.projections.push_back(Named("drev_g" + std::to_string(j), query.group_keys[j]));
				part.group_keys.push_back(CloneExpr(query.group_keys[j]));
			}
		}
		for (auto *filter : filters) {
			if (!having.count(filter) || class_of(*filter) == k) {
				part.filters.push_back(CloneExpr(*filter));
				if (scalar_only[k] && having.count(filter)) {
					ClearScalarFlags(part.filters.back());
				}
			}
		}
		for (auto &variable : query.concepts) {
			part.concepts.push_back(CloneExpr(variable));
		}
		StatementLowerer lowerer(catalog_, options_, aliases_);
		lowerer.keep_one_join_ = true;
		lowerer.kept_in_query_ = in_query;
		plan::RelPtr lowered = lowerer.LowerQuery(part).root;
		lowered->alias = UniqueAlias("part" + std::to_string(k + 1));
		part_alias[k] = lowered->alias;
		if (!from) {
			base_alias = lowered->alias;
			from = std::move(lowered);
			continue;
		}
		std::vector<plan::ScalarPtr> same_keys;
		for (size_t j = 0; j < query.group_keys.size() && !scalar_only[k]; ++j) {
			auto same = std::make_unique<plan::Scalar>();
			same->kind = plan::ScalarKind::Template;
			same->name = "({0} IS NOT DISTINCT FROM {1})";
			same->args.push_back(plan::MakeColumn(base_alias, "drev_g" + std::to_string(j)));
			same->args.push_back(plan::MakeColumn(part_alias[k], "drev_g" + std::to_string(j)));
			same_keys.push_back(std::move(same));
		}
		auto join = std::make_unique<plan::Rel>();
		join->kind = plan::RelKind::Join;
		join->join = same_keys.empty() ? plan::JoinKind::Cross : plan::JoinKind::Inner;
		join->left = std::move(from);
		join->right = std::move(lowered);
		if (!same_keys.empty()) {
			join->condition = plan::MakeAnd(std::move(same_keys));
		}
		from = std::move(join);
	}
	plan::Statement statement;
	statement.root = plan::MakeUnary(plan::RelKind::Project, std::move(from));
	for (size_t i = 0; i < query.projections.size(); ++i) {
		statement.root->items.push_back(
		    {plan::MakeColumn(part_alias[projection_class[i]], "drev_c" + std::to_string(i)), names[i]});
	}
	return statement;
}

} // namespace drev
