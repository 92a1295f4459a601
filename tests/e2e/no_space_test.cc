// Extraction into a parent directory without room: the attempt erases what
// it wrote and the run moves on to the next parent directory at once, since
// every further name there would fail the same way after writing as much.
// With no parent left, the extraction's own error ends the launcher.

#include <syslog.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "launcher_test.h"

namespace nestbox::e2e {
namespace {

// Two pages: room for the lock file and directories, not for the files.
constexpr std::size_t TINY = 8192;

struct Full {
  char const* name;
  std::vector<std::string> fullParents;  // in the order tried
  std::optional<std::string> usedParent;  // none: no parent has room
};
void PrintTo(Full const& full, std::ostream* out) { *out << full.name; }

std::vector<Full> const FULL_PARENTS{
    {"LauncherDirFallsToVarTmp", {APP_DIR}, "/var/tmp"},
    {"LauncherDirAndVarTmpFallToTmp", {APP_DIR, "/var/tmp"}, "/tmp"},
    {"EveryParentEndsWithTheExtractionError", {APP_DIR, "/var/tmp", "/tmp"}, std::nullopt},
};

bool IsFull(Full const& full, std::string const& parent) {
  return std::find(full.fullParents.begin(), full.fullParents.end(), parent) !=
         full.fullParents.end();
}

class NoSpaceTest : public LauncherTest,
                    public ::testing::WithParamInterface<std::tuple<User, Full>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
  Layout CaseLayout() const override {
    Full const& full = std::get<1>(GetParam());
    return {.launcherDirBytes = IsFull(full, APP_DIR) ? TINY : 0,
            .varTmpBytes = IsFull(full, "/var/tmp") ? TINY : 0,
            .tmpBytes = IsFull(full, "/tmp") ? TINY : 0};
  }
};

TEST_P(NoSpaceTest, OneAttemptPerFullParentThenTheNextParent) {
  Full const& full = std::get<1>(GetParam());
  Process launcher = RunToEnd();

  std::vector<std::string> expected;
  for (std::string const& parent : full.fullParents) {
    expected = Concat({expected, Placement(LockFile(parent), WorkDir(parent))});
  }
  if (full.usedParent) {
    EXPECT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stderr();
    std::string const used = WorkDir(*full.usedParent);
    EXPECT_EQ(ProbeReport(launcher.Stdout()).Get("argv[0]"), Entry(used));
    std::string const lock = LockFile(*full.usedParent);
    expected = Concat({expected, Placement(lock, used), {OpenSslSkipped()},
                       Release(lock, used, true)});
  } else {
    EXPECT_EQ(launcher.Wait(), Outcome::Exited(255));
    EXPECT_EQ(launcher.Stdout(), "");
    expected.push_back(Error("Failed to write to file: No space left on device"));
  }
  EXPECT_EQ(LauncherLog(launcher.Pid()), expected);

  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
  for (std::string const parent : {"/var/tmp", "/tmp"}) {
    for (std::string const& name : sandbox::ListDir(parent)) {
      EXPECT_FALSE(name.starts_with(std::string(LAUNCHER_NAME) + ".")) << parent << "/" << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NoSpaceTest,
                         ::testing::Combine(::testing::ValuesIn(USERS_WITH_NAMES),
                                            ::testing::ValuesIn(FULL_PARENTS)),
                         [](auto const& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

// The same for errors that a tiny file system does not give: a quota
// (EDQUOT) and a full disk at the directory's creation, injected by strace
// into the launcher's first call of that kind, in its own directory.
struct Injected {
  char const* name;
  char const* call;
  char const* error;
  bool logsExtraction;  // the attempt gets as far as extracting
};
void PrintTo(Injected const& injected, std::ostream* out) { *out << injected.name; }

// A run whose attempt in the launcher's directory failed for lack of room
// (logging `failedAttempt`) and that went on in /var/tmp: status 0, the
// application run from there, nothing left in the launcher's directory.
class MovesOnTest : public LauncherTest {
 protected:
  void ExpectMovedOnToVarTmp(Process& run, std::vector<std::string> const& failedAttempt) {
    EXPECT_EQ(run.Wait(), Outcome::Exited(0)) << run.Stderr();
    ProbeReport const report(run.Stdout());
    std::string const used = WorkDir("/var/tmp");
    EXPECT_EQ(report.Get("argv[0]"), Entry(used));
    std::string const lock = LockFile("/var/tmp");
    EXPECT_EQ(TracedLauncherLog(std::stoi(report.Get("ppid").value_or("0"))),
              Concat({failedAttempt, Placement(lock, used), {OpenSslSkipped()},
                      Release(lock, used, true)}));
    EXPECT_EQ(sandbox::ListDir(APP_DIR), std::vector<std::string>{LAUNCHER_NAME});
  }
};

class InjectedNoSpaceTest : public MovesOnTest,
                            public ::testing::WithParamInterface<std::tuple<User, Injected>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
};

TEST_P(InjectedNoSpaceTest, EndsTheAttemptsInThatParent) {
  Injected const& injected = std::get<1>(GetParam());
  std::string const call = injected.call;
  Process strace = RunToEnd({.wrapper = {"/usr/bin/strace", "-qq", "-e", "trace=" + call, "-e",
                                         "inject=" + call + ":error=" + injected.error +
                                             ":when=1",
                                         "--"}});
  std::string const full = LockFile(APP_DIR);
  ExpectMovedOnToVarTmp(strace, injected.logsExtraction ? Placement(full, WorkDir(APP_DIR))
                                                        : FailedPlacement(full));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InjectedNoSpaceTest,
    ::testing::Combine(::testing::ValuesIn(USERS_WITH_NAMES),
                       ::testing::Values(Injected{"NoRoomForTheDirectory", "mkdir", "ENOSPC", false},
                                         Injected{"QuotaAtTheDirectory", "mkdir", "EDQUOT", false},
                                         Injected{"QuotaAtAWrite", "write", "EDQUOT", true})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// The same at the open and at the close of one extracted file, which strace
// can only pick out by counting: a first traced run finds which call of
// each name creates the first file and which closes it, and the second run
// fails exactly that call.
struct AtAFile {
  char const* name;
  char const* call;  // "open" (the file's creation) or "close"
  char const* error;
};
void PrintTo(AtAFile const& atAFile, std::ostream* out) { *out << atAFile.name; }

constexpr char FILE_TRACE[] = "/tmp/files.trace";

// Which call of its name, counted as strace counts them (each name apart),
// creates the run's first extracted file (the only files the launcher
// truncates: its lock file and build record are opened otherwise), and
// which closes that file. An empty name when the trace shows none.
struct FileCalls {
  std::string openName;
  int openOccurrence = 0;
  int closeOccurrence = 0;
};

FileCalls FirstExtractedFile(std::string const& trace) {
  FileCalls found;
  std::string fd;
  for (TracedCall const& call : CallsInTrace(trace)) {
    std::size_t const equals = call.line.rfind(" = ");
    if (found.openName.empty() && (call.name == "openat2" || call.name == "openat") &&
        call.line.find("O_CREAT|O_TRUNC") != std::string::npos && equals != std::string::npos) {
      found.openName = call.name;
      found.openOccurrence = call.occurrence;
      fd = call.line.substr(equals + 3);
    } else if (!fd.empty() && call.name == "close" && call.line.starts_with("close(" + fd + ")")) {
      found.closeOccurrence = call.occurrence;
      break;
    }
  }
  return found;
}

class InjectedAtAFileTest : public MovesOnTest,
                            public ::testing::WithParamInterface<std::tuple<User, AtAFile>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }

  Process RunTraced(std::vector<std::string> options) {
    std::vector<std::string> wrapper{"/usr/bin/strace", "-qq"};
    wrapper.insert(wrapper.end(), options.begin(), options.end());
    wrapper.push_back("--");
    return RunToEnd({.wrapper = wrapper});
  }
};

TEST_P(InjectedAtAFileTest, EndsTheAttemptsInThatParent) {
#ifdef NESTBOX_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime's own calls change the counts between the runs";
#endif
  AtAFile const& atAFile = std::get<1>(GetParam());
  // Written by the strace process, which runs as the case's user.
  sandbox::WriteFile(FILE_TRACE, "", 0666);
  Process traced = RunTraced({"-o", FILE_TRACE, "-e", "trace=openat,openat2,close"});
  ASSERT_EQ(traced.Wait(), Outcome::Exited(0)) << traced.Stderr();
  FileCalls const calls = FirstExtractedFile(sandbox::ReadFile(FILE_TRACE));
  ASSERT_FALSE(calls.openName.empty()) << sandbox::ReadFile(FILE_TRACE);
  ASSERT_GT(calls.closeOccurrence, 0) << sandbox::ReadFile(FILE_TRACE);
  ASSERT_TRUE(sandbox::RemoveTree(WorkDir(APP_DIR)));
  ASSERT_EQ(sandbox::ListDir(APP_DIR), std::vector<std::string>{LAUNCHER_NAME});

  bool const atOpen = std::string(atAFile.call) == "open";
  std::string const call = atOpen ? calls.openName : "close";
  int const occurrence = atOpen ? calls.openOccurrence : calls.closeOccurrence;
  Process strace = RunTraced({"-e", "trace=" + call, "-e",
                              "inject=" + call + ":error=" + atAFile.error +
                                  ":when=" + std::to_string(occurrence)});
  ExpectMovedOnToVarTmp(strace, Placement(LockFile(APP_DIR), WorkDir(APP_DIR)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InjectedAtAFileTest,
    ::testing::Combine(::testing::ValuesIn(USERS_WITH_NAMES),
                       ::testing::Values(AtAFile{"NoRoomAtTheOpen", "open", "ENOSPC"},
                                         AtAFile{"QuotaAtTheOpen", "open", "EDQUOT"},
                                         AtAFile{"NoRoomAtTheClose", "close", "ENOSPC"},
                                         AtAFile{"QuotaAtTheClose", "close", "EDQUOT"})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace nestbox::e2e
