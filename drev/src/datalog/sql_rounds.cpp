// The SQL road of rule evaluation, as plan commands. See sql_rounds.hpp.
#include "datalog/sql_rounds.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "compiler/compile_error.hpp"
#include "datalog/difference_rule.hpp"
#include "engine/interrupt.hpp"

namespace drev {

using namespace plan;

namespace {

// The rows a statement found new (or changed), before they are written where they go.
const std::string kNew = "__drev_new";
// The column of kNew marking a row its head table lacks.
const std::string kFresh = "__drev_fresh";
// The column of kNew marking a row tracked as derived last time.
const std::string kTracked = "__drev_tracked";
// The column of kNew marking a row its head table holds.
const std::string kStored = "__drev_stored";
// A difference of at most this many rows stays in kNew after the evaluation,
// until the next one replaces it: dropping it would cost a statement at every
// settle after a small write. A larger one goes at once, to free its memory.
constexpr int64_t kNewRowsKept = 1024;

// A recursive table's new rows of one round, by the round's parity: a round
// writes one while the next round's delta bodies read it, and the round after
// that replaces it.
std::string DeltaTable(const std::string &table, size_t parity) {
	return "__drev_delta" + std::to_string(parity) + "__" + table;
}

// [NOT] EXISTS (SELECT 1 FROM table AS alias WHERE condition).
ScalarPtr Exists(const std::string &table, const std::string &alias, ScalarPtr condition, bool negated = false) {
	return ExistsIn(MakeScan({table}, alias), std::move(condition), negated);
}

ScalarPtr Aggregate(const std::string &name, ScalarPtr arg) {
	auto out = std::make_unique<Scalar>();
	out->kind = ScalarKind::Aggregate;
	out->name = name;
	out->args.push_back(std::move(arg));
	return out;
}

ScalarPtr Or(ScalarPtr left, ScalarPtr right) {
	auto out = std::make_unique<Scalar>();
	out->kind = ScalarKind::Or;
	out->args.push_back(std::move(left));
	out->args.push_back(std::move(right));
	return out;
}

// The difference rule's condition for `change` over the fact columns of `alias`.
ScalarPtr RuleHolds(datalog::Change change, const std::string &alias) {
	std::vector<std::string> holds, fails;
	datalog::SortFacts(change, kFresh, kTracked, kStored, holds, fails);
	std::vector<ScalarPtr> all;
	for (auto &fact : holds) {
		all.push_back(MakeColumn(alias, fact));
	}
	for (auto &fact : fails) {
		all.push_back(MakeNot(MakeColumn(alias, fact)));
	}
	return MakeAnd(std::move(all));
}

ScalarPtr Pick(const std::string &name, ScalarPtr left, ScalarPtr right) {
	std::vector<ScalarPtr> args;
	args.push_back(std::move(left));
	args.push_back(std::move(right));
	return MakeFunction(name, std::move(args));
}


// SELECT n.* FROM table AS n [WHERE condition].
std::unique_ptr<Statement> All(const std::string &table, ScalarPtr condition = nullptr) {
	auto star = std::make_unique<Scalar>();
	star->kind = ScalarKind::Star;
	star->alias = "n";
	std::vector<ProjectItem> items;
	items.push_back({std::move(star), ""});
	RelPtr from = MakeScan({table}, "n");
	if (condition) {
		from = MakeFilter(std::move(from), std::move(condition));
	}
	return MakeStatement(MakeProject(std::move(from), std::move(items)));
}

// The members read one after another (UNION ALL); one member is itself.
std::unique_ptr<Statement> UnionAll(std::vector<std::unique_ptr<Statement>> members) {
	if (members.size() == 1) {
		return std::move(members.front());
	}
	auto rel = std::make_unique<Rel>();
	rel->kind = RelKind::SetOperation;
	rel->set_op = SetOpKind::UnionAll;
	rel->members = std::move(members);
	return MakeStatement(std::move(rel));
}

// SELECT alias.k AS k, add(alias.v) AS v FROM input GROUP BY alias.k (the keys
// `keys`, in order), read as the table `as`.
RelPtr Folded(std::unique_ptr<Statement> candidates, const std::vector<std::string> &keys, const std::string &add,
              ScalarPtr condition, const std::string &as) {
	RelPtr from = MakeDerived(std::move(candidates), "u");
	if (condition) {
		from = MakeFilter(std::move(from), std::move(condition));
	}
	auto aggregate = MakeUnary(RelKind::Aggregate, std::move(from));
	std::vector<ProjectItem> items;
	for (auto &key : keys) {
		aggregate->groups.push_back(MakeColumn("u", key));
		items.push_back({MakeColumn("u", key), key});
	}
	items.push_back({Aggregate(add, MakeColumn("u", "v")), "v"});
	return MakeDerived(MakeStatement(MakeProject(std::move(aggregate), std::move(items))), as);
}

// The value a semiring column takes from the one it holds (`held`, missing
// for none) and the round's folded candidate `c.v`, and whether that changes
// it: a sum is replaced when it moves by more than 1e-6, MIN and MAX fold the
// two and change on any difference.
std::pair<ScalarPtr, ScalarPtr> FoldWithHeld(const std::string &add, const Scalar &held) {
	if (add == "sum") {
		std::vector<ScalarPtr> moved;
		moved.push_back(MakeArithmetic(ArithmeticOp::Sub, held.Clone(), MakeColumn("c", "v")));
		auto changed = Or(MakeUnary(ScalarKind::IsNull, held.Clone()),
		                  MakeCompare(CompareOp::Gt, MakeFunction("abs", std::move(moved)),
		                              MakeLiteral(LiteralKind::Number, "1e-6")));
		return {MakeColumn("c", "v"), std::move(changed)};
	}
	auto folded = [&] {
		auto out = std::make_unique<Scalar>();
		out->kind = ScalarKind::Case;
		out->args.push_back(MakeUnary(ScalarKind::IsNull, held.Clone()));
		out->args.push_back(MakeColumn("c", "v"));
		out->args.push_back(Pick(add == "min" ? "least" : "greatest", held.Clone(), MakeColumn("c", "v")));
		return out;
	};
	return {folded(), MakeCompare(CompareOp::IsDistinctFrom, held.Clone(), folded())};
}

class Rounds {
public:
	Rounds(const DatalogStratum &stratum, const CatalogSnapshot &catalog, const CompileOptions &options,
	       CommandRunner &runner)
	    : stratum_(stratum), catalog_(catalog), options_(options), runner_(runner), written_(WrittenTables()) {
	}

	int64_t Run() {
		if (Differential()) {
			return RunDifference();
		}
		for (auto &[rule, command] : TakeBackCommands(stratum_)) {
			runner_.Execute(command, rule);
		}
		std::vector<std::unique_ptr<Statement>> full, delta[2];
		for (auto &write : stratum_.writes) {
			full.push_back(Body(write, catalog_));
			for (size_t parity : {0, 1}) {
				delta[parity].push_back(DeltaBody(write, parity));
			}
		}
		auto groups = SemiringGroups();
		int64_t derived = 0;
		size_t limit = groups.empty() ? kMaxRounds : kMaxSemiringRounds;
		InterruptWatch interrupt;
		for (size_t round = 0;; ++round) {
			interrupt.ThrowIfRequested();
			if (round == limit) {
				throw RoundsError("rule '" + stratum_.writes.front().rule + "' reached no fixpoint after " +
				                  std::to_string(limit) + " rounds");
			}
			auto runs = [&](const DatalogWrite &write) {
				// after the first round only what reads the stratum can find more
				return write.semiring_add.empty() && (round == 0 || ReadsStratum(write));
			};
			size_t parity = round % 2;
			direct_.clear();
			if (stratum_.recursive) {
				std::map<std::string, size_t> writers;
				for (auto &write : stratum_.writes) {
					writers[write.table] += runs(write) ? 1 : 0;
				}
				for (auto &[table, columns] : written_) {
					if (writers[table] == 1) {
						direct_.insert(table); // its one writer makes the delta itself
					} else {
						runner_.Execute(CreateTableAs(DeltaTable(table, parity),
						                              LimitZero(SelectColumns(table, columns)), true, true),
						                "");
					}
				}
			}
			int64_t added = 0;
			for (auto &group : groups) {
				added += stratum_.writes[group.front()].pair_value ? ApplyPairSemiring(group, full)
				                                                   : ApplySemiring(group, full);
			}
			for (size_t i = 0; i < stratum_.writes.size(); ++i) {
				auto &write = stratum_.writes[i];
				if (!runs(write)) {
					continue; // a fold runs with its group above
				}
				auto &last = delta[1 - parity][i];
				const auto &body = round > 0 && last ? *last : *full[i];
				added += write.update ? ApplyUpdate(write, body) : Apply(write, body, parity);
			}
			derived += added;
			if (!stratum_.recursive || added == 0) {
				break;
			}
		}
		if (stratum_.recursive) {
			for (auto &[table, columns] : written_) {
				for (size_t parity : {0, 1}) {
					runner_.Execute(DropTable(DeltaTable(table, parity)), "");
				}
			}
		}
		if (made_new_) {
			runner_.Execute(DropTable(kNew), "");
		}
		return derived;
	}

private:
	const DatalogStratum &stratum_;
	const CatalogSnapshot &catalog_;
	const CompileOptions &options_;
	CommandRunner &runner_;
	// Head tables with the one column list written into each (several lists: none).
	std::map<std::string, std::vector<std::string>> written_;
	bool made_new_ = false;
	// Tables whose one writer this round makes the round's delta table itself.
	std::set<std::string> direct_;

	std::map<std::string, std::vector<std::string>> WrittenTables() const {
		std::map<std::string, std::vector<std::string>> out;
		std::set<std::string> mixed;
		for (auto &write : stratum_.writes) {
			if (write.update || write.pair_value) {
				mixed.insert(write.table); // updated rows are not new rows: no delta
			}
			auto [at, inserted] = out.emplace(write.table, write.columns);
			if (!inserted && at->second != write.columns) {
				mixed.insert(write.table);
			}
		}
		for (auto &table : mixed) {
			out.erase(table);
		}
		return out;
	}

	bool ReadsStratum(const DatalogWrite &write) const {
		for (auto &read : write.reads) {
			if (stratum_.tables.count(read)) {
				return true;
			}
		}
		return false;
	}

	std::unique_ptr<Statement> Body(const DatalogWrite &write, const CatalogSnapshot &catalog) const {
		try {
			return std::make_unique<Statement>(CompilePlan(*write.body, catalog, options_).plan);
		} catch (const CompileError &error) {
			throw RoundsError("rule '" + write.rule + "': " + error.what());
		}
	}

	// The body with its one read of the recursion taken from the last round's
	// new rows; none when the body reads the recursion more than once (it then
	// runs whole each round, which is slower but exact).
	std::unique_ptr<Statement> DeltaBody(const DatalogWrite &write, size_t parity) const {
		if (!stratum_.recursive) {
			return nullptr;
		}
		std::string only;
		size_t reads = 0;
		for (auto &table : stratum_.tables) {
			size_t count = CountReads(write, table, catalog_);
			if (count > 0) {
				only = table;
			}
			reads += count;
		}
		if (reads != 1 || !written_.count(only)) {
			return nullptr;
		}
		return Body(write, WithTableReplaced(catalog_, only, DeltaTable(only, parity)));
	}

	bool Differential() const {
		return WritesDifference(stratum_);
	}

	// Per head table, one statement finds what changes: the bodies' rows (every
	// rule writing the table) and the rows tracked as derived last time,
	// grouped by row, each marked whether it is derived, tracked and held by
	// the table, keeping those the difference rule changes. When there are
	// none, nothing else runs. Each write then takes the rows of its change
	// (datalog/difference_rule.hpp); the deletes run only when the insert shows
	// that some rows were not inserted. kNew is dropped only when it holds
	// many rows (kNewRowsKept).
	// Answers the rows taken away and added.
	int64_t RunDifference() {
		std::map<std::string, std::vector<const DatalogWrite *>> tables;
		for (auto &write : stratum_.writes) {
			tables[write.table].push_back(&write);
		}
		int64_t changed = 0;
		int64_t held = 0; // the rows kNew holds now
		for (auto &[table, writes] : tables) {
			auto &first = *writes.front();
			auto &columns = first.columns;
			auto track = TrackTable(first);
			std::vector<std::unique_ptr<Statement>> members;
			auto member = [&](RelPtr from, const std::string &alias, bool derived) {
				std::vector<ProjectItem> items;
				for (auto &column : columns) {
					items.push_back({MakeColumn(alias, column), column});
				}
				items.push_back({MakeLiteral(derived ? LiteralKind::True : LiteralKind::False), kFresh});
				items.push_back({MakeLiteral(derived ? LiteralKind::False : LiteralKind::True), kTracked});
				members.push_back(MakeStatement(MakeProject(std::move(from), std::move(items))));
			};
			for (auto *write : writes) {
				member(MakeDerived(Body(*write, catalog_), "b"), "b", true);
			}
			member(MakeScan({track}, "d"), "d", false);
			// grouped by row, a missing value matching a missing one
			auto aggregate = MakeUnary(RelKind::Aggregate, MakeDerived(UnionAll(std::move(members)), "u"));
			std::vector<ProjectItem> items;
			for (auto &column : columns) {
				aggregate->groups.push_back(MakeColumn("u", column));
				items.push_back({MakeColumn("u", column), column});
			}
			for (auto &mark : {kFresh, kTracked}) {
				items.push_back({Aggregate("bool_or", MakeColumn("u", mark)), mark});
			}
			auto grouped = MakeDerived(MakeStatement(MakeProject(std::move(aggregate), std::move(items))), "g");
			auto marked = columns;
			marked.push_back(kFresh);
			marked.push_back(kTracked);
			std::vector<ProjectItem> facts;
			for (auto &column : marked) {
				facts.push_back({MakeColumn("g", column), column});
			}
			facts.push_back({Exists(table, "t", ColumnsMatch("t", "g", columns, CompareOp::IsNotDistinctFrom)), kStored});
			marked.push_back(kStored);
			auto rows = MakeDerived(MakeStatement(MakeProject(std::move(grouped), std::move(facts))), "f");
			ScalarPtr changes;
			for (auto change : datalog::kChanges) {
				changes = changes ? Or(std::move(changes), RuleHolds(change, "f")) : RuleHolds(change, "f");
			}
			auto found_rows = SelectColumnsOf(MakeFilter(std::move(rows), std::move(changes)), "f", marked);
			made_new_ = true;
			// the track table is made on the first evaluation only (or when dropped since)
			int64_t found = runner_.ChangedMaking(CreateTableAs(kNew, std::move(found_rows), true, true),
			                                      CreateTrackTableCommand(first), first.rule);
			held = found;
			if (found == 0) {
				continue;
			}
			auto changing = [&](datalog::Change change) {
				return SelectColumnsOf(MakeFilter(MakeScan({kNew}, "n"), RuleHolds(change, "n")), "n", columns);
			};
			auto take_stale = [&] {
				for (auto [target, alias, change] : {std::tuple {table, "t", datalog::Change::Remove},
				                                     std::tuple {track, "d", datalog::Change::Untrack}}) {
					std::vector<ScalarPtr> stale;
					stale.push_back(RuleHolds(change, "n"));
					stale.push_back(ColumnsMatch("n", alias, columns, CompareOp::IsNotDistinctFrom));
					auto gone_here = Exists(kNew, "n", MakeAnd(std::move(stale)));
					auto count = runner_.Changed(DeleteWhere(target, alias, std::move(gone_here)), first.rule);
					changed += target == table ? count : 0;
				}
			};
			// A row of a plain bridge is its own key. Any other head's table
			// keys its rows by some of the written columns (a pair carrying a
			// value, an entity and its fields): a row whose value changed is
			// a stale row and a fresh one under the same key, so the stale go
			// first, or the fresh one breaks the key.
			bool keyed_by_part = std::any_of(writes.begin(), writes.end(),
			                                 [](const DatalogWrite *write) { return !write->bridge; });
			// One transaction: a write that fails leaves the table and the
			// track table as they were (a row written but not tracked would
			// pass for one stored by hand, and stay).
			runner_.Execute(Begin(), first.rule);
			try {
				if (keyed_by_part) {
					take_stale();
				}
				auto fresh = changing(datalog::Change::Insert);
				if (auto not_held = EntityNotHeld(first, "n")) {
					std::vector<ScalarPtr> both;
					both.push_back(RuleHolds(datalog::Change::Insert, "n"));
					both.push_back(std::move(not_held));
					fresh = SelectColumnsOf(MakeFilter(MakeScan({kNew}, "n"), MakeAnd(std::move(both))), "n", columns);
				}
				int64_t added = runner_.Changed(InsertSelect(table, columns, std::move(fresh)), first.rule);
				changed += added;
				if (added > 0) {
					runner_.Execute(InsertSelect(track, {}, changing(datalog::Change::Track)), first.rule);
				}
				if (!keyed_by_part && added < found) {
					take_stale();
				}
			} catch (...) {
				try {
					runner_.Execute(Rollback(), "");
				} catch (...) { // the first failure is the one reported
				}
				throw;
			}
			runner_.Execute(Commit(), first.rule);
		}
		if (held > kNewRowsKept || held < 0) {
			runner_.Execute(DropTable(kNew), "");
		}
		return changed;
	}

	// Adds the body's rows the head table lacks; answers how many. In a
	// recursion they are the round's delta too.
	int64_t Apply(const DatalogWrite &write, const Statement &body, size_t parity) {
		auto fresh = MakeSetOperation(SetOpKind::Except, SelectColumnsOf(MakeDerived(body.Clone(), "b"), "b", write.columns),
		                              SelectColumns(write.table, write.columns));
		bool delta = stratum_.recursive && written_.count(write.table);
		bool direct = delta && direct_.count(write.table);
		auto target = direct ? DeltaTable(write.table, parity) : kNew;
		made_new_ = made_new_ || !direct;
		int64_t added = runner_.Changed(CreateTableAs(target, std::move(fresh), true, true), write.rule);
		if (added > 0) {
			runner_.Execute(InsertSelect(write.table, write.columns, All(target)), write.rule);
			runner_.Execute(InsertSelect(TrackTable(write), {}, All(target)), write.rule);
			if (delta && !direct) {
				runner_.Execute(InsertSelect(DeltaTable(write.table, parity), {}, All(kNew)), write.rule);
			}
		}
		return added;
	}

	// Sets the head's column where the body gives another value; answers how many rows changed.
	// A body giving one row two values is refused by the statement that finds them, naming the
	// property, the row's key and two of the values: a property holds one value, and keeping
	// either would drop the other.
	int64_t ApplyUpdate(const DatalogWrite &write, const Statement &body) {
		auto &key = write.key_column, &column = write.columns[1];
		auto value = [&](const char *name) { return Aggregate(name, MakeColumn("b", column)); };
		auto two_values = [&]() { return MakeCompare(CompareOp::NotEq, value("min"), value("max")); };
		std::vector<ScalarPtr> message;
		message.push_back(MakeLiteral(LiteralKind::String, write.member + " is derived with two values for the " +
		                                                       write.concept_name + " keyed "));
		message.push_back(MakeCast(MakeColumn("b", kUpdateKey), "VARCHAR"));
		message.push_back(MakeLiteral(LiteralKind::String, ": "));
		message.push_back(MakeCast(value("min"), "VARCHAR"));
		message.push_back(MakeLiteral(LiteralKind::String, " and "));
		message.push_back(MakeCast(value("max"), "VARCHAR"));
		message.push_back(MakeLiteral(LiteralKind::String, " (a property holds one value per entity)"));
		std::vector<ScalarPtr> refused;
		refused.push_back(MakeFunction("concat", std::move(message)));
		auto picked = std::make_unique<Scalar>();
		picked->kind = ScalarKind::Case;
		picked->args.push_back(two_values());
		picked->args.push_back(MakeFunction("error", std::move(refused)));
		picked->args.push_back(value("max"));
		std::vector<ProjectItem> items;
		items.push_back({MakeColumn("b", kUpdateKey), "k"});
		items.push_back({std::move(picked), "v"});
		auto joined = MakeJoin(JoinKind::Inner, MakeDerived(body.Clone(), "b"), MakeScan({write.table}, "t"),
		                       MakeCompare(CompareOp::Eq, MakeColumn("t", key), MakeColumn("b", kUpdateKey)));
		// Every value the body gives a row, those equal to the stored one too, is compared.
		auto grouped = MakeUnary(RelKind::Aggregate, std::move(joined));
		grouped->groups.push_back(MakeColumn("b", kUpdateKey));
		auto changes = MakeFilter(
		    std::move(grouped),
		    Or(two_values(), MakeCompare(CompareOp::IsDistinctFrom, Aggregate("max", MakeColumn("t", column)),
		                                 value("max"))));
		made_new_ = true;
		int64_t changed = runner_.Changed(
		    CreateTableAs(kNew, MakeStatement(MakeProject(std::move(changes), std::move(items))), true, true),
		    write.rule);
		if (changed > 0) {
			runner_.Execute(HoldValuesCommand(write, SelectColumnsOf(MakeScan({kNew}, "n"), "n", {"k"})), write.rule);
			// one value per key (two are refused above)
			auto grouped = MakeUnary(RelKind::Aggregate, MakeScan({kNew}, "m"));
			grouped->groups.push_back(MakeColumn("m", "k"));
			std::vector<ProjectItem> values;
			values.push_back({MakeColumn("m", "k"), "k"});
			values.push_back({Aggregate("max", MakeColumn("m", "v")), "v"});
			std::vector<Assignment> set;
			set.push_back({column, MakeColumn("n", "v")});
			auto best = MakeDerived(MakeStatement(MakeProject(std::move(grouped), std::move(values))), "n");
			runner_.Execute(UpdateFrom(write.table, "", std::move(set), std::move(best),
			                           MakeCompare(CompareOp::Eq, MakeColumn(write.table, key), MakeColumn("n", "k"))),
			                write.rule);
			runner_.Execute(InsertSelect(TrackTable(write), {}, SelectColumnsOf(MakeScan({kNew}, "n"), "n", {"k"}, true)),
			                write.rule);
		}
		return changed;
	}

	// Value heads over a semiring, grouped by the column they fold into: indexes into the writes.
	std::vector<std::vector<size_t>> SemiringGroups() const {
		std::map<std::pair<std::string, std::string>, std::vector<size_t>> groups;
		for (size_t i = 0; i < stratum_.writes.size(); ++i) {
			auto &write = stratum_.writes[i];
			if (!write.semiring_add.empty()) {
				groups[{write.table, write.columns.back()}].push_back(i);
			}
		}
		std::vector<std::vector<size_t>> out;
		for (auto &[key, members] : groups) {
			out.push_back(members);
		}
		return out;
	}

	// Every rule's candidates of a group: (names...) from the columns of each body.
	std::unique_ptr<Statement> Candidates(const std::vector<size_t> &group,
	                                      const std::vector<std::unique_ptr<Statement>> &bodies,
	                                      const std::vector<std::string> &columns,
	                                      const std::vector<std::string> &names) const {
		std::vector<std::unique_ptr<Statement>> members;
		for (auto index : group) {
			members.push_back(SelectColumnsOf(MakeDerived(bodies[index]->Clone(), "b"), "b", columns, false, names));
		}
		return UnionAll(std::move(members));
	}

	// One round of a semiring column: every rule's values per key, folded by the
	// semiring's addition with each other and (when it is idempotent) with the
	// value the column holds; a sum is recomputed whole each round and counts as
	// changed beyond 1e-6. Answers how many rows changed.
	int64_t ApplySemiring(const std::vector<size_t> &group, const std::vector<std::unique_ptr<Statement>> &bodies) {
		auto &first = stratum_.writes[group.front()];
		auto &key = first.key_column, &column = first.columns[1];
		auto candidates = Candidates(group, bodies, {kUpdateKey, column}, {"k", "v"});
		auto held = MakeColumn("t", column);
		auto [folded, changed] = FoldWithHeld(first.semiring_add, *held);
		auto joined = MakeJoin(JoinKind::Inner, Folded(std::move(candidates), {"k"}, first.semiring_add, nullptr, "c"),
		                       MakeScan({first.table}, "t"),
		                       MakeCompare(CompareOp::Eq, MakeColumn("t", key), MakeColumn("c", "k")));
		std::vector<ScalarPtr> where;
		where.push_back(MakeUnary(ScalarKind::IsNotNull, MakeColumn("c", "v")));
		where.push_back(std::move(changed));
		std::vector<ProjectItem> items;
		items.push_back({MakeColumn("c", "k"), "k"});
		items.push_back({std::move(folded), "v"});
		int64_t count = MakeNewRows(std::move(joined), std::move(where), std::move(items), first.rule);
		if (count > 0) {
			runner_.Execute(HoldValuesCommand(first, SelectColumnsOf(MakeScan({kNew}, "n"), "n", {"k"})), first.rule);
			std::vector<Assignment> set;
			set.push_back({column, MakeColumn("n", "v")});
			runner_.Execute(UpdateFrom(first.table, "", std::move(set), MakeScan({kNew}, "n"),
			                           MakeCompare(CompareOp::Eq, MakeColumn(first.table, key), MakeColumn("n", "k"))),
			                first.rule);
			runner_.Execute(InsertSelect(TrackTable(first), {}, SelectColumnsOf(MakeScan({kNew}, "n"), "n", {"k"})),
			                first.rule);
		}
		return count;
	}

	// The round's folded rows: `joined` filtered by `where` and projected to
	// `items`, made as the temp table of new rows; answers how many there are.
	int64_t MakeNewRows(RelPtr joined, std::vector<ScalarPtr> where, std::vector<ProjectItem> items,
	                    const std::string &rule) {
		made_new_ = true;
		return runner_.Changed(
		    CreateTableAs(kNew,
		                  MakeStatement(MakeProject(MakeFilter(std::move(joined), MakeAnd(std::move(where))),
		                                            std::move(items))),
		                  true, true),
		    rule);
	}

	// One round of a relationship's value keyed by its pair, as ApplySemiring
	// does for a column: pairs the table lacks are inserted, held pairs take a
	// better value (a sum: its new one). Answers how many rows were added or changed.
	int64_t ApplyPairSemiring(const std::vector<size_t> &group,
	                          const std::vector<std::unique_ptr<Statement>> &bodies) {
		auto &first = stratum_.writes[group.front()];
		auto &s = first.columns[0], &t = first.columns[1], &value = first.columns[2];
		auto track = TrackTable(first);
		auto candidates = Candidates(group, bodies, {s, t, value}, {"s", "t", "v"});
		std::vector<ScalarPtr> present;
		present.push_back(MakeUnary(ScalarKind::IsNotNull, MakeColumn("u", "s")));
		present.push_back(MakeUnary(ScalarKind::IsNotNull, MakeColumn("u", "t")));
		auto held = MakeColumn("r", value);
		auto [folded, changed] = FoldWithHeld(first.semiring_add, *held);
		std::vector<ScalarPtr> on;
		on.push_back(MakeCompare(CompareOp::Eq, MakeColumn("r", s), MakeColumn("c", "s")));
		on.push_back(MakeCompare(CompareOp::Eq, MakeColumn("r", t), MakeColumn("c", "t")));
		auto joined = MakeJoin(JoinKind::Left,
		                       Folded(std::move(candidates), {"s", "t"}, first.semiring_add,
		                              MakeAnd(std::move(present)), "c"),
		                       MakeScan({first.table}, "r"), MakeAnd(std::move(on)));
		std::vector<ScalarPtr> where;
		where.push_back(MakeUnary(ScalarKind::IsNotNull, MakeColumn("c", "v")));
		where.push_back(Or(MakeUnary(ScalarKind::IsNull, MakeColumn("r", s)), std::move(changed)));
		std::vector<ProjectItem> items;
		items.push_back({MakeColumn("c", "s"), "s"});
		items.push_back({MakeColumn("c", "t"), "t"});
		items.push_back({std::move(folded), "v"});
		items.push_back({MakeUnary(ScalarKind::IsNull, MakeColumn("r", s)), "fresh"});
		items.push_back({MakeColumn("r", value), "o"}); // the value the pair held before
		int64_t count = MakeNewRows(std::move(joined), std::move(where), std::move(items), first.rule);
		if (count > 0) {
			auto fresh = [] { return MakeColumn("n", "fresh"); };
			runner_.Execute(InsertSelect(first.table, {s, t, value},
			                             SelectColumnsOf(MakeFilter(MakeScan({kNew}, "n"), fresh()), "n", {"s", "t", "v"})),
			                first.rule);
			std::vector<ScalarPtr> same;
			same.push_back(MakeNot(fresh()));
			same.push_back(MakeCompare(CompareOp::Eq, MakeColumn(first.table, s), MakeColumn("n", "s")));
			same.push_back(MakeCompare(CompareOp::Eq, MakeColumn(first.table, t), MakeColumn("n", "t")));
			std::vector<Assignment> set;
			set.push_back({value, MakeColumn("n", "v")});
			runner_.Execute(
			    UpdateFrom(first.table, "", std::move(set), MakeScan({kNew}, "n"), MakeAnd(std::move(same))),
			    first.rule);
			auto tracked = [&](bool negated) {
				std::vector<ScalarPtr> pair;
				pair.push_back(MakeCompare(CompareOp::Eq, MakeColumn("d", s), MakeColumn("n", "s")));
				pair.push_back(MakeCompare(CompareOp::Eq, MakeColumn("d", t), MakeColumn("n", "t")));
				return Exists(track, "d", MakeAnd(std::move(pair)), negated);
			};
			// A pair the table held untracked was stored by hand: its value is
			// kept before the fold's first replaces it, for the take-back to put back.
			std::vector<ScalarPtr> by_hand;
			by_hand.push_back(MakeNot(fresh()));
			by_hand.push_back(tracked(true));
			runner_.Execute(InsertSelect(HeldTable(first), {s, t, value},
			                             SelectColumnsOf(MakeFilter(MakeScan({kNew}, "n"), MakeAnd(std::move(by_hand))), "n",
			                                     {"s", "t", "o"})),
			                first.rule);
			auto to_track = MakeFilter(MakeScan({kNew}, "n"), Or(fresh(), tracked(true)));
			runner_.Execute(InsertSelect(track, {}, SelectColumnsOf(std::move(to_track), "n", {"s", "t"})), first.rule);
		}
		return count;
	}
};

} // namespace

bool WritesDifference(const DatalogStratum &stratum) {
	if (stratum.recursive) {
		return false;
	}
	std::map<std::string, const std::vector<std::string> *> columns;
	for (auto &write : stratum.writes) {
		if (write.update || write.pair_value || !write.semiring_add.empty()) {
			return false;
		}
		auto [at, inserted] = columns.emplace(write.table, &write.columns);
		if (!inserted && *at->second != write.columns) {
			return false;
		}
	}
	return true;
}

int64_t RunSqlRounds(const DatalogStratum &stratum, const CatalogSnapshot &catalog, const CompileOptions &options,
                     CommandRunner &runner) {
	return Rounds(stratum, catalog, options, runner).Run();
}

std::string TrackTable(const DatalogWrite &write) {
	if (write.update) {
		return "__drev_derived__" + write.table + "__set_" + write.columns[1];
	}
	std::string out = "__drev_derived__" + write.table + "__";
	for (size_t i = 0; i < write.columns.size(); ++i) {
		out += (i ? "_" : "") + write.columns[i];
	}
	return out;
}

std::string HeldTable(const DatalogWrite &write) {
	return "__drev_held__" + write.table + "__" + (write.pair_value ? write.columns[2] : write.columns[1]);
}

std::vector<std::string> TrackColumnNames(const DatalogWrite &write) {
	if (write.update) {
		return {write.key_column};
	}
	if (write.pair_value) {
		return {write.columns[0], write.columns[1]};
	}
	return write.columns;
}

plan::Command CreateTrackTableCommand(const DatalogWrite &write) {
	return CreateTableAs(TrackTable(write), LimitZero(SelectColumns(write.table, TrackColumnNames(write))), false,
	                     false, true);
}

plan::ScalarPtr EntityNotHeld(const DatalogWrite &write, const std::string &alias) {
	if (write.entity_key.empty()) {
		return nullptr;
	}
	return Exists(write.table, "e", ColumnsMatch("e", alias, write.entity_key), true);
}

plan::Command CreateHeldTableCommand(const DatalogWrite &write) {
	auto columns = write.pair_value ? write.columns : std::vector<std::string> {write.key_column, write.columns[1]};
	return CreateTableAs(HeldTable(write), LimitZero(SelectColumns(write.table, columns)), false, false, true);
}

plan::Command HoldValuesCommand(const DatalogWrite &write, std::unique_ptr<plan::Statement> keys) {
	auto &key = write.key_column;
	std::vector<ScalarPtr> conditions;
	conditions.push_back(ExistsIn(MakeDerived(std::move(keys), "h"),
	                              MakeCompare(CompareOp::Eq, MakeColumn("h", "k"), MakeColumn("t", key))));
	conditions.push_back(
	    Exists(TrackTable(write), "d", MakeCompare(CompareOp::Eq, MakeColumn("d", key), MakeColumn("t", key)), true));
	// a missing value is not held: a tracked key without a held row had none
	conditions.push_back(MakeUnary(ScalarKind::IsNotNull, MakeColumn("t", write.columns[1])));
	return InsertSelect(HeldTable(write), {},
	                    SelectColumnsOf(MakeFilter(MakeScan({write.table}, "t"), MakeAnd(std::move(conditions))), "t",
	                            {key, write.columns[1]}));
}

std::vector<std::pair<std::string, plan::Command>> TakeBackCommands(const DatalogStratum &stratum) {
	std::vector<std::pair<std::string, plan::Command>> out;
	std::set<std::string> seen;
	for (auto &write : stratum.writes) {
		auto track = TrackTable(write);
		if (!seen.insert(track).second) {
			continue;
		}
		auto add = [&](plan::Command command) { out.emplace_back(write.rule, std::move(command)); };
		add(CreateTrackTableCommand(write));
		auto tracked = TrackColumnNames(write);
		if (write.update) {
			// A key set last time gets back the value it held before: one stored
			// by hand survives a rule that overrode it for a while, and a flag
			// goes back to false.
			add(CreateHeldTableCommand(write));
			auto &key = write.key_column, &column = write.columns[1];
			// Only values present are held: a key set last time with no held
			// row had none, and gets none back.
			auto same_key = [&](const std::string &alias) {
				return MakeCompare(CompareOp::Eq, MakeColumn(alias, key), MakeColumn(write.table, key));
			};
			std::vector<ScalarPtr> unheld;
			unheld.push_back(Exists(track, "d", same_key("d")));
			unheld.push_back(Exists(HeldTable(write), "h", same_key("h"), true));
			std::vector<Assignment> cleared;
			cleared.push_back({column, MakeLiteral(LiteralKind::Null)});
			add(UpdateFrom(write.table, "", std::move(cleared), nullptr, MakeAnd(std::move(unheld))));
			std::vector<Assignment> set;
			set.push_back({column, MakeColumn("h", column)});
			add(UpdateFrom(write.table, "", std::move(set), MakeScan({HeldTable(write)}, "h"),
			               MakeCompare(CompareOp::Eq, MakeColumn(write.table, key), MakeColumn("h", key))));
			add(DeleteWhere(track, "", nullptr));
			add(DeleteWhere(HeldTable(write), "", nullptr));
			continue;
		}
		// Rows derived last time go (for a relationship's value: the pairs,
		// whatever value they hold now); a missing value matches a missing one.
		auto derived = Exists(track, "d", ColumnsMatch("t", "d", tracked, CompareOp::IsNotDistinctFrom));
		if (write.pair_value) {
			// A pair stored by hand that a fold improved is tracked, but its
			// stored value is held: it gets that back and stays.
			add(CreateHeldTableCommand(write));
			auto held = HeldTable(write);
			auto &value = write.columns[2];
			std::vector<Assignment> set;
			set.push_back({value, MakeColumn("h", value)});
			add(UpdateFrom(write.table, "", std::move(set), MakeScan({held}, "h"), ColumnsMatch(write.table, "h", tracked)));
			std::vector<ScalarPtr> gone;
			gone.push_back(std::move(derived));
			gone.push_back(Exists(held, "h", ColumnsMatch("t", "h", tracked), true));
			add(DeleteWhere(write.table, "t", MakeAnd(std::move(gone))));
			add(DeleteWhere(track, "", nullptr));
			add(DeleteWhere(held, "", nullptr));
			continue;
		}
		add(DeleteWhere(write.table, "t", std::move(derived)));
		add(DeleteWhere(track, "", nullptr));
	}
	return out;
}

} // namespace drev
