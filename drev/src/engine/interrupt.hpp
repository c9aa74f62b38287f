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
// statements of the engine's own connections (within its tick), and the
// host's notice (below) hears of it at once.
void NoteInterruptRequest();

// Puts a handler that counts a request at every SIGINT (Ctrl-C) in front of
// the process's current one, and hands the signal on to that handler (the
// host's, which turns it into its own interrupt). A host that ignores SIGINT
// keeps ignoring it; where the counting handler is in front already, nothing
// changes. A host that installs its own handler later replaces this one; its
// interrupts then stop the engine's work only where DuckDB checks them, unless
// the host calls this again (the Python package does, before its statements,
// while Python's own handler is the one that raises KeyboardInterrupt) or
// counts its requests with `drev_request_interrupt()`. Returns whether the
// counting handler is in front afterwards (not while SIGINT is ignored).
bool WatchForInterruptSignal();

// Has every later request also write one byte to `fd` (-1: to nothing), from
// the signal handler itself: a host thread blocked reading the other end of a
// pipe learns of a Ctrl-C at once, and can interrupt the statements of the
// connections the engine does not own (the caller's), as the watcher does the
// engine's. The host makes `fd` non-blocking: a full pipe drops the byte.
void SetInterruptNotice(int fd);

// Where this thread's watches start (see InterruptBaseline): the count now, or
// the count when the statement they serve began.
uint64_t WatchStart();

// For the length of a scope, the watches made on this thread start where the
// statement they serve began, not when they are made: a request that came while
// the statement read its rows, before its algorithm made its watch, stops that
// algorithm too. Scopes nest; each restores the start it found.
class InterruptBaseline {
public:
	explicit InterruptBaseline(uint64_t start);
	~InterruptBaseline();
	InterruptBaseline(const InterruptBaseline &) = delete;
	InterruptBaseline &operator=(const InterruptBaseline &) = delete;

private:
	bool had_;
	uint64_t previous_;
};

// Made at the start of a piece of work: a request that came before it does
// not stop it, one that comes after does.
class InterruptWatch {
public:
	InterruptWatch() : start_(WatchStart()) {
	}
	explicit InterruptWatch(uint64_t start) : start_(start) {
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
