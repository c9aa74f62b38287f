// Asserted-key join elimination: removes a many-to-one join to a parent table
// when nothing reads the parent but its key.
//
// The join must be on child.column = parent.key (an inner join's other
// conditions may read the parent's key too), with a foreign key from that
// child column to that parent key registered by drev_register_fk (which found
// the key unique and every present child value matched when it was
// registered). Then an inner join keeps exactly the child rows whose column is
// not NULL, and a left join keeps every child row once; in both the parent's
// key equals the child's column, which takes its place wherever it is read.
// Such a plan rests on data that may have changed since the key was checked,
// so the compile reports it and plans built on it are never reused.
//
// A graph call's answer joined to its node concept's rows by their key is
// eliminated the same way, resting on nothing asserted: the call is told to
// answer only the nodes those rows list, once per row listing each (as the
// inner join would keep them), and no edge's end that no row lists.
#include <map>

#include "compiler/catalog_lookup.hpp"
#include "compiler/passes/pass.hpp"
#include "graph/algorithm_sql.hpp"

namespace drev {

namespace {

using namespace plan;

void CollectScans(Rel &rel, std::map<std::string, Rel *> &scans) {
	if (rel.kind == RelKind::Scan || !rel.listed_table.empty()) {
		scans[rel.alias] = &rel;
	} else if (rel.kind == RelKind::Join) {
		CollectScans(*rel.left, scans);
		CollectScans(*rel.right, scans);
	}
}

// Every read of `alias` anywhere in the statement is its column `key`.
bool OnlyKeyIsRead(const Rel &root, const std::string &alias, const std::string &key) {
	bool only_key = true;
	VisitScalars(root, [&](const Scalar &node) {
		if ((node.kind == ScalarKind::Column || node.kind == ScalarKind::Star) && node.alias == alias) {
			only_key = only_key && node.kind == ScalarKind::Column && node.name == key;
		}
	});
	return only_key;
}

// The graph aggregate's call inside a graph call's answer.
Scalar *FindGraphAggregate(Rel &rel) {
	for (auto &item : rel.items) {
		Scalar &expr = *item.expr;
		if (expr.kind == ScalarKind::Function && expr.name == "unnest" && !expr.args.empty() &&
		    expr.args[0]->kind == ScalarKind::Aggregate && expr.args[0]->name == graph::kAlgorithmFunction) {
			return expr.args[0].get();
		}
	}
	for (Rel *child : {rel.left.get(), rel.right.get(), rel.input.get()}) {
		if (Scalar *found = child ? FindGraphAggregate(*child) : nullptr) {
			return found;
		}
	}
	for (auto &member : rel.members) {
		if (Scalar *found = member->root ? FindGraphAggregate(*member->root) : nullptr) {
			return found;
		}
	}
	return nullptr;
}

// A kept answer's table function (graph/algorithm_sql.hpp) inside a graph call's answer.
Rel *FindKeptAnswer(Rel &rel) {
	if (rel.kind == RelKind::Scan && rel.source == ScanSource::Function && rel.function == graph::kKeptAnswerFunction) {
		return &rel;
	}
	return rel.input ? FindKeptAnswer(*rel.input) : nullptr;
}

// Tells the graph call `answer` to answer only its listed nodes; false when its aggregate is not found.
bool AnswerListedOnly(Rel &answer) {
	if (Rel *kept = FindKeptAnswer(answer)) {
		constexpr size_t kNames = 3, kValues = 4;
		if (kept->arguments.size() <= kValues) {
			return false;
		}
		// By the names: a lone parameter's value may be empty text.
		const bool none = kept->arguments[kNames]->text.empty();
		for (size_t at : {kNames, kValues}) {
			kept->arguments[at]->text += (none ? "" : std::string(1, graph::kKeptAnswerSeparator)) +
			                              std::string(at == kNames ? graph::kListedOnlyParameter : "true");
		}
		answer.listed_table.clear();
		return true;
	}
	Scalar *aggregate = FindGraphAggregate(answer);
	constexpr size_t kNames = 4, kValues = 5;
	if (!aggregate || aggregate->args.size() <= kValues) {
		return false;
	}
	for (size_t at : {kNames, kValues}) {
		ScalarPtr &list = aggregate->args[at];
		if (list->kind == ScalarKind::Cast) {
			// an empty list carries its type; with an element it needs none
			list = std::move(list->args[0]);
		}
		if (list->kind != ScalarKind::List) {
			return false;
		}
		list->args.push_back(MakeLiteral(LiteralKind::String, at == kNames ? graph::kListedOnlyParameter : "true"));
	}
	answer.listed_table.clear();
	return true;
}

class Eliminator {
public:
	Eliminator(RelPtr &root, PassContext &context) : root_(root), context_(context) {
	}

	bool Run() {
		bool changed = false;
		bool progress = true;
		while (progress) {
			progress = false;
			Rel *from = nullptr;
			Block<Rel> block = ReadBlock(*root_, from);
			RelPtr &from_slot = block.owner ? block.owner->input : root_;
			scans_.clear();
			CollectScans(*from_slot, scans_);
			for (RelPtr *slot = &from_slot; (*slot)->kind == RelKind::Join; slot = &(*slot)->left) {
				if (TryEliminate(*slot, true) || ((*slot)->left->kind == RelKind::Scan && TryEliminate(*slot, false))) {
					progress = changed = true;
					break;
				}
			}
		}
		return changed;
	}

private:
	RelPtr &root_;
	PassContext &context_;
	std::map<std::string, Rel *> scans_;

	// `parent_on_right`: the right child is the parent side (else the left, inner joins only).
	bool TryEliminate(RelPtr &slot, bool parent_on_right) {
		Rel &join = *slot;
		if (!(join.join == JoinKind::Inner || (join.join == JoinKind::Left && parent_on_right)) || !join.condition) {
			return false;
		}
		Rel &parent = parent_on_right ? *join.right : *join.left;
		if (parent.kind != RelKind::Scan || parent.source != ScanSource::Table || parent.table.size() != 1) {
			return false;
		}
		const std::string alias = parent.alias;
		std::vector<ScalarPtr> conjuncts;
		SplitConjuncts(join.condition->Clone(), conjuncts);
		int key_condition = -1;
		std::string key;
		const Scalar *child_column = nullptr;
		for (size_t i = 0; i < conjuncts.size(); ++i) {
			const Scalar &condition = *conjuncts[i];
			if (condition.kind != ScalarKind::Compare || condition.compare != CompareOp::Eq) {
				continue;
			}
			for (int side = 0; side < 2 && key_condition < 0; ++side) {
				const Scalar &mine = *condition.args[side], &theirs = *condition.args[1 - side];
				if (mine.kind == ScalarKind::Column && mine.alias == alias && theirs.kind == ScalarKind::Column &&
				    theirs.alias != alias) {
					key_condition = static_cast<int>(i);
					key = mine.name;
					child_column = &theirs;
				}
			}
		}
		if (key_condition < 0 || (join.join == JoinKind::Left && conjuncts.size() != 1)) {
			return false;
		}
		auto child = scans_.find(child_column->alias);
		if (child == scans_.end()) {
			return false;
		}
		Rel &answer = *child->second;
		if (!answer.listed_table.empty()) {
			// Only an inner join drops the answer's unlisted nodes, as the call will.
			if (join.join != JoinKind::Inner || parent.table.size() != 1 ||
			    !EqualsIgnoringCase(answer.listed_table, parent.table[0]) ||
			    !EqualsIgnoringCase(answer.listed_key, key) || child_column->name != answer.listed_column ||
			    !OnlyKeyIsRead(*root_, alias, key) || !AnswerListedOnly(answer)) {
				return false;
			}
			ReplaceParent(slot, parent_on_right, alias, child_column->Clone(), std::move(conjuncts), key_condition,
			              false);
			return true;
		}
		if (answer.kind != RelKind::Scan || answer.source != ScanSource::Table || answer.table.size() != 1) {
			return false;
		}
		const ForeignKeyEntry *foreign_key = FindForeignKey(context_.catalog, child->second->table[0], child_column->name);
		if (!foreign_key || !EqualsIgnoringCase(foreign_key->parent_table, parent.table[0]) ||
		    !EqualsIgnoringCase(foreign_key->parent_key, key) || !OnlyKeyIsRead(*root_, alias, key)) {
			return false;
		}

		ReplaceParent(slot, parent_on_right, alias, child_column->Clone(), std::move(conjuncts), key_condition,
		              !foreign_key->child_not_null);
		context_.rests_on_asserted_keys = true;
		return true;
	}

	// Drops the join's parent side, its key read as `replacement` everywhere;
	// the join's other conditions (and, `child_may_be_null`, the child's column
	// being present) move to the WHERE of an inner join.
	void ReplaceParent(RelPtr &slot, bool parent_on_right, const std::string &alias, ScalarPtr replacement,
	                   std::vector<ScalarPtr> conjuncts, int key_condition, bool child_may_be_null) {
		Rel &join = *slot;
		bool inner = join.join == JoinKind::Inner;
		std::vector<ScalarPtr> moved;
		for (size_t i = 0; i < conjuncts.size(); ++i) {
			if (static_cast<int>(i) != key_condition) {
				moved.push_back(std::move(conjuncts[i]));
			}
		}
		if (inner && child_may_be_null) {
			moved.push_back(MakeUnary(ScalarKind::IsNotNull, replacement->Clone()));
		}
		RelPtr kept = std::move(parent_on_right ? join.left : join.right);
		slot = std::move(kept);
		// the other conditions of an inner join read at most the parent's key
		// (OnlyKeyIsRead), which the child's column replaces there too
		auto replace = [&](ScalarPtr &scalar) {
			if (scalar->kind == ScalarKind::Column && scalar->alias == alias) {
				scalar = replacement->Clone();
			}
		};
		RewriteScalars(*root_, replace);
		RewriteCorrelatedReads(*root_, replace);
		for (auto &condition : moved) {
			RewriteScalars(condition, replace);
		}
		if (inner && !moved.empty()) {
			AddToWhere(std::move(moved));
		}
	}

	void AddToWhere(std::vector<ScalarPtr> conditions) {
		Rel *from = nullptr;
		Block<Rel> block = ReadBlock(*root_, from);
		if (block.where) {
			conditions.insert(conditions.begin(), std::move(block.where->condition));
			block.where->condition = MakeAnd(std::move(conditions));
			return;
		}
		RelPtr &from_slot = block.owner ? block.owner->input : root_;
		RelPtr filter = MakeUnary(RelKind::Filter, std::move(from_slot));
		filter->condition = MakeAnd(std::move(conditions));
		from_slot = std::move(filter);
	}
};

bool EliminateIn(RelPtr &root, PassContext &context) {
	if (root->kind == RelKind::SetOperation) {
		bool changed = false;
		for (auto &member : root->members) {
			changed = EliminateIn(member->root, context) || changed;
		}
		return changed;
	}
	return Eliminator(root, context).Run();
}

} // namespace

bool RunAssertedKeyElimination(plan::Statement &statement, PassContext &context) {
	if (context.options.no_asserted_key_elimination) {
		return false;
	}
	return EliminateIn(statement.root, context);
}

} // namespace drev
