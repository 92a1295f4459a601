// NESTBOX_TRACE: every system-log entry also goes to standard error, with a
// line for each parent directory passed over and each placement attempt
// that failed, so that a machine without a log daemon still shows why a run
// went where it went. Without it, standard error stays empty, unless the run
// fails and nothing reads the system log.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "launcher_test.h"
#include "support/unique_fd.h"

namespace nestbox::e2e {
namespace {

constexpr char UNSAFE_LAUNCHER_DIR[] = "/tmp/app:dir";

struct Tracing {
  char const* name;
  std::vector<std::string> environment;
  bool traced;
};
void PrintTo(Tracing const& c, std::ostream* out) { *out << c.name; }

class TraceTest : public LauncherTest, public ::testing::WithParamInterface<Tracing> {
 protected:
  Layout CaseLayout() const override { return {.launcherDir = UNSAFE_LAUNCHER_DIR}; }
};

std::vector<std::string> Lines(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "info: TEXT" or "err: TEXT" as the launcher traces it.
std::string Traced(pid_t pid, std::string const& entry) {
  return "kolvonestbox[" + std::to_string(pid) + "]: " + entry.substr(entry.find(": ") + 2);
}

// The launcher's own directory is passed over (':' in its path); in /var/tmp
// the first working directory name is taken by a directory that is not
// private, so attempt 0 fails and attempt 1 is used.
TEST_P(TraceTest, EntriesPassOversAndFailedAttemptsGoToStandardErrorOnlyWhenAsked) {
  Tracing const& c = GetParam();
  std::string const taken = WorkDir("/var/tmp");
  if (::mkdir(taken.c_str(), 0755) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + taken);
  }
  Invocation run{.environment = c.environment};
  run.environment.push_back("PROBE_QUIET=1");
  Process launcher = RunToEnd(run);
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  EXPECT_EQ(launcher.Stdout(), "");

  std::string const lock = LockFile("/var/tmp");
  std::string const used = WorkDir("/var/tmp", 1);
  std::vector<std::string> const log = LauncherLog(launcher.Pid());
  EXPECT_EQ(log, Concat({FailedPlacement(lock), Placement(lock, used), {OpenSslSkipped()},
                         Release(lock, used, true)}));
  if (!c.traced) {
    EXPECT_EQ(launcher.Stderr(), "");
    return;
  }
  pid_t const pid = launcher.Pid();
  std::string const prefix = "kolvonestbox[" + std::to_string(pid) + "]: ";
  std::vector<std::string> expected{
      prefix + "Passing over " + UNSAFE_LAUNCHER_DIR + ": path holds ':', ';' or '$'"};
  std::size_t const failedEntries = FailedPlacement(lock).size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (i == failedEntries) {
      expected.push_back(prefix + "Attempt 0 in " + taken +
                         " failed: Working directory exists but we are not it's owners: "
                         "Operation not permitted");
    }
    expected.push_back(Traced(pid, log[i]));
  }
  EXPECT_EQ(Lines(launcher.Stderr()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TraceTest,
                         ::testing::Values(Tracing{"Traced", {"NESTBOX_TRACE=1"}, true},
                                           Tracing{"EmptyValue", {"NESTBOX_TRACE="}, false},
                                           Tracing{"Unset", {}, false}),
                         [](auto const& info) { return info.param.name; });

// Without a usable candidate left the run fails; the failure that ends it is
// on standard error as well as in the log.
class TracedFailureTest : public LauncherTest {
 protected:
  Layout CaseLayout() const override { return {.noexecCandidates = true}; }
};

TEST_F(TracedFailureTest, EveryPassAndTheEndingErrorAreTraced) {
  Process launcher = RunToEnd({.environment = {"NESTBOX_TRACE=yes", "PROBE_QUIET=1"}});
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(255));
  std::string const prefix = "kolvonestbox[" + std::to_string(launcher.Pid()) + "]: ";
  std::vector<std::string> passOvers;
  std::vector<std::string> entries;
  for (std::string const& line : Lines(launcher.Stderr())) {
    (line.starts_with(prefix + "Passing over ") ? passOvers : entries).push_back(line);
  }
  std::vector<std::string> traced;
  for (std::string const& entry : LauncherLog(launcher.Pid())) {
    traced.push_back(Traced(launcher.Pid(), entry));
  }
  EXPECT_EQ(entries, traced);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), prefix + "Unable to select working directory");
  // Each pass after the first passes over the candidates that earlier passes
  // tried, in the order of the candidates.
  std::string const own = prefix + "Passing over " + APP_DIR + ": tried already";
  std::string const varTmp = prefix + "Passing over /var/tmp: tried already";
  std::string const tmp = prefix + "Passing over /tmp: tried already";
  EXPECT_EQ(passOvers, (std::vector<std::string>{own, own, varTmp, own, varTmp, tmp}));
}

// Where nothing reads /dev/log, the failure that ends the run also goes to
// standard error, once, after the deliverable's name; with a reader, or
// with the trace on (which has the line already), it does not.
enum class LogReader { PRESENT, NO_SOCKET, DEAD_SOCKET };
struct Reporting {
  char const* name;
  LogReader reader;
  bool traced;
  bool reported;  // the "Probe: ..." line on stderr
};
void PrintTo(Reporting const& c, std::ostream* out) { *out << c.name; }

class FailureReportTest : public LauncherTest, public ::testing::WithParamInterface<Reporting> {
 protected:
  Layout CaseLayout() const override { return {.noexecCandidates = true}; }

  // The sandbox's reader goes; in its place nothing, or a socket file that
  // no socket is bound to any more, as a dead log daemon leaves it.
  static void TakeTheReaderAway(LogReader reader) {
    if (reader == LogReader::PRESENT) return;
    ASSERT_EQ(::unlink("/dev/log"), 0) << std::strerror(errno);
    if (reader == LogReader::NO_SOCKET) return;
    UniqueFd dead(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(dead) << std::strerror(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address), 0)
        << std::strerror(errno);
  }
};

TEST_P(FailureReportTest, TheEndingFailureGoesToStandardErrorOnlyWithoutAReader) {
  Reporting const& c = GetParam();
  TakeTheReaderAway(c.reader);
  std::vector<std::string> environment{"PROBE_QUIET=1"};
  if (c.traced) environment.push_back("NESTBOX_TRACE=1");
  Process launcher = RunToEnd({.environment = environment});
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(255)) << launcher.Stderr();
  EXPECT_EQ(launcher.Stdout(), "");

  std::string const failure = "Unable to select working directory";
  std::vector<std::string> const lines = Lines(launcher.Stderr());
  std::string const traced = "kolvonestbox[" + std::to_string(launcher.Pid()) + "]: " + failure;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), traced), c.traced ? 1 : 0)
      << launcher.Stderr();
  std::string const reported = std::string(LAUNCHER_NAME) + ": " + failure;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), reported), c.reported ? 1 : 0)
      << launcher.Stderr();
  if (!c.traced) {
    EXPECT_EQ(lines.size(), c.reported ? 1u : 0u) << launcher.Stderr();
  }
  if (c.reader == LogReader::PRESENT) {
    std::vector<std::string> const log = LauncherLog(launcher.Pid());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), Error(failure));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureReportTest,
    ::testing::Values(Reporting{"WithAReader", LogReader::PRESENT, false, false},
                      Reporting{"NoSocket", LogReader::NO_SOCKET, false, true},
                      Reporting{"DeadSocket", LogReader::DEAD_SOCKET, false, true},
                      Reporting{"NoSocketTraced", LogReader::NO_SOCKET, true, false},
                      Reporting{"WithAReaderTraced", LogReader::PRESENT, true, false}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nestbox::e2e
