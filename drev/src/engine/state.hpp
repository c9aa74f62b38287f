// Engine state of one DuckDB database: its catalog, plan cache, edge cache, the
// per-connection compile probes and the connections the engine uses for SQL of
// its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "catalog/catalog.hpp"
#include "compiler/compiler.hpp"
#include "engine/internal_sql.hpp"
#include "engine/plan_cache.hpp"
#include "graph/edge_cache.hpp"
#include "graph/graph_cache.hpp"
#include "graph/table_epochs.hpp"
#include "ivm/registry.hpp"
#include "solve/basis_cache.hpp"
#include "solve/handed_answer.hpp"
#include "solve/live_solver.hpp"
#include "solve/table_sizes.hpp"

namespace drev {

struct ConnectionProbe {
	bool last_compile_was_contradiction = false;
	int64_t asserted_key_compile_count = 0;
};

class ExtensionState {
public:
	// A few problems, and models of up to a few million nonzeros between them.
	static constexpr size_t kLiveSolvers = 8;
	// Bases of a few problems of up to a million columns: tens of megabytes at most.
	static constexpr size_t kBases = 8;
	static constexpr size_t kLiveSolverBytes = size_t {512} << 20;
	// Connections whose last solve's variable rows are kept for them to read.
	static constexpr size_t kHandedAnswers = 16;
	// Variables whose views read their last kept answer, over every connection.
	static constexpr size_t kKeptAnswers = 1024;

	explicit ExtensionState(std::shared_ptr<InternalSql> sql);

	Catalog catalog;
	EdgeCache edges;
	// Graphs the algorithm aggregate built, and its answers, by content.
	graph::GraphCache graphs;
	// The epochs of the tables the library vouches for, read by the graphs' keys.
	graph::TableEpochs table_epochs;
	PlanCache plans;
	ivm::Registry incremental_views;
	// The solver instances of recently solved problems, by problem text.
	solve::LiveSolvers solvers {kLiveSolvers, kLiveSolverBytes};
	// The bases of recent solves, by problem text, for a problem declared anew.
	solve::BasisCache bases {kBases};
	// Each connection's last solve's variable rows, until it reads them.
	solve::HandedAnswers handed_answers {kHandedAnswers};
	// The answers the solve's views read, by connection and variable.
	solve::KeptAnswers kept_answers {kKeptAnswers};
	// The rows each table held at its last print, for a first grounding's road.
	solve::TableSizes table_sizes;

	// One answer derived from the catalog alone, with the catalog version it
	// was made at: every registration moves the version, so an answer kept
	// for the version in hand is the one deriving it again would give. Read
	// and replaced whole, under its own lock; the user casts the value back.
	struct VersionedAnswer {
		std::mutex mutex;
		uint64_t version = 0;
		std::shared_ptr<const void> value;
	};
	// The registered rules' strata (datalog evaluation and dependencies).
	VersionedAnswer datalog_strata;

	InternalSql &Sql() {
		return *sql_;
	}

	// Checks embedded SQL bodies with DuckDB's parser; lives as long as the state.
	const SelectChecker &CheckSelect() const {
		return check_select_;
	}

	// Compiles AST text against the catalog as it stands, through the plan
	// cache, and records the caller's probes (a cached plan records exactly what
	// its compile did). Throws CompileError.
	CompileResult Compile(uint64_t connection_id, const std::string &ast_text, CompileOptions options);

	// Empties the catalog (keys stay) and everything derived from it.
	void ClearCatalog();

	void RecordCompile(uint64_t connection_id, const CompileResult &result);
	ConnectionProbe Probe(uint64_t connection_id) const;

private:
	std::shared_ptr<InternalSql> sql_;
	SelectChecker check_select_;
	mutable std::mutex probes_mutex_;
	std::unordered_map<uint64_t, ConnectionProbe> probes_;
};

using StatePtr = std::shared_ptr<ExtensionState>;

} // namespace drev
