#pragma once

#include <exception>
#include <string>

#include "support/log_socket.h"

// The launcher's output of its own: the system log, identity
// "kolvonestbox", each entry with the process id, facility LOG_USER, in the
// form that the C library's syslog sends ("<PRI>Mmm dd hh:mm:ss
// kolvonestbox[PID]: TEXT"). One instance exists, g_logger; its socket is
// made at the first entry and serves the whole run.
class Syslogger {
 public:
  Syslogger() = default;
  Syslogger(Syslogger const&) = delete;
  Syslogger& operator=(Syslogger const&) = delete;

  void LogError(char const* text);
  void LogError(std::exception const& error);
  // The failure that ends the launcher (or its child before the exec) with
  // a status of its own. Where no reader took its entry and the trace is
  // off, its line also goes to standard error, once, as "NAME: TEXT", NAME
  // being the deliverable's file name: the caller sees why the run failed.
  // Where a reader took it, stderr stays the application's alone.
  void LogFailure(std::exception const& error);
  void LogInfo(char const* text);
  // Drops the log's descriptor, to be made again at the next entry: for a
  // process that is about to close every descriptor it inherited.
  void Reconnect();

 private:
  // Texts go to the log as data: a '%' in a path stays. True when a reader
  // took the entry. Never raises and keeps errno.
  bool LogImpl(int priority, char const* text);

  LogSocket socket_;
};

extern Syslogger g_logger;

// An info entry.
void Log(std::string const& text);
