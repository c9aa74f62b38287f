// Per-database engine state: cached compiles and the per-connection probes.
#include "engine/state.hpp"

#include "engine/select_checker.hpp"

namespace drev {

ExtensionState::ExtensionState(std::shared_ptr<InternalSql> sql)
    : sql_(std::move(sql)), check_select_(MakeSelectChecker(*sql_)) {
}

CompileResult ExtensionState::Compile(uint64_t connection_id, const std::string &ast_text, CompileOptions options) {
	options.check_select = &check_select_;
	auto snapshot = catalog.Snapshot();
	auto key = PlanCache::KeyFor(ast_text, options);
	CompileResult result;
	if (auto cached = plans.Find(key, snapshot->version)) {
		result = std::move(*cached);
	} else {
		result = CompileText(ast_text, snapshot, options);
		plans.Store(key, result, snapshot->version);
	}
	RecordCompile(connection_id, result);
	return result;
}

void ExtensionState::ClearCatalog() {
	catalog.Clear();
	plans.Clear();
	edges.Clear();
}

void ExtensionState::RecordCompile(uint64_t connection_id, const CompileResult &result) {
	std::lock_guard lock(probes_mutex_);
	auto &probe = probes_[connection_id];
	probe.last_compile_was_contradiction = result.contradiction;
	if (result.rests_on_asserted_keys) {
		++probe.asserted_key_compile_count;
	}
}

ConnectionProbe ExtensionState::Probe(uint64_t connection_id) const {
	std::lock_guard lock(probes_mutex_);
	auto it = probes_.find(connection_id);
	return it == probes_.end() ? ConnectionProbe {} : it->second;
}

} // namespace drev
