// EXISTS unnesting and same-key scan merging, one SELECT block at a time.
//
// The lowering quantifies a variable the answer does not read inside an
// EXISTS, so it never multiplies the rows the answer counts. When every table
// an EXISTS ranges over is picked by its concept's key, each equal to a value
// the block already has (an outer column, a constant, or a column of a table
// picked before it), the EXISTS has at most one row per outer row: joining
// those tables into the block keeps exactly the rows the EXISTS kept, once
// each, and the planner sees the joins instead of a product filtered by a
// correlated subquery. Anti and semi joins inside the EXISTS filter its rows
// without adding any, so they follow the new joins.
//
// An EXISTS whose tables are not all picked by keys, but which is the only
// link between parts of the block's FROM (a product the EXISTS filters), is
// joined as the distinct values its correlations compare, computed once:
// EXISTS (... WHERE i1 = o1 AND i2 = o2) holds for an outer row exactly when
// (o1, o2) is among the distinct (i1, i2), and it matches at most one of them.
// Where the FROM is connected already, the EXISTS stays: the planner runs it
// as a semi join.
//
// Two inner-joined scans of one table picked by the same key are the same row:
// the second is dropped and its columns are read from the first (a navigation
// step written twice, or a step inside an EXISTS that the block already took).
//
// A key is the concept's identity: the table's primary key, which the library
// creates with the table. A CTE, a view or a table no concept is stored in has
// no key here.
#include <algorithm>
#include <functional>
#include <set>

#include "compiler/catalog_lookup.hpp"
#include "compiler/passes/join_tree.hpp"
#include "compiler/passes/pass.hpp"

namespace drev {

namespace {

using namespace plan;

// A positive EXISTS's relation, flattened with its WHERE's conjuncts (on a copy).
bool FlattenExists(const Scalar &conjunct, Flat &inner) {
	if (conjunct.kind != ScalarKind::Exists || conjunct.negated || !conjunct.subquery) {
		return false;
	}
	RelPtr sub = conjunct.subquery->Clone();
	if (sub->kind == RelKind::Filter && !sub->qualify) {
		SplitConjuncts(std::move(sub->condition), inner.conditions);
		sub = std::move(sub->input);
	}
	Flatten(std::move(sub), inner, true);
	return true;
}

bool SameScalar(const Scalar &a, const Scalar &b) {
	if (a.kind != b.kind || a.alias != b.alias || a.name != b.name || a.text != b.text || a.extra != b.extra ||
	    a.literal != b.literal || a.compare != b.compare || a.arithmetic != b.arithmetic || a.match != b.match ||
	    a.names != b.names || a.negated != b.negated ||
	    a.distinct != b.distinct || a.args.size() != b.args.size() || a.frame != b.frame ||
	    a.partition.size() != b.partition.size() || a.order.size() != b.order.size() ||
	    a.order_descending != b.order_descending || !!a.filter != !!b.filter || a.subquery || b.subquery ||
	    a.statement || b.statement) {
		return false;
	}
	for (size_t i = 0; i < a.args.size(); ++i) {
		if (!SameScalar(*a.args[i], *b.args[i])) {
			return false;
		}
	}
	for (size_t i = 0; i < a.partition.size(); ++i) {
		if (!SameScalar(*a.partition[i], *b.partition[i])) {
			return false;
		}
	}
	for (size_t i = 0; i < a.order.size(); ++i) {
		if (!SameScalar(*a.order[i], *b.order[i])) {
			return false;
		}
	}
	return !a.filter || SameScalar(*a.filter, *b.filter);
}

bool IsColumn(const Scalar &scalar, const std::string &alias, const std::string &column) {
	return scalar.kind == ScalarKind::Column && scalar.alias == alias && scalar.name == column;
}

class BlockUnnester {
public:
	BlockUnnester(const Statement &statement, PassContext &context) : statement_(statement), context_(context) {
	}

	// Unnests and merges within the block whose top is `top`; true when it changed.
	bool Run(RelPtr &top) {
		Rel *from = nullptr;
		Block<Rel> block = ReadBlock(*top, from);
		RelPtr &from_slot = block.owner ? block.owner->input : top;
		// blocks below this one first: derived tables in the FROM
		bool changed = RunInDerived(from_slot);

		Flat flat;
		Flatten(from_slot->Clone(), flat, true);
		std::vector<ScalarPtr> where;
		if (block.where) {
			SplitConjuncts(block.where->condition->Clone(), where);
		}
		bool rewritten = false;
		for (size_t i = 0; i < where.size();) {
			std::vector<ScalarPtr> lifted; // conditions an unnested EXISTS held, tested after it
			if (Unnest(*where[i], flat, lifted) || JoinAsDistinctLinks(*where[i], flat)) {
				where.erase(where.begin() + static_cast<std::ptrdiff_t>(i));
				for (auto &condition : lifted) {
					where.push_back(std::move(condition));
				}
				rewritten = true;
			} else {
				++i;
			}
		}
		std::map<std::string, std::string> renamed;
		rewritten = MergeSameKeyScans(flat, renamed) || rewritten;
		if (!rewritten) {
			return changed;
		}
		from_slot = Place(flat, where);
		SetWhere(top, std::move(where));
		if (!renamed.empty()) {
			auto rename = [&](ScalarPtr &scalar) {
				if (scalar->kind == ScalarKind::Column || scalar->kind == ScalarKind::Star) {
					auto it = renamed.find(scalar->alias);
					if (it != renamed.end()) {
						scalar->alias = it->second;
					}
				}
			};
			RewriteScalars(*top, rename);
			RewriteCorrelatedReads(*top, rename);
		}
		return true;
	}

private:
	const Statement &statement_;
	PassContext &context_;
	// Derived tables this pass made: they read no relation beside them, so they may move.
	std::set<const Rel *> movable_;
	std::set<std::string> used_aliases_;

	// Derived tables of a FROM, each a block of its own (a set operation's members too).
	bool RunInDerived(RelPtr &rel) {
		return RunInDerivedBlocks(rel, [&](RelPtr &block, const Statement *member) {
			return member ? BlockUnnester(*member, context_).Run(block) : Run(block);
		});
	}

	// The column sets that pick at most one row of the scan.
	std::vector<std::vector<std::string>> UniqueKeys(const Rel &scan) const {
		std::vector<std::vector<std::string>> keys;
		if (scan.kind != RelKind::Scan || scan.source != ScanSource::Table || scan.table.size() != 1) {
			return keys;
		}
		const std::string &table = scan.table[0];
		for (auto &cte : statement_.ctes) {
			if (EqualsIgnoringCase(cte.name, table)) {
				return keys;
			}
		}
		for (auto &view : context_.catalog.views) {
			if (EqualsIgnoringCase(view.first, table)) {
				return keys;
			}
		}
		for (auto &entry : context_.catalog.concepts) {
			const ConceptEntry &concept_entry = entry.second;
			if (concept_entry.synthetic || !EqualsIgnoringCase(concept_entry.table, table)) {
				continue;
			}
			if (concept_entry.key_columns.size() <= 1) {
				keys.push_back({KeyColumn(concept_entry)});
				continue;
			}
			keys.push_back(concept_entry.key_columns);
			if (KeyColumn(concept_entry) == "id") {
				keys.push_back({"id"}); // the generated text of the parts
			}
		}
		return keys;
	}

	// The value `alias.column` is set equal to by a condition that reads only
	// aliases outside `unknown`; nullptr when none.
	static const Scalar *PinnedValue(const std::vector<ScalarPtr> &conditions, const std::string &alias,
	                                 const std::string &column, const std::set<std::string> &unknown) {
		for (auto &condition : conditions) {
			if (condition->kind != ScalarKind::Compare || condition->compare != CompareOp::Eq) {
				continue;
			}
			for (int side = 0; side < 2; ++side) {
				if (!IsColumn(*condition->args[side], alias, column)) {
					continue;
				}
				const Scalar &value = *condition->args[1 - side];
				bool nested = false;
				std::set<std::string> reads = ReadAliases(value, nested);
				bool known = !nested && std::none_of(reads.begin(), reads.end(), [&](const std::string &read) {
					return read == alias || unknown.count(read);
				});
				if (known) {
					return &value;
				}
			}
		}
		return nullptr;
	}

	// Joins the EXISTS's tables into `flat` when each is picked by a key.
	bool Unnest(const Scalar &conjunct, Flat &flat, std::vector<ScalarPtr> &where_out) {
		Flat inner;
		if (!FlattenExists(conjunct, inner)) {
			return false;
		}
		std::set<std::string> unknown;
		for (auto &item : inner.items) {
			if (item->kind != RelKind::Scan || UniqueKeys(*item).empty()) {
				return false;
			}
			unknown.insert(item->alias);
		}
		// A condition holding a sub-plan (a nested EXISTS or NOT EXISTS) tests
		// the one row the keys pick, so it holds for the joined row as it did
		// inside; it joins the block's WHERE, a sibling of the other
		// conditions there, never a join's ON.
		std::vector<ScalarPtr> nested_conditions;
		for (auto &condition : inner.conditions) {
			bool nested = false;
			ReadAliases(*condition, nested);
			if (nested) {
				nested_conditions.push_back(std::move(condition));
			}
		}
		inner.conditions.erase(std::remove(inner.conditions.begin(), inner.conditions.end(), nullptr),
		                       inner.conditions.end());
		bool progress = true;
		while (!unknown.empty() && progress) {
			progress = false;
			for (auto &item : inner.items) {
				if (!unknown.count(item->alias)) {
					continue;
				}
				for (auto &key : UniqueKeys(*item)) {
					bool pinned = std::all_of(key.begin(), key.end(), [&](const std::string &column) {
						return PinnedValue(inner.conditions, item->alias, column, unknown) != nullptr;
					});
					if (pinned) {
						unknown.erase(item->alias);
						progress = true;
						break;
					}
				}
			}
		}
		if (!unknown.empty()) {
			return false;
		}
		for (auto &item : inner.items) {
			flat.items.push_back(std::move(item));
		}
		for (auto &condition : inner.conditions) {
			flat.conditions.push_back(std::move(condition));
		}
		for (auto &filter : inner.filters) {
			flat.filters.push_back(std::move(filter));
		}
		for (auto &condition : nested_conditions) {
			where_out.push_back(std::move(condition));
		}
		return true;
	}

	// The outer items the aliases belong to, by index into `flat.items`.
	static std::set<size_t> ItemsReading(const Flat &flat, const std::set<std::string> &aliases) {
		std::set<size_t> items;
		for (size_t i = 0; i < flat.items.size(); ++i) {
			std::set<std::string> own;
			CollectAliases(*flat.items[i], own);
			for (auto &alias : aliases) {
				if (own.count(alias)) {
					items.insert(i);
				}
			}
		}
		return items;
	}

	// Groups of outer items the block's conditions connect.
	static std::vector<size_t> Components(const Flat &flat) {
		std::vector<size_t> parent(flat.items.size());
		for (size_t i = 0; i < parent.size(); ++i) {
			parent[i] = i;
		}
		std::function<size_t(size_t)> find = [&](size_t i) { return parent[i] == i ? i : parent[i] = find(parent[i]); };
		for (auto &condition : flat.conditions) {
			bool nested = false;
			std::set<size_t> items = ItemsReading(flat, ReadAliases(*condition, nested));
			for (size_t item : items) {
				parent[find(item)] = find(*items.begin());
			}
		}
		std::vector<size_t> component(parent.size());
		for (size_t i = 0; i < parent.size(); ++i) {
			component[i] = find(i);
		}
		return component;
	}

	// An EXISTS that alone links parts of the FROM, joined as the distinct
	// values its correlated equalities compare.
	bool JoinAsDistinctLinks(const Scalar &conjunct, Flat &flat) {
		Flat inner;
		if (flat.items.size() < 2 || !FlattenExists(conjunct, inner)) {
			return false;
		}
		std::set<std::string> own;
		for (auto &item : inner.items) {
			if (item->kind != RelKind::Scan) {
				return false; // a derived table may read outer relations
			}
			own.insert(item->alias);
		}
		auto inner_only = [&](const Scalar &scalar) {
			bool nested = false;
			std::set<std::string> reads = ReadAliases(scalar, nested);
			return !nested && std::all_of(reads.begin(), reads.end(), [&](const std::string &a) { return own.count(a) > 0; });
		};
		for (auto &filter : inner.filters) {
			std::set<std::string> both = own;
			CollectAliases(*filter.right, both);
			bool nested = false;
			std::set<std::string> reads = filter.condition ? ReadAliases(*filter.condition, nested) : std::set<std::string> {};
			if (nested || filter.right->kind != RelKind::Scan ||
			    !std::all_of(reads.begin(), reads.end(), [&](const std::string &a) { return both.count(a) > 0; })) {
				return false;
			}
		}
		std::vector<ScalarPtr> kept;
		std::vector<std::pair<ScalarPtr, ScalarPtr>> links; // inner value, outer value
		std::set<std::string> outer_reads;
		for (auto &condition : inner.conditions) {
			if (inner_only(*condition)) {
				kept.push_back(std::move(condition));
				continue;
			}
			if (condition->kind != ScalarKind::Compare || condition->compare != CompareOp::Eq) {
				return false;
			}
			int inner_side = inner_only(*condition->args[0]) ? 0 : inner_only(*condition->args[1]) ? 1 : -1;
			if (inner_side < 0) {
				return false;
			}
			bool nested = false;
			std::set<std::string> reads = ReadAliases(*condition->args[1 - inner_side], nested);
			bool outer_only = !nested && !reads.empty() && std::none_of(reads.begin(), reads.end(), [&](const std::string &a) {
				return own.count(a) > 0;
			});
			if (!outer_only || ReadAliases(*condition->args[inner_side], nested).empty()) {
				return false;
			}
			outer_reads.insert(reads.begin(), reads.end());
			links.emplace_back(std::move(condition->args[inner_side]), std::move(condition->args[1 - inner_side]));
		}
		// only worth it where the links join parts of the FROM nothing else joins
		std::vector<size_t> component = Components(flat);
		std::set<size_t> linked;
		for (size_t item : ItemsReading(flat, outer_reads)) {
			linked.insert(component[item]);
		}
		if (links.empty() || linked.size() < 2) {
			return false;
		}

		std::string alias = FreshAlias("drev_link");
		auto derived = MakeUnary(RelKind::Project, nullptr);
		derived->distinct = true;
		derived->alias = alias;
		inner.conditions = std::move(kept);
		std::vector<ScalarPtr> where;
		RelPtr from = Place(inner, where);
		if (!where.empty()) {
			RelPtr filter = MakeUnary(RelKind::Filter, std::move(from));
			filter->condition = MakeAnd(std::move(where));
			from = std::move(filter);
		}
		derived->input = std::move(from);
		for (size_t i = 0; i < links.size(); ++i) {
			std::string column = "drev_v" + std::to_string(i);
			derived->items.push_back({std::move(links[i].first), column});
			flat.conditions.push_back(MakeCompare(CompareOp::Eq, std::move(links[i].second), MakeColumn(alias, column)));
		}
		movable_.insert(derived.get());
		flat.items.push_back(std::move(derived));
		return true;
	}

	// An alias no relation of the statement uses.
	std::string FreshAlias(const std::string &hint) {
		if (used_aliases_.empty()) {
			DeclaredAliases(*statement_.root, used_aliases_);
		}
		for (size_t n = 1;; ++n) {
			std::string alias = hint + std::to_string(n);
			if (used_aliases_.insert(alias).second) {
				return alias;
			}
		}
	}

	// Drops the later of two scans of one table picked by the same key values.
	bool MergeSameKeyScans(Flat &flat, std::map<std::string, std::string> &renamed) {
		bool merged = false;
		for (size_t later = 1; later < flat.items.size(); ++later) {
			Rel &second = *flat.items[later];
			std::vector<std::vector<std::string>> keys = UniqueKeys(second);
			for (size_t earlier = 0; earlier < later && !keys.empty(); ++earlier) {
				Rel &first = *flat.items[earlier];
				if (first.kind != RelKind::Scan || first.source != ScanSource::Table || first.table.size() != 1 ||
				    !EqualsIgnoringCase(first.table[0], second.table[0])) {
					continue;
				}
				const std::set<std::string> both {first.alias, second.alias};
				bool same = std::any_of(keys.begin(), keys.end(), [&](const std::vector<std::string> &key) {
					return std::all_of(key.begin(), key.end(), [&](const std::string &column) {
						const Scalar *mine = PinnedValue(flat.conditions, second.alias, column, both);
						const Scalar *theirs = PinnedValue(flat.conditions, first.alias, column, both);
						if (mine && theirs && SameScalar(*mine, *theirs)) {
							return true;
						}
						// or set equal to each other directly
						for (auto &condition : flat.conditions) {
							if (condition->kind == ScalarKind::Compare && condition->compare == CompareOp::Eq &&
							    ((IsColumn(*condition->args[0], first.alias, column) &&
							      IsColumn(*condition->args[1], second.alias, column)) ||
							     (IsColumn(*condition->args[1], first.alias, column) &&
							      IsColumn(*condition->args[0], second.alias, column)))) {
								return true;
							}
						}
						return false;
					});
				});
				if (!same) {
					continue;
				}
				std::string from = second.alias, to = first.alias;
				renamed[from] = to;
				for (auto &entry : renamed) {
					if (entry.second == from) {
						entry.second = to;
					}
				}
				flat.items.erase(flat.items.begin() + static_cast<std::ptrdiff_t>(later));
				auto rename = [&](ScalarPtr &scalar) {
					if ((scalar->kind == ScalarKind::Column || scalar->kind == ScalarKind::Star) &&
					    scalar->alias == from) {
						scalar->alias = to;
					}
				};
				for (auto &condition : flat.conditions) {
					RewriteScalars(condition, rename);
				}
				for (auto &filter : flat.filters) {
					if (filter.condition) {
						RewriteScalars(filter.condition, rename);
					}
				}
				DropDuplicates(flat.conditions);
				merged = true;
				--later;
				break;
			}
		}
		return merged;
	}

	// Conditions written twice after a merge, and a key column equal to itself
	// (a key is never NULL), are dropped.
	static void DropDuplicates(std::vector<ScalarPtr> &conditions) {
		std::vector<ScalarPtr> kept;
		for (auto &condition : conditions) {
			if (condition->kind == ScalarKind::Compare && condition->compare == CompareOp::Eq &&
			    condition->args[0]->kind == ScalarKind::Column && SameScalar(*condition->args[0], *condition->args[1])) {
				continue;
			}
			bool seen = std::any_of(kept.begin(), kept.end(), [&](const ScalarPtr &k) { return SameScalar(*k, *condition); });
			if (!seen) {
				kept.push_back(std::move(condition));
			}
		}
		conditions = std::move(kept);
	}

	// The items as one join tree; a derived table may read the relations
	// before it, so with one present (other than those this pass made) nothing moves.
	RelPtr Place(Flat &flat, std::vector<ScalarPtr> &where) const {
		bool keep_order = std::any_of(flat.items.begin(), flat.items.end(), [&](const RelPtr &item) {
			return item->kind != RelKind::Scan && !movable_.count(item.get());
		});
		return PlaceJoins(flat, where, keep_order);
	}

};

bool UnnestIn(RelPtr &root, const Statement &statement, PassContext &context) {
	if (root->kind == RelKind::SetOperation) {
		bool changed = false;
		for (auto &member : root->members) {
			changed = UnnestIn(member->root, *member, context) || changed;
		}
		return changed;
	}
	return BlockUnnester(statement, context).Run(root);
}

} // namespace

bool RunExistsUnnesting(plan::Statement &statement, PassContext &context) {
	return UnnestIn(statement.root, statement, context);
}

} // namespace drev
