// Eager aggregation: a grouped question with a threshold on aggregates of a
// many-to-one join's child side aggregates the child rows first, keeps the
// groups that pass the threshold, and only then joins the parent.
//
// The block must group the inner join of a child side C and a parent scan P on
// P.key = C.col, where P.key is the one-column key of the concept whose table
// P scans (unique: the concept's identity), by C.col or P.key plus further
// columns of P (each fixed by P's key) and of C. Each aggregate reads C alone.
// Then a group of the join is the rows of C with one value of C.col that found
// its one parent, so aggregating C per C.col (and C's group columns) and
// joining P to each aggregated row gives the same groups with the same values:
// rows whose C.col is NULL or has no parent drop out at the join as before,
// count(*) counts C's rows as it did, and conditions on P alone hold or fail
// for a whole group, so they filter the joined rows above. Conditions on C
// alone filter C's rows below; a condition reading both leaves the plan as it
// is. The rewrite fires only when the block has a HAVING that reads nothing of
// P: it moves into the aggregated block, and the join then reads only the
// qualifying groups, which is where the time goes. A QUALIFY over the groups
// (the groups whose sum equals the largest: `sum(x) = max(sum(x)) OVER ()`)
// fires it too: each group is one row of the join above, so a window over the
// groups is the same window over those rows, and the groups are made on C's
// key alone rather than on every column of P the question reads. When a
// checked foreign key says every C.col names a row of P (P one table, and no
// condition on P), each aggregated group with a key joins exactly one row, so
// the QUALIFY is taken inside the aggregated block, over the groups of keys
// that are not NULL, and the join reads only the groups it keeps. ROLLUP and
// set operations are left as they are.
//
// The parent side may also be several tables: the one the child joins by its
// key, and others each picked by their key from a column of a table picked
// before them (an order and its customer, for line items grouped per order).
// Each parent row then has at most one row of the whole parent side, so the
// same argument holds with P standing for that side, and the child is one
// table.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "compiler/catalog_lookup.hpp"
#include "compiler/passes/join_tree.hpp"
#include "compiler/passes/pass.hpp"

namespace drev {

namespace {

using namespace plan;

bool ReadsAny(const Scalar &scalar, const std::set<std::string> &aliases) {
	bool reads = false;
	VisitScalars(scalar, [&](const Scalar &node) {
		reads = reads ||
		        ((node.kind == ScalarKind::Column || node.kind == ScalarKind::Star) && aliases.count(node.alias));
	});
	return reads;
}

// Whether a scalar reads one of `aliases` of the block it stands in: a column
// inside a sub-plan that declares the same alias reads the sub-plan's own
// relation (an uncorrelated aggregate over a copy of the block's FROM).
bool ReadsAnyOfBlock(const Scalar &scalar, const std::set<std::string> &aliases) {
	if ((scalar.kind == ScalarKind::Column || scalar.kind == ScalarKind::Star) && aliases.count(scalar.alias)) {
		return true;
	}
	const Rel *sub = scalar.subquery ? scalar.subquery.get() : scalar.statement ? scalar.statement->root.get() : nullptr;
	if (sub) {
		std::set<std::string> declared, outer;
		DeclaredAliases(*sub, declared);
		for (auto &alias : aliases) {
			if (!declared.count(alias)) {
				outer.insert(alias);
			}
		}
		if (ReadsAny(scalar, outer)) {
			return true;
		}
	}
	for (auto &arg : scalar.args) {
		if (ReadsAnyOfBlock(*arg, aliases)) {
			return true;
		}
	}
	return scalar.filter && ReadsAnyOfBlock(*scalar.filter, aliases);
}

bool HoldsWindow(const Scalar &scalar) {
	bool found = false;
	VisitScalars(scalar, [&](const Scalar &node) { found = found || node.kind == ScalarKind::Window; });
	return found;
}

// Equal values, for values without sub-plans.
bool SameValue(const Scalar &a, const Scalar &b) {
	if (a.kind != b.kind || a.alias != b.alias || a.name != b.name || a.text != b.text || a.extra != b.extra ||
	    a.literal != b.literal || a.compare != b.compare || a.arithmetic != b.arithmetic || a.match != b.match ||
	    a.names != b.names || a.negated != b.negated ||
	    a.distinct != b.distinct || a.args.size() != b.args.size() || !a.filter != !b.filter ||
	    (a.filter && !SameValue(*a.filter, *b.filter))) {
		return false;
	}
	if (a.partition.size() != b.partition.size() || a.order.size() != b.order.size() ||
	    a.order_descending != b.order_descending || a.frame != b.frame) {
		return false;
	}
	for (auto [from, to] : {std::pair {&a.args, &b.args}, std::pair {&a.partition, &b.partition},
	                        std::pair {&a.order, &b.order}}) {
		for (size_t i = 0; i < from->size(); ++i) {
			if (!SameValue(*(*from)[i], *(*to)[i])) {
				return false;
			}
		}
	}
	return true;
}

bool SameColumn(const Scalar &a, const Scalar &b) {
	return a.kind == ScalarKind::Column && b.kind == ScalarKind::Column && a.alias == b.alias && a.name == b.name;
}

// The relations a join tree reads under their aliases: scans and derived tables.
bool CollectLeaves(Rel &rel, std::map<std::string, Rel *> &leaves) {
	if (rel.kind == RelKind::Join) {
		return CollectLeaves(*rel.left, leaves) && CollectLeaves(*rel.right, leaves);
	}
	return !rel.alias.empty() && leaves.emplace(rel.alias, &rel).second;
}

// The key column of the concept table `table`, when it is one column held
// unique by the concept's identity; nullopt for a table no concept owns, a
// composite key, a view-backed concept, or owners that disagree.
std::optional<std::string> UniqueKeyOf(const CatalogSnapshot &catalog, const std::string &table) {
	std::optional<std::string> key;
	for (auto &[name, entry] : catalog.concepts) {
		if (entry.synthetic || !EqualsIgnoringCase(entry.table, table)) {
			continue;
		}
		if (entry.key_columns.size() > 1 || catalog.views.count(name) ||
		    (entry.key_columns.size() == 1 && entry.key_columns[0].empty())) {
			return std::nullopt;
		}
		std::string column = KeyColumn(entry);
		if (key && !EqualsIgnoringCase(*key, column)) {
			return std::nullopt;
		}
		key = column;
	}
	return key;
}

class EagerAggregation {
public:
	// `folded`: the block's groups are folded by an aggregate above it (a
	// grouped subquery under a scalar aggregate), so they are worth
	// aggregating first without a threshold.
	EagerAggregation(Statement &statement, PassContext &context, bool folded = false)
	    : statement_(statement), context_(context), folded_(folded) {
	}

	bool Run() {
		Rel *from = nullptr;
		Block<Rel> block = ReadBlock(*statement_.root, from);
		if (!block.project || (!block.having && !block.qualify && !folded_) || !block.aggregate || block.aggregate->rollup ||
		    block.aggregate->groups.empty() || from->kind != RelKind::Join || from->join != JoinKind::Inner ||
		    !from->condition) {
			return false;
		}
		// One table as the child side first: the fewer relations aggregated, the
		// narrower the groups and the fewer rows the joins above them read (line
		// items summed per order key, then the order and its customer joined,
		// rather than the orders' join to their lines grouped by every order
		// column the question reads).
		Flat flat;
		Flatten(from->Clone(), flat, false);
		for (size_t child = 0; child < flat.items.size(); ++child) {
			std::optional<Shape> shape = ParentTree(flat, child);
			if (shape && TryRewrite(block, *shape)) {
				return true;
			}
		}
		for (bool parent_on_right : {true, false}) {
			std::optional<Shape> shape = TwoSided(*from, parent_on_right);
			if (shape && TryRewrite(block, *shape)) {
				return true;
			}
		}
		return false;
	}

private:
	Statement &statement_;
	PassContext &context_;
	bool folded_ = false;
	// Set up by TryRewrite for the outer block's rewrite.
	std::set<std::string> child_aliases_;
	const Scalar *child_key_ = nullptr;
	std::vector<const Scalar *> child_groups_;
	std::string derived_alias_;
	std::vector<ProjectItem> derived_aggregates_;

	// A FROM split into the child side, whose rows the aggregates read, and the
	// parent side, which has at most one row for each value of its key: the
	// key condition `parent.key = child.column` ties them, and the other join
	// conditions go with the WHERE's.
	struct Shape {
		RelPtr child, parent;
		std::map<std::string, Rel *> child_leaves;
		std::set<std::string> parent_aliases;
		ScalarPtr key_condition;
		std::vector<ScalarPtr> conjuncts;
		// the parent side when it is one scan: its join may be removed later instead
		const Rel *parent_scan = nullptr;
		bool parent_on_left = false; // where the parent side is joined, as written
		std::string parent_key_column;
	};

	bool PlainTable(const Rel &rel) const {
		if (rel.kind != RelKind::Scan || rel.source != ScanSource::Table || rel.table.size() != 1 || rel.alias.empty()) {
			return false;
		}
		return std::none_of(statement_.ctes.begin(), statement_.ctes.end(),
		                    [&](const Cte &cte) { return EqualsIgnoringCase(cte.name, rel.table[0]); });
	}

	// Takes from `conjuncts` an equality of `parent_alias`.`key` with a column of
	// `others`; null when there is none.
	static ScalarPtr TakeKeyEquality(std::vector<ScalarPtr> &conjuncts, const std::string &parent_alias,
	                                 const std::string &key, const std::set<std::string> &others) {
		for (auto &conjunct : conjuncts) {
			if (!conjunct || conjunct->kind != ScalarKind::Compare || conjunct->compare != CompareOp::Eq) {
				continue;
			}
			for (int side = 0; side < 2; ++side) {
				const Scalar &mine = *conjunct->args[side], &theirs = *conjunct->args[1 - side];
				if (mine.kind == ScalarKind::Column && mine.alias == parent_alias && EqualsIgnoringCase(mine.name, key) &&
				    theirs.kind == ScalarKind::Column && others.count(theirs.alias)) {
					return std::move(conjunct);
				}
			}
		}
		return nullptr;
	}

	// The join's two sides: a parent scan on one, the child side on the other.
	std::optional<Shape> TwoSided(const Rel &join, bool parent_on_right) {
		const Rel &parent = parent_on_right ? *join.right : *join.left;
		const Rel &child = parent_on_right ? *join.left : *join.right;
		if (!PlainTable(parent)) {
			return std::nullopt;
		}
		std::optional<std::string> key = UniqueKeyOf(context_.catalog, parent.table[0]);
		Shape shape;
		shape.child = child.Clone();
		if (!key || !CollectLeaves(*shape.child, shape.child_leaves) || shape.child_leaves.count(parent.alias)) {
			return std::nullopt;
		}
		std::set<std::string> child_aliases;
		for (auto &[alias, leaf] : shape.child_leaves) {
			child_aliases.insert(alias);
		}
		SplitConjuncts(join.condition->Clone(), shape.conjuncts);
		shape.key_condition = TakeKeyEquality(shape.conjuncts, parent.alias, *key, child_aliases);
		if (!shape.key_condition) {
			return std::nullopt;
		}
		shape.parent = parent.Clone();
		shape.parent_aliases = {parent.alias};
		shape.parent_scan = &parent;
		shape.parent_key_column = *key;
		shape.parent_on_left = !parent_on_right;
		return shape;
	}

	// A FROM of inner joins with one table as the child side and the rest a
	// parent side of tables each picked by its key: the first joined to the
	// child by the key condition, every other one by its key from a column of
	// a table picked before it. Each row of the first then has at most one row
	// of the whole parent side.
	std::optional<Shape> ParentTree(const Flat &flat, size_t child_index) {
		if (flat.items.size() < 3 || !PlainTable(*flat.items[child_index])) {
			return std::nullopt;
		}
		for (auto &item : flat.items) {
			if (!PlainTable(*item)) {
				return std::nullopt;
			}
		}
		const std::string child_alias = flat.items[child_index]->alias;
		Shape shape;
		for (auto &condition : flat.conditions) {
			shape.conjuncts.push_back(condition->Clone());
		}
		// the table the child joins by its key
		size_t root = flat.items.size();
		for (size_t i = 0; i < flat.items.size() && !shape.key_condition; ++i) {
			std::optional<std::string> key = UniqueKeyOf(context_.catalog, flat.items[i]->table[0]);
			if (i != child_index && key) {
				shape.key_condition = TakeKeyEquality(shape.conjuncts, flat.items[i]->alias, *key, {child_alias});
				root = i;
				shape.parent_key_column = *key;
			}
		}
		if (!shape.key_condition) {
			return std::nullopt;
		}
		// the rest, each picked by its key from a table already reached
		std::set<std::string> reached {flat.items[root]->alias};
		std::vector<ScalarPtr> links;
		for (bool progress = true; progress;) {
			progress = false;
			for (auto &item : flat.items) {
				std::optional<std::string> key = UniqueKeyOf(context_.catalog, item->table[0]);
				if (item->alias == child_alias || reached.count(item->alias) || !key) {
					continue;
				}
				if (ScalarPtr link = TakeKeyEquality(shape.conjuncts, item->alias, *key, reached)) {
					links.push_back(std::move(link));
					reached.insert(item->alias);
					progress = true;
				}
			}
		}
		if (reached.size() != flat.items.size() - 1) {
			return std::nullopt;
		}
		// the parent side's own conditions join it; the rest go with the WHERE's
		Flat parent_side;
		for (size_t i = 0; i < flat.items.size(); ++i) {
			if (i != child_index) {
				parent_side.items.push_back(flat.items[i]->Clone());
			}
		}
		parent_side.conditions = std::move(links);
		std::vector<ScalarPtr> unplaced;
		shape.parent = PlaceJoins(parent_side, unplaced, false);
		for (auto &condition : unplaced) {
			shape.conjuncts.push_back(std::move(condition));
		}
		shape.parent_aliases = reached;
		shape.child = flat.items[child_index]->Clone();
		shape.child_leaves[child_alias] = shape.child.get();
		return shape;
	}

	bool TryRewrite(Block<Rel> &block, Shape &shape) {
		const std::set<std::string> &parent_set = shape.parent_aliases;
		child_aliases_.clear();
		for (auto &[alias, leaf] : shape.child_leaves) {
			child_aliases_.insert(alias);
		}
		ScalarPtr &key_condition = shape.key_condition;
		std::vector<ScalarPtr> &conjuncts = shape.conjuncts;
		const bool parent_first = parent_set.count(key_condition->args[0]->alias) > 0;
		const Scalar &parent_key = *key_condition->args[parent_first ? 0 : 1];
		child_key_ = key_condition->args[parent_first ? 1 : 0].get();
		if (block.where) {
			SplitConjuncts(block.where->condition->Clone(), conjuncts);
		}
		std::vector<ScalarPtr> below, above;
		for (auto &conjunct : conjuncts) {
			if (!conjunct) {
				continue;
			}
			bool reads_parent = ReadsAny(*conjunct, parent_set), reads_child = ReadsAny(*conjunct, child_aliases_);
			if (reads_parent && reads_child) {
				return false;
			}
			(reads_parent ? above : below).push_back(std::move(conjunct));
		}

		// Groups: the child's key or the parent's key among them, the rest columns of
		// the child or values of the parent alone.
		bool keyed = false;
		child_groups_.clear();
		for (auto &group : block.aggregate->groups) {
			if (SameColumn(*group, *child_key_) || SameColumn(*group, parent_key)) {
				keyed = true;
			} else if (group->kind == ScalarKind::Column && child_aliases_.count(group->alias)) {
				child_groups_.push_back(group.get());
			} else if (ReadsAny(*group, child_aliases_) || HoldsWindow(*group) || !ReadsAny(*group, parent_set)) {
				return false;
			}
		}
		if (!keyed || (block.having && (ReadsAnyOfBlock(*block.having->condition, parent_set) ||
		                                HoldsWindow(*block.having->condition)))) {
			return false;
		}
		if (shape.parent_scan && AssertedKeyEliminationApplies(*shape.parent_scan, shape.parent_scan->alias,
		                                                       shape.parent_key_column, shape.child_leaves)) {
			return false;
		}

		// The outer block's values, each aggregate read from the aggregated block.
		derived_alias_ = FreshAlias();
		derived_aggregates_.clear();
		std::vector<ProjectItem> items;
		for (auto &item : block.project->items) {
			items.push_back({item.expr->Clone(), item.name});
			if (!ReadFromDerived(items.back().expr)) {
				return false;
			}
		}
		// the QUALIFY over the aggregated groups themselves, when each joins one parent row
		const bool qualify_inside = block.qualify && above.empty() && shape.parent_scan &&
		                            !ReadsAnyOfBlock(*block.qualify->condition, parent_set) &&
		                            EveryKeyNamesAParent(*shape.parent_scan, shape.parent_key_column, shape.child_leaves);
		ScalarPtr qualify;
		if (block.qualify && !qualify_inside) {
			qualify = block.qualify->condition->Clone();
			if (!ReadFromDerived(qualify)) {
				return false;
			}
		}
		std::vector<ScalarPtr> sort_keys;
		for (size_t i = 0; block.sort && i < block.sort->keys.size(); ++i) {
			sort_keys.push_back(block.sort->keys[i].expr->Clone());
			if (!ReadFromDerived(sort_keys.back())) {
				return false;
			}
		}

		// The aggregated block: C's rows under C's conditions, grouped by C's key and
		// C's group columns, with the threshold.
		auto aggregate = std::make_unique<Rel>();
		aggregate->kind = RelKind::Aggregate;
		aggregate->groups.push_back(child_key_->Clone());
		auto derived = std::make_unique<Rel>();
		derived->kind = RelKind::Project;
		derived->alias = derived_alias_;
		derived->items.push_back({child_key_->Clone(), "drev_key"});
		for (size_t i = 0; i < child_groups_.size(); ++i) {
			aggregate->groups.push_back(child_groups_[i]->Clone());
			derived->items.push_back({child_groups_[i]->Clone(), "drev_g" + std::to_string(i)});
		}
		for (auto &item : derived_aggregates_) {
			derived->items.push_back(std::move(item));
		}
		RelPtr parent_scan = std::move(shape.parent);
		RelPtr child_rows = std::move(shape.child);
		if (qualify_inside) {
			// a group without a key joins no parent: it is no group of the question's
			below.push_back(MakeUnary(ScalarKind::IsNotNull, child_key_->Clone()));
			context_.rests_on_asserted_keys = true;
		}
		if (!below.empty()) {
			child_rows = MakeUnary(RelKind::Filter, std::move(child_rows));
			child_rows->condition = MakeAnd(std::move(below));
		}
		aggregate->input = std::move(child_rows);
		RelPtr grouped = std::move(aggregate);
		if (block.having) {
			RelPtr having = MakeUnary(RelKind::Filter, std::move(grouped));
			having->condition = std::move(block.having->condition);
			grouped = std::move(having);
		}
		if (qualify_inside) {
			RelPtr kept = MakeUnary(RelKind::Filter, std::move(grouped));
			kept->condition = block.qualify->condition->Clone();
			kept->qualify = true;
			grouped = std::move(kept);
		}
		derived->input = std::move(grouped);

		auto outer_join = std::make_unique<Rel>();
		outer_join->kind = RelKind::Join;
		outer_join->join = JoinKind::Inner;
		outer_join->condition = MakeCompare(CompareOp::Eq, parent_key.Clone(), MakeColumn(derived_alias_, "drev_key"));
		(shape.parent_on_left ? outer_join->right : outer_join->left) = std::move(derived);
		(shape.parent_on_left ? outer_join->left : outer_join->right) = std::move(parent_scan);
		RelPtr outer_from = std::move(outer_join);
		if (!above.empty()) {
			outer_from = MakeUnary(RelKind::Filter, std::move(outer_from));
			outer_from->condition = MakeAnd(std::move(above));
		}
		if (qualify) {
			outer_from = MakeUnary(RelKind::Filter, std::move(outer_from));
			outer_from->condition = std::move(qualify);
			outer_from->qualify = true;
		}
		RelPtr project = MakeUnary(RelKind::Project, std::move(outer_from));
		project->items = std::move(items);
		project->distinct = block.project->distinct;
		project->alias = block.project->alias; // a derived table keeps the name it is read by
		if (block.sort) {
			for (size_t i = 0; i < sort_keys.size(); ++i) {
				block.sort->keys[i].expr = std::move(sort_keys[i]);
			}
		}
		RelPtr *slot = &statement_.root;
		while (slot->get() != block.project) {
			slot = &(*slot)->input;
		}
		*slot = std::move(project);
		return true;
	}

	// Whether a foreign key checked against the data says each value of C's key
	// column names a row of `parent` (a NULL names none).
	bool EveryKeyNamesAParent(const Rel &parent, const std::string &key, const std::map<std::string, Rel *> &leaves) {
		if (context_.options.no_asserted_key_elimination ||
		    context_.options.disabled_passes.count("asserted_key_elimination")) {
			return false;
		}
		const Rel &leaf = *leaves.at(child_key_->alias);
		if (leaf.kind != RelKind::Scan || leaf.source != ScanSource::Table || leaf.table.size() != 1) {
			return false;
		}
		const ForeignKeyEntry *foreign_key = FindForeignKey(context_.catalog, leaf.table[0], child_key_->name);
		return foreign_key && EqualsIgnoringCase(foreign_key->parent_table, parent.table[0]) &&
		       EqualsIgnoringCase(foreign_key->parent_key, key);
	}

	// With a foreign key registered from C's key column to the parent, and the
	// parent read only by its key, the parent's join is removed later instead.
	bool AssertedKeyEliminationApplies(const Rel &parent, const std::string &parent_alias, const std::string &key,
	                                   const std::map<std::string, Rel *> &leaves) {
		bool only_key = true;
		VisitScalars(*statement_.root, [&](const Scalar &node) {
			if ((node.kind == ScalarKind::Column || node.kind == ScalarKind::Star) && node.alias == parent_alias) {
				only_key = only_key && node.kind == ScalarKind::Column && EqualsIgnoringCase(node.name, key);
			}
		});
		return only_key && EveryKeyNamesAParent(parent, key, leaves);
	}

	std::string FreshAlias() {
		std::set<std::string> taken;
		DeclaredAliases(*statement_.root, taken);
		for (auto &cte : statement_.ctes) {
			taken.insert(cte.name);
		}
		for (int n = 1;; ++n) {
			std::string alias = "eager" + std::to_string(n);
			if (!taken.count(alias)) {
				return alias;
			}
		}
	}

	// Rewrites a value of the outer block to read the aggregated block: each
	// aggregate becomes a column of it, and so does each of C's group columns.
	// False when the value reads C otherwise, or holds a window.
	bool ReadFromDerived(ScalarPtr &scalar) {
		switch (scalar->kind) {
		case ScalarKind::Aggregate: {
			if (ReadsOutsideChild(*scalar) || HoldsWindow(*scalar)) {
				return false;
			}
			for (auto &item : derived_aggregates_) {
				if (SameValue(*item.expr, *scalar)) {
					scalar = MakeColumn(derived_alias_, item.name);
					return true;
				}
			}
			std::string name = "drev_a" + std::to_string(derived_aggregates_.size());
			derived_aggregates_.push_back({std::move(scalar), name});
			scalar = MakeColumn(derived_alias_, name);
			return true;
		}
		case ScalarKind::Window:
			// over the groups, each one row above: its values read the aggregated block
			for (auto *values : {&scalar->args, &scalar->partition, &scalar->order}) {
				for (auto &value : *values) {
					if (!ReadFromDerived(value)) {
						return false;
					}
				}
			}
			return true;
		case ScalarKind::Column:
			if (!child_aliases_.count(scalar->alias)) {
				return true;
			}
			if (SameColumn(*scalar, *child_key_)) {
				scalar = MakeColumn(derived_alias_, "drev_key");
				return true;
			}
			for (size_t i = 0; i < child_groups_.size(); ++i) {
				if (SameColumn(*scalar, *child_groups_[i])) {
					scalar = MakeColumn(derived_alias_, "drev_g" + std::to_string(i));
					return true;
				}
			}
			return false;
		case ScalarKind::Star:
			return !child_aliases_.count(scalar->alias);
		case ScalarKind::Exists:
		case ScalarKind::Subquery:
			return !ReadsAny(*scalar, child_aliases_);
		case ScalarKind::Literal:
		case ScalarKind::Compare:
		case ScalarKind::Arithmetic:
		case ScalarKind::And:
		case ScalarKind::Or:
		case ScalarKind::Not:
		case ScalarKind::IsNull:
		case ScalarKind::IsNotNull:
		case ScalarKind::In:
		case ScalarKind::List:
		case ScalarKind::Function:
		case ScalarKind::RawSql:
		case ScalarKind::Case:
		case ScalarKind::Cast:
		case ScalarKind::TryCast:
		case ScalarKind::BitwiseNot:
		case ScalarKind::Match:
		case ScalarKind::NamedCall:
		case ScalarKind::Lambda:
		case ScalarKind::Subscript:
			break;
		}
		for (auto &arg : scalar->args) {
			if (!ReadFromDerived(arg)) {
				return false;
			}
		}
		return true;
	}

	// An aggregate that reads anything but C's relations (the parent, or a sub-plan).
	bool ReadsOutsideChild(const Scalar &aggregate) {
		bool outside = false;
		VisitScalars(aggregate, [&](const Scalar &node) {
			outside = outside || node.kind == ScalarKind::Exists || node.kind == ScalarKind::Subquery ||
			          ((node.kind == ScalarKind::Column || node.kind == ScalarKind::Star) &&
			           !child_aliases_.count(node.alias));
		});
		return outside;
	}
};

} // namespace

bool RunEagerAggregation(Statement &statement, PassContext &context) {
	if (!statement.root || statement.root->kind == RelKind::SetOperation) {
		return false;
	}
	bool changed = EagerAggregation(statement, context).Run();
	// A scalar aggregate over the question's own aggregates (the largest
	// per-group sum) reads a grouped derived table: `SELECT max(g.v) FROM
	// (SELECT ... GROUP BY ...) AS g`. Its groups are aggregated first too.
	RewriteScalars(*statement.root, [&](ScalarPtr &scalar) {
		if (scalar->kind != ScalarKind::Subquery || !scalar->statement || !scalar->statement->root) {
			return;
		}
		Rel &top = *scalar->statement->root;
		Rel *from = nullptr;
		Block<Rel> block = ReadBlock(top, from);
		if (!block.project || block.aggregate || block.where || !from || from->kind != RelKind::Project ||
		    from->alias.empty() || block.owner == nullptr) {
			return;
		}
		Statement derived;
		derived.root = std::move(block.owner->input);
		changed = EagerAggregation(derived, context, true).Run() || changed;
		block.owner->input = std::move(derived.root);
	});
	return changed;
}

} // namespace drev
