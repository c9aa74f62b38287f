// Objects held in this process that the engine's own statements reach by a
// number: a statement names the object by the token it was opened under, and
// the function the statement calls looks it up again while it runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace drev {

template <class T>
class OpenTokens {
public:
	uint64_t Open(T *object) {
		std::lock_guard lock(mutex_);
		uint64_t token = next_token_++;
		objects_[token] = object;
		return token;
	}

	void Close(uint64_t token) {
		std::lock_guard lock(mutex_);
		objects_.erase(token);
	}

	// The object open under `token`, or null.
	T *Find(uint64_t token) const {
		std::lock_guard lock(mutex_);
		auto found = objects_.find(token);
		return found == objects_.end() ? nullptr : found->second;
	}

private:
	mutable std::mutex mutex_;
	std::map<uint64_t, T *> objects_;
	uint64_t next_token_ = 1;
};

} // namespace drev
