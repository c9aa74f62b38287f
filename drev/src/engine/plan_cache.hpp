// Compiled SQL per AST text and compile settings, for one database.
//
// A plan is valid for the catalog version it was compiled against: the first
// lookup or store at another version empties the cache, so any registration
// (keys included) drops every plan. Bounded by entries and bytes, least
// recently used first out. Pure C++: no DuckDB.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "compiler/compiler.hpp"

namespace drev {

class PlanCache {
public:
	struct Limits {
		size_t max_entries = 4096;
		size_t max_bytes = size_t(32) << 20;
	};
	struct Stats {
		size_t entries = 0, bytes = 0;
		uint64_t hits = 0, misses = 0;
	};

	PlanCache() = default;
	explicit PlanCache(Limits limits) : limits_(limits) {
	}

	// The cache key: the AST text under the settings that change what it compiles to.
	static std::string KeyFor(std::string_view ast_text, const CompileOptions &options);

	std::optional<CompileResult> Find(const std::string &key, uint64_t catalog_version);
	// Keeps `result` unless the catalog has moved past `catalog_version` or the
	// entry alone exceeds the byte budget.
	void Store(const std::string &key, const CompileResult &result, uint64_t catalog_version);
	void Clear();
	Stats Snapshot() const;

private:
	struct Entry {
		std::string key;
		CompileResult result;
		size_t bytes;
	};

	Limits limits_;
	mutable std::mutex mutex_;
	uint64_t version_ = 0;
	std::list<Entry> recency_; // most recent first
	std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
	size_t bytes_ = 0;
	uint64_t hits_ = 0, misses_ = 0;

	// Empties the cache when the catalog has moved; false when `version` is older.
	bool AtVersion(uint64_t version);
	void DropAll();
	void Evict();
};

} // namespace drev
