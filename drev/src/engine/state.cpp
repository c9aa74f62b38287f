// Per-connection compile probes.
#include "engine/state.hpp"

namespace drev {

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
