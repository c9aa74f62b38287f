// The in-memory road's shape of relations of pairs: rules read off bodies of
// relationship calls, the base relations read once, the fixpoint found over
// bit matrices (datalog/memory.cpp) and the difference chosen by the rule of
// datalog/difference_rule.hpp; a sparse closure goes to memory_run_closure.cpp.
#include <mutex>

#include "datalog/difference_rule.hpp"
#include "datalog/memory_run_shared.hpp"
#include "engine/interrupt.hpp"

namespace drev::memory_run {

namespace {

// Key kinds as a run read them, kept for the catalog version they were read
// under: a question asked again after an edit reads no table's definition.
// A catalog version names one state of one catalog in the process, and the
// library registers its catalog again after any statement that may change a
// table's shape.
struct KeptKeyKinds {
	std::mutex mutex;
	uint64_t version = 0;
	std::map<std::string, KeyKind> kinds;
};

KeptKeyKinds &KeyKindsKept() {
	static KeptKeyKinds kept;
	return kept;
}

// The selection the difference rule runs over bit matrices.
std::vector<std::pair<Code, Code>> SelectPairSets(const memory::PairSet &of,
                                                  const std::vector<const memory::PairSet *> &in,
                                                  const std::vector<const memory::PairSet *> &out) {
	return memory::SelectPairs(of, in, out);
}

class PairsRun : public MemoryStratum {
public:
	using MemoryStratum::MemoryStratum;

	int64_t Run() {
		// Each written table is one relation; every write into it names the same two columns.
		std::map<std::string, std::vector<std::string>> written;
		for (auto &write : stratum_.writes) {
			if (write.update || !write.bridge) {
				Refuse(write, "its head is not a pair of a plain bridge table");
			}
			auto [at, inserted] = written.emplace(write.table, write.columns);
			if (!inserted && at->second != write.columns) {
				Refuse(write, "heads of its recursion write different columns of '" + write.table + "'");
			}
		}
		// What the last whole evaluation of a stratum of one head left, with
		// the codes its pairs are in: the keys read from here on take them.
		std::optional<KeptPairs> kept;
		if (written.size() == 1) {
			kept = TakeKeptPairs(written.begin()->first);
			if (kept && (kept->version != catalog_.version || !KeptPairsTrustedHere())) {
				// rules or tables registered again since, or a caller who cannot
				// say whether the table was written around the rules
				kept.reset();
			}
			if (kept) {
				keys_ = std::move(kept->keys);
			}
		}
		std::vector<memory::Relation> relations;
		std::vector<bool> recursive;
		std::map<std::string, size_t> relation_of; // stratum table, or a base atom's SQL
		for (auto &[table, columns] : written) {
			relation_of[table] = relations.size();
			relations.emplace_back();
			recursive.push_back(true);
		}
		std::vector<memory::Rule> rules;
		std::vector<std::pair<size_t, std::vector<std::pair<Code, Code>>>> seeded; // (relation, rows)
		for (auto &write : stratum_.writes) {
			bool reads_recursion = std::any_of(write.reads.begin(), write.reads.end(),
			                                   [&](const std::string &table) { return written.count(table); });
			if (!reads_recursion && JoinsRelationships(write)) {
				// Relationship calls joined in memory, each relationship read
				// once with every other rule's read of it, instead of the
				// body's own statement.
				try {
					rules.push_back(ShapeRule(write, written, relations, recursive, relation_of));
					continue;
				} catch (const NotTaken &) {
					// read by its own SQL below
				}
			}
			if (!reads_recursion) {
				// Read whole by its own SQL, whatever its body holds.
				rule_ = write.rule;
				seeded.emplace_back(relation_of[write.table],
				                    ReadPairs(CompileQuery(write, *write.body, catalog_), "rule '" + write.rule + "'"));
				rule_.clear();
				continue;
			}
			rules.push_back(ShapeRule(write, written, relations, recursive, relation_of));
		}
		// A closure restricted to the source keys of a goal-directed
		// question reads, derives and writes the pairs of those keys alone:
		// the table's other rows are left as they are (the library settles
		// the relation whole before anything reads it whole).
		const std::string *sources = nullptr;
		if (written.size() == 1) {
			if (auto m = memory::ClosureSources(rules, relations, recursive)) {
				for (auto &queued : queued_) {
					sources = queued.relation == *m ? &queued.text : sources;
				}
			}
		}
		restricted_ = sources != nullptr;
		if (written.size() == 1 && !restricted_ && seeded.empty()) {
			std::vector<std::string> reads(relations.size());
			for (auto &queued : queued_) {
				reads[queued.relation] = queued.text;
			}
			kept_reads_ = std::move(reads);
		}
		if (kept && (!kept_reads_ || kept->reads != *kept_reads_ || kept->recursive != recursive)) {
			kept.reset(); // other rules, or a restricted evaluation: read and derived whole
		}
		// The base relations, and the heads' previous rows where their tables
		// were small at the last evaluation, in one statement. A restricted
		// closure's previous rows are those of its source keys: joined with
		// the goal set's read in the same statement, unless the table is known
		// to be large, where they are read apart once the keys are known (a
		// scan DuckDB prunes by each row group's bounds).
		bool apart = restricted_ && HeldManyRows(written.begin()->first);
		std::map<std::string, Previous> previous;
		ReadQueued(relations, written, previous, apart ? nullptr : sources, apart || kept.has_value());
		if (kept) {
			auto &[table, columns] = *written.begin();
			auto extended = ExtendKept(*kept, relations, rules, table, columns);
			if (extended.written) {
				return *extended.written;
			}
			if (!extended.write_failed) {
				// Rules that cannot be retracted: derived whole, but the
				// table's rows are those kept, not read again.
				previous[table] = PreviousOfKept(*kept, table);
				clock_.Mark("previous rows as kept");
			}
		}
		if (apart) {
			auto &[table, columns] = *written.begin();
			ReadPreviousOfSources(table, columns, relations[*memory::ClosureSources(rules, relations, recursive)],
			                      *sources, previous[table]);
		}
		clock_.Mark("base relations read");
		if (written.size() == 1 && memory::IsSparseClosure(rules, relations, recursive, keys_.Size())) {
			auto &[table, columns] = *written.begin();
			std::optional<PreviousLists> read_before;
			if (auto found = previous.find(table); found != previous.end()) {
				read_before = PreviousLists {std::move(*found->second.tracked_read), std::move(*found->second.rows_read)};
			}
			return EvaluateSparseClosure(std::move(*this), table, columns, rules, relations, recursive, relation_of.at(table),
			                             seeded, std::move(read_before));
		}
		// What the heads derived last time stays out of the facts the rules
		// start from; the rows stored by hand are in.
		for (auto &[table, columns] : written) {
			if (!previous.count(table)) {
				// every row read: the difference takes the whole table, as an unrestricted one does
				restricted_ = false;
				previous[table] = ReadPrevious(table, columns);
			}
		}
		clock_.Mark("previous rows read");
		// Every key is read by now: membership can take the bit matrix where it fits.
		for (auto &[table, columns] : written) {
			Classify(previous[table], relations[relation_of[table]]);
		}
		for (auto &[index, pairs] : seeded) {
			for (auto [left, right] : pairs) {
				relations[index].Add(left, right);
			}
		}
		clock_.Mark("previous rows classified");
		std::vector<std::string> heads;
		for (auto &[table, columns] : written) {
			heads.push_back(table);
		}
		// The difference, and the key order a rebuild writes in, are chosen on
		// the fixpoint's thread too: work the shapes' statements hide.
		std::map<std::string, PairDifference> differences;
		for (auto &[table, columns] : written) {
			relations[relation_of[table]].gather = false; // the difference reads the membership
		}
		WhileReadingShapes(heads, [&] {
			auto start = std::chrono::steady_clock::now();
			memory::EvaluateRules(rules, relations, recursive, keys_.Size());
			StepClock::Aside("fixpoint alone", start);
			start = std::chrono::steady_clock::now();
			for (auto &[table, columns] : written) {
				differences[table] = ChoosePairDifference(relations[relation_of[table]], previous[table]);
			}
			StepClock::Aside("difference chosen", start);
		});
		clock_.Mark("fixpoint");
		int64_t added = 0;
		for (auto &[table, columns] : written) {
			added += WriteDifference(table, columns, previous[table].track, differences[table]);
			if (!restricted_) {
				RememberRowsHeld(table, differences[table].rows_after);
			}
		}
		clock_.Mark("written");
		if (written.size() == 1) {
			auto &table = written.begin()->first;
			size_t head = relation_of[table];
			auto &relation = relations[head];
			auto rows = memory::SelectPairs(relation.members, {}, {});
			KeepEvaluated(table, relations, recursive, head, std::move(rows), std::move(relation.members),
			              std::move(differences[table].hand));
		}
		return added;
	}

private:

	// Brings the kept fixpoint `kept` to the base relations as read now
	// (`relations`) and writes the head's change alone, never reading the
	// table or its track table: base pairs lost take away the head's pairs no
	// derivation reaches any more (memory::RetractRules), then what the base
	// relations gained, and the pairs taken but derived again, extend the
	// fixpoint (memory::ExtendRules); the table and its track table lose and
	// gain the net difference.
	struct Extended {
		std::optional<int64_t> written; // the rows written, where brought up to date
		bool write_failed = false;      // the table refused the new pairs: what is kept is not what it holds
	};
	Extended ExtendKept(KeptPairs &kept, const std::vector<memory::Relation> &relations,
	                    const std::vector<memory::Rule> &rules, const std::string &table,
	                    const std::vector<std::string> &columns) {
		size_t nodes = keys_.Size();
		auto &held = kept.relations;
		for (auto &relation : held) {
			GrowTo(relation, nodes);
		}
		// Each base relation's pairs as read, against those kept: the ones it lost and gained.
		std::vector<std::vector<std::pair<Code, Code>>> lost(held.size()), added(held.size());
		bool any_lost = false;
		for (size_t r = 0; r < held.size(); ++r) {
			if (kept.recursive[r]) {
				continue;
			}
			auto &into = held[r];
			memory::PairSet seen(nodes);
			size_t common = 0;
			for (auto [left, right] : relations[r].pairs) {
				if (!seen.Insert(left, right)) {
					continue;
				}
				if (into.members.Contains(left, right)) {
					++common;
				} else {
					added[r].emplace_back(left, right);
				}
			}
			if (common != into.pairs.size()) {
				for (auto [left, right] : into.pairs) {
					if (!seen.Contains(left, right)) {
						lost[r].emplace_back(left, right);
					}
				}
				any_lost = true;
			}
		}
		clock_.Mark("base relations compared with the kept ones");
		std::vector<std::pair<Code, Code>> retracted;
		std::optional<size_t> rederived_from; // the head's pairs taken and derived again, from here on
		if (any_lost) {
			auto taken = memory::RetractRules(rules, held, kept.recursive, kept.hand, lost);
			if (!taken) {
				return {};
			}
			retracted = std::move(taken->lost);
			rederived_from = taken->rederived_from;
			clock_.Mark("kept fixpoint retracted");
		}
		std::vector<size_t> gained(held.size());
		bool grew = rederived_from && *rederived_from < held[kept.head].pairs.size();
		for (size_t r = 0; r < held.size(); ++r) {
			auto &into = held[r];
			size_t before = into.pairs.size();
			// the pairs derived again are indexed already, and new to the extension
			gained[r] = r == kept.head && rederived_from ? *rederived_from : before;
			for (auto [left, right] : added[r]) {
				into.members.Insert(left, right);
				into.pairs.emplace_back(left, right);
			}
			into.Index(before);
			grew = grew || !added[r].empty();
		}
		PairDifference difference;
		if (grew) {
			difference.insert = std::move(memory::ExtendRules(rules, held, gained)[kept.head]);
		}
		clock_.Mark("kept fixpoint extended");
		if (!retracted.empty() && !difference.insert.empty()) {
			// A pair taken and derived again (a link closed and another opened
			// on its way) stays as it is: only the net change is written.
			memory::PairSet taken(nodes), back(nodes);
			for (auto [left, right] : retracted) {
				taken.Insert(left, right);
			}
			for (auto [left, right] : difference.insert) {
				back.Insert(left, right);
			}
			std::erase_if(retracted, [&](auto pair) { return back.Contains(pair.first, pair.second); });
			std::erase_if(difference.insert, [&](auto pair) { return taken.Contains(pair.first, pair.second); });
		}
		difference.rows_after = held[kept.head].pairs.size();
		difference.rows_before = difference.rows_after - difference.insert.size() + retracted.size();
		difference.hand = kept.hand;
		if (retracted.empty()) {
			difference.track_inserted = true; // new rows are derived: none was stored by hand
		} else {
			// no row stored by hand is ever taken: the track table changes as the table does
			difference.track = [&difference](std::vector<std::pair<Code, Code>> &insert,
			                                 std::vector<std::pair<Code, Code>> &remove) {
				insert = difference.insert;
				remove = difference.remove;
			};
		}
		difference.remove = std::move(retracted);
		int64_t written = 0;
		try {
			written = WriteDifference(table, columns, TrackTable(WriteOf(table)), difference);
		} catch (const MemoryRunError &) {
			// The write left the table as it was. A key refusing a new pair means
			// the table was written around the rules unreported: read back and
			// derived whole instead, unless the failure was a stop.
			InterruptWatch().ThrowIfRequested();
			clock_.Mark("kept fixpoint's write refused: read back");
			return {std::nullopt, true};
		}
		RememberRowsHeld(table, difference.rows_after);
		clock_.Mark("written");
		kept.keys = std::move(keys_);
		KeepPairs(table, std::move(kept));
		CountKeptPairsExtended();
		if (any_lost) {
			CountKeptPairsRetracted();
		}
		return {written, false};
	}

	// Makes room in `relation` (its membership and indexes) for codes below `nodes`.
	static void GrowTo(memory::Relation &relation, size_t nodes) {
		if (relation.members.Nodes() < nodes) {
			relation.members.Grow(nodes);
		}
		if (relation.want_forward && relation.forward.size() < nodes) {
			relation.forward.resize(nodes);
		}
		if (relation.want_backward && relation.backward.size() < nodes) {
			relation.backward.resize(nodes);
		}
	}

	// ---- relations of pairs ----

	// A relationship atom of a body: (table, source alias, target alias) with its single-atom query.
	struct AtomRead {
		std::string table;
		std::string left, right;
		bound::Statement query;
	};

	AtomRead ReadAtom(const DatalogWrite &write, const Expr &call) {
		if (call.optional) {
			Refuse(write, "a relationship call of its body is not one source and one target");
		}
		auto &aliases = aliases_[&write];
		AtomRead atom;
		atom.left = call.value;
		atom.right = call.extra;
		auto source = aliases.find(atom.left);
		auto target = aliases.find(atom.right);
		if (source == aliases.end() || target == aliases.end()) {
			Refuse(write, "a relationship call of its body names an undeclared variable");
		}
		auto *source_concept = FindConcept(catalog_, source->second);
		auto *target_concept = FindConcept(catalog_, target->second);
		auto *rel = source_concept ? FindMember(catalog_, *source_concept, call.name).relationship : nullptr;
		if (!rel || !target_concept || source_concept->key_columns.size() != 1 ||
		    target_concept->key_columns.size() != 1) {
			Refuse(write, "its body reads '" + call.name + "', not a relationship between single-key concepts");
		}
		atom.table = rel->mapping.IsBridge() ? rel->mapping.table : std::string();
		// The query names its variables the same whatever the rule calls them,
		// so rules reading the same relationship read it once (by its text).
		std::string left = "a", right = atom.right == atom.left ? "a" : "b";
		auto query = std::make_unique<bound::Query>();
		query->projections.push_back(
		    bound::MakeAlias("s", bound::MakeColumnRef(source_concept->key_columns.front(), left)));
		query->projections.push_back(
		    bound::MakeAlias("t", bound::MakeColumnRef(target_concept->key_columns.front(), right)));
		Expr read = bound::CloneExpr(call);
		read.value = left;
		read.extra = right;
		query->filters.push_back(std::move(read));
		query->concepts.push_back(VariableOf(left, source->second));
		if (right != left) {
			query->concepts.push_back(VariableOf(right, target->second));
		}
		atom.query.query = std::move(query);
		return atom;
	}


	// What a relation's table held when the evaluation began: every row of
	// its track table (what its heads derived last time) and every row of the
	// table. A row of the table the track table lacks was stored by hand.
	struct Previous {
		std::string track;
		memory::PairSet tracked;
		memory::PairSet rows;
		// Read pair by pair where the parallel read does not take the keys;
		// Classify puts them into the sets once every key has its code.
		std::optional<std::vector<std::pair<Code, Code>>> tracked_read, rows_read;
		// How many rows the table and its track table held, where the read counted them.
		std::optional<size_t> rows_held, tracked_held;
	};

	// What the table and its track table hold, as the kept fixpoint says: its
	// every row, and those of them not stored by hand (the track table's).
	Previous PreviousOfKept(KeptPairs &kept, const std::string &table) {
		Previous out;
		out.track = TrackTable(WriteOf(table));
		auto &rows = kept.relations[kept.head].pairs;
		memory::PairSet hand(keys_.Size());
		for (auto [left, right] : kept.hand) {
			hand.Insert(left, right);
		}
		std::vector<std::pair<Code, Code>> tracked;
		tracked.reserve(rows.size() - std::min(rows.size(), kept.hand.size()));
		for (auto pair : rows) {
			if (!hand.Contains(pair.first, pair.second)) {
				tracked.push_back(pair);
			}
		}
		out.rows_held = rows.size();
		out.tracked_held = tracked.size();
		out.tracked_read = std::move(tracked);
		out.rows_read = std::move(rows);
		return out;
	}

	Previous ReadPrevious(const std::string &table, const std::vector<std::string> &columns) {
		Previous out;
		for (auto &write : stratum_.writes) {
			if (write.table == table) {
				out.track = TrackTable(write);
				rule_ = write.rule;
				break;
			}
		}
		auto create = CreateTrackTableCommand(WriteOf(table));
		// the columns of both, no rows
		auto none = [&](const std::string &from) {
			return plan::MakeDerived(plan::LimitZero(Select(plan::MakeScan({from}, "r"), "r", columns)),
			                         from == table ? "b" : "a");
		};
		std::vector<plan::ProjectItem> items;
		for (auto *side : {"a", "b"}) {
			for (auto &column : columns) {
				items.push_back({plan::MakeColumn(side, column), std::string(side) + std::to_string(items.size())});
			}
		}
		auto probe = PrintCommand(plan::SelectCommand(plan::MakeStatement(plan::MakeProject(
		    plan::MakeJoin(plan::JoinKind::Cross, none(out.track), none(table), nullptr), std::move(items)))));
		bool parallel = false;
		auto both = [&] {
			std::array<std::optional<size_t>, 2> counted;
			std::tie(out.tracked, out.rows) =
			    CollectBoth(out.track, table, columns, "'" + out.track + "' and '" + table + "'", counted);
			out.tracked_held = counted[0];
			out.rows_held = counted[1];
		};
		if (keys_.Textual() || !memory::PairSet(keys_.Size()).Matrix()) {
			Exec(create); // read pair by pair below
		} else {
			// Read at once: the read fails only before a head's first
			// evaluation (no track table yet) or for keys other than
			// integers, which the probe below then tells.
			try {
				both();
				rule_.clear();
				return out;
			} catch (const InternalSqlError &) {
			}
			// The track table is missing only before a head's first evaluation:
			// made when the probe fails, not tried every time.
			try {
				parallel = IntegerKeys(probe, "'" + table + "'");
			} catch (const InternalSqlError &) {
				Exec(create);
				try {
					parallel = IntegerKeys(probe, "'" + table + "'");
				} catch (const InternalSqlError &error) {
					throw Failure(error.what());
				}
			}
		}
		rule_.clear();
		if (parallel) {
			try {
				both();
			} catch (const InternalSqlError &error) {
				throw Failure(error.what());
			}
			return out;
		}
		out.tracked_read = ReadPairs(PrintCommand(plan::SelectCommand(plan::SelectColumns(out.track, columns))),
		                             "'" + out.track + "'");
		out.rows_read = ReadPairs(PrintCommand(plan::SelectCommand(plan::SelectColumns(table, columns))),
		                          "'" + table + "'");
		return out;
	}

	// True when every column `probe` answers (no rows) holds keys the
	// dictionary keeps as integers, which DuckDB's threads can then read
	// straight into a bit matrix. A failing probe throws InternalSqlError.
	bool IntegerKeys(const std::string &probe, const std::string &what) {
		bool integers = true;
		sql_.Scan(
		    probe,
		    [&](const std::vector<duckdb_type> &types) {
			    for (auto type : types) {
				    KeyReader reader(type, what);
				    integers = integers && type != DUCKDB_TYPE_VARCHAR && type != DUCKDB_TYPE_UBIGINT;
			    }
		    },
		    [](duckdb_data_chunk) {});
		return integers;
	}

	// The pairs of two key columns of `first` and of `second` (rows with a
	// missing key skipped), read in one statement by DuckDB's threads straight
	// into two bit matrices.
	// `rows` gets how many rows each table holds, missing keys included. A
	// failing read throws InternalSqlError, the keys untouched.
	std::pair<memory::PairSet, memory::PairSet> CollectBoth(const std::string &first, const std::string &second,
	                                                        const std::vector<std::string> &columns,
	                                                        const std::string &what,
	                                                        std::array<std::optional<size_t>, 2> &rows) {
		std::pair<memory::PairSet, memory::PairSet> sets {memory::PairSet(keys_.Size()), memory::PairSet(keys_.Size())};
		memory::PairCollector first_collector(keys_, sets.first), second_collector(keys_, sets.second);
		{
			OpenCollector first_open(first_collector), second_open(second_collector);
			auto read = [&](const OpenCollector &open, const std::string &from, const std::string &alias) {
				return plan::MakeDerived(open.Read(plan::MakeScan({from}, "r"), "r", columns[0], columns[1]), alias);
			};
			// the collectors' sums are asked for too: a column nobody reads is
			// never computed, and the collectors would be called for no row
			std::vector<plan::ProjectItem> items;
			items.push_back({plan::MakeColumn("a", "rows"), "a"});
			items.push_back({plan::MakeColumn("b", "rows"), "b"});
			items.push_back({plan::MakeColumn("a", "n"), "a_n"});
			items.push_back({plan::MakeColumn("b", "n"), "b_n"});
			auto both = plan::MakeStatement(
			    plan::MakeProject(plan::MakeJoin(plan::JoinKind::Cross, read(first_open, first, "a"),
			                                     read(second_open, second, "b"), nullptr),
			                      std::move(items)));
			try {
				sql_.Scan(
				    PrintCommand(plan::SelectCommand(std::move(both))), [](const std::vector<duckdb_type> &) {},
				    [&](duckdb_data_chunk chunk) {
					    if (duckdb_data_chunk_get_size(chunk) == 1) {
						    for (idx_t c = 0; c < 2; ++c) {
							    // count(*) is a BIGINT, never NULL
							    rows[c] = size_t(static_cast<const int64_t *>(
							        duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, c)))[0]);
						    }
					    }
				    });
			} catch (const InternalSqlError &error) {
				throw InternalSqlError("reading " + what + ": " + error.what());
			}
		}
		// keys neither relation read before: new codes (the sets grow when classified)
		first_collector.Finish(keys_);
		second_collector.Finish(keys_);
		return sets;
	}

	// Splits the table's rows into those stored by hand (facts the rules
	// start from) and those derived last time.
	void Classify(Previous &previous, memory::Relation &relation) {
		size_t nodes = keys_.Size();
		auto settle = [&](memory::PairSet &set, std::optional<std::vector<std::pair<Code, Code>>> &read) {
			if (!read) {
				set.Grow(nodes); // codes given since it was read
				return;
			}
			set = memory::PairSet(nodes);
			for (auto [left, right] : *read) {
				set.Insert(left, right);
			}
			read.reset();
		};
		settle(previous.tracked, previous.tracked_read);
		settle(previous.rows, previous.rows_read);
		relation.Reset(nodes);
		for (auto [left, right] : memory::SelectPairs(previous.rows, {}, {&previous.tracked})) {
			relation.Add(left, right); // stored by hand
		}
		relation.existing = relation.pairs.size();
	}

	// A relation no rule of the stratum writes, read by `query` (two columns,
	// s and t) once for every rule reading the same text.
	size_t BaseRelation(const DatalogWrite &write, const bound::Statement &query,
	                    std::vector<memory::Relation> &relations, std::vector<bool> &recursive,
	                    std::map<std::string, size_t> &relation_of) {
		auto text = CompileQuery(write, query, catalog_);
		auto [at, inserted] = relation_of.emplace("\x01" + text, relations.size());
		if (inserted) {
			relations.emplace_back();
			recursive.push_back(false);
			queued_.push_back({text, write.rule, relations.size() - 1});
		}
		return at->second;
	}

	// One read of a statement reading several: its text (columns s and t
	// in order) and what its failure names.
	struct Member {
		std::string text, what;
	};

	// A base relation's read, put off until every rule is shaped.
	struct QueuedRead {
		std::string text, rule;
		size_t relation;
	};
	std::vector<QueuedRead> queued_;

	// Reads the queued base relations, and the previous rows of each head
	// whose table held few rows last time (into `previous`), in one statement
	// (DuckDB costs a good part of a millisecond a statement, however small):
	// each read is a member of a UNION ALL tagged by its place, giving its two
	// key columns in columns of its own, so keys of different types are never
	// cast to one. Where that statement fails (a track table not made yet, a
	// key of a type the road cannot read) each read runs alone as before and
	// words its own failure.
	// `sources`, where given, is the read of the relation whose keys restrict
	// the stratum's one head: its previous rows are those of these keys (a
	// semi-join on the left column), read here whatever the table held.
	// `without_heads`: the heads' previous rows are read apart, not here.
	void ReadQueued(std::vector<memory::Relation> &relations,
	                const std::map<std::string, std::vector<std::string>> &written,
	                std::map<std::string, Previous> &previous, const std::string *sources = nullptr,
	                bool without_heads = false) {
		std::vector<Member> members;
		for (auto &read : queued_) {
			members.push_back({read.text, "rule '" + read.rule + "'"});
		}
		std::vector<std::string> small_heads;
		for (auto &[table, columns] : written) {
			if (without_heads || (!sources && !HeldFewRows(table))) {
				continue;
			}
			small_heads.push_back(table);
			for (auto &from : {TrackTable(WriteOf(table)), table}) {
				auto rows = plan::MakeScan({from}, "r");
				if (sources) {
					rows = plan::MakeFilter(
					    std::move(rows),
					    plan::ExistsIn(SqlRows(*sources, "m"), plan::MakeCompare(plan::CompareOp::Eq,
					                                                         plan::MakeColumn("m", "s"),
					                                                         plan::MakeColumn("r", columns[0]))));
				}
				members.push_back({PrintCommand(plan::SelectCommand(Select(std::move(rows), "r", columns))),
				                   "'" + from + "'"});
			}
		}
		std::vector<std::vector<std::pair<Code, Code>>> pairs;
		std::vector<size_t> counted;
		bool read = false;
		if (members.size() > 1) {
			try {
				std::tie(pairs, counted) = ReadTagged(members);
				read = true;
			} catch (const InternalSqlError &) {
			} catch (const NotTaken &) {
			}
		}
		// A base relation takes its pairs as read, repeats and all: its
		// membership is only ever made where it is used, by the fixpoint's
		// reset of every relation once all keys are known, and a sparse
		// closure's search needs none (it marks the nodes it visits).
		size_t at = 0;
		for (auto &queued : queued_) {
			auto &relation = relations[queued.relation];
			auto take = [&relation](const std::vector<std::pair<Code, Code>> &read_pairs) {
				relation.pairs.insert(relation.pairs.end(), read_pairs.begin(), read_pairs.end());
			};
			if (read) {
				take(pairs[at++]);
			} else {
				rule_ = queued.rule;
				take(ReadPairs(queued.text, "rule '" + queued.rule + "'"));
				rule_.clear();
			}
			relation.existing = relation.pairs.size();
		}
		queued_.clear();
		if (!read) {
			return;
		}
		for (auto &table : small_heads) {
			auto &out = previous[table];
			out.track = TrackTable(WriteOf(table));
			out.tracked_read = std::move(pairs[at]);
			out.tracked_held = counted[at++];
			out.rows_read = std::move(pairs[at]);
			out.rows_held = counted[at++];
		}
	}

	// A restricted closure's previous rows: those of the track table and of
	// the table whose left key is one of the source keys `sources` holds as
	// pairs (x, x), in one statement. A few keys are written out as values,
	// which DuckDB checks against each row group's bounds before it reads the
	// group (a large table is kept in key order); many are joined with the
	// relation's own read (`sources_sql`).
	void ReadPreviousOfSources(const std::string &table, const std::vector<std::string> &columns,
	                           const memory::Relation &sources, const std::string &sources_sql, Previous &out) {
		constexpr size_t kKeysWritten = 256;
		std::vector<Code> codes;
		for (auto [a, b] : sources.pairs) {
			if (a == b) {
				codes.push_back(a);
			}
		}
		std::sort(codes.begin(), codes.end());
		codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
		auto of_sources = [&](plan::RelPtr rows) {
			auto left = plan::MakeColumn("r", columns[0]);
			if (codes.size() > kKeysWritten) {
				return plan::MakeFilter(std::move(rows),
				                        plan::ExistsIn(SqlRows(sources_sql, "m"),
				                                       plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn("m", "s"),
				                                                         std::move(left))));
			}
			auto in = std::make_unique<plan::Scalar>();
			in->kind = plan::ScalarKind::In;
			in->args.push_back(std::move(left));
			for (auto code : codes) {
				in->args.push_back(keys_.Textual()
				                       ? plan::MakeLiteral(plan::LiteralKind::String, keys_.TextAt(code))
				                       : plan::MakeLiteral(plan::LiteralKind::Number, std::to_string(keys_.IntegerAt(code))));
			}
			if (codes.empty()) {
				return plan::MakeFilter(std::move(rows), plan::MakeLiteral(plan::LiteralKind::False));
			}
			return plan::MakeFilter(std::move(rows), std::move(in));
		};
		out.track = TrackTable(WriteOf(table));
		std::vector<Member> members;
		for (auto &from : {out.track, table}) {
			members.push_back({PrintCommand(plan::SelectCommand(Select(of_sources(plan::MakeScan({from}, "r")), "r", columns))),
			                   "'" + from + "'"});
		}
		std::vector<std::vector<std::pair<Code, Code>>> pairs;
		std::vector<size_t> counted;
		try {
			std::tie(pairs, counted) = ReadTagged(members);
		} catch (const InternalSqlError &) {
			// the track table is missing before the head's first evaluation
			Exec(CreateTrackTableCommand(WriteOf(table)));
			try {
				std::tie(pairs, counted) = ReadTagged(members);
			} catch (const InternalSqlError &error) {
				throw Failure(error.what());
			}
		}
		out.tracked_read = std::move(pairs[0]);
		out.tracked_held = counted[0];
		out.rows_read = std::move(pairs[1]);
		out.rows_held = counted[1];
	}

	// A union of the members' keys that turned out of no integer type: keys
	// of two kinds may have met in it (the integer 7 as the text '7').
	struct NotIntegers {};

	// The pairs of each member's two columns (rows with a missing key left
	// out) and how many rows each member gave, read in one statement. A
	// failing read throws InternalSqlError, or NotTaken for keys the road
	// cannot read; keys met before the failure keep their codes.
	std::pair<std::vector<std::vector<std::pair<Code, Code>>>, std::vector<size_t>>
	ReadTagged(const std::vector<Member> &members) {
		try {
			return ReadTagged(members, true);
		} catch (const NotIntegers &) {
			return ReadTagged(members, false);
		}
	}

	// `shared`: every member's keys in the same two columns, which DuckDB reads
	// about twice as fast as a pair of columns each; the union's types must
	// then be integers (any width: the dictionary keeps each as a 64-bit
	// number), else NotIntegers is thrown before a row is read. Otherwise
	// each member gives its keys in columns of its own, the others NULL.
	std::pair<std::vector<std::vector<std::pair<Code, Code>>>, std::vector<size_t>>
	ReadTagged(const std::vector<Member> &members, bool shared) {
		std::string text;
		for (size_t m = 0; m < members.size(); ++m) {
			text += m ? " UNION ALL SELECT " : "SELECT ";
			text += "CAST(" + std::to_string(m) + " AS UINTEGER) AS \"i\"";
			for (size_t k = 0; k < (shared ? 1 : members.size()); ++k) {
				auto name = std::to_string(k);
				text += shared || k == m ? ", \"q\".\"s\" AS \"s" + name + "\", \"q\".\"t\" AS \"t" + name + "\""
				                         : ", NULL AS \"s" + name + "\", NULL AS \"t" + name + "\"";
			}
			text += " FROM (" + members[m].text + ") AS \"q\"(\"s\", \"t\")";
		}
		std::vector<std::vector<std::pair<Code, Code>>> pairs(members.size());
		std::vector<size_t> counted(members.size(), 0);
		std::vector<KeyReader> readers;
		// As ReadPairs does: the first read of integer keys gives them their
		// codes in key order.
		bool in_order = keys_.Size() == 0;
		std::vector<std::vector<std::pair<int64_t, int64_t>>> raw(members.size());
		sql_.Scan(
		    text,
		    [&](const std::vector<duckdb_type> &types) {
			    for (size_t c = 1; c < types.size(); ++c) {
				    if (shared && KeyKindOf(types[c]) != KeyKind::INTEGER) {
					    throw NotIntegers {};
				    }
				    readers.emplace_back(types[c], members[shared ? 0 : (c - 1) / 2].what);
				    in_order = in_order && types[c] == DUCKDB_TYPE_BIGINT;
			    }
		    },
		    [&](duckdb_data_chunk chunk) {
			    idx_t n = duckdb_data_chunk_get_size(chunk);
			    auto *tags = static_cast<const uint32_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
			    // Each key column's vector, data and validity, looked up once a chunk.
			    size_t key_columns = 2 * (shared ? 1 : members.size());
			    std::vector<duckdb_vector> vectors(key_columns);
			    std::vector<const int64_t *> data(key_columns);
			    std::vector<uint64_t *> validity(key_columns);
			    for (size_t c = 0; c < key_columns; ++c) {
				    vectors[c] = duckdb_data_chunk_get_vector(chunk, 1 + c);
				    data[c] = static_cast<const int64_t *>(duckdb_vector_get_data(vectors[c]));
				    validity[c] = duckdb_vector_get_validity(vectors[c]);
			    }
			    for (idx_t row = 0; row < n; ++row) {
				    size_t m = tags[row];
				    ++counted[m];
				    size_t at = shared ? 0 : m;
				    if (in_order) {
					    auto *va = validity[2 * at], *vb = validity[2 * at + 1];
					    if ((!va || duckdb_validity_row_is_valid(va, row)) &&
					        (!vb || duckdb_validity_row_is_valid(vb, row))) {
						    raw[m].emplace_back(data[2 * at][row], data[2 * at + 1][row]);
					    }
					    continue;
				    }
				    auto x = readers[2 * at].Read(vectors[2 * at], row, keys_, true);
				    auto y = readers[2 * at + 1].Read(vectors[2 * at + 1], row, keys_, true);
				    if (x && y) {
					    pairs[m].emplace_back(*x, *y);
				    }
			    }
		    });
		if (in_order) {
			std::vector<std::pair<int64_t, int64_t>> all;
			for (auto &member : raw) {
				all.insert(all.end(), member.begin(), member.end());
			}
			if (!all.empty()) {
				EncodeInOrder(all);
			}
			for (size_t m = 0; m < members.size(); ++m) {
				for (auto [x, y] : raw[m]) {
					pairs[m].emplace_back(keys_.Encode(x), keys_.Encode(y));
				}
			}
		}
		return {std::move(pairs), std::move(counted)};
	}

	// The concept of a variable of the body that has one key column.
	const ConceptEntry &SingleKeyConcept(const DatalogWrite &write, const std::string &alias) {
		auto &concepts = aliases_[&write];
		auto found = concepts.find(alias);
		auto *entry = found == concepts.end() ? nullptr : FindConcept(catalog_, found->second);
		if (!entry || entry->key_columns.size() != 1) {
			Refuse(write, "variable '" + alias + "' is not of a concept with one key");
		}
		return *entry;
	}

	// The rows of the variable's concept as pairs (key, key): the range SQL
	// gives a variable that no relationship call binds, as an atom on it.
	memory::Atom RangeAtom(const DatalogWrite &write, const std::string &alias, size_t variable,
	                       std::vector<memory::Relation> &relations, std::vector<bool> &recursive,
	                       std::map<std::string, size_t> &relation_of) {
		auto &entry = SingleKeyConcept(write, alias);
		auto &key = entry.key_columns.front();
		// named alike whatever the rule calls the variable, so rules share the read
		bound::Statement statement;
		statement.query = std::make_unique<bound::Query>();
		statement.query->projections.push_back(bound::MakeAlias("s", bound::MakeColumnRef(key, "a")));
		statement.query->projections.push_back(bound::MakeAlias("t", bound::MakeColumnRef(key, "a")));
		statement.query->concepts.push_back(VariableOf("a", aliases_[&write].at(alias)));
		return {BaseRelation(write, statement, relations, recursive, relation_of), variable, variable};
	}

	// The kinds of the concepts' key columns, read from their tables'
	// definitions in one statement (no rows): a concept's once per run.
	std::vector<KeyKind> KeyKindsOf(const DatalogWrite &write, const std::vector<const ConceptEntry *> &entries) {
		std::vector<const ConceptEntry *> unread;
		auto &kept = KeyKindsKept();
		if (catalog_.version != 0) {
			std::lock_guard lock(kept.mutex);
			if (kept.version == catalog_.version) {
				for (auto *entry : entries) {
					auto known = kept.kinds.find(entry->name);
					if (known != kept.kinds.end()) {
						key_kinds_.emplace(known->first, known->second);
					}
				}
			}
		}
		for (auto *entry : entries) {
			if (!key_kinds_.count(entry->name) &&
			    std::find(unread.begin(), unread.end(), entry) == unread.end()) {
				unread.push_back(entry);
			}
		}
		if (!unread.empty()) {
			plan::RelPtr tables;
			std::vector<plan::ProjectItem> items;
			for (size_t i = 0; i < unread.size(); ++i) {
				auto none = plan::LimitZero(plan::SelectColumns(unread[i]->table, {unread[i]->key_columns.front()}));
				auto alias = "k" + std::to_string(i);
				auto table = plan::MakeDerived(std::move(none), alias);
				tables = tables ? plan::MakeJoin(plan::JoinKind::Cross, std::move(tables), std::move(table), nullptr)
				                : std::move(table);
				items.push_back({plan::MakeColumn(alias, unread[i]->key_columns.front()), alias});
			}
			try {
				auto probe = plan::MakeStatement(plan::MakeProject(std::move(tables), std::move(items)));
				sql_.Scan(
				    PrintCommand(plan::SelectCommand(std::move(probe))),
				    [&](const std::vector<duckdb_type> &types) {
					    for (size_t i = 0; i < unread.size(); ++i) {
						    if (auto kind = KeyKindOf(types.at(i))) {
							    key_kinds_[unread[i]->name] = *kind;
						    }
					    }
				    },
				    [](duckdb_data_chunk) {});
			} catch (const InternalSqlError &) {
				// a key the road cannot read: SQL compares it
			}
			if (catalog_.version != 0) {
				std::lock_guard lock(kept.mutex);
				if (kept.version != catalog_.version) {
					kept.version = catalog_.version;
					kept.kinds.clear();
				}
				for (auto *entry : unread) {
					auto known = key_kinds_.find(entry->name);
					if (known != key_kinds_.end()) {
						kept.kinds[known->first] = known->second;
					}
				}
			}
		}
		std::vector<KeyKind> kinds;
		for (auto *entry : entries) {
			auto known = key_kinds_.find(entry->name);
			if (known == key_kinds_.end()) {
				Refuse(write, "the key of concept '" + entry->name + "' is neither an integer nor a text");
			}
			kinds.push_back(known->second);
		}
		return kinds;
	}


	// The rule of a body made of relationship calls, variables that must
	// differ and equalities between variables' keys; the relations it reads
	// are added to `relations`, base ones read now. Variables whose keys are
	// equated are one variable; one that no relationship call binds ranges
	// over its concept's rows, as in SQL.
	memory::Rule ShapeRule(const DatalogWrite &write, const std::map<std::string, std::vector<std::string>> &written,
	                       std::vector<memory::Relation> &relations, std::vector<bool> &recursive,
	                       std::map<std::string, size_t> &relation_of) {
		auto &query = *write.body->query;
		if (!query.group_keys.empty() || query.rollup || !query.ctes.empty()) {
			Refuse(write, "its body groups or holds subqueries");
		}
		if (query.options.limit || query.options.bottom || !query.options.sort_keys.empty()) {
			Refuse(write, "its body holds a limit or a sort");
		}
		auto is_inequality = [](const Expr &filter) {
			return filter.kind == ExprKind::Compare && filter.compare == bound::CompareOp::NotEq &&
			       filter.args.size() == 2 && filter.args[0].kind == ExprKind::Variable &&
			       filter.args[1].kind == ExprKind::Variable;
		};
		datalog::AliasClasses same;
		std::set<std::string> named; // aliases an equality or an inequality names
		for (auto &filter : query.filters) {
			if (auto equated = datalog::KeyEquality(catalog_, aliases_[&write], filter)) {
				same.Unite(equated->first, equated->second);
				named.insert(equated->first);
				named.insert(equated->second);
			}
		}
		// Keys of two kinds never meet in the dictionary as SQL's comparison
		// of them would (text '07' against the integer 7, say).
		std::vector<const ConceptEntry *> entries;
		for (auto &alias : named) {
			entries.push_back(&SingleKeyConcept(write, alias));
		}
		auto kinds = KeyKindsOf(write, entries);
		std::map<std::string, KeyKind> class_kind;
		size_t at_alias = 0;
		for (auto &alias : named) {
			auto kind = kinds[at_alias++];
			auto [at, inserted] = class_kind.emplace(same.Root(alias), kind);
			if (!inserted && at->second != kind) {
				Refuse(write, "its body equates the keys of variables of an integer and a text key");
			}
		}
		std::map<std::string, size_t> variables; // by the alias naming each class
		auto variable = [&](const std::string &alias) {
			return variables.emplace(same.Root(alias), variables.size()).first->second;
		};
		memory::Rule rule;
		std::set<std::string> called; // aliases a relationship call binds
		for (auto &filter : query.filters) {
			if (is_inequality(filter)) {
				auto &a = filter.args[0].name, &b = filter.args[1].name;
				if (a != b && same.Root(a) == same.Root(b)) {
					Refuse(write, "its body requires variables it equates to differ");
				}
				rule.distinct.emplace_back(variable(a), variable(b));
				named.insert(a);
				named.insert(b);
				continue;
			}
			if (datalog::KeyEquality(catalog_, aliases_[&write], filter)) {
				continue; // its variables are one
			}
			if (filter.kind != ExprKind::RelationshipCall) {
				Refuse(write, std::string("its body holds a condition of kind ") + bound::ExprKindName(filter.kind));
			}
			auto atom = ReadAtom(write, filter);
			called.insert(atom.left);
			called.insert(atom.right);
			memory::Atom shaped {0, variable(atom.left), variable(atom.right)};
			auto columns = written.find(atom.table);
			if (columns != written.end()) {
				// The recursion's own table: the atom must read its pairs and nothing else.
				auto read = PlainPairRead(CompilePlanOf(write, atom.query), atom.table);
				if (!read) {
					Refuse(write, "its read of '" + atom.table + "' is more than the table's pairs");
				}
				if (*read == std::pair {columns->second[1], columns->second[0]}) {
					std::swap(shaped.left, shaped.right);
				} else if (*read != std::pair {columns->second[0], columns->second[1]}) {
					Refuse(write, "its read of '" + atom.table + "' takes other columns than its heads write");
				}
				shaped.relation = relation_of.at(atom.table);
			} else {
				shaped.relation = BaseRelation(write, atom.query, relations, recursive, relation_of);
			}
			rule.body.push_back(shaped);
		}
		if (rule.body.empty()) {
			Refuse(write, "its body reads no relationship");
		}
		// A variable no call binds ranges over its concept's rows in SQL; left
		// unbound the join would let every row through.
		for (auto &alias : named) {
			if (!called.count(alias)) {
				rule.body.push_back(RangeAtom(write, alias, variable(alias), relations, recursive, relation_of));
			}
		}
		std::vector<size_t> head;
		for (auto &projection : query.projections) {
			auto &value = bound::StripAlias(projection);
			auto at = variables.find(same.Root(value.value));
			if (value.kind != ExprKind::Column || at == variables.end()) {
				Refuse(write, "its head names a variable no relationship call of its body binds");
			}
			head.push_back(at->second);
		}
		rule.head = relation_of.at(write.table);
		rule.head_left = head.at(0);
		rule.head_right = head.at(1);
		rule.variables = variables.size();
		return rule;
	}

	// What to write into a relation's table once its fixpoint is found; the
	// relation's pairs may be taken. Safe on another thread than the
	// statements': it runs no SQL and reads the keys only.
	PairDifference ChoosePairDifference(memory::Relation &relation, const Previous &previous) {
		PairDifference difference;
		difference.rows_after = relation.pairs.size() + relation.ungathered;
		if (previous.rows_held == 0 && previous.tracked_held == 0) {
			// Nothing held or tracked (a first evaluation, say): every member
			// is new. A rebuild takes them from the matrix in key order.
			difference.rows_before = 0;
			difference.track_inserted = true;
			auto &members = relation.members;
			if (RebuildChosen(difference.rows_after, difference.rows_after) && members.Matrix() &&
			    members.Nodes() == keys_.Size()) {
				if (keys_.Textual()) {
					difference.insert = datalog::MatrixPairsInKeyOrder(members, datalog::KeyRanks(keys_));
				} else {
					difference.ranked = datalog::RankMatrix(members, datalog::KeyRanks(keys_));
				}
				difference.key_ordered = true;
				return difference;
			}
			// the members, every one of them derived
			difference.insert = relation.ungathered ? memory::SelectPairs(members, {}, {}) : std::move(relation.pairs);
		} else {
			ChooseChangedPairs(relation, previous, difference);
		}
		if (RebuildChosen(difference.rows_after, difference.insert.size(), difference.remove.size())) {
			datalog::SortByKeyOrder(difference.insert, datalog::KeyRanks(keys_));
			difference.key_ordered = true;
		}
		return difference;
	}

	void ChooseChangedPairs(const memory::Relation &relation, const Previous &previous, PairDifference &difference) {
		// The relation's members are the rows stored by hand and those derived
		// now; the table's rows are those stored by hand and those derived
		// last time (in the track table); the two share only the hand-stored.
		// The members stand for the derived rows in the difference rule: the
		// rows stored by hand among them are held and untracked, so no change
		// of the rule picks them either way.
		auto &members = relation.members;
		auto to = [&](datalog::Change change) {
			return datalog::RowsTo(change, members, previous.tracked, previous.rows, SelectPairSets);
		};
		difference.insert = to(datalog::Change::Insert);
		difference.remove = to(datalog::Change::Remove);
		difference.hand.assign(relation.pairs.begin(), relation.pairs.begin() + std::ptrdiff_t(relation.existing));
		// not counted: the kept rows are copied whatever they are
		difference.rows_before = previous.rows_held.value_or(SIZE_MAX);
		difference.track = [to](std::vector<std::pair<Code, Code>> &insert, std::vector<std::pair<Code, Code>> &remove) {
			insert = to(datalog::Change::Track);
			remove = to(datalog::Change::Untrack);
		};
	}
	// True when the write's body holds relationship calls and nothing else
	// but variables that must differ (the shape ShapeRule takes).
	static bool JoinsRelationships(const DatalogWrite &write) {
		auto &filters = write.body->query->filters;
		return !filters.empty() && std::all_of(filters.begin(), filters.end(), [](const Expr &filter) {
			       return filter.kind == ExprKind::RelationshipCall ||
			              (filter.kind == ExprKind::Compare &&
			               (filter.compare == bound::CompareOp::NotEq || filter.compare == bound::CompareOp::Eq));
		       });
	}
};

} // namespace

int64_t EvaluatePairs(SqlSession &sql, const CatalogSnapshot &catalog, const DatalogStratum &stratum,
                      const CompileOptions &options, const std::string &write) {
	return PairsRun(sql, catalog, stratum, options, write).Run();
}

} // namespace drev::memory_run
