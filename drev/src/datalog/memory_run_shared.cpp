// See memory_run_shared.hpp: the longer parts of the shared read and write.
#include "datalog/memory_run_shared.hpp"

#include <mutex>

#include "engine/interrupt.hpp"

namespace drev::memory_run {

void MemoryStratum::WhileReadingShapes(const std::vector<std::string> &tables, const std::function<void()> &fixpoint,
                                       const std::atomic<size_t> *inserted) {
	if (write_ == "insert" || restricted_) {
		fixpoint(); // never a rebuild: no table's shape is needed
		return;
	}
	// The thread's watches start where this one's do.
	auto running = std::async(std::launch::async, [&, watch_start = WatchStart()] {
		InterruptBaseline baseline(watch_start);
		auto start = std::chrono::steady_clock::now();
		fixpoint();
		StepClock::Aside("beside the shapes' statements", start);
	});
	auto wait = [&] {
		if (!inserted) {
			return running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready;
		}
		auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
		while (running.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) {
			size_t rows = inserted->load(std::memory_order_relaxed);
			if (std::chrono::steady_clock::now() >= until || RebuildChosen(rows, rows)) {
				return true;
			}
		}
		return false;
	};
	if (wait()) {
		for (auto &table : tables) {
			try {
				shapes_[table] = ReadTableShape(sql_, table);
			} catch (const InternalSqlError &) {
				// read again when needed, and failed there with the call's message
			}
		}
	}
	running.get();
}

bool MemoryStratum::KeepsRowsOnce(const plan::Statement &plan) {
	std::function<bool(const plan::Rel *)> rel;
	std::function<bool(const plan::Scalar *)> scalar = [&](const plan::Scalar *at) {
		if (!at) {
			return false;
		}
		auto any = [&](const std::vector<plan::ScalarPtr> &list) {
			return std::any_of(list.begin(), list.end(), [&](const plan::ScalarPtr &item) { return scalar(item.get()); });
		};
		return any(at->args) || scalar(at->filter.get()) || any(at->partition) || any(at->order) ||
		       rel(at->subquery.get()) || (at->statement && rel(at->statement->root.get()));
	};
	rel = [&](const plan::Rel *at) {
		if (!at) {
			return false;
		}
		if (at->kind == plan::RelKind::Project && at->distinct) {
			return true;
		}
		auto items = std::any_of(at->items.begin(), at->items.end(),
		                         [&](const plan::ProjectItem &item) { return scalar(item.expr.get()); });
		auto members = std::any_of(at->members.begin(), at->members.end(),
		                           [&](const std::unique_ptr<plan::Statement> &member) {
			                           return member && rel(member->root.get());
		                           });
		return items || members || rel(at->input.get()) || rel(at->left.get()) || rel(at->right.get()) ||
		       scalar(at->condition.get());
	};
	return rel(plan.root.get());
}

std::optional<std::pair<std::string, std::string>> MemoryStratum::PlainPairRead(const plan::Statement &plan,
                                                                                const std::string &table) {
	if (!plan.ctes.empty() || !plan.root || plan.root->kind != plan::RelKind::Project || !plan.root->input) {
		return std::nullopt;
	}
	auto &project = *plan.root;
	auto &scan = *project.input;
	std::string scanned;
	for (auto &part : scan.table) {
		scanned += (scanned.empty() ? "" : ".") + part;
	}
	if (scan.kind != plan::RelKind::Scan || scan.source != plan::ScanSource::Table || scanned != table) {
		return std::nullopt;
	}
	std::string s, t;
	for (auto &item : project.items) {
		if (item.expr && item.expr->kind == plan::ScalarKind::Column && item.expr->alias == scan.alias) {
			if (item.name == "s") {
				s = item.expr->name;
			} else if (item.name == "t") {
				t = item.expr->name;
			}
		}
	}
	if (s.empty() || t.empty()) {
		return std::nullopt;
	}
	return std::pair {s, t};
}

std::vector<std::pair<Code, Code>> MemoryStratum::ReadPairs(const std::string &text, const std::string &what) {
	std::vector<std::pair<Code, Code>> pairs;
	// The first read of integer keys gives its keys their codes in key
	// order (where they lie close together): the fixpoint's bits are then
	// in the order a rebuild writes, and need no ranking.
	bool in_order = keys_.Size() == 0;
	std::vector<std::pair<int64_t, int64_t>> raw;
	std::optional<KeyReader> left, right;
	Scan(
	    text,
	    [&](const std::vector<duckdb_type> &types) {
		    left.emplace(types.at(0), what);
		    right.emplace(types.at(1), what);
	    },
	    [&](duckdb_data_chunk chunk) {
		    auto a = duckdb_data_chunk_get_vector(chunk, 0), b = duckdb_data_chunk_get_vector(chunk, 1);
		    idx_t n = duckdb_data_chunk_get_size(chunk);
		    if (left->Type() == DUCKDB_TYPE_BIGINT && right->Type() == DUCKDB_TYPE_BIGINT &&
		        !duckdb_vector_get_validity(a) && !duckdb_vector_get_validity(b) && !keys_.Textual()) {
			    // the usual keys: whole vectors of integers with none missing
			    auto *x = static_cast<int64_t *>(duckdb_vector_get_data(a));
			    auto *y = static_cast<int64_t *>(duckdb_vector_get_data(b));
			    if (in_order) {
				    for (idx_t row = 0; row < n; ++row) {
					    raw.emplace_back(x[row], y[row]);
				    }
				    return;
			    }
			    for (idx_t row = 0; row < n; ++row) {
				    pairs.emplace_back(keys_.Encode(x[row]), keys_.Encode(y[row]));
			    }
			    return;
		    }
		    if (in_order) {
			    // keys of another kind: codes as they come, after those read so far
			    in_order = false;
			    for (auto [x, y] : raw) {
				    pairs.emplace_back(keys_.Encode(x), keys_.Encode(y));
			    }
			    raw.clear();
		    }
		    for (idx_t row = 0; row < n; ++row) {
			    auto x = left->Read(a, row, keys_, true);
			    auto y = right->Read(b, row, keys_, true);
			    if (x && y) {
				    pairs.emplace_back(*x, *y);
			    }
		    }
	    });
	if (!raw.empty()) {
		EncodeInOrder(raw);
		for (auto [x, y] : raw) {
			pairs.emplace_back(keys_.Encode(x), keys_.Encode(y));
		}
	}
	return pairs;
}

void MemoryStratum::EncodeInOrder(const std::vector<std::pair<int64_t, int64_t>> &pairs) {
	int64_t low = pairs.front().first, high = low;
	for (auto [x, y] : pairs) {
		low = std::min({low, x, y});
		high = std::max({high, x, y});
	}
	uint64_t span = uint64_t(high) - uint64_t(low) + 1;
	if (span == 0 || span > 8 * pairs.size() + 64) {
		return;
	}
	std::vector<uint64_t> present((span + 63) / 64, 0);
	for (auto [x, y] : pairs) {
		for (auto value : {x, y}) {
			uint64_t at = uint64_t(value) - uint64_t(low);
			present[at >> 6] |= uint64_t(1) << (at & 63);
		}
	}
	for (size_t w = 0; w < present.size(); ++w) {
		for (uint64_t word = present[w]; word; word &= word - 1) {
			keys_.Encode(int64_t(uint64_t(low) + w * 64 + uint64_t(std::countr_zero(word))));
		}
	}
}

int64_t MemoryStratum::WriteDifference(const std::string &table, const std::vector<std::string> &columns,
                                       const std::string &track_table, PairDifference &difference) {
	auto &insert = difference.insert;
	auto &remove = difference.remove;
	for (auto &write : stratum_.writes) {
		if (write.table == table) {
			rule_ = write.rule;
			break;
		}
	}
	auto held = sql_.Hold(); // nobody else's statement between these
	auto &track = track_table;
	// The track table's own difference, where it is not `insert`: asked for
	// once the table is known to be written as a difference.
	std::vector<std::pair<Code, Code>> track_insert, track_remove;
	auto write_track = [&] {
		if (difference.track_inserted) {
			WithPairs(insert, [&](plan::RelPtr pairs) {
				return plan::InsertSelect(track, columns, PairsAs(std::move(pairs), columns));
			});
			return;
		}
		WithPairs(track_remove, [&](plan::RelPtr pairs) {
			return plan::DeleteUsing(track, "t", std::move(pairs), SamePair("t", columns[0], columns[1], "s", "s", "t"));
		});
		WithPairs(track_insert, [&](plan::RelPtr pairs) {
			return plan::InsertSelect(track, columns, PairsAs(std::move(pairs), columns));
		});
	};
	// A rebuilt table's track table is made again from it: every row but those stored by hand.
	auto rebuild_track = [&] {
		auto make = [&](plan::RelPtr rows) {
			return plan::CreateTableAs(track, Select(std::move(rows), "t", columns), false, true);
		};
		if (difference.hand.empty()) {
			Exec(make(plan::MakeScan({table}, "t")));
			return;
		}
		WithPairs(difference.hand, [&](plan::RelPtr pairs) {
			return make(plan::MakeFilter(plan::MakeScan({table}, "t"),
			                             plan::MakeNot(PairOf(std::move(pairs), "t", columns))));
		});
	};
	bool rebuilt = false;
	size_t inserted = difference.Inserted();
	if (RebuildChosen(difference.rows_after, inserted, remove.size())) {
		rebuilt = RebuildInBulk(table, columns, insert, difference.ranked ? &*difference.ranked : nullptr,
		                        difference.key_ordered, remove, difference.rows_before, track, rebuild_track);
	}
	if (!rebuilt && difference.ranked) {
		insert = difference.ranked->List(); // written as a difference after all
		difference.ranked.reset();
	}
	if (!rebuilt && !difference.track_inserted) {
		difference.track(track_insert, track_remove);
	}
	// Nothing changed (an edit the answer does not see): no transaction to open.
	bool unchanged = insert.empty() && remove.empty() && track_insert.empty() && track_remove.empty();
	if (!rebuilt && !unchanged) {
		Transaction([&] {
			WithPairs(remove, [&](plan::RelPtr pairs) {
				return plan::DeleteUsing(table, "t", std::move(pairs),
				                         SamePair("t", columns[0], columns[1], "s", "s", "t"));
			});
			WithPairs(insert, [&](plan::RelPtr pairs) {
				return plan::InsertSelect(table, columns, PairsAs(std::move(pairs), columns));
			});
			write_track();
		});
	}
	rule_.clear();
	return int64_t(inserted + remove.size());
}

void MemoryStratum::KeepEvaluated(const std::string &table, const std::vector<memory::Relation> &relations,
                                  const std::vector<bool> &recursive, size_t head,
                                  std::vector<std::pair<Code, Code>> rows, std::optional<memory::PairSet> members,
                                  std::vector<std::pair<Code, Code>> hand) {
	if (!kept_reads_ || restricted_ || kept_reads_->size() != relations.size() || rows.size() > kKeptPairs) {
		return;
	}
	size_t nodes = keys_.Size();
	KeptPairs kept;
	kept.version = catalog_.version;
	kept.reads = *kept_reads_;
	kept.recursive = recursive;
	kept.head = head;
	kept.hand = std::move(hand);
	kept.relations.resize(relations.size());
	for (size_t r = 0; r < relations.size(); ++r) {
		auto &into = kept.relations[r];
		if (r == head) {
			if (!members || members->Nodes() != nodes) {
				members.emplace(nodes);
				for (auto [left, right] : rows) {
					members->Insert(left, right);
				}
			}
			into.Replace(std::move(rows), 0, std::move(*members));
			continue;
		}
		if (recursive[r]) {
			return; // one head only
		}
		into.pairs = relations[r].pairs; // as read: Reset keeps each pair once
		into.Reset(nodes);
	}
	kept.keys = std::move(keys_);
	KeepPairs(table, std::move(kept));
}

bool MemoryStratum::RebuildInBulk(const std::string &table, const std::vector<std::string> &columns,
                                  std::vector<std::pair<Code, Code>> &insert, const datalog::RankedMatrix *ranked,
                                  bool key_ordered, const std::vector<std::pair<Code, Code>> &remove,
                                  size_t rows_before, const std::string &track,
                                  const std::function<void()> &write_track) {
	std::string why;
	// A table that held nothing gets every pair derived, and its track
	// table the same pairs: those are written on the connection for reads
	// under a name of their own while the table's copy fills and is keyed,
	// and only put in the track table's place in the swap.
	// Not inside a settle's transaction, which would not see what is written beside it.
	bool beside = rows_before == 0 && remove.empty() && !sql_.InSettleTransaction();
	auto track_build = "__drev_rebuild__" + track;
	std::optional<PairRows> pair_rows;
	std::optional<RankedRows> ranked_rows;
	std::optional<OpenRowSource> open_rows;
	std::future<void> tracking;
	auto start_track = [&] {
		if (ranked) {
			open_rows.emplace(ranked_rows.emplace(*this, *ranked));
		} else {
			open_rows.emplace(pair_rows.emplace(*this, insert));
		}
		auto make = PrintCommand(
		    plan::CreateTableAs(track_build, plan::LimitZero(plan::SelectColumns(table, columns)), false, true));
		auto fill = PrintCommand(
		    plan::InsertSelect(track_build, columns, PairsAs(open_rows->Rows("s", {"s", "t"}), columns)));
		tracking = std::async(std::launch::async, [this, make = std::move(make), fill = std::move(fill),
		                                           watch_start = WatchStart()] {
			InterruptBaseline baseline(watch_start);
			auto start = std::chrono::steady_clock::now();
			auto run = [this](const std::string &text) {
				sql_.ReadBeside(text, [](const std::vector<duckdb_type> &) {}, [](ResultChunk) {});
			};
			run(make);
			WithoutInsertionOrder(run, [&] { run(fill); });
			StepClock::Aside("track table written beside", start);
		});
	};
	// Waits for the track table's write; with `keep`, its failure goes on.
	auto finish_track = [&](bool keep) {
		if (keep) {
			tracking.get();
			return;
		}
		if (!open_rows) {
			return; // never started
		}
		if (tracking.valid()) {
			try {
				tracking.get();
			} catch (...) {
			}
		}
		try {
			sql_.Execute(PrintCommand(plan::DropTable(track_build)));
		} catch (const InternalSqlError &) {
		}
	};
	bool rebuilt = false;
	try {
		auto shape = ShapeOf(table);
		if (!shape) {
			return false;
		}
		// A table of the two key columns alone, which held nothing: its copy
		// is made by the statement writing the new pairs, no empty copy first.
		bool make_copy = beside && (ranked ? ranked->Pairs() : insert.size()) > 0 &&
		                 shape->columns.size() == 2 && shape->columns[0].name == columns[0] &&
		                 shape->columns[1].name == columns[1] && IsSqlTypeName(shape->columns[0].type) &&
		                 IsSqlTypeName(shape->columns[1].type);
		rebuilt = RebuildTable(
		    sql_, table, *shape,
		    [&](const std::string &build) {
			    // every row kept, whatever columns the table has
			    auto kept = [&](plan::RelPtr rows) {
				    auto star = std::make_unique<plan::Scalar>();
				    star->kind = plan::ScalarKind::Star;
				    star->alias = "t";
				    std::vector<plan::ProjectItem> every;
				    every.push_back({std::move(star), ""});
				    auto all = plan::MakeStatement(plan::MakeProject(std::move(rows), std::move(every)));
				    return plan::InsertSelect(build, {}, std::move(all));
			    };
			    if (remove.empty() && rows_before > 0) {
				    Exec(kept(plan::MakeScan({table}, "t")));
			    }
			    WithPairs(remove, [&](plan::RelPtr pairs) {
				    return kept(plan::MakeFilter(plan::MakeScan({table}, "t"),
				                                 plan::MakeNot(PairOf(std::move(pairs), "t", columns))));
			    });
			    if (!key_ordered) {
				    datalog::SortByKeyOrder(insert, datalog::KeyRanks(keys_));
				    clock_.Mark("put in key order");
			    }
			    if (beside) {
				    // Beside the fill, not the key's build: written during
				    // the build, on DuckDB's threads the build takes, both
				    // take longer.
				    start_track();
			    }
			    auto insert_new = [&](plan::RelPtr pairs) {
				    if (make_copy) {
					    // the copy made of the new pairs alone, of the table's types
					    std::vector<plan::ProjectItem> items;
					    for (size_t c = 0; c < 2; ++c) {
						    items.push_back({plan::MakeCast(plan::MakeColumn("s", c ? "t" : "s"), shape->columns[c].type),
						                     columns[c]});
					    }
					    return plan::CreateTableAs(
					        build, plan::MakeStatement(plan::MakeProject(std::move(pairs), std::move(items))), false, true);
				    }
				    return plan::InsertSelect(build, columns, PairsAs(std::move(pairs), columns));
			    };
			    WithoutInsertionOrder(sql_, [&] {
				    if (ranked) {
					    WithRows(RankedRows(*this, *ranked), insert_new);
				    } else {
					    WithPairs(insert, insert_new);
				    }
			    });
		    },
		    [&] {
			    if (!open_rows) {
				    write_track();
				    return;
			    }
			    Exec(plan::DropTable(track, false));
			    Exec(plan::RenameTable(track_build, track));
		    },
		    why,
		    [&] {
			    // committed before the swap's transaction begins, so that it sees it
			    if (open_rows) {
				    finish_track(true);
			    }
		    },
		    make_copy);
	} catch (const InternalSqlError &error) {
		finish_track(false);
		throw Failure(error.what());
	} catch (...) {
		finish_track(false);
		throw;
	}
	if (!rebuilt) {
		finish_track(false);
	}
	return rebuilt;
}

namespace {

struct RowsHeld {
	std::mutex mutex;
	std::map<std::string, size_t> rows;
};

RowsHeld &RowsHeldKept() {
	static RowsHeld kept;
	return kept;
}

} // namespace

void RememberRowsHeld(const std::string &table, size_t rows) {
	auto &kept = RowsHeldKept();
	std::lock_guard lock(kept.mutex);
	kept.rows[table] = rows;
}

namespace {

constexpr size_t kFewRows = 20000;

std::optional<size_t> RowsHeldBefore(const std::string &table) {
	auto &kept = RowsHeldKept();
	std::lock_guard lock(kept.mutex);
	auto found = kept.rows.find(table);
	return found == kept.rows.end() ? std::nullopt : std::optional<size_t>(found->second);
}

} // namespace

bool HeldFewRows(const std::string &table) {
	auto rows = RowsHeldBefore(table);
	return rows && *rows <= kFewRows;
}

bool HeldManyRows(const std::string &table) {
	auto rows = RowsHeldBefore(table);
	return rows && *rows > kFewRows;
}

} // namespace drev::memory_run
