// Working directories carry the identity of the build that filled them: a
// new build never runs an old build's files, a byte-identical one shares
// them, and a directory without the right record is not taken up.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <tuple>

#include "launcher_test.h"
#include "support/unique_fd.h"

namespace nestbox::e2e {
namespace {

constexpr char RECORD[] = ".nestbox-build-id";
constexpr char LIBRARY[] = "libprobe_marker.so";

void Check(bool ok, std::string const& what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

// What binutils reads as the file's build-id, as the record writes it.
std::string ReadelfRecord(std::string const& path) {
  sandbox::SpawnOptions options;
  options.argv = {"/usr/bin/readelf", "-n", path};
  Process readelf = Process::Spawn(options);
  if (readelf.Wait() != Outcome::Exited(0)) return "readelf failed: " + readelf.Stderr();
  std::string const out = readelf.Stdout();
  auto const at = out.find("Build ID: ");
  if (at == std::string::npos) return "";
  return out.substr(at + 10, out.find('\n', at) - at - 10) + "\n";
}

// Rewrites the first occurrence of `from` in the file in place (same size).
void ReplaceInFile(std::string const& path, std::string const& from, std::string const& to) {
  std::string const bytes = sandbox::ReadFile(path);
  auto const at = bytes.find(from);
  Check(at != std::string::npos && from.size() == to.size(), "find " + from + " in " + path);
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  Check(static_cast<bool>(file), "open " + path);
  Check(::pwrite(file.get(), to.data(), to.size(), static_cast<off_t>(at)) ==
            static_cast<ssize_t>(to.size()),
        "write " + path);
}

// Rewrites a file in place, keeping its owner and mode.
void RewriteFile(std::string const& path, std::string const& content) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  Check(static_cast<bool>(file) &&
            ::write(file.get(), content.data(), content.size()) ==
                static_cast<ssize_t>(content.size()),
        "rewrite " + path);
}

enum class Build { V1, V1_REPACK, V2, NO_IDENTITY };

class BuildsFixture : public LauncherTest {
 protected:
  void SetUp() override {
    // Read before the sandbox is entered: the build tree may lie under /tmp.
    std::map<Build, char const*> const paths = {
        {Build::V1, UPGRADE_V1_DELIVERABLE},
        {Build::V1_REPACK, UPGRADE_V1_REPACK_DELIVERABLE},
        {Build::V2, UPGRADE_V2_DELIVERABLE},
        {Build::NO_IDENTITY, PROBE_WITHOUT_IDENTITY}};
    for (auto const& [build, path] : paths) {
      builds_[build] = UniqueFd(::open(path, O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(builds_[build]) << path;
    }
    v1Library_ = sandbox::ReadFile(std::string(UPGRADE_V1_APP_DIR) + "/" + LIBRARY);
    v2Library_ = sandbox::ReadFile(std::string(UPGRADE_V2_APP_DIR) + "/" + LIBRARY);
    sameBytesRepacked_ = sandbox::ReadFile(UPGRADE_V1_DELIVERABLE) ==
                         sandbox::ReadFile(UPGRADE_V1_REPACK_DELIVERABLE);
    v2Record_ = ReadelfRecord(UPGRADE_V2_DELIVERABLE);
    LauncherTest::SetUp();
  }

  // As package managers do: the new file under a temporary name, then
  // renamed over the old one, which a running launcher may still be.
  void Install(Build build) {
    std::string const next = LauncherDir() + "/.next";
    sandbox_->Install(builds_.at(build).get(), next, 0755);
    Check(::rename(next.c_str(), Launcher().c_str()) == 0, "rename over " + Launcher());
  }

  // A run whose probe waits, once it has reported, until `go` exists.
  Process StartWaiting(std::string const& go) {
    Process run = Start({.environment = {"PROBE_WAIT=file:" + go}});
    EXPECT_TRUE(run.WaitForOutput("probe.ready\n")) << run.Stderr();
    return run;
  }

  static std::string Marker(Process const& run) {
    return ProbeReport(run.Stdout()).Get("marker").value_or("no marker");
  }
  static std::string EntryRun(Process const& run) {
    return ProbeReport(run.Stdout()).Get("argv[0]").value_or("no argv[0]");
  }

  // Made by the test as the application would make it: owned by the user.
  void GiveToUser(std::string const& path) const {
    uid_t const uid = user_.uid.value_or(0);
    Check(::lchown(path.c_str(), uid, uid) == 0, "chown " + path);
  }

  std::map<Build, UniqueFd> builds_;
  std::string v1Library_;
  std::string v2Library_;
  std::string v2Record_;
  bool sameBytesRepacked_ = false;
};

class BuildIdentityTest : public BuildsFixture, public ::testing::WithParamInterface<User> {
 protected:
  User RunAs() const override { return GetParam(); }
};

// The two builds differ only in bytes, never in sizes: what verification
// without an identity could not tell apart.
TEST_P(BuildIdentityTest, UpgradeAfterAKeptDirectoryRunsTheNewBuild) {
  ASSERT_EQ(v1Library_.size(), v2Library_.size());
  ASSERT_NE(v1Library_, v2Library_);
  Install(Build::V1);
  Process kept = RunToEnd({.environment = {"NESTBOX_UNTAR=1"}});
  ASSERT_EQ(kept.Wait(), Outcome::Exited(0));
  std::string const record = sandbox::ReadFile(WorkDir() + "/" + RECORD);
  EXPECT_EQ(record, ReadelfRecord(Launcher()));
  EXPECT_EQ(record.size(), 41u) << "a sha1 build-id in hexadecimal and a line end";
  EXPECT_EQ(sandbox::ReadFile(WorkDir() + "/" + LIBRARY), v1Library_);

  Install(Build::V2);
  for (char const* run : {"first", "second"}) {
    SCOPED_TRACE(std::string(run) + " run of the new build");
    Process v2 = RunToEnd();
    EXPECT_EQ(v2.Wait(), Outcome::Exited(0)) << v2.Stderr();
    EXPECT_EQ(Marker(v2), "version 1.2.4");
  }
}

TEST_P(BuildIdentityTest, UpgradeWhileTheOldBuildRunsTakesNothingFromIt) {
  Install(Build::V1);
  Process v1 = StartWaiting("/tmp/go");
  EXPECT_EQ(Marker(v1), "version 1.2.3");
  EXPECT_EQ(EntryRun(v1), Entry(WorkDir()));
  Tree const v1Tree = TreeAt(WorkDir());

  Install(Build::V2);
  Process v2 = RunToEnd();
  EXPECT_EQ(v2.Wait(), Outcome::Exited(0)) << v2.Stderr();
  EXPECT_EQ(Marker(v2), "version 1.2.4");
  EXPECT_NE(EntryRun(v2), Entry(WorkDir()));

  // The old build's directory is as it was, and its run ends as usual.
  EXPECT_EQ(TreeAt(WorkDir()), v1Tree);
  EXPECT_EQ(sandbox::ReadFile(WorkDir() + "/" + LIBRARY), v1Library_);
  sandbox::WriteFile("/tmp/go", "");
  EXPECT_EQ(v1.Wait(), Outcome::Exited(0)) << v1.Stderr();
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

TEST_P(BuildIdentityTest, ByteIdenticalRepackSharesTheRunningDirectory) {
  ASSERT_TRUE(sameBytesRepacked_) << "packing the same tree twice gave other bytes";
  Install(Build::V1);
  Process first = StartWaiting("/tmp/go");
  std::optional<sandbox::FileInfo> const entryBefore = sandbox::Inspect(Entry(WorkDir()));
  ASSERT_TRUE(entryBefore);

  Install(Build::V1_REPACK);
  Process second = RunToEnd();
  EXPECT_EQ(second.Wait(), Outcome::Exited(0)) << second.Stderr();
  EXPECT_EQ(EntryRun(second), Entry(WorkDir()));
  std::string const lock = LockFile(LauncherDir());
  EXPECT_EQ(LauncherLog(second.Pid()),
            Concat({Placement(lock, WorkDir()), {OpenSslSkipped()},
                    Release(lock, WorkDir(), false)}));
  // Taken up as it was, not written again.
  EXPECT_EQ(sandbox::Inspect(Entry(WorkDir()))->inode, entryBefore->inode);

  sandbox::WriteFile("/tmp/go", "");
  EXPECT_EQ(first.Wait(), Outcome::Exited(0)) << first.Stderr();
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

// What an application does in its own directory (new files and folders, a
// file rewritten in place) leaves the record alone: later runs share it.
TEST_P(BuildIdentityTest, TheApplicationsOwnWritesKeepTheDirectoryShared) {
  Install(Build::V1);
  Process first = StartWaiting("/tmp/go");
  std::string const dir = WorkDir();
  std::string const record = sandbox::ReadFile(dir + "/" + RECORD);
  sandbox::WriteFile(dir + "/app.log", "started\n", 0600);
  GiveToUser(dir + "/app.log");
  for (char const* folder : {"/cache", "/cache/objects"}) {
    Check(::mkdir((dir + folder).c_str(), 0700) == 0, std::string("mkdir ") + folder);
    GiveToUser(dir + folder);
  }
  ReplaceInFile(dir + "/" + LIBRARY, "version 1.2.3", "version 1.2.5");

  Process second = RunToEnd();
  EXPECT_EQ(second.Wait(), Outcome::Exited(0)) << second.Stderr();
  EXPECT_EQ(EntryRun(second), Entry(dir));
  EXPECT_EQ(Marker(second), "version 1.2.5");
  EXPECT_EQ(sandbox::ReadFile(dir + "/" + RECORD), record);

  sandbox::WriteFile("/tmp/go", "");
  EXPECT_EQ(first.Wait(), Outcome::Exited(0)) << first.Stderr();
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
}

TEST_P(BuildIdentityTest, ADeliverableWithoutIdentityRefusesToRun) {
  Install(Build::NO_IDENTITY);
  ASSERT_EQ(ReadelfRecord(Launcher()), "") << "linked with a build-id after all";
  Process run = RunToEnd();
  EXPECT_EQ(run.Wait(), Outcome::Exited(255));
  EXPECT_EQ(run.Stdout(), "");
  EXPECT_EQ(run.Stderr(), "");
  EXPECT_EQ(LauncherLog(run.Pid()),
            std::vector<std::string>{
                Error("Deliverable has no build identity: link it with -Wl,--build-id=sha1")});
  EXPECT_EQ(sandbox::ListDir(LauncherDir()), std::vector<std::string>{LAUNCHER_NAME});
  EXPECT_EQ(sandbox::ListDir("/var/tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Users, BuildIdentityTest, ::testing::ValuesIn(USERS_WITH_NAMES),
                         [](auto const& info) { return std::string(info.param.name); });

// A kept directory of the very same build whose record was changed, and
// whose library then says something else in the same number of bytes: a run
// that took the directory up would report the changed words.
struct RecordChange {
  char const* name;
  std::function<void(std::string const& dir, std::string const& otherBuildsRecord)> apply;
  bool reused;
};
void PrintTo(RecordChange const& c, std::ostream* out) { *out << c.name; }

class RecordChangeTest
    : public BuildsFixture,
      public ::testing::WithParamInterface<std::tuple<User, RecordChange>> {
 protected:
  User RunAs() const override { return std::get<0>(GetParam()); }
};

TEST_P(RecordChangeTest, OnlyThisBuildsRecordLetsARunTakeTheDirectoryUp) {
  RecordChange const& c = std::get<1>(GetParam());
  Install(Build::V1);
  Process kept = RunToEnd({.environment = {"NESTBOX_UNTAR=1"}});
  ASSERT_EQ(kept.Wait(), Outcome::Exited(0));
  std::string const dir = WorkDir();
  ReplaceInFile(dir + "/" + LIBRARY, "version 1.2.3", "version 9.9.9");
  c.apply(dir, v2Record_);

  Process run = RunToEnd();
  EXPECT_EQ(run.Wait(), Outcome::Exited(0)) << run.Stderr();
  EXPECT_EQ(Marker(run), c.reused ? "version 9.9.9" : "version 1.2.3");
  if (c.reused) {
    EXPECT_EQ(EntryRun(run), Entry(dir));
  }
}

std::string RecordIn(std::string const& dir) { return dir + "/" + RECORD; }

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordChangeTest,
    ::testing::Combine(
        ::testing::ValuesIn(USERS_WITH_NAMES),
        ::testing::Values(
            RecordChange{"Untouched", [](std::string const&, std::string const&) {}, true},
            RecordChange{"Missing",
                         [](std::string const& dir, std::string const&) {
                           Check(::unlink(RecordIn(dir).c_str()) == 0, "unlink");
                         },
                         false},
            RecordChange{"OneDigitChanged",
                         [](std::string const& dir, std::string const&) {
                           std::string text = sandbox::ReadFile(RecordIn(dir));
                           text[0] = text[0] == '0' ? '1' : '0';
                           RewriteFile(RecordIn(dir), text);
                         },
                         false},
            RecordChange{"OfTheOtherBuild",
                         [](std::string const& dir, std::string const& other) {
                           Check(other.size() == 41, "the other build's record");
                           RewriteFile(RecordIn(dir), other);
                         },
                         false},
            RecordChange{"GroupReadable",
                         [](std::string const& dir, std::string const&) {
                           Check(::chmod(RecordIn(dir).c_str(), 0640) == 0, "chmod");
                         },
                         false},
            RecordChange{"WithASecondName",
                         [](std::string const& dir, std::string const&) {
                           Check(::link(RecordIn(dir).c_str(), (dir + "/alias").c_str()) == 0,
                                 "link");
                         },
                         false},
            RecordChange{"LinkToARightCopy",
                         [](std::string const& dir, std::string const&) {
                           Check(::rename(RecordIn(dir).c_str(), (dir + "/copy").c_str()) == 0,
                                 "rename");
                           Check(::symlink("copy", RecordIn(dir).c_str()) == 0, "symlink");
                         },
                         false})),
    [](auto const& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace nestbox::e2e
