#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "sandbox/files.h"
#include "sandbox/sandbox.h"
#include "sandbox/syslog_sink.h"
#include "support/unique_fd.h"
#include "unit_support.h"
#include "workdir/extracted_app.h"

namespace {

std::string const OPEN_FAILED = "Failed to open working directory (opendir)";

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the directory as the launcher's callers do and erases through the
// descriptor; a failed open comes back as its own line, which no case expects.
std::string Erase(std::string const& path) {
  UniqueFd const directory(::open(path.c_str(), DIRECTORY_FLAGS));
  if (!directory) return "open " + path + ": " + std::strerror(errno);
  return RaisedBy([&] { ExtractedApp::EraseDirContents(directory.get()); });
}

void ChownTree(std::string const& path, uid_t uid) {
  EXPECT_EQ(::lchown(path.c_str(), uid, uid), 0) << path << ": " << std::strerror(errno);
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    for (auto const& name : nestbox::sandbox::ListDirInReadOrder(path)) {
      ChownTree(path + "/" + name, uid);
    }
  }
}

TEST(ErasureTest, EmptyDirectoryStaysAsItWas) {
  TempDir dir;
  std::string const before = SnapshotTree(dir.Path());
  EXPECT_EQ(Erase(dir.Path()), "");
  EXPECT_EQ(SnapshotTree(dir.Path()), before);
}

// Links at any depth are removed as links: what they point to keeps its
// contents.
TEST(ErasureTest, EmptiesATreeDepthFirstWithoutFollowingLinks) {
  TempDir dir;
  TempDir outside;
  MakeDirectory(outside.Join("sub"));
  WriteWholeFile(outside.Join("sub/kept"), "outside");
  WriteWholeFile(outside.Join("file"), "outside");
  std::string const outsideBefore = SnapshotTree(outside.Path());

  MakeDirectory(dir.Join("a"));
  MakeDirectory(dir.Join("a/b"));
  MakeDirectory(dir.Join("a/b/c"));
  MakeDirectory(dir.Join("a/b/empty"));
  WriteWholeFile(dir.Join("top"), "x");
  WriteWholeFile(dir.Join("a/b/c/deep"), "x", 0);
  ASSERT_EQ(::mkfifo(dir.Join("a/fifo").c_str(), 0600), 0);
  MakeSymlink(outside.Path(), dir.Join("link-to-dir"));
  MakeSymlink(outside.Join("sub"), dir.Join("a/b/c/link-to-sub"));
  MakeSymlink(outside.Join("file"), dir.Join("a/link-to-file"));
  MakeSymlink("nowhere", dir.Join("a/b/dangling"));
  if (::geteuid() == 0) MakeDirectory(dir.Join("a/closed"), 0);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0750), 0);

  int const fdsBefore = CountOpenFds();
  EXPECT_EQ(Erase(dir.Path()), "");
  EXPECT_EQ(CountOpenFds(), fdsBefore);
  EXPECT_TRUE(nestbox::sandbox::ListDirInReadOrder(dir.Path()).empty());
  EXPECT_EQ(ModeOf(dir.Path()), 0750);
  EXPECT_EQ(SnapshotTree(outside.Path()), outsideBefore);
}

// The erasure takes a description of its own from the descriptor; one that
// is not an open directory fails before anything is touched.
TEST(ErasureTest, DescriptorThatIsNotADirectoryFailsAtOnce) {
  TempDir dir;
  WriteWholeFile(dir.Join("file"), "x");
  UniqueFd const file(::open(dir.Join("file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  std::string const before = SnapshotTree(dir.Path());

  struct Case {
    char const* name;
    int fd;
    int errorNumber;
  };
  for (Case const c : {Case{"regular file", file.get(), ENOTDIR},
                       Case{"no descriptor", -1, EBADF}}) {
    EXPECT_EQ(RaisedBy([&] { ExtractedApp::EraseDirContents(c.fd); }),
              SystemErrorLine(c.errorNumber, OPEN_FAILED))
        << c.name;
  }
  EXPECT_EQ(SnapshotTree(dir.Path()), before);
}

// As another user: an application leaves directories of its own without
// the owner's write, read or search bits (module caches, unpacked archives),
// and one of root's that it cannot empty. The erasure gives the user's own
// directories their bits back and empties them, goes on past what it cannot
// remove, and reports the first failure: only root's directory and the
// chain that leads to it stay.
TEST(ErasureTest, GoesOnPastWhatItCannotRemoveAndReportsTheFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  std::string const top = dir.Join("top");
  MakeDirectory(top, 0755);
  for (char const* name : {"f1", "f2", "a/", "a/g1", "a/b/", "a/b/rootsdir/",
                           "a/b/rootsdir/inner", "a/b/later", "readonly/", "readonly/x",
                           "readonly/sub/", "readonly/sub/y", "closed/", "closed/z",
                           "searchonly/", "searchonly/w"}) {
    std::string const path = top + "/" + name;
    if (path.ends_with('/')) {
      MakeDirectory(path.substr(0, path.size() - 1));
    } else {
      WriteWholeFile(path, "x");
    }
  }
  ChownTree(top, 65534);
  ASSERT_EQ(::chown((top + "/a/b/rootsdir").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((top + "/a/b/rootsdir").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((top + "/readonly/sub").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((top + "/readonly").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((top + "/closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod((top + "/searchonly").c_str(), 0100), 0);

  SKIP_UNLESS_REACHABLE_BY(65534, top);
  ChildResult const child = RunInChild([&] {
    if (!BecomeUser(65534, 65534)) return std::string("cannot drop");
    int const fdsBefore = CountOpenFds();
    std::string const raised = Erase(top);
    return raised + " | fds left " + std::to_string(CountOpenFds() - fdsBefore);
  });
  EXPECT_EQ(child.output,
            SystemErrorLine(EACCES, "Failed to remove [inner]") + " | fds left 0");
  struct Left {
    char const* dir;
    std::vector<std::string> names;
  };
  for (Left const& left : {Left{"", {"a"}}, Left{"/a", {"b"}}, Left{"/a/b", {"rootsdir"}},
                           Left{"/a/b/rootsdir", {"inner"}}}) {
    EXPECT_EQ(nestbox::sandbox::ListDir(top + left.dir), left.names) << left.dir;
  }
}

// An application can make a tree deeper than the descriptor limit; the
// erasure holds a few descriptors whatever the depth. (The hardening suite
// runs 2,000 levels on tmpfs; here the build tree's disk sets the pace.)
TEST(ErasureTest, TreeDeeperThanTheDescriptorLimitIsErased) {
  TempDir dir;
  constexpr int DEPTH = 300;
  {
    UniqueFd at(::open(dir.Path().c_str(), DIRECTORY_FLAGS));
    ASSERT_TRUE(at);
    for (int level = 0; level < DEPTH; ++level) {
      ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0) << level;
      UniqueFd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(file) << level;
      at = UniqueFd(::openat(at.get(), "d", DIRECTORY_FLAGS));
      ASSERT_TRUE(at) << level;
    }
  }
  ChildResult const child = RunInChild([&] {
    struct rlimit const limit {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("cannot limit");
    return Erase(dir.Path());
  });
  EXPECT_EQ(child.output, "");
  EXPECT_TRUE(nestbox::sandbox::ListDirInReadOrder(dir.Path()).empty());
}

// A mount inside the tree is not entered, whether another file system or
// a bind mount of a directory of the same one (whose device number is the
// tree's own); its mount point cannot be removed, which is reported.
TEST(ErasureTest, MountInsideIsLeftAlone) {
  TempDir dir;
  TempDir elsewhere;
  WriteWholeFile(elsewhere.Join("inside"), "x");
  struct Case {
    char const* name;
    bool bind;
  };
  for (Case const c : {Case{"another file system", false}, Case{"bind mount", true}}) {
    SCOPED_TRACE(c.name);
    MakeDirectory(dir.Join("mnt"));
    WriteWholeFile(dir.Join("beside"), "x");
    ChildResult const child = RunInChild([&] {
      if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + std::string(std::strerror(errno));
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "skip: mount: " + std::string(std::strerror(errno));
      }
      int const mounted =
          c.bind ? ::mount(elsewhere.Path().c_str(), dir.Join("mnt").c_str(), nullptr, MS_BIND,
                           nullptr)
                 : ::mount("tmpfs", dir.Join("mnt").c_str(), "tmpfs", 0, "size=64k");
      if (mounted != 0) return "skip: mount: " + std::string(std::strerror(errno));
      if (!c.bind) WriteWholeFile(dir.Join("mnt/inside"), "x");
      int const fdsBefore = CountOpenFds();
      std::string const raised = Erase(dir.Path());
      return raised + " | fds left " + std::to_string(CountOpenFds() - fdsBefore) +
             " | inside " + (Exists(dir.Join("mnt/inside")) ? "kept" : "removed") +
             " | beside " + (Exists(dir.Join("beside")) ? "kept" : "removed");
    });
    if (child.output.starts_with("skip: ")) GTEST_SKIP() << child.output;
    EXPECT_EQ(child.output, SystemErrorLine(EBUSY, "Failed to remove [mnt]") +
                                " | fds left 0 | inside kept | beside removed");
    EXPECT_TRUE(Exists(elsewhere.Join("inside")));
    ::rmdir(dir.Join("mnt").c_str());
  }
}

// By descriptor the erasure empties the directory that was opened, wherever
// its path leads by now, and leaves the caller's descriptor open.
TEST(ErasureTest, ByDescriptorEmptiesTheOpenedDirectory) {
  TempDir dir;
  std::string const original = dir.Join("work");
  MakeDirectory(original);
  MakeDirectory(original + "/sub");
  WriteWholeFile(original + "/sub/file", "x");
  UniqueFd workFd(::open(original.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(workFd);
  ASSERT_EQ(::rename(original.c_str(), dir.Join("moved").c_str()), 0);
  MakeDirectory(original);
  WriteWholeFile(original + "/bystander", "x");

  EXPECT_EQ(RaisedBy([&] {
              ExtractedApp::EraseDirContents(workFd.get());
            }),
            "");
  EXPECT_TRUE(nestbox::sandbox::ListDirInReadOrder(dir.Join("moved")).empty());
  EXPECT_TRUE(Exists(original + "/bystander"));
  struct stat status;
  EXPECT_EQ(::fstat(workFd.get(), &status), 0);
}

TEST(ErasureTest, SafeVariantReportsNothingToTheCaller) {
  TempDir dir;
  EXPECT_EQ(RaisedBy([&] { ExtractedApp::EraseDirContentsSafe(-1); }), "");
  MakeDirectory(dir.Join("work"));
  WriteWholeFile(dir.Join("work/file"), "x");
  UniqueFd const workFd(::open(dir.Join("work").c_str(), DIRECTORY_FLAGS));
  ASSERT_TRUE(workFd);
  EXPECT_EQ(RaisedBy([&] { ExtractedApp::EraseDirContentsSafe(workFd.get()); }), "");
  EXPECT_TRUE(nestbox::sandbox::ListDirInReadOrder(dir.Join("work")).empty());
}

// The logging form reports its one failure to the system log, as an error
// of the launcher, and to nobody else: a mount point inside stops the walk.
TEST(ErasureTest, LoggingFormWritesTheFailureAsOneErrorEntry) {
  std::string skipReason;
  std::unique_ptr<nestbox::sandbox::Sandbox> const sandbox =
      nestbox::sandbox::Sandbox::Enter({.appDir = ""}, &skipReason);
  if (!sandbox) GTEST_SKIP() << skipReason;
  std::string const work = "/tmp/work";
  MakeDirectory(work);
  MakeDirectory(work + "/mnt");
  sandbox->Mount(work + "/mnt", {.mode = 0700});
  WriteWholeFile(work + "/mnt/inside", "x");
  UniqueFd const workFd(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(workFd);

  EXPECT_EQ(RaisedBy([&] { ExtractedApp::EraseDirContentsSafe(workFd.get()); }), "");

  std::string const expected =
      std::system_error(EBUSY, std::generic_category(), "Failed to remove [mnt]").what();
  ASSERT_TRUE(sandbox->Log().WaitFor(
      [](nestbox::sandbox::LogEntry const&) { return true; }, nestbox::sandbox::HANG_GUARD));
  std::vector<nestbox::sandbox::LogEntry> const entries = sandbox->Log().Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].priority, LOG_ERR);
  EXPECT_EQ(entries[0].facility, LOG_USER >> 3);
  EXPECT_EQ(entries[0].pid, ::getpid());
  EXPECT_EQ(entries[0].text, expected);
  EXPECT_TRUE(Exists(work + "/mnt/inside"));
}

}  // namespace
