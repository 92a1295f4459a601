// Runs on file systems with shared extents: an aligned deliverable's large
// files share their blocks with the deliverable instead of being copied,
// and everything else about the run is as it is anywhere.

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <system_error>

#include "launcher_test.h"
#include "support/unique_fd.h"

namespace nestbox::e2e {
namespace {

constexpr char FS_TOP[] = "/tmp/fs";
constexpr char PLAIN_DIR[] = "/tmp/fs/plain";
constexpr off_t BLOCK = 4096;
constexpr char STRACE[] = "/usr/bin/strace";

class SharedBlocksTest : public LauncherTest, public ::testing::WithParamInterface<char const*> {
 protected:
  Layout CaseLayout() const override {
    return {.launcherDir = FS_TOP, .loopFileSystem = GetParam(),
            .deliverable = PROBE_ALIGNED_DELIVERABLE};
  }

  void SetUp() override {
    // The plain probe beside it, opened while the build tree is in sight.
    UniqueFd plain(::open(PROBE_DELIVERABLE, O_RDONLY | O_CLOEXEC));
    if (!plain) throw std::system_error(errno, std::generic_category(), PROBE_DELIVERABLE);
    LauncherTest::SetUp();
    if (IsSkipped()) return;
    sandbox::MakeDirs(PLAIN_DIR, 0755);
    sandbox_->Install(plain.get(), std::string(PLAIN_DIR) + "/" + LAUNCHER_NAME, 0755);
  }

  Process StartHeld(std::string const& go, std::string const& launcher = {}) {
    Process run = Start({.environment = {"PROBE_WAIT=file:" + go}, .launcher = launcher});
    EXPECT_TRUE(run.WaitForOutput("probe.ready\n")) << run.Stderr();
    return run;
  }

  void Finish(Process& run, std::string const& go) {
    sandbox::WriteFile(go, "");
    EXPECT_EQ(run.Wait(), Outcome::Exited(0)) << run.Stderr();
  }
};

TEST_P(SharedBlocksTest, AlignedFilesShareBlocksAndMatchThePlainExtraction) {
  Process aligned = StartHeld("/tmp/go-aligned");
  Process plain = StartHeld("/tmp/go-plain", std::string(PLAIN_DIR) + "/" + LAUNCHER_NAME);
  std::string const plainDir = WorkDir(PLAIN_DIR);

  Tree const tree = TreeAt(WorkDir());
  EXPECT_EQ(tree, ExpectedExtraction());
  EXPECT_EQ(TreeAt(plainDir), tree);
  int large = 0;
  for (auto const& [path, entry] : tree) {
    if (entry.type != S_IFREG) continue;
    SCOPED_TRACE(path);
    // Each build records its own identity; everything it carries is the same.
    if (path == ".nestbox-build-id") continue;
    EXPECT_EQ(sandbox::ReadFile(WorkDir() + "/" + path), sandbox::ReadFile(plainDir + "/" + path));
    // The plain deliverable's data lies at no particular offset: copied.
    EXPECT_EQ(sandbox::SharedBytes(plainDir + "/" + path), 0u);
    if (entry.size < BLOCK) continue;
    ++large;
    // Every whole block shared; the tail of the last one may be a copy.
    EXPECT_GE(sandbox::SharedBytes(WorkDir() + "/" + path),
              static_cast<unsigned long long>(entry.size / BLOCK * BLOCK));
  }
  EXPECT_GE(large, 2) << "the probe and its library";

  Finish(aligned, "/tmp/go-aligned");
  Finish(plain, "/tmp/go-plain");
  EXPECT_FALSE(sandbox::Exists(WorkDir()));
  EXPECT_FALSE(sandbox::Exists(plainDir));
}

TEST_P(SharedBlocksTest, ASecondRunVerifiesAndReusesAndTheLastErases) {
  Process first = StartHeld("/tmp/go-first");
  Process second = StartHeld("/tmp/go-second");
  EXPECT_EQ(ProbeReport(second.Stdout()).Get("argv[0]"), Entry(WorkDir()));
  EXPECT_FALSE(CanLock(WorkDir(), LOCK_EX));

  std::string const lock = LockFile(LauncherDir());
  Finish(first, "/tmp/go-first");
  EXPECT_EQ(LauncherLog(first.Pid()),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped()}, Release(lock, WorkDir(), false)}));
  EXPECT_TRUE(sandbox::Exists(WorkDir()));
  Finish(second, "/tmp/go-second");
  EXPECT_EQ(LauncherLog(second.Pid()),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped()}, Release(lock, WorkDir(), true)}));
  EXPECT_FALSE(sandbox::Exists(WorkDir()));
  EXPECT_EQ(sandbox::ListDir(LauncherDir()),
            (std::vector<std::string>{LAUNCHER_NAME, "plain"}));
}

// A kept extraction is verified, padding records and all, and taken up by
// the next run as it is: its shared files are not written again.
TEST_P(SharedBlocksTest, AKeptExtractionIsVerifiedAndReused) {
  Process extraction = RunToEnd({.environment = {"NESTBOX_UNTAR=1"}});
  ASSERT_EQ(extraction.Wait(), Outcome::Exited(0)) << extraction.Stderr();
  ASSERT_EQ(TreeAt(WorkDir()), ExpectedExtraction());
  sandbox::FileInfo const kept = *sandbox::Inspect(Entry(WorkDir()));
  EXPECT_GE(sandbox::SharedBytes(Entry(WorkDir())),
            static_cast<unsigned long long>(kept.size / BLOCK * BLOCK));

  Process next = StartHeld("/tmp/go-next");
  sandbox::FileInfo const used = *sandbox::Inspect(Entry(WorkDir()));
  EXPECT_EQ(used.inode, kept.inode) << "extracted again instead of reused";
  Finish(next, "/tmp/go-next");
  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(LauncherLog(next.Pid()),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped()}, Release(lock, WorkDir(), true)}));
  EXPECT_FALSE(sandbox::Exists(WorkDir()));
}

// A shared extraction left under another attempt name goes with the sweep
// of the next run that erases its own directory.
TEST_P(SharedBlocksTest, ALeftOverExtractionIsSwept) {
  Process extraction = RunToEnd({.environment = {"NESTBOX_UNTAR=1"}});
  ASSERT_EQ(extraction.Wait(), Outcome::Exited(0)) << extraction.Stderr();
  std::string const leftover = WorkDir(LauncherDir(), 2);
  ASSERT_EQ(::rename(WorkDir().c_str(), leftover.c_str()), 0);
  ASSERT_GT(sandbox::SharedBytes(Entry(leftover)), 0u);

  Process next = RunToEnd();
  EXPECT_EQ(next.Wait(), Outcome::Exited(0)) << next.Stderr();
  EXPECT_FALSE(sandbox::Exists(WorkDir()));
  EXPECT_FALSE(sandbox::Exists(leftover));
  EXPECT_EQ(sandbox::ListDir(LauncherDir()),
            (std::vector<std::string>{LAUNCHER_NAME, "plain"}));
}

// Started through the dynamic loader (ld-linux-x86-64.so.2 ./Probe), the
// launcher's /proc/self/exe is the loader. A loader on the same file system,
// padded to the deliverable's length so that every carried file's offset
// lies inside it, must not lend its bytes: the carried files are written,
// with the carried bytes, as the plain deliverable writes them.
TEST_P(SharedBlocksTest, ThroughTheLoaderTheCarriedBytesAreWritten) {
  std::string const loaderName = "ld-linux-x86-64.so.2";
  std::string const loader = std::string(FS_TOP) + "/" + loaderName;
  std::string image = sandbox::ReadFile("/lib64/" + loaderName);
  std::string const deliverable = sandbox::ReadFile(Launcher());
  if (image.size() < deliverable.size()) image.resize(deliverable.size(), '\0');
  sandbox::WriteFile(loader, image, 0755);

  Process extraction = RunToEnd({.environment = {"NESTBOX_UNTAR=1"}, .wrapper = {loader}});
  ASSERT_EQ(extraction.Wait(), Outcome::Exited(0)) << extraction.Stderr();
  Process plainExtraction = RunToEnd({.environment = {"NESTBOX_UNTAR=1"},
                                      .launcher = std::string(PLAIN_DIR) + "/" + LAUNCHER_NAME});
  ASSERT_EQ(plainExtraction.Wait(), Outcome::Exited(0)) << plainExtraction.Stderr();

  // The working directory is named after the file the kernel ran.
  std::string const dir = std::string(FS_TOP) + "/" + loaderName + ".data";
  std::string const plainDir = WorkDir(PLAIN_DIR);
  Tree const tree = TreeAt(dir);
  EXPECT_EQ(tree, ExpectedExtraction());
  int large = 0;
  for (auto const& [path, entry] : tree) {
    if (entry.type != S_IFREG || path == ".nestbox-build-id") continue;
    SCOPED_TRACE(path);
    EXPECT_EQ(sandbox::ReadFile(dir + "/" + path), sandbox::ReadFile(plainDir + "/" + path));
    EXPECT_EQ(sandbox::SharedBytes(dir + "/" + path), 0u);
    if (entry.size >= BLOCK) ++large;
  }
  EXPECT_GE(large, 2) << "the probe and its library";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SharedBlocksTest, ::testing::Values("xfs", "btrfs"),
                         [](auto const& info) { return std::string(info.param); });

// copy_file_range failing as strace makes it fail, at every call of the
// launcher: an answer that says it cannot share leaves the files to be
// written as anywhere else; a full file system ends the attempt in that
// parent, as a failed write does, and the run goes on in the next.
struct CopyFailure {
  char const* name;
  char const* error;
  bool movesOn;
};
void PrintTo(CopyFailure const& c, std::ostream* out) { *out << c.name; }

class CopyFailureTest : public LauncherTest, public ::testing::WithParamInterface<CopyFailure> {
 protected:
  Layout CaseLayout() const override {
    return {.launcherDir = FS_TOP, .loopFileSystem = "xfs",
            .deliverable = PROBE_ALIGNED_DELIVERABLE};
  }
};

TEST_P(CopyFailureTest, FallsBackToWritingOrMovesOn) {
  ASSERT_EQ(::access(STRACE, X_OK), 0) << STRACE << " is missing: scripts/install-deps.sh";
  CopyFailure const& c = GetParam();
  Process strace = Start({.environment = {"PROBE_WAIT=file:/tmp/go"},
                          .wrapper = {STRACE, "-qq", "-o", "/dev/null", "-e",
                                      "trace=copy_file_range", "-e",
                                      std::string("inject=copy_file_range:error=") + c.error,
                                      "--"}});
  ASSERT_TRUE(strace.WaitForOutput("probe.ready\n")) << strace.Stderr();
  ProbeReport const report(strace.Stdout());
  std::string const used = c.movesOn ? WorkDir("/var/tmp") : WorkDir();
  EXPECT_EQ(report.Get("argv[0]"), Entry(used));
  Tree const tree = TreeAt(used);
  EXPECT_EQ(tree, ExpectedExtraction());
  // Written, not shared (tmpfs, where a full XFS sends the run, has no
  // extents to ask about).
  for (auto const& [path, entry] : tree) {
    if (entry.type != S_IFREG || c.movesOn) continue;
    EXPECT_EQ(sandbox::SharedBytes(used + "/" + path), 0u) << path;
  }
  sandbox::WriteFile("/tmp/go", "");
  EXPECT_EQ(strace.Wait(), Outcome::Exited(0)) << strace.Stderr();

  std::string const own = LockFile(LauncherDir());
  std::string const lock = c.movesOn ? LockFile("/var/tmp") : own;
  std::vector<std::string> const before =
      c.movesOn ? Placement(own, WorkDir()) : std::vector<std::string>{};
  EXPECT_EQ(TracedLauncherLog(std::stoi(report.Get("ppid").value_or("0"))),
            Concat({before, Placement(lock, used), {OpenSslSkipped()}, Release(lock, used, true)}));
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyFailureTest,
                         ::testing::Values(CopyFailure{"AcrossFileSystems", "EXDEV", false},
                                           CopyFailure{"Invalid", "EINVAL", false},
                                           CopyFailure{"NotSupported", "EOPNOTSUPP", false},
                                           CopyFailure{"NoSuchCall", "ENOSYS", false},
                                           CopyFailure{"NoSpace", "ENOSPC", true}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nestbox::e2e
