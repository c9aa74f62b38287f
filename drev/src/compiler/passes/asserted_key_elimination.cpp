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
// A graph call's answer joined to its node concept's rows by their key, on any
// of its node columns, is eliminated the same way, resting on nothing
// asserted: the call is told to answer in that column only the nodes those
// rows list, once per row listing each (as the inner join would keep them),
// and no edge's end that no row lists.
#include <algorithm>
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

// The parts of a kept answer's joined argument.
std::vector<std::string> SplitJoined(const std::string &text) {
	std::vector<std::string> parts;
	size_t from = 0;
	while (true) {
		size_t at = text.find(graph::kKeptAnswerSeparator, from);
		parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
		if (at == std::string::npos) {
			return parts;
		}
		from = at + 1;
	}
}

// The call `answer` told to answer only listed nodes in its node column
// `position` too; the columns told travel as the parameter's digits.
void MarkListed(Rel &answer, size_t position) {
	answer.listed_columns[position].clear();
	if (std::all_of(answer.listed_columns.begin(), answer.listed_columns.end(),
	                [](const std::string &column) { return column.empty(); })) {
		answer.listed_table.clear();
	}
}

// Tells the graph call `answer` to answer only listed nodes in its node column
// `position`; false when its aggregate is not found.
bool AnswerListedOnly(Rel &answer, size_t position) {
	const std::string digit(1, char('0' + position));
	if (Rel *kept = FindKeptAnswer(answer)) {
		constexpr size_t kNames = 3, kValues = 4;
		if (kept->arguments.size() <= kValues) {
			return false;
		}
		std::string &names = kept->arguments[kNames]->text, &values = kept->arguments[kValues]->text;
		std::vector<std::string> name_parts = SplitJoined(names), value_parts = SplitJoined(values);
		// By the names: a lone parameter's value may be empty text.
		const bool none = names.empty();
		auto told = std::find(name_parts.begin(), name_parts.end(), graph::kListedOnlyParameter);
		if (!none && told != name_parts.end() && name_parts.size() == value_parts.size()) {
			value_parts[size_t(told - name_parts.begin())] += digit;
			values.clear();
			for (size_t i = 0; i < value_parts.size(); ++i) {
				values += (i ? std::string(1, graph::kKeptAnswerSeparator) : std::string()) + value_parts[i];
			}
		} else {
			names += (none ? "" : std::string(1, graph::kKeptAnswerSeparator)) + graph::kListedOnlyParameter;
			values += (none ? "" : std::string(1, graph::kKeptAnswerSeparator)) + digit;
		}
		MarkListed(answer, position);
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
	}
	std::vector<ScalarPtr> &names = aggregate->args[kNames]->args, &values = aggregate->args[kValues]->args;
	bool told = false;
	for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
		if (names[i]->kind == ScalarKind::Literal && names[i]->text == graph::kListedOnlyParameter) {
			values[i]->text += digit;
			told = true;
		}
	}
	if (!told) {
		names.push_back(MakeLiteral(LiteralKind::String, graph::kListedOnlyParameter));
		values.push_back(MakeLiteral(LiteralKind::String, digit));
	}
	MarkListed(answer, position);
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
			auto listed = std::find(answer.listed_columns.begin(), answer.listed_columns.end(), child_column->name);
			// Only an inner join drops the answer's unlisted nodes, as the call will.
			if (join.join != JoinKind::Inner || parent.table.size() != 1 || listed == answer.listed_columns.end() ||
			    !EqualsIgnoringCase(answer.listed_table, parent.table[0]) ||
			    !EqualsIgnoringCase(answer.listed_key, key) || !OnlyKeyIsRead(*root_, alias, key) ||
			    !AnswerListedOnly(answer, size_t(listed - answer.listed_columns.begin()))) {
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
