// The threads the solver's runs go to: what a run throws reaches its caller, a
// run started from one of them stays there, and the room their runs allocate
// in is resident when a run starts, even after the process's heaps were trimmed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/resource.h>
#endif

// A sanitizer's allocator keeps its own heaps: the C library's trim is not its.
#if defined(__SANITIZE_ADDRESS__)
#define DREV_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DREV_SANITIZED_HEAP 1
#endif
#endif

#include "solve/solver_threads.hpp"

using namespace drev::solve;

namespace {

TEST(SolverThreadsTest, WhatARunThrowsReachesItsCallerAndTheThreadServesOn) {
	EXPECT_THROW(RunOnSolverThread([] { throw std::runtime_error("refused"); }), std::runtime_error);
	int runs = 0;
	RunOnSolverThread([&] { ++runs; });
	EXPECT_EQ(runs, 1);
}

TEST(SolverThreadsTest, ARunStartedOnASolverThreadRunsThere) {
	std::thread::id outer, inner;
	StartOnSolverThread([&] {
		outer = std::this_thread::get_id();
		RunOnSolverThread([&] { inner = std::this_thread::get_id(); });
	}).get();
	EXPECT_EQ(outer, inner);
	EXPECT_NE(outer, std::this_thread::get_id());
}

#if defined(__GLIBC__) && !defined(DREV_SANITIZED_HEAP)
long ThreadPageFaults() {
	rusage usage {};
	getrusage(RUSAGE_THREAD, &usage);
	return usage.ru_minflt;
}

// A trim gives back the free pages of every thread's heap; the room a solver
// thread holds while it waits is not free, so a run's blocks (small enough for
// the thread's heap) land on pages already resident.
TEST(SolverThreadsTest, ARunAfterATrimOfTheHeapsTakesResidentPages) {
	AwaitSolverHeapResident();
	malloc_trim(0); // as DuckDB does when its worker threads go idle
	constexpr size_t kBlock = size_t(32) << 10;
	constexpr size_t kBlocks = 256; // 8 MiB
	long faults = -1;
	RunOnSolverThread([&] {
		std::vector<std::unique_ptr<char[]>> blocks;
		blocks.reserve(kBlocks);
		long before = ThreadPageFaults();
		for (size_t i = 0; i < kBlocks; ++i) {
			blocks.emplace_back(new char[kBlock]);
			std::memset(blocks.back().get(), 1, kBlock);
		}
		faults = ThreadPageFaults() - before;
	});
	// Taken afresh, the blocks would cost a fault a page: 2,048.
	EXPECT_LT(faults, 100);
}
#endif

} // namespace
