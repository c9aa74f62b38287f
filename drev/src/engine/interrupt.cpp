// The count of the host's interrupt requests, and the SIGINT handler that counts them.
#include "engine/interrupt.hpp"

#include <csignal>

namespace drev {

namespace {

// Lock-free, so that the signal handler may touch it.
std::atomic<uint64_t> requests {0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

struct sigaction previous {};
std::atomic<bool> watching {false};

void OnInterruptSignal(int signal_number, siginfo_t *info, void *context) {
	requests.fetch_add(1, std::memory_order_acq_rel);
	if (previous.sa_flags & SA_SIGINFO) {
		if (previous.sa_sigaction) {
			previous.sa_sigaction(signal_number, info, context);
		}
		return;
	}
	if (previous.sa_handler == SIG_DFL) {
		// The default ends the process: let it, as it would have.
		std::signal(signal_number, SIG_DFL);
		std::raise(signal_number);
		return;
	}
	if (previous.sa_handler != SIG_IGN) {
		previous.sa_handler(signal_number);
	}
}

} // namespace

uint64_t InterruptRequests() {
	return requests.load(std::memory_order_acquire);
}

void NoteInterruptRequest() {
	requests.fetch_add(1, std::memory_order_acq_rel);
}

void WatchForInterruptSignal() {
	if (watching.exchange(true)) {
		return;
	}
	struct sigaction current {};
	if (sigaction(SIGINT, nullptr, &current) != 0) {
		return;
	}
	if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) {
		return;
	}
	previous = current;
	struct sigaction mine {};
	mine.sa_sigaction = OnInterruptSignal;
	mine.sa_mask = current.sa_mask;
	mine.sa_flags = SA_SIGINFO | (current.sa_flags & (SA_RESTART | SA_ONSTACK));
	sigaction(SIGINT, &mine, nullptr);
}

} // namespace drev
