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
// qualifying groups, which is where the time goes. Windows, QUALIFY, ROLLUP
// and set operations are left as they are.
#include <map>
#include <optional>
#include <set>

#include "compiler/catalog_lookup.hpp"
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
	EagerAggregation(Statement &statement, PassContext &context) : statement_(statement), context_(context) {
	}

	bool Run() {
		Rel *from = nullptr;
		Block<Rel> block = ReadBlock(*statement_.root, from);
		if (!block.project || !block.having || !block.aggregate || block.qualify || block.aggregate->rollup ||
		    block.aggregate->groups.empty() || from->kind != RelKind::Join || from->join != JoinKind::Inner ||
		    !from->condition) {
			return false;
		}
		for (bool parent_on_right : {true, false}) {
			if (TryRewrite(block, *from, parent_on_right)) {
				return true;
			}
		}
		return false;
	}

private:
	Statement &statement_;
	PassContext &context_;
	// Set up by TryRewrite for the outer block's rewrite.
	std::set<std::string> child_aliases_;
	const Scalar *child_key_ = nullptr;
	std::vector<const Scalar *> child_groups_;
	std::string derived_alias_;
	std::vector<ProjectItem> derived_aggregates_;

	bool TryRewrite(Block<Rel> &block, Rel &join, bool parent_on_right) {
		Rel &parent = parent_on_right ? *join.right : *join.left;
		Rel &child = parent_on_right ? *join.left : *join.right;
		if (parent.kind != RelKind::Scan || parent.source != ScanSource::Table || parent.table.size() != 1 ||
		    parent.alias.empty()) {
			return false;
		}
		for (auto &cte : statement_.ctes) {
			if (EqualsIgnoringCase(cte.name, parent.table[0])) {
				return false;
			}
		}
		std::optional<std::string> key = UniqueKeyOf(context_.catalog, parent.table[0]);
		std::map<std::string, Rel *> leaves;
		if (!key || !CollectLeaves(child, leaves) || leaves.count(parent.alias)) {
			return false;
		}
		const std::string parent_alias = parent.alias;
		const std::set<std::string> parent_set {parent_alias};
		child_aliases_.clear();
		for (auto &[alias, leaf] : leaves) {
			child_aliases_.insert(alias);
		}

		// The join's key equality; its other conjuncts go with the WHERE's.
		std::vector<ScalarPtr> conjuncts;
		SplitConjuncts(join.condition->Clone(), conjuncts);
		ScalarPtr key_condition;
		for (auto &conjunct : conjuncts) {
			if (key_condition || conjunct->kind != ScalarKind::Compare || conjunct->compare != CompareOp::Eq) {
				continue;
			}
			for (int side = 0; side < 2; ++side) {
				const Scalar &mine = *conjunct->args[side], &theirs = *conjunct->args[1 - side];
				if (mine.kind == ScalarKind::Column && mine.alias == parent_alias &&
				    EqualsIgnoringCase(mine.name, *key) && theirs.kind == ScalarKind::Column &&
				    child_aliases_.count(theirs.alias)) {
					key_condition = std::move(conjunct);
					break;
				}
			}
		}
		if (!key_condition) {
			return false;
		}
		const Scalar &parent_key = *key_condition->args[key_condition->args[0]->alias == parent_alias ? 0 : 1];
		child_key_ = key_condition->args[key_condition->args[0]->alias == parent_alias ? 1 : 0].get();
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
		if (!keyed || ReadsAny(*block.having->condition, parent_set) || HoldsWindow(*block.having->condition)) {
			return false;
		}
		if (AssertedKeyEliminationApplies(parent, parent_alias, *key, leaves)) {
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
		RelPtr parent_scan = std::move(parent_on_right ? join.right : join.left);
		RelPtr child_rows = std::move(parent_on_right ? join.left : join.right);
		if (!below.empty()) {
			child_rows = MakeUnary(RelKind::Filter, std::move(child_rows));
			child_rows->condition = MakeAnd(std::move(below));
		}
		aggregate->input = std::move(child_rows);
		RelPtr having = MakeUnary(RelKind::Filter, std::move(aggregate));
		having->condition = std::move(block.having->condition);
		derived->input = std::move(having);

		auto outer_join = std::make_unique<Rel>();
		outer_join->kind = RelKind::Join;
		outer_join->join = JoinKind::Inner;
		outer_join->condition = MakeCompare(CompareOp::Eq, parent_key.Clone(), MakeColumn(derived_alias_, "drev_key"));
		(parent_on_right ? outer_join->left : outer_join->right) = std::move(derived);
		(parent_on_right ? outer_join->right : outer_join->left) = std::move(parent_scan);
		RelPtr outer_from = std::move(outer_join);
		if (!above.empty()) {
			outer_from = MakeUnary(RelKind::Filter, std::move(outer_from));
			outer_from->condition = MakeAnd(std::move(above));
		}
		RelPtr project = MakeUnary(RelKind::Project, std::move(outer_from));
		project->items = std::move(items);
		project->distinct = block.project->distinct;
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

	// With a foreign key registered from C's key column to the parent, and the
	// parent read only by its key, the parent's join is removed later instead.
	bool AssertedKeyEliminationApplies(const Rel &parent, const std::string &parent_alias, const std::string &key,
	                                   const std::map<std::string, Rel *> &leaves) {
		if (context_.options.no_asserted_key_elimination ||
		    context_.options.disabled_passes.count("asserted_key_elimination")) {
			return false;
		}
		bool only_key = true;
		VisitScalars(*statement_.root, [&](const Scalar &node) {
			if ((node.kind == ScalarKind::Column || node.kind == ScalarKind::Star) && node.alias == parent_alias) {
				only_key = only_key && node.kind == ScalarKind::Column && EqualsIgnoringCase(node.name, key);
			}
		});
		const Rel &leaf = *leaves.at(child_key_->alias);
		if (!only_key || leaf.kind != RelKind::Scan || leaf.source != ScanSource::Table || leaf.table.size() != 1) {
			return false;
		}
		const ForeignKeyEntry *foreign_key = FindForeignKey(context_.catalog, leaf.table[0], child_key_->name);
		return foreign_key && EqualsIgnoringCase(foreign_key->parent_table, parent.table[0]) &&
		       EqualsIgnoringCase(foreign_key->parent_key, key);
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
			return false;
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
	return EagerAggregation(statement, context).Run();
}

} // namespace drev
