// Engine state of one DuckDB database: its catalog, edge cache, the per-connection
// compile probes and the connection the engine uses for SQL of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "catalog/catalog.hpp"
#include "compiler/compiler.hpp"
#include "engine/internal_sql.hpp"
#include "graph/edge_cache.hpp"

namespace drev {

struct ConnectionProbe {
	bool last_compile_was_contradiction = false;
	int64_t asserted_key_compile_count = 0;
};

class ExtensionState {
public:
	explicit ExtensionState(std::shared_ptr<InternalSql> sql) : sql_(std::move(sql)) {
	}

	Catalog catalog;
	EdgeCache edges;

	InternalSql &Sql() {
		return *sql_;
	}

	void RecordCompile(uint64_t connection_id, const CompileResult &result);
	ConnectionProbe Probe(uint64_t connection_id) const;

private:
	std::shared_ptr<InternalSql> sql_;
	mutable std::mutex probes_mutex_;
	std::unordered_map<uint64_t, ConnectionProbe> probes_;
};

using StatePtr = std::shared_ptr<ExtensionState>;

} // namespace drev
