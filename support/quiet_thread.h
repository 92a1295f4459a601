#pragma once

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>
#include <utility>

// Starts a thread that never takes a signal, so that the launcher's own thread
// stays the one that receives and forwards them. Returns an empty thread when
// none can be had (a process or memory limit): callers then do the work
// themselves.
template <typename Work>
std::thread StartQuietThread(Work&& work) {
  sigset_t all;
  sigset_t saved;
  ::sigfillset(&all);
  // Fails only for a bad `how` or address, neither possible here; the new
  // thread inherits the mask in force when it is created.
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  std::thread thread;
  try {
    thread = std::thread(std::forward<Work>(work));
  } catch (std::system_error const&) {
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return thread;
}
