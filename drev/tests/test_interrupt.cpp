// The engine's interrupt requests: the notice a host thread reads, and the
// counting SIGINT handler put in front of the handlers installed after it.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "engine/interrupt.hpp"

namespace {

std::atomic<int> host_calls {0};
struct sigaction behind_host {};

// A host's handler that, as a careful host does, hands the signal on to the
// handler it replaced.
void ChainingHost(int signal_number, siginfo_t *info, void *context) {
	host_calls.fetch_add(1);
	if ((behind_host.sa_flags & SA_SIGINFO) && behind_host.sa_sigaction) {
		behind_host.sa_sigaction(signal_number, info, context);
	}
}

void InstallHost(void (*handler)(int, siginfo_t *, void *)) {
	struct sigaction host {};
	host.sa_sigaction = handler;
	host.sa_flags = SA_SIGINFO;
	sigaction(SIGINT, &host, &behind_host);
}

// Restores the process's SIGINT handler when a test ends.
class SavedSigint {
public:
	SavedSigint() {
		sigaction(SIGINT, nullptr, &saved_);
	}
	~SavedSigint() {
		sigaction(SIGINT, &saved_, nullptr);
	}

private:
	struct sigaction saved_ {};
};

} // namespace

TEST(Interrupt, ARequestWritesANoticeByte) {
	int ends[2];
	ASSERT_EQ(pipe(ends), 0);
	fcntl(ends[1], F_SETFL, O_NONBLOCK);
	drev::SetInterruptNotice(ends[1]);
	uint64_t before = drev::InterruptRequests();
	drev::NoteInterruptRequest();
	drev::SetInterruptNotice(-1);
	drev::NoteInterruptRequest(); // no notice any more: nothing written
	char bytes[8];
	fcntl(ends[0], F_SETFL, O_NONBLOCK);
	EXPECT_EQ(read(ends[0], bytes, sizeof bytes), 1);
	EXPECT_EQ(drev::InterruptRequests(), before + 2);
	close(ends[0]);
	close(ends[1]);
}

TEST(Interrupt, TheCountingHandlerGoesInFrontOfALaterOneAndHandsTheSignalOn) {
	SavedSigint saved;
	InstallHost(ChainingHost);
	behind_host = {}; // the first host hands nothing on
	ASSERT_TRUE(drev::WatchForInterruptSignal());
	uint64_t before = drev::InterruptRequests();
	host_calls = 0;
	raise(SIGINT);
	EXPECT_EQ(drev::InterruptRequests(), before + 1);
	EXPECT_EQ(host_calls.load(), 1);

	// A host installed later, handing on to the counting handler it replaced:
	// put in front again, the counting handler calls it, and it calls back;
	// that call ends at once instead of going round for good.
	InstallHost(ChainingHost);
	ASSERT_TRUE(drev::WatchForInterruptSignal());
	before = drev::InterruptRequests();
	host_calls = 0;
	raise(SIGINT);
	EXPECT_EQ(host_calls.load(), 1);
	EXPECT_GE(drev::InterruptRequests(), before + 1);
}

TEST(Interrupt, AnIgnoredSignalStaysIgnored) {
	SavedSigint saved;
	std::signal(SIGINT, SIG_IGN);
	EXPECT_FALSE(drev::WatchForInterruptSignal());
	struct sigaction now {};
	sigaction(SIGINT, nullptr, &now);
	EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(Interrupt, AWatchInABaselineScopeSeesTheRequestsSinceItsStatementBegan) {
	uint64_t statement_began = drev::InterruptRequests();
	drev::NoteInterruptRequest(); // while the statement read its rows
	{
		drev::InterruptBaseline baseline(statement_began);
		EXPECT_TRUE(drev::InterruptWatch().Requested());
		{
			drev::InterruptBaseline inner(drev::InterruptRequests());
			EXPECT_FALSE(drev::InterruptWatch().Requested());
		}
		EXPECT_TRUE(drev::InterruptWatch().Requested()); // the outer start again
	}
	EXPECT_FALSE(drev::InterruptWatch().Requested()); // outside any: from now
}
