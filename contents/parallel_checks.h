#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Runs batches of checks (or of writes) on helper threads while the caller
// goes on producing more, and on the caller's own thread once it has no more
// to add or drains them. A batch
// raises on its first mismatch; of the batches that raise, the one added first
// is the one whose error Finish raises, so the result does not depend on how
// the threads were scheduled.
//
// Helpers start with the second batch, `threads - 1` of them; with a single
// thread, or no thread to be had, every batch runs in Finish.
class ParallelChecks {
 public:
  using Batch = std::function<void()>;

  explicit ParallelChecks(std::size_t threads);
  ParallelChecks(ParallelChecks const&) = delete;
  ParallelChecks& operator=(ParallelChecks const&) = delete;
  // Without Finish (the caller failed before it): drops the batches not yet
  // started and waits for the running ones.
  ~ParallelChecks();

  void Add(Batch batch);
  // Runs what is queued, with the helpers, and waits until no batch runs;
  // raises the first failure so far. The helpers stay for later batches.
  void Drain();
  // Runs what is left, waits for the helpers, raises the first failure.
  void Finish();

 private:
  void StartHelpers();
  void HelperLoop();
  // Runs queued batches until none is left (and, for a helper, the caller
  // has closed the queue). `lock` is held on entry and on return.
  void RunQueued(std::unique_lock<std::mutex>& lock, bool untilClosed);

  std::size_t const threads_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::pair<std::size_t, Batch>> queue_;
  std::condition_variable idle_;
  std::size_t added_ = 0;
  std::size_t running_ = 0;
  bool closed_ = false;
  std::size_t firstFailed_;
  std::exception_ptr firstError_;
  std::vector<std::thread> helpers_;
};
