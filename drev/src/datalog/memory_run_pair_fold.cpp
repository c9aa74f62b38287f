// The in-memory road's fold of a relationship's value per pair
// (`rel(x, z, add(d OP w)) :- rel(x, y, d), ...`): each kept key's pairs
// folded on threads, sorted into the changes they make and written back.
#include "datalog/memory_run_folds.hpp"

namespace drev::memory_run {

namespace {

class PairFoldRun : public FoldShapes {
public:
	PairFoldRun(SqlSession &sql, const CatalogSnapshot &catalog, const DatalogStratum &stratum,
	            const CompileOptions &options, const std::string &write, const KeptGraphs &kept)
	    : FoldShapes(sql, catalog, stratum, options, write) {
		KeepEdgesIn(kept);
	}

	int64_t Run() {
		auto &first = stratum_.writes.front();
		memory::PairFoldProblem problem;
		problem.add = FoldAddOf(first.semiring_add);
		std::vector<std::string> seed_sql, edge_sql;
		std::vector<plan::Statement> edge_plans;
		problem.times = ShapeFolds(seed_sql, edge_sql, &edge_plans);
		size_t side = *carried_side_;
		auto &s = first.columns[0], &t = first.columns[1], &value = first.columns[2];
		auto &carried = side == 0 ? s : t, &node = side == 0 ? t : s;
		using Row = memory::PairFoldProblem::Row;
		std::vector<Row> stored, tracked_rows;
		auto what = "'" + first.table + "'";
		rule_ = first.rule;
		std::vector<FoldInput> inputs;
		for (auto &plan : edge_plans) {
			auto body = plan::MakeDerived(std::make_unique<plan::Statement>(std::move(plan)), "b");
			inputs.push_back({FoldSelect(std::move(body), "b", {"f", "t", "w", ""}, {false, false, true, false}), 2, 2,
			                  what, [&](const Code *codes, const double *weight) {
				                  problem.edges.push_back({codes[0], codes[1], Maybe(weight)});
			                  }});
			inputs.back().beside = true; // the bulk of the rows: read beside the rest
			inputs.back().reserve = [&](size_t rows) { problem.edges.reserve(problem.edges.size() + rows); };
		}
		for (auto &sql : seed_sql) {
			inputs.push_back({FoldSelect(SqlRows(sql, "b"), "b", {carried, node, value, ""}, {false, false, true, false}),
			                  2, 2, what, [&](const Code *codes, const double *v) {
				                  if (v) {
					                  problem.seeds.push_back({codes[0], codes[1], *v});
				                  }
			                  }});
		}
		// the bridge, its track table and its held table, each as (kept end, other end, value)
		auto pairs = [&](const std::string &from, bool with_value) {
			return FoldSelect(plan::MakeScan({from}, "r"), "r", {carried, node, "", with_value ? value : ""});
		};
		inputs.push_back({pairs(first.table, true), 2, 3, "'" + first.table + "." + first.columns[2] + "'",
		                  [&](const Code *codes, const double *v) { stored.push_back({codes[0], codes[1], Maybe(v)}); }});
		inputs.push_back({pairs(TrackTable(first), false), 2, 0, what, [&](const Code *codes, const double *) {
			                  tracked_rows.push_back({codes[0], codes[1], std::nullopt});
		                  }});
		std::vector<Row> held_rows;
		inputs.push_back({pairs(HeldTable(first), true), 2, 3, what, [&](const Code *codes, const double *v) {
			                  held_rows.push_back({codes[0], codes[1], Maybe(v)});
		                  }});
		auto gate = GateEdges(inputs, problem.edges);
		ReadFoldInputs(inputs, MakeTrackAndHeld(first), RecodeReadOrKept(problem.edges), gate ? &*gate : nullptr);
		rule_.clear();
		problem.keys = keys_.Size();
		// Pairs are looked up by slot: dense while keys^2 is small, else hashed.
		PairSlots stored_at(problem.keys, stored.size()), tracked(problem.keys, tracked_rows.size());
		for (size_t i = 0; i < stored.size(); ++i) {
			stored_at.Set(stored[i].carried, stored[i].node, int32_t(i));
		}
		for (auto &row : tracked_rows) {
			tracked.Set(row.carried, row.node, 1);
		}
		for (auto &row : stored) {
			if (tracked.Get(row.carried, row.node) < 0) {
				problem.held.push_back(row); // stored by hand: a fact the fold starts from
			}
		}
		for (auto &row : held_rows) {
			if (stored_at.Get(row.carried, row.node) >= 0 && tracked.Get(row.carried, row.node) >= 0) {
				problem.held.push_back(row); // stored by hand before a fold changed it: a fact as well
			}
		}
		// Derived now: pairs the fold gave another value than a hand-stored row
		// holds, or that no such row holds. The table and its track table are
		// brought to that: new pairs in, changed values set, pairs derived last
		// time and not now out (or, stored by hand before the fold first changed
		// them, back to the value they held). Keys are visited in the order of their values,
		// so pairs kept by their source come out in the table's key order.
		PairChangeCollector collector(side, problem.keys, stored, stored_at, tracked, tracked_rows, held_rows);
		auto ranks = datalog::KeyRanks(keys_);
		memory::PairFoldOptions options;
		options.max_rounds = kMaxSemiringRounds;
		options.ranks = &ranks;
		options.also_carried = collector.TrackedKeys();
		auto run = memory::FoldPairs(problem, options, collector);
		if (!run.settled) {
			throw MemoryRunError("rule '" + first.rule + "' reached no fixpoint after " +
			                     std::to_string(kMaxSemiringRounds) + " rounds");
		}
		auto changes = collector.Gather();
		if (side == 1) {
			InSourceOrder(changes[INSERT], ranks); // each source's targets are in order already
		}
		return WritePairValues(first, changes, stored.size());
	}

private:

	// What a fold per pair writes back, by kind, each row as (source, target):
	// values set, pairs added and taken away, pairs added to and taken from the
	// track table, the rows stored by hand the fold left as they were (or gave
	// back their value), and pairs stored by hand whose value the fold changes
	// first, with the value they held, added to and taken from the held table.
	enum PairChange : uint8_t { SET, INSERT, REMOVE, TRACK, UNTRACK, HAND, HOLD, UNHOLD, kPairChanges };
	using PairChangeRows = std::array<std::vector<StagedValues::Row>, kPairChanges>;

	// Sorts each kept key's pairs into the changes they make, on the thread
	// that folded the key; the changes come out in the order the keys were
	// visited in, so new pairs need no sort when the key order is theirs.
	class PairChangeCollector : public memory::PairFoldVisitor {
	public:
		using Row = memory::PairFoldProblem::Row;
		PairChangeCollector(size_t side, size_t keys, const std::vector<Row> &stored, const PairSlots &stored_at,
		                    const PairSlots &tracked, const std::vector<Row> &tracked_rows,
		                    const std::vector<Row> &held)
		    : side_(side), keys_(keys), stored_(stored), stored_at_(stored_at), tracked_(tracked), held_(held),
		      tracked_start_(keys + 1, 0) {
			for (size_t i = 0; i < held.size(); ++i) {
				held_at_[Slot(held[i].carried, held[i].node)] = i;
			}
			// The pairs tracked, grouped by kept key.
			for (auto &row : tracked_rows) {
				++tracked_start_[row.carried + 1];
			}
			for (size_t k = 0; k < keys; ++k) {
				tracked_start_[k + 1] += tracked_start_[k];
			}
			tracked_nodes_.resize(tracked_rows.size());
			std::vector<uint32_t> next(tracked_start_.begin(), tracked_start_.end() - 1);
			for (auto &row : tracked_rows) {
				tracked_nodes_[next[row.carried]++] = row.node;
			}
		}

		// Kept keys holding pairs derived before: they are visited even when nothing starts them now.
		std::vector<Code> TrackedKeys() const {
			std::vector<Code> out;
			for (Code key = 0; key < keys_; ++key) {
				if (tracked_start_[key] < tracked_start_[key + 1]) {
					out.push_back(key);
				}
			}
			return out;
		}

		void Prepare(size_t workers, size_t parts) override {
			workers_.clear();
			workers_.resize(workers);
			spans_.assign(parts, {});
		}

		void Visit(size_t worker, size_t part, const memory::FoldedKey &key) override {
			auto &own = workers_[worker];
			if (own.derived.empty()) {
				own.derived.assign(keys_, 0);
				own.removed.assign(keys_, 0);
			}
			auto &span = spans_[part];
			span.worker = uint32_t(worker);
			for (size_t kind = 0; kind < kPairChanges; ++kind) {
				span.begin[kind] = own.rows[kind].size();
			}
			uint32_t stamp = uint32_t(part + 1);
			Code carried = key.carried;
			auto add = [&](PairChange kind, Code node, std::optional<double> value) {
				own.rows[kind].push_back(side_ == 0 ? StagedValues::Row {carried, node, value}
				                                    : StagedValues::Row {node, carried, value});
			};
			for (auto node : key.nodes) {
				auto value = key.has_value[node] ? std::optional<double>(key.value[node]) : std::nullopt;
				auto at = stored_at_.Get(carried, node);
				bool was_tracked = tracked_.Get(carried, node) >= 0;
				if (at >= 0 && !was_tracked && stored_[at].value == value) {
					add(HAND, node, std::nullopt); // a hand-stored row the fold left as it was
					continue;
				}
				auto held = Held(carried, node);
				if (at >= 0 && held && held->value == value) {
					// The fold no longer beats the value stored by hand: it comes
					// back, and the pair is no longer derived (untracked below).
					if (stored_[at].value != value) {
						add(SET, node, value);
					}
					add(HAND, node, std::nullopt);
					continue;
				}
				own.derived[node] = stamp;
				if (at < 0) {
					add(INSERT, node, value);
					if (held) {
						add(UNHOLD, node, std::nullopt); // its row, stored by hand, was deleted since
					}
				} else if (stored_[at].value != value) {
					add(SET, node, value);
				}
				if (!was_tracked) {
					add(TRACK, node, std::nullopt);
					if (at >= 0) {
						add(HOLD, node, stored_[at].value); // changed for the first time: its value is kept
					}
				}
			}
			// Pairs derived before and not now go, from the table and the track
			// table; those stored by hand first stay (with the value they held).
			for (auto i = tracked_start_[carried]; i < tracked_start_[carried + 1]; ++i) {
				Code node = tracked_nodes_[i];
				if (own.derived[node] == stamp) {
					continue;
				}
				if (own.removed[node] == stamp) {
					continue; // a pair tracked twice is taken away once
				}
				own.removed[node] = stamp;
				if (Held(carried, node)) {
					add(UNHOLD, node, std::nullopt);
				} else if (stored_at_.Get(carried, node) >= 0) {
					add(REMOVE, node, std::nullopt);
				}
				add(UNTRACK, node, std::nullopt);
			}
			for (size_t kind = 0; kind < kPairChanges; ++kind) {
				span.end[kind] = own.rows[kind].size();
			}
		}

		// Every change by kind, the keys in the order they were visited in.
		PairChangeRows Gather() {
			PairChangeRows out;
			for (size_t kind = 0; kind < kPairChanges; ++kind) {
				size_t total = 0;
				for (auto &own : workers_) {
					total += own.rows[kind].size();
				}
				out[kind].reserve(total);
				for (auto &span : spans_) {
					auto &rows = workers_[span.worker].rows[kind];
					out[kind].insert(out[kind].end(), rows.begin() + std::ptrdiff_t(span.begin[kind]),
					                 rows.begin() + std::ptrdiff_t(span.end[kind]));
				}
				for (auto &own : workers_) {
					own.rows[kind] = {};
				}
			}
			return out;
		}

	private:
		struct Worker {
			PairChangeRows rows;
			std::vector<uint32_t> derived, removed; // stamped with the part in hand
		};
		struct Span {
			uint32_t worker = 0;
			std::array<size_t, kPairChanges> begin {}, end {};
		};
		static uint64_t Slot(Code carried, Code node) {
			return (uint64_t(carried) << 32) | node;
		}
		// The row of the held table for the pair, if any.
		const Row *Held(Code carried, Code node) const {
			if (held_.empty()) {
				return nullptr;
			}
			auto at = held_at_.find(Slot(carried, node));
			return at == held_at_.end() ? nullptr : &held_[at->second];
		}

		size_t side_, keys_;
		const std::vector<Row> &stored_;
		const PairSlots &stored_at_, &tracked_;
		const std::vector<Row> &held_;
		std::unordered_map<uint64_t, size_t> held_at_;
		std::vector<uint32_t> tracked_start_;
		std::vector<Code> tracked_nodes_;
		std::vector<Worker> workers_;
		std::vector<Span> spans_;
	};


	// Orders rows by their source's rank, keeping the order within a source (counting sort).
	static void InSourceOrder(std::vector<StagedValues::Row> &rows, const std::vector<Code> &ranks) {
		if (rows.size() < 2) {
			return;
		}
		std::vector<size_t> start(ranks.size() + 1, 0);
		for (auto &row : rows) {
			++start[ranks[row.a] + 1];
		}
		for (size_t r = 0; r < ranks.size(); ++r) {
			start[r + 1] += start[r];
		}
		std::vector<StagedValues::Row> out(rows.size());
		for (auto &row : rows) {
			out[start[ranks[row.a]]++] = row;
		}
		rows.swap(out);
	}

	// Applies `changes` in one script; answers the rows of the table added,
	// changed or taken away.
	int64_t WritePairValues(const DatalogWrite &write, PairChangeRows &changes, size_t rows_before) {
		if (changes[SET].empty() && changes[INSERT].empty() && changes[REMOVE].empty() && changes[TRACK].empty() &&
		    changes[UNTRACK].empty() && changes[HOLD].empty() && changes[UNHOLD].empty()) {
			return 0;
		}
		// One source of rows per kind of change, each as g(s, t, v).
		std::vector<std::unique_ptr<StagedValues>> staged;
		std::vector<std::unique_ptr<OpenRowSource>> open(kPairChanges);
		for (size_t kind = 0; kind < kPairChanges; ++kind) {
			staged.push_back(std::make_unique<StagedValues>(*this, 2));
			staged.back()->rows.swap(changes[kind]);
			if (!staged.back()->rows.empty()) {
				open[kind] = std::make_unique<OpenRowSource>(*staged.back());
			}
		}
		auto rows = [&](PairChange kind) { return open[kind]->Rows("g", {"s", "t", "v"}); };
		auto count = [&](PairChange kind) { return staged[kind]->rows.size(); };
		auto has = [&](PairChange kind) { return count(kind) > 0; };
		int64_t written = int64_t(count(SET) + count(INSERT) + count(REMOVE));
		auto &table = write.table, &s = write.columns[0], &t = write.columns[1], &value = write.columns[2];
		auto track = TrackTable(write), held_table = HeldTable(write);
		// The table's row `alias` is a pair of the change's rows.
		auto match = [&](const std::string &alias, PairChange kind) {
			return plan::ExistsIn(rows(kind), SamePair(alias, s, t, "g", "s", "t"));
		};
		auto select = [&](PairChange kind, std::vector<std::string> columns) {
			return Select(rows(kind), "g", columns);
		};
		std::vector<plan::Command> track_statements, held_statements;
		if (has(UNTRACK)) {
			track_statements.push_back(plan::DeleteWhere(track, "r", match("r", UNTRACK)));
		}
		if (has(TRACK)) {
			track_statements.push_back(plan::InsertSelect(track, {s, t}, select(TRACK, {"s", "t"})));
		}
		if (has(UNHOLD)) {
			held_statements.push_back(plan::DeleteWhere(held_table, "r", match("r", UNHOLD)));
		}
		if (has(HOLD)) {
			held_statements.push_back(plan::InsertSelect(held_table, {s, t, value}, select(HOLD, {"s", "t", "v"})));
		}
		rule_ = write.rule;
		size_t rows_after = rows_before + count(INSERT) - count(REMOVE);
		if (RebuildChosen(rows_after, count(INSERT), count(REMOVE))) {
			// Many new or vanished pairs: the table is built again in bulk, its
			// key over every row at once, from the rows kept (with their new
			// values) and the new ones.
			auto held = sql_.Hold();
			std::string why;
			std::optional<datalog::TableShape> shape;
			try {
				shape = ReadTableShape(sql_, write.table);
			} catch (const InternalSqlError &error) {
				throw Failure(error.what());
			}
			bool plain = shape && shape->columns.size() == 3 && shape->columns[0].name == write.columns[0] &&
			             shape->columns[1].name == write.columns[1] && shape->columns[2].name == write.columns[2];
			bool rebuilt = false;
			if (plain) {
				try {
					rebuilt = RebuildTable(
					    sql_, write.table, *shape,
					    [&](const std::string &build) {
						    plan::RelPtr kept = plan::MakeScan({table}, "r");
						    plan::ScalarPtr kept_value = plan::MakeColumn("r", value);
						    if (has(SET)) {
							    // a pair given a new value takes it
							    kept = plan::MakeJoin(plan::JoinKind::Left, std::move(kept),
							                          plan::MakeDerived(select(SET, {"s", "t", "v"}), "n"),
							                          SamePair("r", s, t, "n", "s", "t"));
							    kept_value = Case(plan::MakeUnary(plan::ScalarKind::IsNull, plan::MakeColumn("n", "s")),
							                      std::move(kept_value), plan::MakeColumn("n", "v"));
						    }
						    if (has(REMOVE)) {
							    kept = plan::MakeFilter(std::move(kept), plan::MakeNot(match("r", REMOVE)));
						    }
						    std::vector<plan::ProjectItem> items;
						    items.push_back({plan::MakeColumn("r", s), s});
						    items.push_back({plan::MakeColumn("r", t), t});
						    items.push_back({std::move(kept_value), value});
						    if (rows_before > 0) {
							    auto rows = plan::MakeStatement(plan::MakeProject(std::move(kept), std::move(items)));
							    Exec(plan::InsertSelect(build, {}, std::move(rows)));
						    }
						    if (has(INSERT)) {
							    Exec(plan::InsertSelect(build, {}, select(INSERT, {"s", "t", "v"})));
						    }
					    },
					    [&] {
						    // The track table is made again from the rebuilt table: every
						    // row but those stored by hand and left as they were.
						    plan::RelPtr rows_kept = plan::MakeScan({table}, "r");
						    if (has(HAND)) {
							    rows_kept = plan::MakeFilter(std::move(rows_kept), plan::MakeNot(match("r", HAND)));
						    }
						    Exec(plan::CreateTableAs(track, Select(std::move(rows_kept), "r", {s, t}), false, true));
						    for (auto &statement : held_statements) {
							    Exec(statement);
						    }
					    },
					    why);
				} catch (const InternalSqlError &error) {
					throw Failure(error.what());
				}
			}
			if (rebuilt) {
				rule_.clear();
				return written;
			}
		}
		std::vector<plan::Command> statements;
		if (has(REMOVE)) {
			statements.push_back(plan::DeleteWhere(table, "r", match("r", REMOVE)));
		}
		if (has(SET)) {
			std::vector<plan::Assignment> set;
			set.push_back({value, plan::MakeColumn("g", "v")});
			statements.push_back(
			    plan::UpdateFrom(table, "", std::move(set), rows(SET), SamePair(table, s, t, "g", "s", "t")));
		}
		if (has(INSERT)) {
			statements.push_back(plan::InsertSelect(table, {s, t, value}, select(INSERT, {"s", "t", "v"})));
		}
		for (auto *more : {&track_statements, &held_statements}) {
			for (auto &statement : *more) {
				statements.push_back(std::move(statement));
			}
		}
		ExecAtomically(statements);
		rule_.clear();
		return written;
	}
};

} // namespace

int64_t EvaluatePairFold(SqlSession &sql, const CatalogSnapshot &catalog, const DatalogStratum &stratum,
                         const CompileOptions &options, const std::string &write, const KeptGraphs &kept) {
	return PairFoldRun(sql, catalog, stratum, options, write, kept).Run();
}

} // namespace drev::memory_run
