#include "solve/solver_threads.hpp"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace drev::solve {

namespace {

// What a solver thread's heap keeps for the runs made on it. The C library's
// allocator gives a thread's heap back to the system whenever the free space
// at its top grows past a threshold: after each run, when the solver has freed
// its working memory, the whole of it. The next run then took every page
// afresh from the kernel: about 1,300 page faults in a first solve of 10,000
// columns, a quarter of its run. Space freed below a block still in use is
// never given back, so each thread sets aside room below a block it never
// frees, and runs reuse those pages once touched. Only pages a run touched are
// resident; blocks past the allocator's mmap threshold are mapped apart and
// unaffected.
constexpr size_t kKeptHeapBytes = size_t(32) << 20;
// Below the allocator's smallest mmap threshold (128 KiB), so that each piece
// comes from the thread's heap and the freed pieces merge into one.
constexpr size_t kKeptHeapPiece = size_t(64) << 10;

// Returns the block never freed: the room below it stays with the thread.
void *KeepHeapRoom() {
	std::vector<void *> pieces;
	pieces.reserve(kKeptHeapBytes / kKeptHeapPiece);
	for (size_t kept = 0; kept < kKeptHeapBytes; kept += kKeptHeapPiece) {
		void *piece = std::malloc(kKeptHeapPiece);
		if (!piece) {
			break;
		}
		// The compiler may not drop an allocation freed unused: the room is the point.
		asm volatile("" : : "g"(piece) : "memory");
		pieces.push_back(piece);
	}
	void *guard = std::malloc(kKeptHeapPiece);
	for (void *piece : pieces) {
		std::free(piece);
	}
	return guard;
}

// Two runs at a time: solves on two connections do not wait for each other,
// and at most two of the solver's pools stand. A run takes the first thread
// that is free, so runs one after another all take the first, and its pool.
constexpr size_t kSolverThreads = 2;

// Whether the calling thread is one of the solver's.
thread_local bool on_solver_thread = false;

class SolverThreads {
public:
	SolverThreads() : slots_(kSolverThreads) {
		for (size_t i = 0; i < kSolverThreads; ++i) {
			// Never joined: the threads end with the process (the pool is never freed).
			std::thread([this, i] { Serve(i); }).detach();
		}
	}

	std::future<void> Start(const std::function<void()> &work) {
		std::packaged_task<void()> task(work);
		std::future<void> done = task.get_future();
		{
			std::unique_lock<std::mutex> lock(mutex_);
			Slot *free = nullptr;
			changed_.wait(lock, [&] {
				for (auto &slot : slots_) {
					if (!slot.busy) {
						free = &slot;
						return true;
					}
				}
				return false;
			});
			free->busy = true;
			free->task = std::move(task);
		}
		changed_.notify_all();
		return done;
	}

private:
	struct Slot {
		bool busy = false;
		std::packaged_task<void()> task;
		void *kept_heap = nullptr; // never freed (KeepHeapRoom)
	};

	void Serve(size_t index) {
		on_solver_thread = true;
		slots_[index].kept_heap = KeepHeapRoom();
		while (true) {
			std::packaged_task<void()> task;
			{
				std::unique_lock<std::mutex> lock(mutex_);
				changed_.wait(lock, [&] { return slots_[index].task.valid(); });
				task = std::move(slots_[index].task);
			}
			task();
			{
				std::lock_guard<std::mutex> lock(mutex_);
				slots_[index].busy = false;
			}
			changed_.notify_all();
		}
	}

	std::mutex mutex_;
	std::condition_variable changed_;
	std::vector<Slot> slots_;
};

} // namespace

std::future<void> StartOnSolverThread(const std::function<void()> &work) {
	// A forked child has none of its parent's threads: it starts its own pool.
	static std::mutex made_mutex;
	static SolverThreads *threads = nullptr;
	static pid_t made_in = 0;
	SolverThreads *pool;
	{
		std::lock_guard<std::mutex> lock(made_mutex);
		if (!threads || made_in != getpid()) {
			threads = new SolverThreads();
			made_in = getpid();
		}
		pool = threads;
	}
	return pool->Start(work);
}

void RunOnSolverThread(const std::function<void()> &work) {
	if (on_solver_thread) {
		work(); // a solve started on a solver thread runs its solver there
		return;
	}
	StartOnSolverThread(work).get();
}

} // namespace drev::solve
