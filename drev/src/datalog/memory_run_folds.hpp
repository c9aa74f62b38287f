// What both fold shapes of the in-memory road share (memory_run_fold.cpp, a
// value per node; memory_run_pair_fold.cpp, a value per pair): the bodies
// shaped into seeds and edges, their rows read in one statement, and the
// values staged for SQL.
#pragma once

#include <atomic>

#include "compiler/lower.hpp"
#include "datalog/memory_run_shared.hpp"
#include "graph/graph_cache.hpp"

namespace drev::memory_run {

// A fold's edges as the engine keeps them between evaluations: the rows
// (from, to, weight) coded by a dictionary of their own. The graph cache's
// other kinds are the graph algorithms' (1, 2) and the path searches' (3, 4).
constexpr int kFoldEdgesType = 16;

struct KeptFoldEdges {
	memory::KeyDictionary keys;
	std::vector<memory::FoldProblem::Edge> edges;

	size_t Bytes() const {
		return sizeof(*this) + keys.Bytes() + edges.capacity() * sizeof(edges[0]);
	}
};

class FoldShapes : public MemoryStratum {
public:
	using MemoryStratum::MemoryStratum;

protected:

	// ---- folded values ----

	// True when `expr` reads the folded column of the head table.
	bool ReadsColumn(const DatalogWrite &write, const Expr &expr) {
		if (expr.kind == ExprKind::Column && expr.args.empty()) {
			auto &aliases = aliases_[&write];
			auto alias = aliases.find(expr.value);
			if (alias != aliases.end()) {
				auto *concept_entry = FindConcept(catalog_, alias->second);
				auto *property =
				    concept_entry ? FindMember(catalog_, *concept_entry, expr.name).property : nullptr;
				if (concept_entry && property && concept_entry->table == write.table &&
				    property->column == write.columns[1]) {
					return true;
				}
			}
		}
		bool reads = false;
		bound::ForEachChild(expr, [&](const Expr &child) { reads = reads || ReadsColumn(write, child); });
		return reads;
	}

	// How many reads of the folded column `expr` holds (a column read counts once, whatever its index values read).
	size_t CountColumnReads(const DatalogWrite &write, const Expr &expr) {
		if (expr.kind == ExprKind::Column && ReadsColumn(write, expr)) {
			return 1;
		}
		size_t count = 0;
		bound::ForEachChild(expr, [&](const Expr &child) { count += CountColumnReads(write, child); });
		return count;
	}

	size_t CountColumnReads(const DatalogWrite &write, const bound::Statement &body) {
		size_t count = 0;
		bound::ForEachTopExpr(body, [&](const Expr &expr) { count += CountColumnReads(write, expr); });
		return count;
	}

	// SELECT <four> AS c0..c3 FROM rows: each a column of `alias`, cast to
	// DOUBLE when `doubles` says so, or NULL for an empty name. A missing value
	// (c2, c3) is a DOUBLE NULL; a missing key (c1) stays untyped, so that
	// another input's keys give the column its type.
	static std::unique_ptr<plan::Statement> FoldSelect(plan::RelPtr rows, const std::string &alias,
	                                                   const std::array<std::string, 4> &columns,
	                                                   const std::array<bool, 4> &doubles = {}) {
		std::vector<plan::ProjectItem> items;
		for (size_t c = 0; c < 4; ++c) {
			plan::ScalarPtr value = columns[c].empty() ? plan::MakeLiteral(plan::LiteralKind::Null)
			                                           : plan::MakeColumn(alias, columns[c]);
			if (doubles[c] || (c >= 2 && columns[c].empty())) {
				value = plan::MakeCast(std::move(value), "DOUBLE");
			}
			items.push_back({std::move(value), "c" + std::to_string(c)});
		}
		return plan::MakeStatement(plan::MakeProject(std::move(rows), std::move(items)));
	}

	// One input of a fold: `select` projects four columns (a key, a second key
	// or NULL, a DOUBLE weight or NULL, the value a table holds or NULL), of
	// which `keys` keys and the value at `value` (2 or 3; 0 for none) are read.
	// `beside` puts it in the statement read on the connection for reads.
	struct FoldInput {
		std::unique_ptr<plan::Statement> select;
		size_t keys;
		size_t value;
		std::string what; // names the input in a refusal
		// the row's keys, and its value (null when missing or not read)
		std::function<void(const Code *, const double *)> row;
		bool beside = false;
		// room for as many rows, when known before they come
		std::function<void(size_t)> reserve = {};
	};

	static std::optional<double> Maybe(const double *value) {
		return value ? std::optional<double>(*value) : std::nullopt;
	}

	// The commands that make a fold's track and held tables when they are missing.
	static std::vector<plan::Command> MakeTrackAndHeld(const DatalogWrite &write) {
		std::vector<plan::Command> out;
		out.push_back(CreateTrackTableCommand(write));
		out.push_back(CreateHeldTableCommand(write));
		return out;
	}

	// One flat UNION ALL of `group`'s inputs whose every member tags its own
	// projection by its place in the group: each derived table wrapped around
	// a member, and each union nested in another, costs DuckDB planning time
	// (about 2 ms for five inputs).
	//
	// With `gate`, every member gains the columns c4 and c5, NULL, and one
	// member more (tagged by the group's size) answers the gate's key (c4),
	// computed by this statement in its snapshot, and TRUE (c5): the rows
	// are read. (Gating the members' scans on the gate's CTE instead made the
	// statement 3x slower to run.)
	static std::string FoldInputsSql(const std::vector<const FoldInput *> &group, const KeptGraphGate *gate = nullptr) {
		auto all = std::make_unique<plan::Rel>();
		all->kind = plan::RelKind::SetOperation;
		all->set_op = plan::SetOpKind::UnionAll;
		auto tag = [](size_t i) {
			return plan::MakeCast(plan::MakeLiteral(plan::LiteralKind::Number, std::to_string(i)), "UTINYINT");
		};
		auto typed_null = [](const char *type) {
			return plan::MakeCast(plan::MakeLiteral(plan::LiteralKind::Null), type);
		};
		for (size_t i = 0; i < group.size(); ++i) {
			auto tagged = group[i]->select->Clone();
			auto &items = tagged->root->items;
			items.insert(items.begin(), {tag(i), "i"});
			if (gate) {
				items.push_back({typed_null("VARCHAR"), "c4"});
				items.push_back({typed_null("BOOLEAN"), "c5"});
			}
			all->members.push_back(std::move(tagged));
		}
		if (gate) {
			std::vector<plan::ProjectItem> items;
			items.push_back({tag(group.size()), "i"});
			items.push_back({plan::MakeLiteral(plan::LiteralKind::Null), "c0"});
			items.push_back({plan::MakeLiteral(plan::LiteralKind::Null), "c1"});
			items.push_back({typed_null("DOUBLE"), "c2"});
			items.push_back({typed_null("DOUBLE"), "c3"});
			auto key = std::make_unique<plan::Scalar>();
			key->kind = plan::ScalarKind::Subquery;
			key->statement = std::shared_ptr<plan::Statement>(gate->key->Clone());
			items.push_back({std::move(key), "c4"});
			items.push_back({plan::MakeLiteral(plan::LiteralKind::True, ""), "c5"});
			all->members.push_back(plan::MakeStatement(plan::MakeProject(std::make_unique<plan::Rel>(), std::move(items))));
			return PrintCommand(plan::SelectCommand(plan::MakeStatement(std::move(all))));
		}
		if (group.size() == 1) {
			return PrintCommand(plan::SelectCommand(std::move(all->members.front())));
		}
		return PrintCommand(plan::SelectCommand(plan::MakeStatement(std::move(all))));
	}

	// The gate on a fold's edges, read beside: the key their statement
	// computed and whether it read their rows. `settle` is handed the
	// dictionary their rows were coded by and answers the one the run's
	// edges are coded by now (the kept edges' when none was read).
	struct EdgeGate {
		KeptGraphGate gate;
		std::optional<std::string> key;
		bool read = true;
		std::function<const memory::KeyDictionary &(EdgeGate &, memory::KeyDictionary &)> settle;
	};


	// Asks the gate's CTE alone (the key and whether the rows must be read) and
	// records its answer: true when the engine holds the rows (pinned for
	// this run), so that none need be read.
	bool GateHolds(EdgeGate &gate) {
		std::optional<std::string> key;
		bool read = true;
		sql_.ReadBeside(
		    gate.gate.cte.sql, [](const std::vector<duckdb_type> &) {},
		    [&](ResultChunk chunk) {
			    auto *raw = chunk.get();
			    if (duckdb_data_chunk_get_size(raw) == 0) {
				    return;
			    }
			    auto graph = duckdb_data_chunk_get_vector(raw, 0), asked = duckdb_data_chunk_get_vector(raw, 1);
			    uint64_t *valid = duckdb_vector_get_validity(graph);
			    if (!valid || duckdb_validity_row_is_valid(valid, 0)) {
				    auto &text = static_cast<duckdb_string_t *>(duckdb_vector_get_data(graph))[0];
				    key.emplace(duckdb_string_t_data(&text), duckdb_string_t_length(text));
			    }
			    valid = duckdb_vector_get_validity(asked);
			    read = (valid && !duckdb_validity_row_is_valid(valid, 0)) ||
			           static_cast<bool *>(duckdb_vector_get_data(asked))[0];
		    });
		if (read || !key) {
			return false;
		}
		gate.key = std::move(key);
		gate.read = false;
		return true;
	}

	// Hands the rows of one statement over `group` (FoldInputsSql) to their
	// inputs: each chunk's key columns are encoded whole (a column holds a key
	// only in the rows of inputs that read it), then each row goes to its input.
	class FoldRowReader {
	public:
		FoldRowReader(const std::vector<const FoldInput *> &group, memory::KeyDictionary &keys,
		              EdgeGate *gate = nullptr)
		    : group_(group), keys_(keys), gate_(gate) {
		}

		void Types(const std::vector<duckdb_type> &column_types) {
			for (size_t c = 0; c < 2; ++c) {
				readers_[c].reset();
			}
			for (auto *input : group_) {
				for (size_t c = 0; c < input->keys; ++c) {
					if (!readers_[c]) {
						readers_[c].emplace(column_types.at(1 + c), input->what);
					}
				}
				if (input->value && column_types.at(1 + input->value) != DUCKDB_TYPE_DOUBLE) {
					throw NotTaken {"the value of " + input->what + " is not a DOUBLE"};
				}
			}
		}

		void Read(duckdb_data_chunk chunk) {
			idx_t n = duckdb_data_chunk_get_size(chunk);
			auto *tags = static_cast<uint8_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
			const double *values[2];
			uint64_t *value_validity[2];
			for (size_t c = 0; c < 2; ++c) {
				if (readers_[c]) {
					codes_[c].resize(n);
					valid_[c].resize(n);
					readers_[c]->ReadAll(duckdb_data_chunk_get_vector(chunk, 1 + c), n, keys_, codes_[c].data(),
					                     valid_[c].data());
				}
				auto vector = duckdb_data_chunk_get_vector(chunk, 3 + c);
				values[c] = static_cast<const double *>(duckdb_vector_get_data(vector));
				value_validity[c] = duckdb_vector_get_validity(vector);
			}
			Code row_codes[2];
			for (idx_t row = 0; row < n; ++row) {
				if (gate_ && tags[row] == group_.size()) {
					ReadGate(chunk, row);
					continue;
				}
				auto &input = *group_[tags[row]];
				bool whole = true;
				for (size_t c = 0; c < input.keys; ++c) {
					whole = whole && valid_[c][row];
					row_codes[c] = codes_[c][row];
				}
				if (!whole) {
					continue;
				}
				const double *value = nullptr;
				if (input.value) {
					size_t c = input.value - 2;
					if (!value_validity[c] || ((value_validity[c][row >> 6] >> (row & 63)) & 1)) {
						value = &values[c][row];
					}
				}
				input.row(row_codes, value);
			}
		}

	private:
		// The gate's row: the key (c4) and whether the rows were read (c5).
		void ReadGate(duckdb_data_chunk chunk, idx_t row) {
			auto key = duckdb_data_chunk_get_vector(chunk, 5), read = duckdb_data_chunk_get_vector(chunk, 6);
			auto valid = [row](duckdb_vector vector) {
				uint64_t *validity = duckdb_vector_get_validity(vector);
				return !validity || duckdb_validity_row_is_valid(validity, row);
			};
			if (valid(key)) {
				auto &text = static_cast<duckdb_string_t *>(duckdb_vector_get_data(key))[row];
				gate_->key.emplace(duckdb_string_t_data(&text), duckdb_string_t_length(text));
			}
			// a missing answer reads the rows, as the gate does
			gate_->read = !valid(read) || static_cast<bool *>(duckdb_vector_get_data(read))[row];
		}

		const std::vector<const FoldInput *> &group_;
		memory::KeyDictionary &keys_;
		EdgeGate *gate_;
		std::optional<KeyReader> readers_[2];
		std::vector<Code> codes_[2];
		std::vector<uint8_t> valid_[2];
	};

	// Maps the codes of edges read beside to the run's (see ReadFoldInputs).
	static std::function<void(const std::vector<Code> &)> RecodeEdges(std::vector<memory::FoldProblem::Edge> &edges) {
		return [&edges](const std::vector<Code> &code_here) {
			for (auto &edge : edges) {
				edge.from = code_here[edge.from];
				edge.to = code_here[edge.to];
			}
		};
	}

	// Reads every input of a fold in at most two statements (a UNION ALL
	// tagged by input each: a statement costs about a millisecond whatever it
	// reads); a row with a missing key is skipped. The inputs marked `beside`
	// (a rule's edges, the bulk of the rows) are read on the connection for
	// reads and handed their rows on that thread, coded by a dictionary of
	// their own, while the rest are read here; `recode` then maps the codes
	// they kept to the run's (it is handed each of their codes' code here).
	// Both statements read what was committed before the call (inside a
	// settle's transaction, everything is read here once an input reads a
	// table its earlier strata wrote). `create` makes the tables read if the
	// read here fails: the track table (and a value head's held values),
	// missing only before a head's first evaluation.
	// `gate`, when given, gates the inputs read beside (FoldInputsSql) and
	// settles their dictionary once they are read.
	void ReadFoldInputs(const std::vector<FoldInput> &inputs, const std::vector<plan::Command> &create,
	                    const std::function<void(const std::vector<Code> &)> &recode = {}, EdgeGate *gate = nullptr) {
		std::vector<const FoldInput *> here, aside;
		// Inside a settle's transaction, inputs reading what its earlier strata
		// wrote are read here: the connection for reads sees what was committed.
		bool apart = true;
		if (sql_.InSettleTransaction()) {
			auto &written = sql_.TablesWrittenInSettle();
			for (auto &input : inputs) {
				if (!input.beside) {
					continue;
				}
				auto scanned = TablesScanned(*input.select);
				apart = apart && scanned && std::none_of(scanned->begin(), scanned->end(), [&](const std::string &table) {
					        return written.count(table) > 0;
				        });
			}
		}
		for (auto &input : inputs) {
			(input.beside && recode && apart ? aside : here).push_back(&input);
		}
		if (here.empty()) {
			here.swap(aside);
		}
		if (aside.empty()) {
			gate = nullptr;
		}
		std::future<memory::KeyDictionary> beside;
		if (!aside.empty()) {
			beside = std::async(std::launch::async, [this, &aside, gate,
			                                         text = FoldInputsSql(aside, gate ? &gate->gate : nullptr)] {
				memory::KeyDictionary keys;
				// The gate's key alone first, a statement of about a millisecond
				// where reading the rows costs several: held, no row is read.
				if (gate && GateHolds(*gate)) {
					return keys;
				}
				std::vector<duckdb_type> types;
				std::vector<ResultChunk> chunks;
				sql_.ReadBeside(
				    text, [&](const std::vector<duckdb_type> &column_types) { types = column_types; },
				    [&](ResultChunk chunk) { chunks.push_back(std::move(chunk)); });
				FoldRowReader reader(aside, keys, gate);
				reader.Types(types);
				size_t rows = 0;
				for (auto &chunk : chunks) {
					rows += duckdb_data_chunk_get_size(chunk.get());
				}
				for (auto *input : aside) {
					if (input->reserve) {
						input->reserve(rows);
					}
				}
				for (auto &chunk : chunks) {
					reader.Read(chunk.get());
				}
				return keys;
			});
		}
		// The read beside is waited for whatever happens here: it uses this run.
		auto wait_beside = [&]() -> std::optional<memory::KeyDictionary> {
			if (!beside.valid()) {
				return std::nullopt;
			}
			try {
				return beside.get();
			} catch (const InternalSqlError &error) {
				throw Failure(error.what());
			}
		};
		try {
			FoldRowReader reader(here, keys_);
			auto types = [&](const std::vector<duckdb_type> &column_types) { reader.Types(column_types); };
			auto read = [&](duckdb_data_chunk chunk) { reader.Read(chunk); };
			auto text = FoldInputsSql(here);
			bool read_here = false;
			try {
				sql_.Scan(text, types, read);
				read_here = true;
			} catch (const InternalSqlError &) {
				// the track table may be missing; any other error comes again below
			}
			if (!read_here) {
				for (auto &statement : create) {
					Exec(statement);
				}
				Scan(text, types, read);
			}
		} catch (...) {
			try {
				wait_beside();
			} catch (...) {
			}
			throw;
		}
		if (auto read_keys = wait_beside()) {
			const memory::KeyDictionary &keys = gate ? gate->settle(*gate, *read_keys) : *read_keys;
			std::vector<Code> code_here(keys.Size());
			for (Code code = 0; code < code_here.size(); ++code) {
				code_here[code] = keys.Textual() ? keys_.Encode(keys.TextAt(code)) : keys_.Encode(keys.IntegerAt(code));
			}
			recode(code_here);
		}
	}

	graph::GraphCache *graphs_ = nullptr;
	std::string budget_;
	std::shared_ptr<const KeptFoldEdges> kept_; // the kept edges this run reads, if any
	bool from_kept_ = false;                    // none were read: the run's edges are kept_'s

	// Where the edges may be kept between evaluations (GateEdges); nowhere by default.
	void KeepEdgesIn(const KeptGraphs &kept) {
		graphs_ = kept.cache;
		budget_ = kept.budget;
	}

	// Edges found changed at each of the last evaluations are read plainly for
	// a while (1, 3, 7 ... up to 63 evaluations after as many changes in a
	// row) before the gate is asked again: reading them together with their
	// key, to keep them, costs the key's scan and its planning (about 1.3 ms
	// on 30,000 rows) beside a read that a change made necessary anyway. The
	// hint lives in the graph cache, per database, under the gate's SQL; when
	// the cache has no room for it the gate is always asked. It only chooses
	// how the rows are read: a plain read keeps nothing and a kept read is
	// always keyed.
	struct EdgeReadHint {
		mutable std::atomic<int> changes {0}, skip {0};
	};
	static constexpr int kFoldEdgesHintType = kFoldEdgesType + 1;

	std::shared_ptr<const EdgeReadHint> HintOf(const std::string &gate_sql) {
		auto key = "hint:" + gate_sql;
		auto hint = std::static_pointer_cast<const EdgeReadHint>(graphs_->FindGraph(key, kFoldEdgesHintType));
		if (!hint) {
			graphs_->StoreGraph(key, kFoldEdgesHintType, std::make_shared<EdgeReadHint>(),
			                    sizeof(EdgeReadHint) + key.size());
			hint = std::static_pointer_cast<const EdgeReadHint>(graphs_->FindGraph(key, kFoldEdgesHintType));
		}
		return hint;
	}

	bool SkipGate(const std::string &gate_sql) {
		auto hint = HintOf(gate_sql);
		if (!hint || hint->skip.load() <= 0) {
			return false;
		}
		--hint->skip; // (two evaluations at once may both skip: a hint only)
		return true;
	}

	void ReadOutcome(const std::string &gate_sql, bool changed) {
		if (auto hint = HintOf(gate_sql)) {
			int changes = changed ? std::min(hint->changes.load() + 1, 6) : 0;
			hint->changes = changes;
			hint->skip = (1 << changes) - 1;
		}
	}

	// Gates the reads of the edges (the inputs read beside) on the engine's
	// kept copy of them, keyed as a kept graph is: the key is computed by the
	// statement that reads them, in its snapshot, from the tables those reads
	// scan, so edges found kept are the rows the statement would have read.
	// Rows read are kept for the next evaluation; when none were read, the
	// kept ones become the run's `edges`. Nothing when no cache is given or
	// the edges read anything but tables.
	std::optional<EdgeGate> GateEdges(std::vector<FoldInput> &inputs, std::vector<memory::FoldProblem::Edge> &edges) {
		if (!graphs_) {
			return std::nullopt;
		}
		// The gate's CTE and key come from copies: the reads themselves stay as
		// they are (FoldInputsSql adds the key beside them).
		std::vector<std::unique_ptr<plan::Statement>> copies;
		std::vector<plan::Statement *> members;
		for (auto &input : inputs) {
			if (input.beside) {
				copies.push_back(input.select->Clone());
				members.push_back(copies.back().get());
			}
		}
		size_t aliases = 0;
		auto gate = GateGraphReads(members, "datalog fold edges",
		                           [&](const std::string &base) { return base + "_" + std::to_string(aliases++); },
		                           budget_.empty() ? std::nullopt : std::optional<std::string>(budget_));
		if (!gate.kept || SkipGate(gate.cte.sql)) {
			return std::nullopt;
		}
		EdgeGate out;
		out.gate = std::move(gate);
		out.settle = [this, &edges](EdgeGate &at, memory::KeyDictionary &read) -> const memory::KeyDictionary & {
			if (!at.key) {
				throw Failure("the read of its edges answered no key");
			}
			if (at.read) {
				ReadOutcome(at.gate.cte.sql, true);
				// kept as read; the run's edges are then coded from them in one pass
				auto kept = std::make_shared<KeptFoldEdges>();
				kept->keys = std::move(read);
				kept->edges = std::move(edges);
				edges.clear();
				size_t bytes = kept->Bytes();
				kept_ = kept;
				from_kept_ = true;
				graphs_->StoreGraph(*at.key, kFoldEdgesType, kept, bytes);
				return kept_->keys;
			}
			ReadOutcome(at.gate.cte.sql, false);
			kept_ = std::static_pointer_cast<const KeptFoldEdges>(graphs_->FindGraph(*at.key, kFoldEdgesType));
			if (!kept_) {
				throw Failure("its kept edges were let go while the evaluation ran; run it again");
			}
			from_kept_ = true;
			return kept_->keys;
		};
		return out;
	}

	// The edges read beside coded for this run (RecodeEdges), or, when none
	// were read, the kept ones coded for it in one pass: no copy of them first.
	std::function<void(const std::vector<Code> &)> RecodeReadOrKept(std::vector<memory::FoldProblem::Edge> &edges) {
		return [&edges, in_place = RecodeEdges(edges), this](const std::vector<Code> &code_here) {
			if (!from_kept_) {
				return in_place(code_here);
			}
			auto &kept = kept_->edges;
			edges.resize(kept.size());
			for (size_t e = 0; e < kept.size(); ++e) {
				edges[e] = {code_here[kept[e].from], code_here[kept[e].to], kept[e].weight};
			}
		};
	}

	static memory::FoldAdd FoldAddOf(const std::string &add) {
		return add == "min" ? memory::FoldAdd::MIN : add == "max" ? memory::FoldAdd::MAX : memory::FoldAdd::SUM;
	}

	// The stratum's folds: every write sets one value by one semiring addition.
	// Seeds are the bodies of rules that do not read the value; the others give
	// (from, to, weight) rows. Answers the product and the two lists of SQL.
	// With `edge_plans`, each edge SQL's plan comes too.
	memory::FoldTimes ShapeFolds(std::vector<std::string> &seed_sql, std::vector<std::string> &edge_sql,
	                             std::vector<plan::Statement> *edge_plans = nullptr) {
		auto &first = stratum_.writes.front();
		std::optional<memory::FoldTimes> times;
		for (auto &write : stratum_.writes) {
			if (write.semiring_add != first.semiring_add || write.table != first.table ||
			    write.columns != first.columns || write.update != first.update ||
			    write.pair_value != first.pair_value || (!write.update && !write.pair_value)) {
				Refuse(write, "its recursion sets more than one column by one semiring");
			}
			if (!ReadsFoldedValue(write)) {
				seed_sql.push_back(CompileQuery(write, *write.body, catalog_));
				continue;
			}
			plan::Statement shaped;
			auto [product, sql] = write.pair_value ? ShapePairFold(write, &shaped) : ShapeFold(write, &shaped);
			if (edge_plans) {
				edge_plans->push_back(std::move(shaped));
			}
			if (times && *times != product) {
				Refuse(write, "rules of its recursion multiply differently");
			}
			times = product;
			edge_sql.push_back(sql);
		}
		if (!times) {
			throw NotTaken {"no rule of the recursion reads the value it sets"};
		}
		return *times;
	}

	// Rows a fold writes back, handed to SQL as (one or two keys, value), or
	// with `held` as (key, value, held): the value the column holds now, kept
	// where the fold sets a key first.
	class StagedValues : public RowSource {
	public:
		struct Row {
			Code a, b;
			std::optional<double> value;
			std::optional<double> held = std::nullopt;
		};
		std::vector<Row> rows;
		StagedValues(const FoldShapes &run, size_t key_columns, bool held = false)
		    : run_(run), key_columns_(key_columns), held_(held) {
		}
		std::vector<duckdb_type> Types() const override {
			std::vector<duckdb_type> types(key_columns_,
			                               run_.keys_.Textual() ? DUCKDB_TYPE_VARCHAR : DUCKDB_TYPE_BIGINT);
			types.push_back(DUCKDB_TYPE_DOUBLE);
			if (held_) {
				types.push_back(DUCKDB_TYPE_DOUBLE);
			}
			return types;
		}
		size_t Rows() const override {
			return rows.size();
		}
		void Write(duckdb_data_chunk chunk, size_t from, size_t count) const override {
			auto v = duckdb_data_chunk_get_vector(chunk, key_columns_);
			auto h = held_ ? duckdb_data_chunk_get_vector(chunk, key_columns_ + 1) : nullptr;
			auto first = duckdb_data_chunk_get_vector(chunk, 0);
			auto second = key_columns_ > 1 ? duckdb_data_chunk_get_vector(chunk, 1) : nullptr;
			auto &keys = run_.keys_;
			if (!keys.Textual()) {
				// Integer keys: written straight into the vectors' data.
				auto *a = static_cast<int64_t *>(duckdb_vector_get_data(first));
				auto *b = second ? static_cast<int64_t *>(duckdb_vector_get_data(second)) : nullptr;
				for (size_t i = 0; i < count; ++i) {
					a[i] = keys.IntegerAt(rows[from + i].a);
				}
				for (size_t i = 0; b && i < count; ++i) {
					b[i] = keys.IntegerAt(rows[from + i].b);
				}
			} else {
				for (size_t i = 0; i < count; ++i) {
					run_.WriteKey(first, i, rows[from + i].a);
					if (second) {
						run_.WriteKey(second, i, rows[from + i].b);
					}
				}
			}
			auto put = [](duckdb_vector vector, size_t i, const std::optional<double> &value) {
				if (value) {
					static_cast<double *>(duckdb_vector_get_data(vector))[i] = *value;
				} else {
					duckdb_vector_ensure_validity_writable(vector);
					duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), i);
				}
			};
			for (size_t i = 0; i < count; ++i) {
				auto &row = rows[from + i];
				put(v, i, row.value);
				if (h) {
					put(h, i, row.held);
				}
			}
		}

	private:
		const FoldShapes &run_;
		size_t key_columns_;
		bool held_;
	};

	// Runs `statements` so that all or none take effect: one alone in
	// autocommit, several in one transaction (a failure rolls them all back).
	// (One script of BEGIN, the statements and COMMIT measured no faster than
	// the calls one by one: DuckDB's cost here is each statement's own.)
	template <class Statement>
	void ExecAtomically(const std::vector<Statement> &statements) {
		auto held = sql_.Hold(); // nobody else's statement between these
		if (statements.size() == 1) {
			Exec(statements.front());
			return;
		}
		Transaction([&] {
			for (auto &statement : statements) {
				Exec(statement);
			}
		});
	}

	// True when the write's body reads the value its recursion folds.
	bool ReadsFoldedValue(const DatalogWrite &write) {
		if (write.pair_value) {
			return write.reads.count(write.table) > 0;
		}
		bool reads = false;
		bound::ForEachTopExpr(*write.body, [&](const Expr &expr) { reads = reads || ReadsColumn(write, expr); });
		return reads;
	}

	// The product of `add(product)`, or a refusal naming what the value is instead.
	memory::FoldTimes ProductOf(const DatalogWrite &write, const Expr &value) {
		bool plain_aggregate = value.kind == ExprKind::FunctionCall && value.call == bound::CallKind::Aggregate &&
		                       value.args.size() == 1 && !value.distinct && !value.scalar && value.filters.empty() &&
		                       value.keys.empty() && !value.separator;
		if (!plain_aggregate || AsciiLower(value.name) != write.semiring_add) {
			Refuse(write, "its value is not one " + write.semiring_add + "(...) over its body");
		}
		auto &product = value.args[0];
		auto scalar_call = [&](const char *name) {
			return product.kind == ExprKind::FunctionCall && product.call == bound::CallKind::Scalar &&
			       AsciiLower(product.name) == name;
		};
		memory::FoldTimes times;
		if (product.kind == ExprKind::Arithmetic &&
		    (product.arithmetic == bound::ArithmeticOp::Add || product.arithmetic == bound::ArithmeticOp::Mul)) {
			times = product.arithmetic == bound::ArithmeticOp::Add ? memory::FoldTimes::PLUS : memory::FoldTimes::TIMES;
		} else if (scalar_call("least")) {
			times = memory::FoldTimes::LEAST;
		} else if (scalar_call("greatest")) {
			times = memory::FoldTimes::GREATEST;
		} else {
			Refuse(write, "its value is not a sum, product, least or greatest of the value it reads");
		}
		if (product.args.size() != 2) {
			Refuse(write, "its value does not combine exactly two terms");
		}
		return times;
	}

	// The side of the pair every rule reading a relationship's value keeps (0
	// the source, 1 the target); set by the first such rule.
	std::optional<size_t> carried_side_;

	// `rel(x, z, add(d OP w)) :- rel(x, y, d), ...` (or its mirror keeping the
	// target): the product and the SQL of the rows (from y, to z, weight w) that
	// the rest of the body gives. The kept variable may occur nowhere else, so
	// those rows are the same for every kept key.
	std::pair<memory::FoldTimes, std::string> ShapePairFold(const DatalogWrite &write,
	                                                        plan::Statement *plan_out = nullptr) {
		auto &body = *write.body;
		auto &filters = body.query->filters;
		auto &projections = body.query->projections;
		auto &aliases = aliases_[&write];
		if (filters.empty() || projections.size() != 3) {
			Refuse(write, "its body has no conditions");
		}
		const Expr *atom = nullptr;
		size_t atom_at = 0;
		for (size_t i = 0; i < filters.size(); ++i) {
			auto &filter = filters[i];
			if (filter.kind == ExprKind::ValuedRelationshipCall || filter.kind == ExprKind::RelationshipCall) {
				auto source = aliases.find(filter.value);
				auto *source_concept = source == aliases.end() ? nullptr : FindConcept(catalog_, source->second);
				auto *rel = source_concept ? FindMember(catalog_, *source_concept, filter.name).relationship : nullptr;
				if (rel && rel->mapping.IsBridge() && rel->mapping.table == write.table) {
					if (atom) {
						Refuse(write, "its body reads '" + write.table + "' more than once");
					}
					atom = &filter;
					atom_at = i;
				}
			}
		}
		if (!atom || atom->kind != ExprKind::ValuedRelationshipCall || atom->args.size() != 1 ||
		    atom->args[0].kind != ExprKind::Variable) {
			Refuse(write, "its body does not read '" + write.table + "' as one call with a variable for its value");
		}
		auto &head_value = bound::StripAlias(projections.at(2));
		auto times = ProductOf(write, head_value);
		auto &product = head_value.args[0];
		auto &value_alias = atom->args[0].name;
		size_t own = product.args[0].kind == ExprKind::Variable && product.args[0].name == value_alias ? 1 : 0;
		auto &recursive = product.args[1 - own];
		auto &weight = product.args[own];
		if (recursive.kind != ExprKind::Variable || recursive.name != value_alias || Mentions(weight, value_alias) ||
		    Mentions(body, value_alias) != 2) {
			Refuse(write, "its value does not combine the value it reads, once, with a weight");
		}
		std::string atom_source = atom->value, atom_target = atom->extra;
		auto head_end = [&](size_t side) { return bound::StripAlias(projections.at(side)).value; };
		size_t side;
		if (atom_source == head_end(0) && atom_target != head_end(0)) {
			side = 0;
		} else if (atom_target == head_end(1) && atom_source != head_end(1)) {
			side = 1;
		} else {
			Refuse(write, "its head keeps neither end of the pair it reads");
		}
		if (carried_side_ && *carried_side_ != side) {
			Refuse(write, "rules of its recursion keep different ends of the pair");
		}
		carried_side_ = side;
		auto kept = side == 0 ? atom_source : atom_target;
		auto from = side == 0 ? atom_target : atom_source;
		auto to = head_end(1 - side);
		// The kept variable: in the atom, the head and its declaration, nowhere else.
		if (Mentions(body, kept) != 3) {
			Refuse(write, "the end of the pair it keeps is used elsewhere in its body");
		}
		auto *from_concept = FindConcept(catalog_, aliases[from]);
		auto *to_concept = FindConcept(catalog_, aliases[to]);
		if (!from_concept || !to_concept || from_concept->key_columns.size() != 1 ||
		    to_concept->key_columns.size() != 1) {
			Refuse(write, "its pair's ends are not concepts with one key column");
		}
		// The rows (from, to, weight): the body without the atom and the kept variable.
		std::vector<Expr> projected;
		projected.push_back(bound::MakeAlias("f", bound::MakeColumnRef(from_concept->key_columns.front(), from)));
		projected.push_back(bound::MakeAlias("t", bound::MakeColumnRef(to_concept->key_columns.front(), to)));
		projected.push_back(bound::MakeAlias("w", bound::CloneExpr(weight)));
		auto rest = bound::WithProjections(body, std::move(projected));
		auto &rest_filters = rest.query->filters;
		rest_filters.erase(rest_filters.begin() + std::ptrdiff_t(atom_at));
		auto &declared = rest.query->concepts;
		declared.erase(std::remove_if(declared.begin(), declared.end(),
		                              [&](const Expr &variable) {
			                              return variable.kind == ExprKind::Variable && variable.name == kept;
		                              }),
		               declared.end());
		auto plan = CompilePlanOf(write, rest);
		auto text = PrintSql(plan);
		if (write.semiring_add == "sum" && KeepsRowsOnce(plan)) {
			Refuse(write, "its body's rows would be counted once each");
		}
		if (plan_out) {
			*plan_out = std::move(plan);
		}
		return {times, text};
	}

	// `column = add(recursive value times weight)`: the product and the SQL of
	// the body's rows as (from key, to key, weight).
	std::pair<memory::FoldTimes, std::string> ShapeFold(const DatalogWrite &write, plan::Statement *plan_out = nullptr) {
		auto &body = *write.body;
		auto &projections = body.query->projections;
		auto &key_value = bound::StripAlias(projections.at(0));
		auto &value = bound::StripAlias(projections.at(1));
		if (CountColumnReads(write, body) != 1) {
			Refuse(write, "its body reads the value it sets more than once");
		}
		auto times = ProductOf(write, value);
		auto &product = value.args[0];
		size_t own = ReadsColumn(write, product.args[0]) ? 1 : 0; // the weight's side
		auto &recursive = product.args[1 - own];
		// (the one read of the value may sit in a condition instead: then neither term reads it)
		if (recursive.kind != ExprKind::Column || !recursive.args.empty() || !ReadsColumn(write, recursive) ||
		    ReadsColumn(write, product.args[own])) {
			Refuse(write, "its value does not read the value it sets directly");
		}
		auto &aliases = aliases_[&write];
		auto *from_concept = FindConcept(catalog_, aliases[recursive.value]);
		if (!from_concept || from_concept->key_columns.size() != 1) {
			Refuse(write, "it reads the value of a concept with no single key column");
		}
		std::vector<Expr> projected;
		projected.push_back(
		    bound::MakeAlias("f", bound::MakeColumnRef(from_concept->key_columns.front(), recursive.value)));
		projected.push_back(bound::MakeAlias("t", bound::CloneExpr(key_value)));
		projected.push_back(bound::MakeAlias("w", bound::CloneExpr(product.args[own])));
		auto rows = bound::WithProjections(body, std::move(projected));
		auto plan = CompilePlanOf(write, rows);
		auto text = PrintSql(plan);
		if (write.semiring_add == "sum" && KeepsRowsOnce(plan)) {
			Refuse(write, "its body's rows would be counted once each");
		}
		if (plan_out) {
			*plan_out = std::move(plan);
		}
		return {times, text};
	}
};

} // namespace drev::memory_run
