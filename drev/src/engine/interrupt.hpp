// Ctrl-C for the engine's own work: one request stops every long loop that
// watches for it and every statement on the engine's own connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "common/error.hpp"

namespace drev {

// The host's request reached the engine while the work ran.
class InterruptedError : public Error {
public:
	InterruptedError() : Error(Stage::Engine, "drev: interrupted") {
	}
};

// How many requests have come, ever.
uint64_t InterruptRequests();

// Counts one request; the engine's watcher thread then interrupts the
// statements of the engine's own connections (within its tick).
void NoteInterruptRequest();

// Counts a request at every SIGINT (Ctrl-C) the process gets, then hands the
// signal on to the handler that was there before (the host's, which turns it
// into its own interrupt), once per process. A host that ignores SIGINT keeps
// ignoring it. A host that installs its own handler later replaces this one;
// its interrupts then stop the engine's work only where DuckDB checks them.
void WatchForInterruptSignal();

// Made at the start of a piece of work: a request that came before it does
// not stop it, one that comes after does.
class InterruptWatch {
public:
	InterruptWatch() : start_(InterruptRequests()) {
	}
	bool Requested() const {
		return InterruptRequests() != start_;
	}
	void ThrowIfRequested() const {
		if (Requested()) {
			throw InterruptedError();
		}
	}

private:
	uint64_t start_;
};

} // namespace drev
