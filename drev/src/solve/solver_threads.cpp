#include "solve/solver_threads.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace drev::solve {

namespace {

// The room a solver thread's runs allocate in. A run allocates the same few
// megabytes every time (the solver's copy of the model, its factorisation,
// presolve's work arrays) and frees them at its end; pages the kernel hands
// over afresh cost a fault each, about 3 us here: some 1,800 faults, a fifth of
// the run, in a first solve of 10,000 columns. Memory a thread frees stays in
// its heap, but not resident: the C library gives the free pages of every
// thread's heap back to the system whenever anything in the process trims its
// heaps (DuckDB does so when its worker threads go idle, at most every tenth
// of a second), so the next run took every page afresh again.
//
// So each solver thread holds the room allocated while it waits for work,
// which a trim leaves alone, takes it back and faults its pages in while it
// is idle, and frees it for the length of a task alone: the run's allocations
// take the pages resident there. Only a trim during a run can give some back.
// Blocks past the allocator's mmap threshold are mapped apart and unaffected.
constexpr size_t kHeapRoomBytes = size_t(32) << 20;
// Below the allocator's smallest mmap threshold (128 KiB), so that each piece
// comes from the thread's heap and the freed pieces merge into one.
constexpr size_t kHeapRoomPiece = size_t(64) << 10;

class HeapRoom {
public:
	HeapRoom() {
		pieces_.reserve(kHeapRoomBytes / kHeapRoomPiece);
		while (!whole_) {
			HoldNext();
		}
		// Never freed: held above the room, it keeps a freed room from merging
		// into the top of the heap, which the allocator shrinks on its own.
		guard_ = std::malloc(kHeapRoomPiece);
		asm volatile("" : : "g"(guard_) : "memory");
	}

	// Whether every piece of the room is held and resident.
	bool Settled() const {
		return whole_ && faulted_ >= pieces_.size();
	}

	// One step, a few microseconds, towards a settled room: after a task, a
	// piece more held (mostly on the pages the task's run just freed), then
	// the held pieces faulted in one by one.
	void SettleNext() {
		if (!whole_) {
			HoldNext();
			return;
		}
		FaultInNext();
	}

	// Frees the room for a task's run to allocate in. Pieces held again after
	// a task may lie above the guard; the highest of them stays held through
	// the task, as its guard.
	void Release() {
		void *top = guard_;
		for (void *piece : pieces_) {
			if (reinterpret_cast<uintptr_t>(piece) > reinterpret_cast<uintptr_t>(top)) {
				top = piece;
			}
		}
		for (void *piece : pieces_) {
			if (piece != top) {
				std::free(piece);
			}
		}
		pieces_.clear(); // keeps its capacity: holding allocates nothing else
		if (top != guard_) {
			pieces_.push_back(top);
		}
		whole_ = false;
		faulted_ = 0;
	}

private:
	void HoldNext() {
		void *piece = pieces_.size() * kHeapRoomPiece < kHeapRoomBytes ? std::malloc(kHeapRoomPiece) : nullptr;
		if (!piece) {
			whole_ = true; // as much as the system gives, when it gives less
			return;
		}
		// The compiler may not drop an allocation freed unused: the room is the point.
		asm volatile("" : : "g"(piece) : "memory");
		pieces_.push_back(piece);
		whole_ = pieces_.size() * kHeapRoomPiece >= kHeapRoomBytes;
	}

	// Faults in the pages of the next held piece that are not resident.
	void FaultInNext() {
		static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
		uintptr_t begin = reinterpret_cast<uintptr_t>(pieces_[faulted_++]);
		uintptr_t first = (begin + page - 1) & ~(page - 1);
		uintptr_t end = (begin + kHeapRoomPiece) & ~(page - 1);
		if (end <= first) {
			return;
		}
#ifdef MADV_POPULATE_WRITE
		// One call, with no trap a page; an older kernel refuses it.
		if (madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE) == 0) {
			return;
		}
#endif
		for (uintptr_t at = first; at < end; at += page) {
			*reinterpret_cast<volatile char *>(at) = 0; // the piece is held: its bytes are ours
		}
	}

	std::vector<void *> pieces_;
	bool whole_ = false;
	size_t faulted_ = 0;
	void *guard_ = nullptr;
};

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

	void AwaitRoomResident(size_t index) {
		std::unique_lock<std::mutex> lock(mutex_);
		changed_.wait(lock, [&] { return slots_[index].room_resident; });
	}

private:
	struct Slot {
		bool busy = false;
		std::packaged_task<void()> task;
		bool room_resident = false; // its thread's heap room held, every page faulted in
	};

	void Serve(size_t index) {
		on_solver_thread = true;
		HeapRoom room; // never destroyed: the thread ends with the process
		while (true) {
			std::packaged_task<void()> task;
			{
				std::unique_lock<std::mutex> lock(mutex_);
				// While no task waits, the room is held again and faulted in a
				// piece at a time, so a task that comes meanwhile waits for one
				// piece at most.
				bool settled = room.Settled();
				if (settled != slots_[index].room_resident) {
					slots_[index].room_resident = settled;
					changed_.notify_all();
				}
				if (!settled && !slots_[index].task.valid()) {
					lock.unlock();
					room.SettleNext();
					continue;
				}
				changed_.wait(lock, [&] { return slots_[index].task.valid(); });
				task = std::move(slots_[index].task);
				slots_[index].room_resident = false;
			}
			room.Release();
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

SolverThreads &Pool() {
	// A forked child has none of its parent's threads: it starts its own pool.
	static std::mutex made_mutex;
	static SolverThreads *threads = nullptr;
	static pid_t made_in = 0;
	std::lock_guard<std::mutex> lock(made_mutex);
	if (!threads || made_in != getpid()) {
		threads = new SolverThreads();
		made_in = getpid();
	}
	return *threads;
}

} // namespace

std::future<void> StartOnSolverThread(const std::function<void()> &work) {
	return Pool().Start(work);
}

void AwaitSolverHeapResident() {
	Pool().AwaitRoomResident(0);
}

void RunOnSolverThread(const std::function<void()> &work) {
	if (on_solver_thread) {
		work(); // a solve started on a solver thread runs its solver there
		return;
	}
	StartOnSolverThread(work).get();
}

} // namespace drev::solve
