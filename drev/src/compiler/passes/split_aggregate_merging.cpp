// Split aggregates over the same rows become one grouped block again.
//
// Aggregates that read different variables are lowered as grouped subqueries
// of their own, joined on the group keys, so that no aggregate sees another's
// rows repeated. Once the variables a subquery only filters by are joined by
// their keys (EXISTS unnesting), two such subqueries may range over the very
// same FROM and WHERE and group by the same keys: `sum(x) FILTER (WHERE
// n2.name = 'B')` beside `sum(x)`, with n2 picked by each row's key. Their
// groups are then the same groups over the same rows, each once on either
// side of the join, so one block computing both aggregates gives the same
// answer without reading the rows twice; a HAVING on either side holds for
// the merged group as it did for the joined pair.
//
// Two subqueries merge only when their FROM and WHERE print as the same SQL,
// their group keys are the same values, neither has windows, QUALIFY, ROLLUP,
// a sort or a limit, and the join compares every one of their group keys.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "compiler/passes/join_tree.hpp"
#include "compiler/passes/pass.hpp"
#include "compiler/printer.hpp"

namespace drev {

namespace {

using namespace plan;

// The SQL a relation tree prints as: two trees that print alike read the
// same rows.
std::string Printed(const Rel &rel) {
	Statement statement;
	statement.root = rel.Clone();
	return PrintSql(statement);
}

std::string Printed(const Scalar &scalar) {
	return PrintValue(scalar);
}

bool HoldsWindow(const Rel &rel) {
	bool found = false;
	VisitScalars(rel, [&](const Scalar &node) { found = found || node.kind == ScalarKind::Window; });
	return found;
}

// A split part: a grouped subquery under an alias, with what decides whether
// it can merge.
struct Part {
	Rel *rel = nullptr;
	Block<Rel> block;
	std::string rows;                // its FROM and WHERE, printed
	std::vector<std::string> groups; // its group keys, printed
	std::map<std::string, std::set<std::string>> group_columns; // printed group key -> output columns holding it
};

std::optional<Part> ReadPart(Rel &rel) {
	if (rel.kind != RelKind::Project || rel.alias.empty() || rel.distinct || HoldsWindow(rel)) {
		return std::nullopt;
	}
	Part part;
	part.rel = &rel;
	Rel *from = nullptr;
	part.block = ReadBlock(rel, from);
	const Block<Rel> &block = part.block;
	if (block.project != &rel || !block.aggregate || block.aggregate->rollup || block.qualify || block.sort ||
	    block.limit) {
		return std::nullopt;
	}
	try {
		part.rows = Printed(*block.aggregate->input);
		for (auto &group : block.aggregate->groups) {
			part.groups.push_back(Printed(*group));
		}
		for (auto &item : rel.items) {
			std::string value = Printed(*item.expr);
			if (std::find(part.groups.begin(), part.groups.end(), value) != part.groups.end()) {
				part.group_columns[value].insert(item.name);
			}
		}
	} catch (const std::exception &) {
		return std::nullopt; // a part the printer refuses alone is left as it is
	}
	return part;
}

// `left.column IS NOT DISTINCT FROM right.column` (either way round): the two aliases and the column.
bool SameKeyCondition(const Scalar &condition, std::string &a, std::string &b, std::string &column) {
	if (condition.kind != ScalarKind::Compare || condition.compare != CompareOp::IsNotDistinctFrom) {
		return false;
	}
	const Scalar &x = *condition.args[0], &y = *condition.args[1];
	if (x.kind != ScalarKind::Column || y.kind != ScalarKind::Column || x.name != y.name || x.alias == y.alias) {
		return false;
	}
	a = x.alias, b = y.alias, column = x.name;
	return true;
}

class SplitMerger {
public:
	explicit SplitMerger(RelPtr &top) : top_(top) {
	}

	bool Run() {
		Rel *from = nullptr;
		Block<Rel> block = ReadBlock(*top_, from);
		RelPtr &from_slot = block.owner ? block.owner->input : top_;
		if (from_slot->kind != RelKind::Join) {
			return false;
		}
		Flat flat;
		Flatten(from_slot->Clone(), flat, false);
		std::vector<Part> parts;
		std::map<std::string, size_t> by_alias;
		for (auto &item : flat.items) {
			auto part = ReadPart(*item);
			if (!part) {
				return false;
			}
			by_alias[item->alias] = parts.size();
			parts.push_back(std::move(*part));
		}
		// the join compares group key columns only; the columns each pair compares
		std::map<std::pair<size_t, size_t>, std::set<std::string>> compared;
		for (auto &condition : flat.conditions) {
			std::string a, b, column;
			if (!SameKeyCondition(*condition, a, b, column) || !by_alias.count(a) || !by_alias.count(b)) {
				return false;
			}
			size_t i = by_alias[a], j = by_alias[b];
			compared[{std::min(i, j), std::max(i, j)}].insert(column);
		}
		bool merged_any = false;
		std::vector<bool> gone(parts.size(), false);
		for (size_t i = 0; i < parts.size(); ++i) {
			for (size_t j = i + 1; j < parts.size() && !gone[i]; ++j) {
				if (gone[j] || !Mergeable(parts[i], parts[j], compared[{i, j}])) {
					continue;
				}
				Merge(parts[i], parts[j]);
				gone[j] = true;
				merged_any = true;
			}
		}
		if (!merged_any) {
			return false;
		}
		// the items left, and the conditions between them, read through the renames
		Flat rebuilt;
		for (size_t i = 0; i < flat.items.size(); ++i) {
			if (!gone[i]) {
				rebuilt.items.push_back(std::move(flat.items[i]));
			}
		}
		for (auto &condition : flat.conditions) {
			RewriteScalars(condition, [&](ScalarPtr &scalar) { Rename(scalar); });
			std::string a, b, column;
			if (!SameKeyCondition(*condition, a, b, column)) {
				continue; // now compares a column with itself
			}
			rebuilt.conditions.push_back(std::move(condition));
		}
		std::vector<ScalarPtr> where;
		from_slot = PlaceJoins(rebuilt, where, true);
		RewriteScalars(*top_, [&](ScalarPtr &scalar) { Rename(scalar); });
		if (!where.empty()) {
			// conditions the joins could not take: none are expected, but none are lost
			if (block.where) {
				where.push_back(block.where->condition->Clone());
			}
			SetWhere(top_, std::move(where));
		}
		return true;
	}

private:
	RelPtr &top_;
	// alias.column of a merged part -> alias.column it is read as now
	std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> renamed_;

	static bool Mergeable(const Part &a, const Part &b, const std::set<std::string> &compared) {
		if (a.rows != b.rows || a.groups != b.groups) {
			return false;
		}
		// the join compares only group key columns, and every group key by a
		// column both parts name it
		for (auto &group : a.groups) {
			auto left = a.group_columns.find(group), right = b.group_columns.find(group);
			if (left == a.group_columns.end() || right == b.group_columns.end()) {
				return false;
			}
			bool compared_once = std::any_of(compared.begin(), compared.end(), [&](const std::string &column) {
				return left->second.count(column) && right->second.count(column);
			});
			if (!compared_once) {
				return false;
			}
		}
		return std::all_of(compared.begin(), compared.end(), [&](const std::string &column) {
			return std::any_of(a.groups.begin(), a.groups.end(), [&](const std::string &group) {
				return a.group_columns.at(group).count(column) && b.group_columns.at(group).count(column);
			});
		});
	}

	// Moves `from`'s outputs and HAVING into `into`.
	void Merge(Part &into, Part &from) {
		Rel &target = *into.rel;
		std::map<std::string, std::string> value_names; // printed value -> output column
		std::set<std::string> names;
		for (auto &item : target.items) {
			value_names.emplace(Printed(*item.expr), item.name);
			names.insert(item.name);
		}
		for (auto &item : from.rel->items) {
			std::string value = Printed(*item.expr);
			auto same = value_names.find(value);
			std::string name = item.name;
			if (same != value_names.end()) {
				name = same->second;
			} else {
				for (int n = 2; names.count(name); ++n) {
					name = item.name + "_" + std::to_string(n);
				}
				names.insert(name);
				value_names.emplace(value, name);
				target.items.push_back({item.expr->Clone(), name});
			}
			renamed_[{from.rel->alias, item.name}] = {target.alias, name};
		}
		if (from.block.having) {
			ScalarPtr condition = from.block.having->condition->Clone();
			if (into.block.having) {
				std::vector<ScalarPtr> both;
				both.push_back(std::move(into.block.having->condition));
				both.push_back(std::move(condition));
				into.block.having->condition = MakeAnd(std::move(both));
			} else {
				auto having = MakeUnary(RelKind::Filter, std::move(target.input));
				having->condition = std::move(condition);
				target.input = std::move(having);
				into.block.having = target.input.get();
			}
		}
	}

	void Rename(ScalarPtr &scalar) {
		if (scalar->kind != ScalarKind::Column) {
			return;
		}
		auto it = renamed_.find({scalar->alias, scalar->name});
		if (it != renamed_.end()) {
			scalar->alias = it->second.first;
			scalar->name = it->second.second;
		}
	}
};

} // namespace

bool RunSplitAggregateMerging(plan::Statement &statement, PassContext &) {
	return statement.root && SplitMerger(statement.root).Run();
}

} // namespace drev
