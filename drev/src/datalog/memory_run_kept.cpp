// The in-memory road's kept fixpoints (memory_run_kept.hpp): one process-wide
// table of them by head table, under a lock (evaluations of two databases may
// run at once; a catalog version names one state of one catalog in the
// process, so a state is never taken for another database's table).
#include "datalog/memory_run_kept.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace drev::memory_run {

namespace {

// At most this many tables are kept, the least recently kept forgotten first:
// a state outlives the model that made it (nothing tells the engine a
// database's models are gone), so many databases in one process would
// otherwise each leave theirs behind.
constexpr size_t kKeptTables = 16;

struct KeptTables {
	std::mutex mutex;
	std::map<std::string, KeptPairs> by_table;
	std::map<std::string, uint64_t> kept_at; // when each was kept, by a counter
	uint64_t clock = 0;
};

KeptTables &Kept() {
	static auto *kept = new KeptTables();
	return *kept;
}

std::atomic<uint64_t> extended {0};
std::atomic<uint64_t> retracted {0};

} // namespace

std::optional<KeptPairs> TakeKeptPairs(const std::string &table) {
	auto &kept = Kept();
	std::lock_guard lock(kept.mutex);
	auto found = kept.by_table.find(table);
	if (found == kept.by_table.end()) {
		return std::nullopt;
	}
	auto out = std::move(found->second);
	kept.by_table.erase(found);
	kept.kept_at.erase(table);
	return out;
}

void KeepPairs(const std::string &table, KeptPairs state) {
	auto &kept = Kept();
	std::lock_guard lock(kept.mutex);
	size_t pairs = 0;
	for (auto &relation : state.relations) {
		pairs += relation.pairs.size();
	}
	if (pairs > kKeptPairs) {
		kept.by_table.erase(table);
		kept.kept_at.erase(table);
		return;
	}
	kept.by_table.insert_or_assign(table, std::move(state));
	kept.kept_at[table] = ++kept.clock;
	while (kept.by_table.size() > kKeptTables) {
		auto oldest = std::min_element(kept.kept_at.begin(), kept.kept_at.end(),
		                               [](const auto &a, const auto &b) { return a.second < b.second; });
		kept.by_table.erase(oldest->first);
		kept.kept_at.erase(oldest);
	}
}

void ForgetKeptPairs(const std::optional<std::vector<std::string>> &tables) {
	auto &kept = Kept();
	std::lock_guard lock(kept.mutex);
	if (!tables) {
		kept.by_table.clear();
		kept.kept_at.clear();
		return;
	}
	for (auto &table : *tables) {
		if (table.rfind("__drev_", 0) == 0) {
			// one of the engine's own tables (a track table, say): its head's name
			// is not told apart from the rest of it, so nothing kept stands
			kept.by_table.clear();
			kept.kept_at.clear();
			return;
		}
		kept.by_table.erase(table);
		kept.kept_at.erase(table);
	}
}

namespace {
thread_local bool trusted = false;
} // namespace

KeptPairsTrusted::KeptPairsTrusted() : had_(trusted) {
	trusted = true;
}

KeptPairsTrusted::~KeptPairsTrusted() {
	trusted = had_;
}

bool KeptPairsTrustedHere() {
	return trusted;
}

uint64_t KeptPairsExtended() {
	return extended.load();
}

void CountKeptPairsExtended() {
	++extended;
}

uint64_t KeptPairsRetracted() {
	return retracted.load();
}

void CountKeptPairsRetracted() {
	++retracted;
}

} // namespace drev::memory_run
