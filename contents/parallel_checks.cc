/*
 * Queues batches tagged with the order they were added and runs them on helper threads and on the
 * caller's thread, under one mutex that is dropped only while a batch runs. A finished batch's
 * error is kept only if its index is below every failure seen so far. Queued batches with a higher
 * index are skipped. So Drain and Finish rethrow the earliest failing batch's error, whatever the
 * scheduling.
 */
#include "contents/parallel_checks.h"

#include <algorithm>
#include <limits>

#include "support/quiet_thread.h"

ParallelChecks::ParallelChecks(std::size_t threads)
    : threads_(std::max<std::size_t>(threads, 1)),
      firstFailed_(std::numeric_limits<std::size_t>::max()) {}

ParallelChecks::~ParallelChecks() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    closed_ = true;
  }
  queued_.notify_all();
  for (auto& helper : helpers_) helper.join();
}

void ParallelChecks::Add(Batch batch) {
  // A single batch runs in Finish: a thread would only add its start-up.
  if (added_ == 1) StartHelpers();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.emplace_back(added_++, std::move(batch));
  }
  queued_.notify_one();
}

void ParallelChecks::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  RunQueued(lock, false);
  // The caller's own queue may run dry while helpers still run batches, so it waits for running_
  // to reach 0 before reading firstError_.
  idle_.wait(lock, [this] { return running_ == 0; });
  if (firstError_) std::rethrow_exception(firstError_);
}

void ParallelChecks::Finish() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    queued_.notify_all();
    RunQueued(lock, false);
  }
  for (auto& helper : helpers_) helper.join();
  helpers_.clear();
  if (firstError_) std::rethrow_exception(firstError_);
}

void ParallelChecks::StartHelpers() {
  helpers_.reserve(threads_ - 1);
  for (std::size_t i = 1; i < threads_; ++i) {
    std::thread helper = StartQuietThread([this] { HelperLoop(); });
    if (!helper.joinable()) break;  // Finish runs what they would have
    helpers_.push_back(std::move(helper));
  }
}

void ParallelChecks::HelperLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  RunQueued(lock, true);
}

void ParallelChecks::RunQueued(std::unique_lock<std::mutex>& lock, bool untilClosed) {
  for (;;) {
    if (queue_.empty()) {
      if (!untilClosed || closed_) return;
      queued_.wait(lock);
      continue;
    }
    auto [index, batch] = std::move(queue_.front());
    queue_.pop_front();
    // A batch after a known failure cannot change the result.
    if (index > firstFailed_) continue;
    ++running_;
    lock.unlock();
    std::exception_ptr error;
    try {
      batch();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (error && index < firstFailed_) {
      firstFailed_ = index;
      firstError_ = error;
    }
    if (--running_ == 0) idle_.notify_all();
  }
}
