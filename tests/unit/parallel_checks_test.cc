#include "contents/parallel_checks.h"

#include <gtest/gtest.h>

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

// A walk that fails part-way leaves without Finish: batches not started are
// dropped, running ones are waited for, and nothing runs after.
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
