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
//
// A value over aggregates of several sets (a ratio of two sums) is computed
// over the joined subqueries: each of its aggregates is a column of its own
// set's subquery, each row value in it a column of the first set's, and the
// operators around them are lowered once more over those columns. So is a
// HAVING condition over several sets, or over a set without group keys that no
// projection reads: it becomes the WHERE of the joined subqueries.
#include <algorithm>
#include <map>
#include <optional>

#include "compiler/compile_error.hpp"
#include "compiler/lower.hpp"

namespace drev {

namespace {

using bound::Expr;
using bound::ExprKind;

// `expr` (without its own alias) under `name`.
Expr Named(const std::string &name, const Expr &expr) {
	return bound::MakeAlias(name, CloneExpr(StripAlias(expr)));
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

// Values the operators around split aggregates are lowered with as they are:
// literals and lists of them read no rows.
bool ReadsNoRows(const Expr &expr) {
	if (expr.kind == ExprKind::Literal) {
		return true;
	}
	if (expr.kind != ExprKind::List) {
		return false;
	}
	for (auto &item : expr.args) {
		if (!ReadsNoRows(item)) {
			return false;
		}
	}
	return true;
}

// What a split value reads from the joined subqueries: an aggregate of a set,
// or a row value, computed in the subquery of `part` as `column`.
struct SplitRead {
	const Expr *expr;
	size_t part;
	std::string column;
};

// The text of the literal standing for a split read while the operators
// around it are lowered; no value a program writes starts with it.
const char kSplitReadMarker[] = "\x1f" "drev_split_read_";

// Replaces in `copy` (a clone of `expr`) each aggregate of a set and each
// value that reads the query's rows without an aggregate by a marker literal,
// recording in `reads` where its value comes from.
void MarkSplitReads(const Expr &expr, Expr &copy, const std::vector<std::set<const Expr *>> &members,
                    const std::set<const Expr *> &all, size_t base, std::vector<SplitRead> &reads) {
	auto mark = [&](size_t part) {
		std::string column = "drev_s" + std::to_string(reads.size());
		Expr marker;
		marker.kind = ExprKind::Literal;
		marker.literal = bound::LiteralKind::String;
		marker.offset = expr.offset;
		marker.value = kSplitReadMarker + std::to_string(reads.size());
		reads.push_back({&expr, part, column});
		copy = std::move(marker);
	};
	for (size_t k = 0; k < members.size(); ++k) {
		if (members[k].count(&expr)) {
			mark(k);
			return;
		}
	}
	if (!Holds(expr, all)) {
		if (!ReadsNoRows(expr)) {
			mark(base);
		}
		return;
	}
	// An operator around aggregates is lowered over the subqueries' columns
	// only: its own conditions, keys and slots cannot read the query's rows.
	bool rowless = true;
	bound::ForEachCallPart(expr, [&](const Expr &part) { rowless = rowless && ReadsNoRows(part); });
	if (!rowless) {
		RefuseAt(expr, "a case-when arm over aggregates of different variables cannot test the query's rows: "
		               "put its conditions in each aggregate's own .where(...)");
	}
	for (size_t i = 0; i < expr.args.size(); ++i) {
		MarkSplitReads(expr.args[i], copy.args[i], members, all, base, reads);
	}
}

// Puts the columns of the split reads in place of their marker literals.
void PlaceSplitReads(plan::ScalarPtr &scalar, const std::vector<SplitRead> &reads,
                     const std::vector<std::string> &part_alias) {
	if (!scalar) {
		return;
	}
	const std::string marker = kSplitReadMarker;
	if (scalar->kind == plan::ScalarKind::Literal && scalar->literal == plan::LiteralKind::String &&
	    scalar->text.compare(0, marker.size(), marker) == 0) {
		auto &read = reads.at(std::stoul(scalar->text.substr(marker.size())));
		scalar = plan::MakeColumn(part_alias[read.part], read.column);
		return;
	}
	for (auto &arg : scalar->args) {
		PlaceSplitReads(arg, reads, part_alias);
	}
	PlaceSplitReads(scalar->filter, reads, part_alias);
	for (auto *list : {&scalar->partition, &scalar->order}) {
		for (auto &item : *list) {
			PlaceSplitReads(item, reads, part_alias);
		}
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
	// The sets whose aggregates a value reads, by number.
	auto classes_in = [&](const Expr &expr) {
		std::set<size_t> found;
		for (size_t k = 0; k < members.size(); ++k) {
			if (Holds(expr, members[k])) {
				found.insert(k);
			}
		}
		return found;
	};
	std::set<const Expr *> all;
	for (auto &set : members) {
		all.insert(set.begin(), set.end());
	}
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
	// A projection over one set is a column of its subquery (row values go
	// with the first); one over several is computed over their columns.
	constexpr size_t kSeveral = static_cast<size_t>(-1);
	std::vector<SplitRead> reads;
	std::vector<size_t> projection_class;
	std::map<size_t, Expr> computed;
	for (size_t i = 0; i < query.projections.size(); ++i) {
		auto found = classes_in(query.projections[i]);
		if (found.size() > 1) {
			const Expr &value = StripAlias(query.projections[i]);
			Expr copy = CloneExpr(value);
			MarkSplitReads(value, copy, members, all, base, reads);
			computed.emplace(i, std::move(copy));
		}
		projection_class.push_back(found.size() > 1 ? kSeveral : found.empty() ? base : *found.begin());
	}
	// A HAVING condition over one set is its subquery's, unless that set has no
	// group keys and nothing else of it is read: a subquery of no columns.
	std::map<const Expr *, size_t> filter_class;
	std::vector<Expr> lifted;
	for (auto *filter : filters) {
		if (!having.count(filter)) {
			continue;
		}
		auto found = classes_in(*filter);
		size_t k = found.empty() ? base : *found.begin();
		bool read = std::count(projection_class.begin(), projection_class.end(), k) > 0 ||
		            std::any_of(reads.begin(), reads.end(), [&](const SplitRead &r) { return r.part == k; });
		if (found.size() > 1 || (scalar_only[k] && !read)) {
			Expr copy = CloneExpr(*filter);
			MarkSplitReads(*filter, copy, members, all, base, reads);
			lifted.push_back(std::move(copy));
		} else {
			filter_class[filter] = k;
		}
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
		for (auto &read : reads) {
			if (read.part == k) {
				part.projections.push_back(Named(read.column, *read.expr));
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
			auto owner = filter_class.find(filter);
			if (!having.count(filter) || (owner != filter_class.end() && owner->second == k)) {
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
			same_keys.push_back(plan::MakeCompare(plan::CompareOp::IsNotDistinctFrom,
			                                      plan::MakeColumn(base_alias, "drev_g" + std::to_string(j)),
			                                      plan::MakeColumn(part_alias[k], "drev_g" + std::to_string(j))));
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
	// The operators around split reads read no rows: lowered in a scope of none.
	StatementLowerer over_columns(catalog_, options_, aliases_);
	Scope no_rows;
	no_rows.kind = Scope::Kind::Query;
	auto over_reads = [&](const Expr &expr) {
		plan::ScalarPtr value = over_columns.LowerValue(expr, no_rows);
		PlaceSplitReads(value, reads, part_alias);
		return value;
	};
	if (!lifted.empty()) {
		std::vector<plan::ScalarPtr> conditions;
		for (auto &condition : lifted) {
			conditions.push_back(over_reads(condition));
		}
		from = plan::MakeUnary(plan::RelKind::Filter, std::move(from));
		from->condition = plan::MakeAnd(std::move(conditions));
	}
	plan::Statement statement;
	statement.root = plan::MakeUnary(plan::RelKind::Project, std::move(from));
	for (size_t i = 0; i < query.projections.size(); ++i) {
		statement.root->items.push_back(
		    {projection_class[i] == kSeveral ? over_reads(computed.at(i))
		                                     : plan::MakeColumn(part_alias[projection_class[i]],
		                                                        "drev_c" + std::to_string(i)),
		     names[i]});
	}
	return statement;
}

} // namespace drev
