#include "support/syslogger.h"

#include <syslog.h>

#include <cerrno>
#include <string>

#include "support/log_reader.h"
#include "support/paths.h"
#include "support/trace.h"

namespace {
// openlog keeps the pointer, so the identity needs static storage.
constexpr char IDENTITY[] = "kolvonestbox";
}  // namespace

Syslogger g_logger;

Syslogger::Syslogger() { openlog(IDENTITY, LOG_PID, LOG_USER); }

Syslogger::~Syslogger() { closelog(); }

void Syslogger::LogError(char const* text) { LogImpl(LOG_ERR, text); }

void Syslogger::LogError(std::exception const& error) {
  LogImpl(LOG_ERR, error.what());
}

void Syslogger::LogFailure(std::exception const& error) {
  LogImpl(LOG_ERR, error.what());
  // The trace has put the line on stderr already.
  if (TraceEnabled() || SystemLogHasReader()) return;
  try {
    std::string name = program_invocation_short_name;
    try {
      name = GetName(LauncherPath());
    } catch (std::exception const&) {
      // The path is unknown (its lookup may be the very failure): the name
      // the caller gave stands in.
    }
    WriteErrorLine(name + ": " + error.what() + "\n");
  } catch (...) {
    // Out of memory for the line: the status still tells of the failure.
  }
}

void Syslogger::LogInfo(char const* text) { LogImpl(LOG_INFO, text); }

void Syslogger::Reconnect() {
  closelog();
  openlog(IDENTITY, LOG_PID, LOG_USER);
}

void Syslogger::LogImpl(int priority, char const* text) {
  syslog(priority, "%s", text);
  Trace(text);
}

void Log(std::string const& text) { g_logger.LogInfo(text.c_str()); }
