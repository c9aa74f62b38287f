// Rows chosen before they are aggregated.
//
// A filter that picks rows rather than testing them (a limit without sort
// keys in a query without groups, a top ordered by row values, a per-group
// top over row values) means "take
// these rows, then aggregate them". Written in one SELECT block, SQL would
// apply the LIMIT to the aggregated rows and the QUALIFY to the groups, so the
// chosen rows are a derived table of their own: the query's FROM and WHERE,
// the row-picking QUALIFY, the ORDER BY and LIMIT, projecting each column the rest of
// the query reads; everything above it (aggregates, GROUP BY, HAVING, the
// other windows, ORDER BY) reads that table's columns instead.
#include <map>

#include "compiler/compile_error.hpp"
#include "compiler/lower.hpp"

namespace drev {

namespace {

void CollectScanAliases(const plan::Rel &rel, std::set<std::string> &out) {
	if (rel.kind != plan::RelKind::Join) {
		// a table, or a derived one (a CTE-backed concept's numbered rows)
		out.insert(rel.alias);
		return;
	}
	for (const plan::Rel *child : {rel.left.get(), rel.right.get()}) {
		if (child) {
			CollectScanAliases(*child, out);
		}
	}
}

} // namespace

plan::RelPtr StatementLowerer::ChooseRowsFirst(Placed placed, std::vector<plan::ScalarPtr> row_picks,
                                               std::vector<plan::SortItem> order,
                                               const std::optional<std::string> &limit,
                                               const std::vector<plan::ScalarPtr *> &readers) {
	std::set<std::string> inner;
	CollectScanAliases(*placed.from, inner);
	std::string rows = UniqueAlias("drev_rows");
	// each (alias, column) the query reads above the chosen rows, by the name it is projected under
	std::map<std::pair<std::string, std::string>, std::string> projected;
	std::vector<plan::ProjectItem> items;
	auto reread = [&](plan::ScalarPtr &scalar) {
		if (scalar->kind == plan::ScalarKind::Star && inner.count(scalar->alias)) {
			throw CompileError("drev: every column of a variable beside rows chosen before aggregating is "
			                   "not compiled yet");
		}
		if (scalar->kind != plan::ScalarKind::Column || !inner.count(scalar->alias)) {
			return;
		}
		auto [it, added] = projected.try_emplace({scalar->alias, scalar->name}, "");
		if (added) {
			it->second = "drev_v" + std::to_string(items.size());
			items.push_back({plan::MakeColumn(scalar->alias, scalar->name), it->second});
		}
		scalar = plan::MakeColumn(rows, it->second);
	};
	for (auto *reader : readers) {
		plan::RewriteScalars(*reader, reread);
	}
	for (auto &pending : pending_scalars_) {
		plan::RewriteScalars(pending.aggregate, reread);
	}
	if (items.empty()) {
		// count() alone reads no column: the chosen rows are still rows
		items.push_back({plan::MakeLiteral(plan::LiteralKind::Number, "1"), "drev_v0"});
	}

	plan::RelPtr rel = std::move(placed.from);
	if (!plan::IsTrue(*placed.where)) {
		rel = plan::MakeUnary(plan::RelKind::Filter, std::move(rel));
		rel->condition = std::move(placed.where);
	}
	if (!row_picks.empty()) {
		rel = plan::MakeUnary(plan::RelKind::Filter, std::move(rel));
		rel->condition = plan::MakeAnd(std::move(row_picks));
		rel->qualify = true;
	}
	rel = plan::MakeUnary(plan::RelKind::Project, std::move(rel));
	rel->items = std::move(items);
	if (!order.empty()) {
		// the ORDER BY reads the FROM clause's columns, projected or not
		rel = plan::MakeUnary(plan::RelKind::Sort, std::move(rel));
		rel->keys = std::move(order);
	}
	if (limit) {
		rel = plan::MakeUnary(plan::RelKind::Limit, std::move(rel));
		rel->limit = *limit;
	}
	rel->alias = rows;
	return rel;
}

} // namespace drev
