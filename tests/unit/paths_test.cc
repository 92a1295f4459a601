/*
 * Checks the path helpers and file-system probes of support/paths.h, most as a table of cases run
 * through one loop that tags each failure with its case. The string helpers must give exact output
 * with no normalising. FileExists and IsDir are run against real entries made in a TempDir.
 * GetExecPath is checked through a copy of a probe executable started from paths of chosen lengths
 * in a forked child whose stdout is read back. Errors are compared as the single lines that
 * RaisedBy and SystemErrorLine produce.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/paths.h"
#include "support/unique_fd.h"
#include "unit_support.h"

namespace {

TEST(PathsTest, SplitsAndJoinsWithoutNormalising) {
  struct Case {
    char const* call;
    std::string actual;
    char const* expected;
  };
  // Separators are kept as given: GetDir of "/opt//run" keeps one of the doubled slashes
  // ("/opt/"), and MergePath adds a slash only when the left side does not already end in one, so
  // "" with "x" gives "/x" and "/tmp" with "/x" gives "/tmp//x".
  Case const cases[] = {
      {"GetName /opt/app/run", GetName("/opt/app/run"), "run"},
      {"GetName run", GetName("run"), "run"},
      {"GetName /opt/app/", GetName("/opt/app/"), ""},
      {"GetName /opt/app/..", GetName("/opt/app/.."), ".."},
      {"GetName (empty)", GetName(""), ""},
      {"GetDir /opt/app/run", GetDir("/opt/app/run"), "/opt/app"},
      {"GetDir /run", GetDir("/run"), ""},
      {"GetDir run", GetDir("run"), ""},
      {"GetDir /opt//run", GetDir("/opt//run"), "/opt/"},
      {"MergePath /tmp x", MergePath("/tmp", "x"), "/tmp/x"},
      {"MergePath /tmp/ x", MergePath("/tmp/", "x"), "/tmp/x"},
      {"MergePath (empty) x", MergePath("", "x"), "/x"},
      {"MergePath /tmp /x", MergePath("/tmp", "/x"), "/tmp//x"},
      {"MergePath a (empty)", MergePath("a", ""), "a/"},
      {"MergePath / x", MergePath("/", "x"), "/x"},
      {"MergePath a// b", MergePath("a//", "b"), "a//b"},
  };
  for (Case const& c : cases) EXPECT_EQ(c.actual, c.expected) << c.call;
}

// The dynamic loader splits LD_LIBRARY_PATH at ':' and ';' and expands
// '$' tokens; '%', '\\' and blanks are data to it.
TEST(PathsTest, LoaderSpecialCharactersAreColonSemicolonAndDollar) {
  struct Case {
    char const* path;
    bool special;
  };
  // Only ':', ';' and '$' count, wherever they fall, so a trailing ':' is special while '%', a
  // backslash, a blank and the empty path are not.
  Case const cases[] = {
      {"/var/tmp/Halyard.data", false}, {"/opt/my apps/x", false},
      {"/opt/100%/x", false},           {"/opt/back\\slash", false},
      {"", false},                      {"/opt/a:b", true},
      {"/opt/a;b", true},               {"/opt/$ORIGIN", true},
      {"$", true},                      {"/opt/x:", true},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(HoldsLoaderSpecialCharacters(c.path), c.special) << c.path;
  }
}

class FileSystemHelpersTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(FileSystemHelpersTest, FileExistsFollowsLinksAndRaisesOnlyForRealErrors) {
  WriteWholeFile(dir.Join("file"), "x");
  MakeDirectory(dir.Join("dir"));
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  MakeSymlink("file", dir.Join("link-to-file"));
  MakeSymlink("missing", dir.Join("dangling"));
  MakeSymlink("loop-b", dir.Join("loop-a"));
  MakeSymlink("loop-a", dir.Join("loop-b"));

  struct Case {
    char const* name;
    bool exists;
  };
  for (Case const c : {Case{"file", true}, Case{"dir", true},
                       Case{"fifo", true}, Case{"link-to-file", true},
                       Case{"dangling", false}, Case{"missing", false},
                       Case{"dir/missing", false}}) {
    // Starts as the opposite of the expected answer, so a call that raises and never assigns fails
    // the second check as well as the first.
    bool answer = !c.exists;
    EXPECT_EQ(RaisedBy([&] { answer = FileExists(dir.Join(c.name)); }), "")
        << c.name;
    EXPECT_EQ(answer, c.exists) << c.name;
  }

  struct Failure {
    std::string path;
    int errorNumber;
  };
  // Three errors that are not "missing": a path through a regular file, a cycle of two links, and
  // one name component of 300 bytes, longer than a single name may be.
  for (Failure const& f :
       {Failure{dir.Join("file/below"), ENOTDIR},
        Failure{dir.Join("loop-a"), ELOOP},
        Failure{dir.Join(std::string(300, 'n')), ENAMETOOLONG}}) {
    EXPECT_EQ(RaisedBy([&] { FileExists(f.path); }),
              SystemErrorLine(f.errorNumber,
                              "Failed to check whether file exists"))
        << f.path;
  }
}

TEST_F(FileSystemHelpersTest, FileExistsRaisesWhenADirectoryCannotBeSearched) {
  // Root passes permission checks, so only a child that has dropped to another uid meets EACCES;
  // dir is opened to 0755 so that user reaches "closed" itself but cannot search it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  MakeDirectory(dir.Join("closed"), 0700);
  WriteWholeFile(dir.Join("closed/file"), "x");
  // Dropping identity happens in a forked child, so the test process keeps root; the string the
  // lambda returns arrives as child.output.
  ChildResult const child = RunInChild([&] {
    if (!BecomeUser(65534, 65534)) return std::string("cannot drop");
    return RaisedBy([&] { FileExists(dir.Join("closed/file")); });
  });
  EXPECT_EQ(child.output,
            SystemErrorLine(EACCES, "Failed to check whether file exists"));
}

// The d_type of the entry decides when it is known; only DT_UNKNOWN makes
// IsDir look at the name in the directory, without following a link.
TEST_F(FileSystemHelpersTest, IsDirNeverCallsALinkADirectory) {
  MakeDirectory(dir.Join("dir"));
  WriteWholeFile(dir.Join("file"), "");
  MakeSymlink("dir", dir.Join("link-to-dir"));

  struct Case {
    char const* name;
    unsigned char type;
    bool expected;
  };
  // With DT_UNKNOWN, "link-to-dir" must be false, so the lookup does not follow the link, and
  // "missing" must be false rather than raise.
  Case const cases[] = {
      {"dir", DT_DIR, true},          {"dir", DT_UNKNOWN, true},
      {"file", DT_REG, false},        {"file", DT_UNKNOWN, false},
      {"link-to-dir", DT_LNK, false}, {"link-to-dir", DT_UNKNOWN, false},
      {"missing", DT_UNKNOWN, false},
      // A known type is trusted over the path.
      {"file", DT_DIR, true},         {"dir", DT_REG, false},
  };
  UniqueFd const dirFd(::open(dir.Join(".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dirFd) << std::strerror(errno);
  for (Case const& c : cases) {
    // Only d_type and d_name are filled; value-initialisation plus copying at most size minus one
    // bytes keeps d_name terminated.
    dirent entry{};
    entry.d_type = c.type;
    std::strncpy(entry.d_name, c.name, sizeof entry.d_name - 1);
    EXPECT_EQ(IsDir(dirFd.get(), entry), c.expected)
        << c.name << " d_type " << static_cast<int>(c.type);
  }
}

// A copy of a probe executable, started from paths of chosen lengths,
// reports what GetExecPath() gives it.
class ExecPathTest : public ::testing::Test {
 protected:
  // A path of exactly length bytes under base, with the directories above it
  // created.
  static std::string PathOfLength(TempDir const& base, std::size_t length) {
    // Adds 200-byte directory components until what remains fits one final name of at most 250
    // bytes, then pads that name with 'p'. For a base of 60 bytes and length 2047: nine components
    // bring the prefix to 1869, and the final name is 2047 - 1869 - 1 = 177 bytes.
    std::string prefix = base.Path();
    while (length - prefix.size() - 1 > 250) {
      prefix += "/" + std::string(200, 'd');
      MakeDirectory(prefix, 0755);
    }
    return prefix + "/" + std::string(length - prefix.size() - 1, 'p');
  }

  std::string RunProbeAt(std::string const& path) {
    std::filesystem::copy_file(NESTBOX_EXEC_PATH_PROBE, path);
    ::chmod(path.c_str(), 0700);
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t const pid = ::fork();
    // In the child stdout becomes the pipe's write end before execv; if exec fails the child exits
    // with 127 having printed nothing, so the comparison fails.
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execv(path.c_str(), argv);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string output;
    char buffer[4096];
    // The parent closed its write end above, so read returns 0 once the child exits; only the
    // output is compared, the wait status is not checked.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return output;
  }
};

TEST_F(ExecPathTest, ReturnsTheWholePathOrRefusesOneThatDoesNotFit) {
  TempDir base;
  // The assertion fixes the limit: MAX_PATH_LENGTH - 1 is 2047, the longest path whose whole text
  // must come back after "path ".
  std::string const fits = PathOfLength(base, MAX_PATH_LENGTH - 1);
  ASSERT_EQ(fits.size(), 2047u);
  EXPECT_EQ(RunProbeAt(fits), "path " + fits);

  std::string const tooLong =
      SystemErrorLine(ENAMETOOLONG, "Cannot get executable path");
  for (std::size_t length : {MAX_PATH_LENGTH, MAX_PATH_LENGTH + 1, 3000ul}) {
    // Each length gets its own base, so the directory chains built for different lengths never
    // share a TempDir.
    TempDir own;
    std::string const path = PathOfLength(own, length);
    ASSERT_EQ(path.size(), length);
    EXPECT_EQ(RunProbeAt(path), "raised " + tooLong) << length;
  }
}

}  // namespace
