#include "support/syslogger.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "support/paths.h"
#include "support/trace.h"

namespace {

constexpr char IDENTITY[] = "kolvonestbox";
// The C library writes the month in the C locale whatever the process's.
constexpr char const* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "<PRI>Mmm dd hh:mm:ss kolvonestbox[PID]: TEXT", the day padded with a
// blank, the time local; without a time when the local time is unknown, as
// the C library leaves it out then. The process id is read for each entry:
// a child between its fork and its exec logs under its own.
std::string Frame(int priority, char const* text) {
  int const pri = LOG_USER | priority;
  int const pid = static_cast<int>(::getpid());
  std::time_t const now = std::time(nullptr);
  std::tm local{};
  char header[128];
  int const length =
      ::localtime_r(&now, &local) != nullptr
          ? std::snprintf(header, sizeof header, "<%d>%s %2d %02d:%02d:%02d %s[%d]: ", pri,
                          MONTHS[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec, IDENTITY, pid)
          : std::snprintf(header, sizeof header, "<%d>%s[%d]: ", pri, IDENTITY, pid);
  std::string frame(header, static_cast<size_t>(length));
  frame += text;
  return frame;
}

}  // namespace

Syslogger g_logger;

void Syslogger::LogError(char const* text) { LogImpl(LOG_ERR, text); }

void Syslogger::LogError(std::exception const& error) {
  LogImpl(LOG_ERR, error.what());
}

void Syslogger::LogFailure(std::exception const& error) {
  bool const taken = LogImpl(LOG_ERR, error.what());
  // The trace has put the line on stderr already.
  if (taken || TraceEnabled()) return;
  int const savedErrno = errno;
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
  errno = savedErrno;
}

void Syslogger::LogInfo(char const* text) { LogImpl(LOG_INFO, text); }

void Syslogger::Reconnect() { socket_.Close(); }

bool Syslogger::LogImpl(int priority, char const* text) {
  int const savedErrno = errno;
  bool taken = false;
  try {
    taken = socket_.Send(Frame(priority, text));
  } catch (...) {
    // Out of memory for the frame: the entry is lost, the run goes on.
  }
  Trace(text);
  errno = savedErrno;
  return taken;
}

void Log(std::string const& text) { g_logger.LogInfo(text.c_str()); }
