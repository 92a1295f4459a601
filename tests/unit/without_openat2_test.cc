// Kernels before 5.6 have no openat2, and some container profiles refuse it
// or statx. The extraction, verification and erasure cases (mounts inside
// the tree among them) run again in a child whose
// openat2 calls fail with ENOSYS, or whose statx calls fail with EPERM (a
// seccomp filter), so the fallbacks have to keep every one of their
// promises: no link followed, nothing written outside the working
// directory, the same errors.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contents/beneath.h"
#include "unit_support.h"

namespace {

// A seccomp filter that makes one system call fail with `error`.
bool RefuseSystemCall(long number, int error) {
  sock_filter const filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog const program{static_cast<unsigned short>(std::size(filter)),
                           const_cast<sock_filter*>(filter)};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// How many cases the named suites hold in this binary; a suite that holds
// none fails the test, since a renamed suite would otherwise drop out of the
// re-run without a trace.
int CasesIn(std::vector<std::string> const& suites) {
  ::testing::UnitTest const& unit = *::testing::UnitTest::GetInstance();
  int total = 0;
  for (std::string const& suite : suites) {
    int inSuite = 0;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      ::testing::TestSuite const& candidate = *unit.GetTestSuite(i);
      if (candidate.name() == suite) inSuite += candidate.total_test_count();
    }
    EXPECT_GT(inSuite, 0) << "no suite named " << suite;
    total += inSuite;
  }
  return total;
}

// The count in gtest's summary line that starts with the tag and a number
// ("[  PASSED  ] 12 tests."), the last such line; 0 when there is none.
// Lines of single cases carry the same tag followed by a name.
int SummaryCount(std::string const& report, std::string const& tag) {
  int count = 0;
  for (std::size_t at = report.find(tag); at != std::string::npos;
       at = report.find(tag, at + 1)) {
    char const* const after = report.c_str() + at + tag.size();
    if (std::isdigit(static_cast<unsigned char>(*after))) count = std::atoi(after);
  }
  return count;
}

// Runs every case of the named suites again, in a child of this test binary
// whose calls of the system call `number` fail with `error`, and expects
// each of them to run and pass.
void ExpectRerunPasses(long number, int error, std::vector<std::string> const& suites) {
  int const expected = CasesIn(suites);
  ASSERT_GT(expected, 0);
  std::string gtestFilter = "--gtest_filter=";
  for (std::string const& suite : suites) gtestFilter += suite + ".*:";
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The re-run's output goes to the pipe, never to ours: ctest reads any
    // "[  SKIPPED ]" line of a case as a skip of the case.
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    if (!RefuseSystemCall(number, error)) ::_exit(120);
    if (::syscall(number, AT_FDCWD, ".", 0, 0, 0) != -1 || errno != error) {
      ::_exit(122);
    }
    char self[] = "/proc/self/exe";
    char* const argv[] = {self, gtestFilter.data(), nullptr};
    ::execv(self, argv);
    ::_exit(121);
  }
  ::close(output[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(output[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 120) << "seccomp filter could not be installed";
  ASSERT_NE(WEXITSTATUS(status), 122) << "the filter let the call through";
  // Every case of the suites ran, and each passed or (without root) skipped.
  EXPECT_EQ(SummaryCount(report, "[==========] "), expected) << report;
  EXPECT_EQ(SummaryCount(report, "[  PASSED  ] ") + SummaryCount(report, "[  SKIPPED ] "),
            expected)
      << report;
  std::size_t const summary = report.find("[==========]");
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "failures of the re-run:\n"
      << (summary == std::string::npos ? report : report.substr(summary));
}

TEST(WithoutOpenat2, ExtractionVerificationAndErasureKeepTheirRules) {
  ExpectRerunPasses(SYS_openat2, ENOSYS,
                    {"ExtractionTest", "Tampered/VerificationTest",
                     "Tampered/ManyFilesVerificationTest", "EmbeddedContentsTest",
                     "ErasureTest"});
}

// Some container profiles refuse statx with EPERM; verification then asks
// fstatat, and keeps every rule.
TEST(WithoutStatx, VerificationKeepsItsRules) {
  ExpectRerunPasses(SYS_statx, EPERM,
                    {"ExtractionTest", "Tampered/VerificationTest",
                     "Tampered/ManyFilesVerificationTest", "EmbeddedContentsTest",
                     "BuildRecordTest"});
}

// Where no thread can be started (a process limit), every check runs on the
// walk's own thread, with the same results.
TEST(WithoutThreads, VerificationKeepsItsRules) {
  ExpectRerunPasses(SYS_clone3, EAGAIN, {"Tampered/ManyFilesVerificationTest"});
}

TEST(BeneathPath, LeadingSlashesAndEmptyNamesStayInside) {
  struct Case {
    char const* in;
    char const* out;
  } const cases[] = {{"a", "a"},     {"/a", "a"},     {"//a/b", "a/b"},
                     {"", "."},      {"/", "."},      {"a/", "a/"},
                     {"./a", "./a"}, {"a//b", "a//b"}};
  for (auto const& c : cases) {
    EXPECT_EQ(BeneathPath(c.in), c.out) << "input '" << c.in << "'";
  }
}

}  // namespace
