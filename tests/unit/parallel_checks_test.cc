#include "contents/parallel_checks.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

std::string RaisedBy(ParallelChecks& checks) {
  try {
    checks.Finish();
  } catch (std::runtime_error const& error) {
    return error.what();
  }
  return "";
}

// Two batches fail, each after its own delay: neither scheduling nor which
// failure comes last may decide which one is reported.
TEST(ParallelChecksTest, TheFailureOfTheEarliestBatchWins) {
  struct Failure {
    int batch;  // -1: none
    int delayMs;
  };
  struct Case {
    char const* what;
    Failure first;
    Failure second;
    std::string expected;
  };
  Case const cases[] = {
      {"none fails", {-1, 0}, {-1, 0}, ""},
      {"slow early, quick late", {0, 50}, {5, 0}, "batch 0"},
      {"quick early, slow late", {1, 0}, {5, 50}, "batch 1"},
      {"early first, neighbour last", {0, 10}, {1, 60}, "batch 0"},
      {"only the last", {-1, 0}, {9, 0}, "batch 9"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> ran{0};
    ParallelChecks checks(4);
    for (int i = 0; i < 10; ++i) {
      checks.Add([&ran, &c, i] {
        ++ran;
        for (Failure const& failure : {c.first, c.second}) {
          if (i != failure.batch) continue;
          std::this_thread::sleep_for(std::chrono::milliseconds(failure.delayMs));
          throw std::runtime_error("batch " + std::to_string(i));
        }
      });
    }
    EXPECT_EQ(RaisedBy(checks), c.expected);
    // Batches after a known failure may be skipped; none before it.
    int const mustRun = c.expected.empty() ? 10 : std::stoi(c.expected.substr(6)) + 1;
    EXPECT_GE(ran.load(), mustRun);
    EXPECT_LE(ran.load(), 10);
  }
}

TEST(ParallelChecksTest, EveryBatchRunsOnceAndASingleOneRunsOnTheCallersThread) {
  std::atomic<int> ran{0};
  std::thread::id ranOn;
  {
    ParallelChecks checks(4);
    checks.Add([&] {
      ++ran;
      ranOn = std::this_thread::get_id();
    });
    checks.Finish();
  }
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  ran = 0;
  ParallelChecks checks(4);
  for (int i = 0; i < 1000; ++i) checks.Add([&ran] { ++ran; });
  checks.Finish();
  EXPECT_EQ(ran.load(), 1000);
}

bool Blocks(sigset_t const& mask, int signal) { return ::sigismember(&mask, signal) == 1; }

// The launcher's own thread receives the signals it forwards to the
// application; a helper must never take one, and the caller's mask is left
// as it was.
TEST(ParallelChecksTest, HelpersRunWithEverySignalBlocked) {
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  std::thread::id ranOn;
  sigset_t helperMask;
  std::atomic<bool> firstRan{false};
  ParallelChecks checks(2);
  checks.Add([&] {
    ranOn = std::this_thread::get_id();
    ::pthread_sigmask(SIG_SETMASK, nullptr, &helperMask);
    firstRan = true;
  });
  checks.Add([] {});  // the second batch starts the helper
  // The caller runs batches only in Finish: until then the first one is
  // the helper's.
  for (int i = 0; i < 10000 && !firstRan; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  checks.Finish();
  ASSERT_TRUE(firstRan.load());
  EXPECT_NE(ranOn, std::this_thread::get_id());
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1}) {
    EXPECT_TRUE(Blocks(helperMask, signal)) << "signal " << signal;
  }
  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int signal = 1; signal < NSIG; ++signal) {
    EXPECT_EQ(Blocks(after, signal), Blocks(before, signal)) << "signal " << signal;
  }
}

// Destroyed without Finish (the walk raised before it could call it): the
// batches not started are dropped, running ones are waited for, and nothing
// runs after.
TEST(ParallelChecksTest, DestroyedWithoutFinishWaitsForRunningBatches) {
  std::atomic<int> running{0};
  std::atomic<int> ran{0};
  {
    ParallelChecks checks(4);
    for (int i = 0; i < 50; ++i) {
      checks.Add([&] {
        ++running;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++ran;
        --running;
      });
    }
  }
  int const afterDestruction = ran.load();
  EXPECT_EQ(running.load(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.load(), afterDestruction);
  EXPECT_LT(afterDestruction, 50);
}

}  // namespace
