#include "solve/solver_threads.hpp"

#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace drev::solve {

namespace {

// Two runs at a time: solves on two connections do not wait for each other,
// and at most two of the solver's pools stand. A run takes the first thread
// that is free, so runs one after another all take the first, and its pool.
constexpr size_t kSolverThreads = 2;

class SolverThreads {
public:
	SolverThreads() : slots_(kSolverThreads) {
		for (size_t i = 0; i < kSolverThreads; ++i) {
			// Never joined: the threads end with the process (the pool is never freed).
			std::thread([this, i] { Serve(i); }).detach();
		}
	}

	void Run(const std::function<void()> &work) {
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
		done.get();
	}

private:
	struct Slot {
		bool busy = false;
		std::packaged_task<void()> task;
	};

	void Serve(size_t index) {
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

void RunOnSolverThread(const std::function<void()> &work) {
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
	pool->Run(work);
}

} // namespace drev::solve
