// The per-database plan cache.
#include "engine/plan_cache.hpp"

namespace drev {

namespace {
// Per-entry bookkeeping beyond the two texts (list node, index slot, result).
constexpr size_t kEntryOverhead = 160;
} // namespace

std::string PlanCache::KeyFor(std::string_view ast_text, const CompileOptions &options) {
	std::string key;
	key.reserve(ast_text.size() + 6);
	key += options.enable_join_optimizer ? 'J' : 'j';
	key += options.no_asserted_key_elimination ? 'A' : 'a';
	key += options.epoch_keys ? 'E' : 'e';
	key += options.kept_answers ? 'K' : 'k';
	key += options.read_rows_keys ? 'R' : 'r';
	key += ':';
	key += ast_text;
	return key;
}

bool PlanCache::AtVersion(uint64_t version) {
	if (version == version_) {
		return true;
	}
	if (version < version_) {
		return false;
	}
	DropAll();
	version_ = version;
	return true;
}

void PlanCache::DropAll() {
	index_.clear();
	recency_.clear();
	bytes_ = 0;
}

std::optional<CompileResult> PlanCache::Find(const std::string &key, uint64_t catalog_version) {
	std::lock_guard lock(mutex_);
	if (!AtVersion(catalog_version)) {
		++misses_;
		return std::nullopt;
	}
	auto it = index_.find(key);
	if (it == index_.end()) {
		++misses_;
		return std::nullopt;
	}
	recency_.splice(recency_.begin(), recency_, it->second);
	++hits_;
	return it->second->result;
}

void PlanCache::Store(const std::string &key, const CompileResult &result, uint64_t catalog_version) {
	size_t bytes = key.size() + result.sql.size() + kEntryOverhead;
	std::lock_guard lock(mutex_);
	if (!AtVersion(catalog_version) || bytes > limits_.max_bytes || limits_.max_entries == 0) {
		return;
	}
	if (auto it = index_.find(key); it != index_.end()) {
		bytes_ -= it->second->bytes;
		it->second->result = result;
		it->second->bytes = bytes;
		bytes_ += bytes;
		recency_.splice(recency_.begin(), recency_, it->second);
	} else {
		recency_.push_front(Entry {key, result, bytes});
		index_.emplace(recency_.front().key, recency_.begin());
		bytes_ += bytes;
	}
	Evict();
}

void PlanCache::Evict() {
	while (!recency_.empty() && (recency_.size() > limits_.max_entries || bytes_ > limits_.max_bytes)) {
		auto &last = recency_.back();
		bytes_ -= last.bytes;
		index_.erase(last.key);
		recency_.pop_back();
	}
}

void PlanCache::Clear() {
	std::lock_guard lock(mutex_);
	DropAll();
}

PlanCache::Stats PlanCache::Snapshot() const {
	std::lock_guard lock(mutex_);
	return Stats {recency_.size(), bytes_, hits_, misses_};
}

} // namespace drev
