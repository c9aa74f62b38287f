// The in-memory road's sparse closure of one table (memory::SparseClosure):
// its previous rows read as lists, the closure searched and the difference
// taken key by key over indexes, never through a bit matrix over every pair.
#include "datalog/difference_rule.hpp"
#include "datalog/memory_run_shared.hpp"

namespace drev::memory_run {

namespace {

// The selection the difference rule runs over indexes of pairs.
std::vector<std::pair<Code, Code>> SelectIndexed(const memory::PairIndex &of,
                                                 const std::vector<const memory::PairIndex *> &in,
                                                 const std::vector<const memory::PairIndex *> &out) {
	return memory::SelectListed(of, in, out);
}

class SparseClosureRun : public MemoryStratum {
public:
	explicit SparseClosureRun(MemoryStratum &&state) : MemoryStratum(std::move(state)) {
	}


	// A sparse closure of one table (memory::SparseClosure): the previous rows
	// read as lists and indexed by left key, the closure searched, and the
	// difference taken key by key over the indexes, never through a bit matrix
	// over every pair of keys.
	int64_t RunSparseClosure(const std::string &table, const std::vector<std::string> &columns,
	                         const std::vector<memory::Rule> &rules, std::vector<memory::Relation> &relations,
	                         const std::vector<bool> &recursive, size_t head,
	                         const std::vector<std::pair<size_t, std::vector<std::pair<Code, Code>>>> &seeded,
	                         std::optional<PreviousLists> read_before) {
		std::string track_table;
		for (auto &write : stratum_.writes) {
			if (write.table == table) {
				track_table = TrackTable(write);
				rule_ = write.rule;
				break;
			}
		}
		std::vector<std::pair<Code, Code>> tracked, rows;
		if (read_before) {
			tracked = std::move(read_before->tracked);
			rows = std::move(read_before->rows);
		} else {
			// every row read: the difference takes the whole table, as an unrestricted one does
			restricted_ = false;
			ReadPreviousLists(table, columns, track_table, tracked, rows);
		}
		rule_.clear();
		clock_.Mark("previous rows read");
		size_t nodes = keys_.Size();
		using Pairs = std::vector<std::pair<Code, Code>>;
		memory::PairIndex tracked_index(nodes, {&tracked}), rows_index(nodes, {&rows});
		// The table's rows the track table lacks were stored by hand: facts the rules start from.
		PairDifference difference;
		difference.hand = memory::SelectListed(rows_index, {}, {&tracked_index});
		auto &facts = relations[head];
		facts.pairs = difference.hand;
		facts.existing = facts.pairs.size();
		for (auto &[index, pairs] : seeded) {
			relations[index].pairs.insert(relations[index].pairs.end(), pairs.begin(), pairs.end());
		}
		clock_.Mark("previous rows classified");
		// The closure, the difference and the key order a rebuild writes in,
		// all off the statements' thread while the table's shape is read.
		bool dense = false;
		std::optional<memory::PairIndex> members;
		bool first = rows.empty() && tracked.empty(); // every pair found is inserted
		std::atomic<size_t> found_so_far {0};
		std::optional<Pairs> kept_rows; // every row the table holds once written, where it may be kept
		auto search = [&] {
			auto start = std::chrono::steady_clock::now();
			// A first evaluation writes every pair found: found in the key order a rebuild writes in.
			auto ranks = datalog::KeyRanks(keys_);
			auto found = memory::SparseClosure(rules, relations, recursive, nodes, first ? &ranks : nullptr,
			                                   first ? &found_so_far : nullptr);
			StepClock::Aside("fixpoint alone", start);
			if (!found) {
				dense = true;
				return;
			}
			if (kept_reads_ && found->size() <= kKeptPairs) {
				kept_rows = *found;
			}
			start = std::chrono::steady_clock::now();
			difference.rows_before = rows.size();
			difference.rows_after = found->size();
			if (first) {
				// Nothing held or tracked before (the first evaluation, say): every
				// member is new, and the search gave them in key order.
				difference.insert = std::move(*found);
				difference.track_inserted = true;
				difference.key_ordered = true;
			} else {
				// The members are the rows stored by hand and those derived now; the
				// table's rows are those stored by hand and those derived last time.
				// The members stand for the derived rows in the difference rule (as in ChoosePairDifference).
				members.emplace(nodes, std::vector<const Pairs *> {&*found});
				found.reset();
				auto to = [&members, &tracked_index, &rows_index](datalog::Change change) {
					return datalog::RowsTo(change, *members, tracked_index, rows_index, SelectIndexed);
				};
				difference.insert = to(datalog::Change::Insert);
				difference.remove = to(datalog::Change::Remove);
				difference.track = [to](Pairs &insert, Pairs &remove) {
					insert = to(datalog::Change::Track);
					remove = to(datalog::Change::Untrack);
				};
			}
			if (!difference.key_ordered &&
			    RebuildChosen(difference.rows_after, difference.insert.size(), difference.remove.size())) {
				datalog::SortByKeyOrder(difference.insert, ranks);
				difference.key_ordered = true;
			}
			StepClock::Aside("difference chosen", start);
		};
		WhileReadingShapes({table}, search, first ? &found_so_far : nullptr);
		if (dense) {
			// more keys only make a closure sparser: it was taken with fewer
			throw std::logic_error("drev: a sparse closure became dense on reading its rows");
		}
		clock_.Mark("fixpoint");
		auto written = WriteDifference(table, columns, track_table, difference);
		if (!restricted_) {
			RememberRowsHeld(table, difference.rows_after);
		}
		clock_.Mark("written");
		if (kept_rows) {
			KeepEvaluated(table, relations, recursive, head, std::move(*kept_rows), std::nullopt,
			              std::move(difference.hand));
		}
		return written;
	}

private:
	// The pairs of the track table and of the table, in one statement read by
	// DuckDB's threads where the keys are integers.
	void ReadPreviousLists(const std::string &table, const std::vector<std::string> &columns,
	                       const std::string &track_table, std::vector<std::pair<Code, Code>> &tracked,
	                       std::vector<std::pair<Code, Code>> &rows) {
		auto collect = [&] {
			if (keys_.Textual()) {
				return false;
			}
			tracked.clear();
			rows.clear();
			memory::PairCollector from_track(keys_, tracked), from_table(keys_, rows);
			{
				OpenCollector open_track(from_track), open_table(from_table);
				try {
					auto both = plan::MakeSetOperation(
					    plan::SetOpKind::UnionAll,
					    open_track.Read(plan::MakeScan({track_table}, "r"), "r", columns[0], columns[1]),
					    open_table.Read(plan::MakeScan({table}, "r"), "r", columns[0], columns[1]));
					sql_.Execute(PrintCommand(plan::SelectCommand(std::move(both))));
				} catch (const InternalSqlError &) {
					return false;
				}
			}
			from_track.Finish(keys_);
			from_table.Finish(keys_);
			return true;
		};
		if (collect()) {
			return;
		}
		// The track table is missing before the head's first evaluation; keys
		// of other types than integers are read on one thread.
		Exec(CreateTrackTableCommand(WriteOf(table)));
		if (collect()) {
			return;
		}
		tracked = ReadPairs(PrintCommand(plan::SelectCommand(plan::SelectColumns(track_table, columns))),
		                    "'" + track_table + "'");
		rows = ReadPairs(PrintCommand(plan::SelectCommand(plan::SelectColumns(table, columns))), "'" + table + "'");
	}
};

} // namespace

int64_t EvaluateSparseClosure(MemoryStratum &&state, const std::string &table, const std::vector<std::string> &columns,
                              const std::vector<memory::Rule> &rules, std::vector<memory::Relation> &relations,
                              const std::vector<bool> &recursive, size_t head,
                              const std::vector<std::pair<size_t, std::vector<std::pair<Code, Code>>>> &seeded,
                              std::optional<PreviousLists> read_before) {
	return SparseClosureRun(std::move(state))
	    .RunSparseClosure(table, columns, rules, relations, recursive, head, seeded, std::move(read_before));
}

} // namespace drev::memory_run
