// The last run of a working directory ends with its application's status as
// soon as the application has ended: it moves the directory aside and a
// process of its own erases it. That process holds none of the caller's
// descriptors and lives in a session of its own; should it die, the next
// run's sweep finishes its work.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hardening_test.h"

namespace nestbox::hardening {
namespace {

// What a process's descriptor names, as the kernel shows it.
std::string DescriptorTarget(pid_t pid, std::string const& fd) {
  char target[4096];
  std::string const link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
  ssize_t const length = ::readlink(link.c_str(), target, sizeof target);
  return length < 0 ? std::strerror(errno) : std::string(target, static_cast<size_t>(length));
}

class BackgroundErasureTest : public HardeningTest,
                              public ::testing::WithParamInterface<Parties> {
 protected:
  Parties CaseParties() const override { return GetParam(); }
};

// strace holds the erasing process at its first reading of the moved
// directory. By then the launcher has ended (with the application's status,
// as strace reports); the held process has only /dev/null, the directory
// and its parent open, and a session of its own. Killed
// there, it leaves the moved directory to the next run's sweep; while it
// holds it, no other run's sweep touches it.
TEST_P(BackgroundErasureTest, TheCallerHasTheStatusBeforeTheErasureAndTheSweepFinishesIt) {
  std::string const used = WorkDir(VAR_TMP);
  std::string const moved = used + ".gone_0";
  std::string const lock = LockFile(VAR_TMP);
  Process strace = Start({.environment = {"PROBE_EXIT=7"},
                          .strace = {"-P", moved, "-e", "trace=getdents64", "-e",
                                     std::string("inject=getdents64") + HOLD_AFTER_CALL}});
  pid_t const launcher = sandbox::WaitForChildOf(strace.Pid());
  ASSERT_GT(launcher, 0);
  pid_t const eraser = WaitForHeldProcess();
  ASSERT_GT(eraser, 0) << strace.Stderr();
  // The launcher ends while the erasure is held; the sandbox adopts it.
  auto const deadline = std::chrono::steady_clock::now() + sandbox::HANG_GUARD;
  while (::kill(launcher, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(::kill(launcher, 0), 0) << "the launcher has not ended";
  std::string const stat = sandbox::ReadFile("/proc/" + std::to_string(eraser) + "/stat");
  int parent = 0;
  ASSERT_EQ(std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %*c %d", &parent), 1) << stat;
  EXPECT_EQ(parent, ::getpid());
  EXPECT_TRUE(sandbox::Exists(moved));
  EXPECT_FALSE(sandbox::Exists(used));
  EXPECT_EQ(::getsid(eraser), eraser) << "not a session of its own";
  std::vector<std::string> held;
  for (std::string const& fd : sandbox::ListDir("/proc/" + std::to_string(eraser) + "/fd")) {
    held.push_back(fd + " " + DescriptorTarget(eraser, fd));
  }
  // The walk's own descriptors of the directory besides.
  for (std::string const& line : held) {
    bool const known = line.ends_with(" /dev/null") || line.ends_with(" " + moved) ||
                       line.ends_with(std::string(" ") + VAR_TMP);
    EXPECT_TRUE(known) << line;
  }

  // Another run ends meanwhile, the last of its own directory: its sweep
  // must leave the moved directory to the process that holds it.
  Snapshot const movedBefore = TakeSnapshot(moved);
  size_t const mark = LogMark();
  Process other = RunToEnd();
  EXPECT_EQ(other.Wait(), Outcome::Exited(0)) << other.Stderr();
  EXPECT_EQ(TakeSnapshot(moved), movedBefore);
  for (std::string const& line : LogSince(mark)) {
    EXPECT_EQ(line.find(moved), std::string::npos) << line;
  }

  ASSERT_EQ(::kill(eraser, SIGKILL), 0);
  EXPECT_EQ(strace.Wait(), Outcome::Exited(7)) << strace.Stderr();
  EXPECT_TRUE(sandbox::Exists(moved));

  Process next = RunToEnd();
  EXPECT_EQ(next.Wait(), Outcome::Exited(0)) << next.Stderr();
  EXPECT_EQ(ProbeValue(next.Stdout(), "argv[0]"), Entry(used));
  EXPECT_EQ(sandbox::ListDir(VAR_TMP), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, BackgroundErasureTest, ::testing::ValuesIn(VICTIMS_AND_ATTACKERS),
                         [](auto const& info) { return std::string(info.param.victim.name); });

}  // namespace
}  // namespace nestbox::hardening
