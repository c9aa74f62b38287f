// The threads the solver library runs on.
//
// The solver keeps its pool of worker threads per calling thread: each of
// DuckDB's worker threads that ran a solve would start a pool of its own
// (about half the machine's cores each), and those pools stay, spinning for
// work beside the next solve's. Every run goes instead to one of a few
// threads of the engine's own, so the pools are few and warm.
#pragma once

#include <functional>
#include <future>

namespace drev::solve {

// Runs `work` on one of the solver's threads and returns once it has ended;
// what it throws is thrown here. On a solver's thread, `work` runs at once.
void RunOnSolverThread(const std::function<void()> &work);

// Starts `work` on one of the solver's threads (waiting for one to be free);
// the future says when it has ended and holds what it threw. `work` may run
// solves itself: their runs stay on its thread.
std::future<void> StartOnSolverThread(const std::function<void()> &work);

// Returns once the first solver thread, started if none runs, holds the room
// its runs allocate in with every page resident (solver_threads.cpp): where a
// measurement of a run's page faults starts from.
void AwaitSolverHeapResident();

} // namespace drev::solve
