#pragma once

#include <exception>
#include <string>

// The launcher's output of its own: the system log, identity
// "kolvonestbox", LOG_PID, facility LOG_USER. One instance exists, g_logger,
// opened during static initialisation and closed at exit.
class Syslogger {
 public:
  Syslogger();
  ~Syslogger();
  Syslogger(Syslogger const&) = delete;
  Syslogger& operator=(Syslogger const&) = delete;

  void LogError(char const* text);
  void LogError(std::exception const& error);
  // The failure that ends the launcher (or its child before the exec) with
  // a status of its own. Where nothing reads the system log and the trace
  // is off, its line also goes to standard error, once, as
  // "NAME: TEXT", NAME being the deliverable's file name: the caller sees
  // why the run failed. Where a reader takes it, stderr stays the
  // application's alone.
  void LogFailure(std::exception const& error);
  void LogInfo(char const* text);
  // Drops the connection to the log, to be made again at the next entry:
  // for a process that is about to close every descriptor it inherited.
  void Reconnect();

 private:
  // Texts go to syslog as data, never as a format: a '%' in a path stays.
  void LogImpl(int priority, char const* text);
};

extern Syslogger g_logger;

// An info entry.
void Log(std::string const& text);
