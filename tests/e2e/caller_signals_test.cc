// Signal actions that the caller set up stay as the caller left them: a
// signal ignored under nohup or in a shell's background job stays ignored in
// the launcher and in the entry, and an ignored SIGCHLD neither costs the
// launcher its child's status nor reaches the entry as anything else.

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

#include "launcher_test.h"

namespace nestbox::e2e {
namespace {

// The signals whose ignored state the cases check; each one's bit must fit in the 64-bit mask that
// InMask reads.
constexpr int FORWARDED[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// Bit n-1 of the hexadecimal mask stands for signal n; e.g. mask "4" with SIGINT (2) shifts right
// by 1 to 2, and 2 & 1 gives false, because bit 2 is signal 3.
bool InMask(std::string const& hexMask, int signal) {
  std::uint64_t const mask = std::stoull(hexMask, nullptr, 16);
  return (mask >> (signal - 1)) & 1u;
}

struct Caller {
  char const* name;
  // The command the launcher is started under, such as nohup, or empty to start it directly.
  std::vector<std::string> wrapper;
  std::vector<int> ignoredSignals;  // set up by the test itself
  std::vector<int> expectIgnored;   // in the entry
};
void PrintTo(Caller const& c, std::ostream* out) { *out << c.name; }

class IgnoredByCallerTest : public LauncherTest,
                            public ::testing::WithParamInterface<std::tuple<User, Caller>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
};

// The probe reports its mask of ignored signals and then waits on /tmp/go, and only the expected
// signals may be in that mask. Each expected signal is then sent to the launcher and to its
// process group; since they are ignored, the run must still end with 0 and the usual log.
TEST_P(IgnoredByCallerTest, EntryStartsWithThemIgnoredAndSurvivesThem) {
  Caller const& c = std::get<1>(GetParam());
  Process launcher = Start({.environment = {"PROBE_WAIT=file:/tmp/go"},
                            .ignoredSignals = c.ignoredSignals,
                            .wrapper = c.wrapper});
  ASSERT_TRUE(launcher.WaitForOutput("probe.ready\n")) << launcher.Stderr();
  std::optional<std::string> const mask = ProbeReport(launcher.Stdout()).Get("sigign");
  ASSERT_TRUE(mask.has_value()) << launcher.Stdout();
  for (int const signal : FORWARDED) {
    bool const expected =
        std::find(c.expectIgnored.begin(), c.expectIgnored.end(), signal) != c.expectIgnored.end();
    EXPECT_EQ(InMask(*mask, signal), expected) << ::strsignal(signal) << " in " << *mask;
  }

  // Signals are sent only once the launcher is blocked waiting for its child, so they arrive
  // during that wait rather than during startup.
  ASSERT_TRUE(sandbox::WaitUntilWaitingForChild(launcher.Pid()));
  for (int const signal : c.expectIgnored) {
    // First to the launcher alone, then to the whole group.
    launcher.Signal(signal);
    // As a terminal or `kill -- -PGID` would: the launcher and the entry.
    ASSERT_EQ(::kill(-launcher.Pid(), signal), 0) << ::strsignal(signal);
  }
  // Lets the probe go on; a signal that had ended either process would show in the exit status or
  // the log.
  sandbox::WriteFile("/tmp/go", "");
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();

  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped()},
                    Release(lock, WorkDir(), true)}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoredByCallerTest,
    ::testing::Combine(
        ::testing::ValuesIn(USERS_WITH_NAMES),
        ::testing::Values(
            Caller{"UnderNohup", {"/usr/bin/nohup"}, {}, {SIGHUP}},
            // What a non-interactive shell gives `CMD &`.
            Caller{"ShellBackgroundJob", {}, {SIGINT, SIGQUIT}, {SIGINT, SIGQUIT}},
            Caller{"EveryForwardedSignal",
                   {},
                   {FORWARDED, FORWARDED + std::size(FORWARDED)},
                   {FORWARDED, FORWARDED + std::size(FORWARDED)}})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

class ChildSignalIgnoredTest : public LauncherTest,
                               public ::testing::WithParamInterface<User> {
 protected:
  User RunAs() const override { return GetParam(); }
};

TEST_P(ChildSignalIgnoredTest, LauncherStillEndsWithTheEntrysStatus) {
  // The caller ignores SIGCHLD, which POSIX lets the kernel answer by reaping children at once.
  // The entry exits with 7, and the launcher must still end with that status.
  Process launcher = RunToEnd({.environment = {"PROBE_EXIT=7"}, .ignoredSignals = {SIGCHLD}});
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(7)) << launcher.Stderr();
  ProbeReport const report(launcher.Stdout());
  // The entry still sees SIGCHLD ignored, as the caller left it.
  EXPECT_EQ(report.Get("sigchld"), "ignored");
  ASSERT_TRUE(report.Has("sigign")) << launcher.Stdout();
  EXPECT_TRUE(InMask(*report.Get("sigign"), SIGCHLD));

  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped(), ChildExit(7)},
                    Release(lock, WorkDir(), true)}));
}

TEST_P(ChildSignalIgnoredTest, EntryStartsWithTheDefaultWhenTheCallerLeftTheDefault) {
  // The caller ignores nothing here, so the entry must see SIGCHLD at its default.
  Process launcher = RunToEnd();
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  EXPECT_EQ(ProbeReport(launcher.Stdout()).Get("sigchld"), "default");
}

// The launcher ignores SIGPIPE and SIGXFSZ for its own writes; the entry
// gets them as the caller left them, ignored or at their default.
struct WriteSignals {
  char const* name;
  std::vector<int> ignoredByCaller;
};
void PrintTo(WriteSignals const& c, std::ostream* out) { *out << c.name; }

// Has no RunAs override, so every case runs as LauncherTest's default user.
class WriteSignalsTest : public LauncherTest, public ::testing::WithParamInterface<WriteSignals> {};

TEST_P(WriteSignalsTest, EntryGetsThemAsTheCallerLeftThem) {
  WriteSignals const& c = GetParam();
  Process launcher = RunToEnd({.ignoredSignals = c.ignoredByCaller});
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
  std::optional<std::string> const mask = ProbeReport(launcher.Stdout()).Get("sigign");
  ASSERT_TRUE(mask.has_value()) << launcher.Stdout();
  // Each signal must be ignored in the entry exactly when the caller ignored it, whatever the
  // launcher does for its own writes.
  for (int const signal : {SIGPIPE, SIGXFSZ}) {
    bool const expected = std::find(c.ignoredByCaller.begin(), c.ignoredByCaller.end(),
                                    signal) != c.ignoredByCaller.end();
    EXPECT_EQ(InMask(*mask, signal), expected) << ::strsignal(signal) << " in " << *mask;
  }
}

// The cases cover neither signal, SIGPIPE alone, and both signals ignored by the caller.
INSTANTIATE_TEST_SUITE_P(Cases, WriteSignalsTest,
                         ::testing::Values(WriteSignals{"NoneIgnored", {}},
                                           WriteSignals{"PipeIgnored", {SIGPIPE}},
                                           WriteSignals{"BothIgnored", {SIGPIPE, SIGXFSZ}}),
                         [](auto const& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Users, ChildSignalIgnoredTest, ::testing::ValuesIn(USERS_WITH_NAMES),
                         [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace nestbox::e2e
