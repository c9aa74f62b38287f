// The count of the host's interrupt requests, the SIGINT handler that counts
// them, and the notice a host thread reads them from.
#include "engine/interrupt.hpp"

#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

namespace drev {

namespace {

// Lock-free, so that the signal handler may touch them.
std::atomic<uint64_t> requests {0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
std::atomic<int> notice_fd {-1};
static_assert(std::atomic<int>::is_always_lock_free);

// The handler found in place when the counting one went in front, which the
// signal is handed on to. Each install writes a slot of its own and then
// publishes it, so a handler running on another thread never reads a slot
// half written; slots are reused only after many more installs than a
// handler could outlast.
constexpr int kPreviousSlots = 16;
struct sigaction previous_slots[kPreviousSlots];
std::atomic<const struct sigaction *> previous {nullptr};
static_assert(std::atomic<const struct sigaction *>::is_always_lock_free);
int next_slot = 0;
std::mutex install_mutex; // installs only; never taken by the handler

// Set while the handler hands the signal on: a handler installed later that
// saved this one and calls it in turn ends there, instead of each calling the
// other until the stack runs out.
std::atomic<bool> handing_on {false};

void Notify() {
	int fd = notice_fd.load(std::memory_order_acquire);
	if (fd >= 0) {
		char byte = 1;
		// A full pipe already holds a notice the reader has yet to read.
		[[maybe_unused]] auto written = write(fd, &byte, 1);
	}
}

void HandOn(const struct sigaction &before, int signal_number, siginfo_t *info, void *context) {
	if (before.sa_flags & SA_SIGINFO) {
		if (before.sa_sigaction) {
			before.sa_sigaction(signal_number, info, context);
		}
		return;
	}
	if (before.sa_handler == SIG_DFL) {
		// The default ends the process: let it, as it would have.
		std::signal(signal_number, SIG_DFL);
		std::raise(signal_number);
		return;
	}
	if (before.sa_handler != SIG_IGN) {
		before.sa_handler(signal_number);
	}
}

void OnInterruptSignal(int signal_number, siginfo_t *info, void *context) {
	int saved_errno = errno;
	requests.fetch_add(1, std::memory_order_acq_rel);
	const struct sigaction *before = previous.load(std::memory_order_acquire);
	if (before && !handing_on.exchange(true, std::memory_order_acq_rel)) {
		HandOn(*before, signal_number, info, context);
		handing_on.store(false, std::memory_order_release);
	}
	// After the host's handler: by the time the notice's reader interrupts a
	// statement, the host knows of the signal, and a statement its thread begins
	// once it has taken the signal began after this request too.
	Notify();
	errno = saved_errno;
}

bool IsCounting(const struct sigaction &action) {
	return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == OnInterruptSignal;
}

// Whether `action` is the counting handler of another copy of the engine, loaded
// into the process from another file: a function of a library that exports the
// engine's entry points.
bool IsAnotherEnginesHandler(const struct sigaction &action) {
	if (!(action.sa_flags & SA_SIGINFO) || !action.sa_sigaction) {
		return false;
	}
	Dl_info info {};
	if (!dladdr(reinterpret_cast<void *>(action.sa_sigaction), &info) || !info.dli_fname) {
		return false;
	}
	void *library = dlopen(info.dli_fname, RTLD_NOLOAD | RTLD_LAZY);
	if (!library) {
		return false;
	}
	bool engine = dlsym(library, "drev_watch_interrupt_signal") != nullptr;
	dlclose(library);
	return engine;
}

} // namespace

uint64_t InterruptRequests() {
	return requests.load(std::memory_order_acquire);
}

void NoteInterruptRequest() {
	requests.fetch_add(1, std::memory_order_acq_rel);
	Notify();
}

bool WatchForInterruptSignal() {
	std::lock_guard lock(install_mutex);
	struct sigaction current {};
	if (sigaction(SIGINT, nullptr, &current) != 0) {
		return false;
	}
	if (IsCounting(current)) {
		return true;
	}
	if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) {
		return false;
	}
	// Another copy of the engine went in front since this one did, and hands the
	// signal on to this one: handed on to it in turn, the signal would go round
	// the two and never reach the host's handler. This one keeps handing it on to
	// the handler it did before (the host's), leaving the other copy out.
	if (!IsAnotherEnginesHandler(current) || !previous.load(std::memory_order_acquire)) {
		struct sigaction &slot = previous_slots[next_slot];
		next_slot = (next_slot + 1) % kPreviousSlots;
		slot = current;
		previous.store(&slot, std::memory_order_release);
	}
	struct sigaction mine {};
	mine.sa_sigaction = OnInterruptSignal;
	mine.sa_mask = current.sa_mask;
	mine.sa_flags = SA_SIGINFO | (current.sa_flags & (SA_RESTART | SA_ONSTACK));
	return sigaction(SIGINT, &mine, nullptr) == 0;
}

void SetInterruptNotice(int fd) {
	notice_fd.store(fd, std::memory_order_release);
}

namespace {

thread_local bool has_baseline = false;
thread_local uint64_t baseline = 0;

} // namespace

uint64_t WatchStart() {
	return has_baseline ? baseline : InterruptRequests();
}

InterruptBaseline::InterruptBaseline(uint64_t start) : had_(has_baseline), previous_(baseline) {
	has_baseline = true;
	baseline = start;
}

InterruptBaseline::~InterruptBaseline() {
	has_baseline = had_;
	baseline = previous_;
}

} // namespace drev

// For a host to put the counting SIGINT handler in front again after its own
// handler replaced it: a request is then counted (and noticed) at every Ctrl-C
// before the host's handler runs. Returns 1 when the counting handler is in
// front afterwards, 0 when SIGINT is ignored (and stays so).
extern "C" __attribute__((visibility("default"))) int drev_watch_interrupt_signal() {
	return drev::WatchForInterruptSignal() ? 1 : 0;
}

// How many interrupt requests (Ctrl-C, `drev_request_interrupt()`) the engine
// has counted in this process: a host that sees it unchanged across a stopped
// statement knows the stop was not the user's.
extern "C" __attribute__((visibility("default"))) uint64_t drev_interrupt_requests() {
	return drev::InterruptRequests();
}

// At the start of each call the library watches: the counting SIGINT handler
// put in front again first when `watch_signal` is nonzero (Python's own
// handler may stand there), then the request count, as drev_interrupt_requests
// gives it. One call where two were made: it runs before every statement and
// fetch on a model's connection.
extern "C" __attribute__((visibility("default"))) uint64_t drev_interrupt_watch_start(int watch_signal) {
	if (watch_signal) {
		drev::WatchForInterruptSignal();
	}
	return drev::InterruptRequests();
}

// See `SetInterruptNotice`.
extern "C" __attribute__((visibility("default"))) void drev_set_interrupt_notice(int fd) {
	drev::SetInterruptNotice(fd);
}
