// The in-memory road's fold of a value per node over a semiring
// (`column = add(value times weight)`): seeds and edges read once, the
// fixpoint folded in memory, the values that changed written back.
#include "datalog/memory_run_folds.hpp"

namespace drev::memory_run {

namespace {

class FoldRun : public FoldShapes {
public:
	FoldRun(SqlSession &sql, const CatalogSnapshot &catalog, const DatalogStratum &stratum,
	        const CompileOptions &options, const std::string &write, const KeptGraphs &kept)
	    : FoldShapes(sql, catalog, stratum, options, write) {
		KeepEdgesIn(kept);
	}

	// What a fold writes back to a column: values set, keys added to the track
	// table (each with the value the column holds now, which the held table
	// keeps) and taken from it.
	struct ValueChanges {
		std::vector<std::pair<Code, std::optional<double>>> set;
		std::vector<std::pair<Code, std::optional<double>>> track_insert;
		std::vector<Code> track_remove;
	};

	int64_t Run() {
		auto &first = stratum_.writes.front();
		memory::FoldProblem problem;
		problem.add = FoldAddOf(first.semiring_add);
		std::vector<std::string> seed_sql, edge_sql;
		std::vector<plan::Statement> edge_plans;
		problem.times = ShapeFolds(seed_sql, edge_sql, &edge_plans);
		clock_.Mark("bodies compiled");
		std::vector<Code> tracked_keys;
		std::vector<std::pair<Code, std::optional<double>>> held;
		std::vector<memory::FoldProblem::Edge> edges;
		std::vector<std::pair<Code, double>> seeds;
		auto what = "'" + first.table + "'";
		rule_ = first.rule;
		std::vector<FoldInput> inputs;
		auto &key = first.key_column, &column = first.columns[1];
		for (auto &plan : edge_plans) {
			auto body = plan::MakeDerived(std::make_unique<plan::Statement>(std::move(plan)), "b");
			inputs.push_back({FoldSelect(std::move(body), "b", {"f", "t", "w", ""}, {false, false, true, false}), 2, 2,
			                  what, [&](const Code *codes, const double *weight) {
				                  edges.push_back({codes[0], codes[1], Maybe(weight)});
			                  }});
			inputs.back().beside = true; // the bulk of the rows: read beside the rest
			inputs.back().reserve = [&](size_t rows) { edges.reserve(edges.size() + rows); };
		}
		for (auto &sql : seed_sql) {
			inputs.push_back({FoldSelect(SqlRows(sql, "b"), "b", {kUpdateKey, "", column, ""}, {false, false, true, false}),
			                  1, 2, what, [&](const Code *codes, const double *value) {
				                  if (value) {
					                  seeds.emplace_back(codes[0], *value);
				                  }
			                  }});
		}
		inputs.push_back({FoldSelect(plan::MakeScan({first.table}, "r"), "r", {key, "", "", column}), 1, 3,
		                  "'" + first.table + "." + first.columns[1] + "'",
		                  [&](const Code *codes, const double *value) { held.emplace_back(codes[0], Maybe(value)); }});
		inputs.push_back({FoldSelect(plan::MakeScan({TrackTable(first)}, "r"), "r", {key, "", "", ""}), 1, 0, what,
		                  [&](const Code *codes, const double *) { tracked_keys.push_back(codes[0]); }});
		std::vector<std::pair<Code, std::optional<double>>> before;
		inputs.push_back({FoldSelect(plan::MakeScan({HeldTable(first)}, "r"), "r", {key, "", "", column},
		                             {false, false, false, true}),
		                  1, 3, what,
		                  [&](const Code *codes, const double *value) { before.emplace_back(codes[0], Maybe(value)); }});
		auto gate = GateEdges(inputs, edges);
		ReadFoldInputs(inputs, MakeTrackAndHeld(first), RecodeReadOrKept(edges), gate ? &*gate : nullptr);
		clock_.Mark("inputs read");
		rule_.clear();
		// Only keys that are rows of the table take or pass on values.
		size_t keys = keys_.Size();
		std::vector<bool> present(keys, false), tracked(keys, false);
		std::vector<std::optional<double>> stored(keys);
		for (auto &[code, value] : held) {
			present[code] = true;
			stored[code] = value;
		}
		for (auto code : tracked_keys) {
			tracked[code] = true;
		}
		problem.current.assign(keys, std::nullopt);
		for (Code code = 0; code < keys; ++code) {
			if (present[code] && !tracked[code]) {
				problem.current[code] = stored[code]; // stored by hand: a fact the fold starts from
			}
		}
		for (auto &[code, value] : before) {
			if (present[code] && tracked[code]) {
				problem.current[code] = value; // held before the fold first set it: a fact as well
			}
		}
		std::erase_if(edges,
		              [&](const memory::FoldProblem::Edge &edge) { return !present[edge.from] || !present[edge.to]; });
		problem.edges = std::move(edges);
		for (auto &seed : seeds) {
			if (present[seed.first]) {
				problem.seeds.push_back(seed);
			}
		}
		clock_.Mark("inputs classified");
		auto result = memory::EvaluateFold(problem, kMaxSemiringRounds);
		clock_.Mark("fixpoint");
		if (!result.settled) {
			throw MemoryRunError("rule '" + first.rule + "' reached no fixpoint after " +
			                     std::to_string(kMaxSemiringRounds) + " rounds");
		}
		// Derived now: keys whose value the evaluation set. The table gets the
		// new value wherever it holds another (a value derived last time and not
		// now goes back to NULL), and the track table follows the derived keys.
		ValueChanges changes;
		changes.set.reserve(keys);
		for (Code code = 0; code < keys; ++code) {
			bool derived = present[code] && result.changed[code];
			if (present[code] && result.values[code] != stored[code]) {
				changes.set.emplace_back(code, result.values[code]);
			}
			if (derived && !tracked[code]) {
				changes.track_insert.emplace_back(code, stored[code]);
			} else if (!derived && tracked[code]) {
				changes.track_remove.push_back(code);
			}
		}
		clock_.Mark("difference chosen");
		WriteValues(first, changes);
		clock_.Mark("written");
		return int64_t(changes.set.size());
	}

private:
	// Stages `changes` and applies them in one script. Each statement reads
	// rows staged for it alone: a filter over rows staged for all of them
	// cost DuckDB about half a millisecond a statement over 10k rows.
	void WriteValues(const DatalogWrite &write, const ValueChanges &changes) {
		if (changes.set.empty() && changes.track_insert.empty() && changes.track_remove.empty()) {
			return;
		}
		auto &table = write.table, &key = write.key_column;
		auto track = TrackTable(write);
		// Each statement's rows, staged as s(k, v) or, with held values, s(k, v, h).
		std::vector<std::unique_ptr<StagedValues>> staged;
		std::vector<std::unique_ptr<OpenRowSource>> open;
		auto stage = [&](std::vector<StagedValues::Row> rows, bool held = false) {
			staged.push_back(std::make_unique<StagedValues>(*this, 1, held));
			staged.back()->rows = std::move(rows);
			open.push_back(std::make_unique<OpenRowSource>(*staged.back()));
			return [source = open.back().get(), held] {
				return held ? source->Rows("s", {"k", "v", "h"}) : source->Rows("s", {"k", "v"});
			};
		};
		// The keys of `items` (read by `key_of`) as rows with no value.
		auto keys_of = [](const auto &items, auto key_of) {
			std::vector<StagedValues::Row> out;
			out.reserve(items.size());
			for (auto &item : items) {
				out.push_back({key_of(item), 0, std::nullopt});
			}
			return out;
		};
		std::vector<plan::Command> statements;
		std::vector<StagedValues::Row> held_rows;
		for (auto &[code, held] : changes.track_insert) {
			if (held) {
				held_rows.push_back({code, 0, std::nullopt, held});
			}
		}
		if (!held_rows.empty()) {
			// The values the column held where the fold sets a key first, as
			// read with the fold's inputs: no second read of the table.
			auto rows = stage(std::move(held_rows), true);
			statements.push_back(plan::InsertSelect(HeldTable(write), {}, Select(rows(), "s", {"k", "h"})));
		}
		// Integer keys: the values are looked up by key as the table is
		// scanned, one pass where a join would build and probe a hash table
		// (every key read was an integer, so the key column casts exactly).
		std::optional<SetValues> values;
		std::optional<OpenSetValues> open_values;
		if (!changes.set.empty() && !keys_.Textual()) {
			values.emplace(keys_);
			for (auto &[code, value] : changes.set) {
				values->Set(code, value);
			}
			open_values.emplace(*values);
			std::vector<plan::Assignment> set;
			set.push_back({write.columns[1], open_values->Value(plan::MakeColumn(table, key))});
			statements.push_back(
			    plan::UpdateFrom(table, "", std::move(set), nullptr, open_values->Sets(plan::MakeColumn(table, key))));
		} else if (!changes.set.empty()) {
			std::vector<StagedValues::Row> set_rows;
			set_rows.reserve(changes.set.size());
			for (auto &[code, value] : changes.set) {
				set_rows.push_back({code, 0, value});
			}
			auto rows = stage(std::move(set_rows));
			std::vector<plan::Assignment> set;
			set.push_back({write.columns[1], plan::MakeColumn("s", "v")});
			statements.push_back(plan::UpdateFrom(
			    table, "", std::move(set), rows(),
			    plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn(table, key), plan::MakeColumn("s", "k"))));
		}
		if (!changes.track_insert.empty()) {
			auto rows = stage(keys_of(changes.track_insert, [](auto &change) { return change.first; }));
			statements.push_back(plan::InsertSelect(track, {}, Select(rows(), "s", {"k"})));
		}
		if (!changes.track_remove.empty()) {
			auto rows = stage(keys_of(changes.track_remove, [](Code code) { return code; }));
			for (auto &from : {track, HeldTable(write)}) {
				auto in = plan::ExistsIn(plan::MakeDerived(Select(rows(), "s", {"k"}), "r"),
				                         plan::MakeCompare(plan::CompareOp::Eq, plan::MakeColumn("r", "k"),
				                                           plan::MakeColumn("d", key)));
				statements.push_back(plan::DeleteWhere(from, "d", std::move(in)));
			}
		}
		rule_ = write.rule;
		ExecAtomically(statements);
		rule_.clear();
	}
};

} // namespace

int64_t EvaluateFold(SqlSession &sql, const CatalogSnapshot &catalog, const DatalogStratum &stratum,
                     const CompileOptions &options, const std::string &write, const KeptGraphs &kept) {
	return FoldRun(sql, catalog, stratum, options, write, kept).Run();
}

} // namespace drev::memory_run
