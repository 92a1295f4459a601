/*
 * Test helpers for the packer: a per-test scratch directory that is removed afterwards, builders
 * for small trees with exact modes, file and directory readers, and a process runner that captures
 * stdout and stderr. RunProgram is the core: it forks, wires three pipes to the child, drains both
 * output pipes together, then reaps the child. RunPack puts the packer's path in front of the
 * arguments and calls it. The Expect helpers split captured stderr with Lines and check the
 * packer's one-line error format. Failures of setup calls throw std::system_error through Fail,
 * which reads errno.
 */
#include "pack_test_support.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "sandbox/files.h"
#include "support/unique_fd.h"

namespace packtest {

namespace {

// errno is read when this runs, so it must be called right after the failing call, before anything
// else can change errno.
[[noreturn]] void Fail(std::string const& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string CurrentTestName() {
  ::testing::TestInfo const* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Only valid while a test runs: current_test_info is read without a null check.
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized test names contain '/', which would otherwise add a path level to the directory
  // name.
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

}  // namespace

ScratchDir::ScratchDir()
    : nestbox::sandbox::ScratchDir(NESTBOX_PACK_TEST_TMP, 0755, CurrentTestName()) {}

ScratchDir::~ScratchDir() {
  // A nonfatal failure is used because a destructor cannot stop the test the way ASSERT does.
  if (!nestbox::sandbox::RemoveTree(path())) ADD_FAILURE() << "cannot remove " << path();
}

void WriteFile(std::string const& path, std::string const& content, mode_t mode) {
  // The file is created as 0600 and the real mode is set afterwards with fchmod, so the umask does
  // not change it. Modes without write permission, such as 0500, also work because the data goes
  // in first.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) Fail("cannot create " + path);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t const written = ::write(fd.get(), content.data() + done, content.size() - done);
    // Zero or negative counts both fail, so the loop cannot spin forever on a write that makes no
    // progress.
    if (written <= 0) Fail("cannot write " + path);
    done += static_cast<std::size_t>(written);
  }
  if (::fchmod(fd.get(), mode) != 0) Fail("cannot chmod " + path);
}

void MakeDir(std::string const& path, mode_t mode) {
  // Fails if the path already exists. Creating the directory 0700 and then using chmod gives
  // exactly `mode`, whatever the umask is.
  if (::mkdir(path.c_str(), 0700) != 0) Fail("cannot create " + path);
  if (::chmod(path.c_str(), mode) != 0) Fail("cannot chmod " + path);
}

void MakeVariedTree(std::string const& app) {
  MakeDir(app, 0755);
  // The names pack into short lines: one has a control byte, one a blank, one a backslash, and one
  // bytes above 127.
  WriteFile(app + "/\x01" "ctl", "one", 0644);
  WriteFile(app + "/a b", "blank", 0640);
  WriteFile(app + "/back\\slash", std::string(70000, '\xa5'), 0644);
  MakeDir(app + "/bin", 0700);
  WriteFile(app + "/bin/Tool", "#!/bin/sh\n", 0500);
  // 04755 adds the set-user-ID bit to 0755. The chmod after writing keeps that bit.
  WriteFile(app + "/caf\xc3\xa9", "setuid", 04755);
  MakeDir(app + "/lib", 0755);
  MakeDir(app + "/lib/sub", 0750);
  WriteFile(app + "/lib/sub/deep", "deep data", 0644);
  WriteFile(app + "/lib/empty", "", 0600);
  // The link target is relative to lib/, so it resolves to app/"a b" inside the tree.
  if (::symlink("../a b", (app + "/lib/link").c_str()) != 0) {
    Fail("cannot link " + app + "/lib/link");
  }
}

std::string ReadFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot open " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> ListDir(std::string const& path) {
  DirStream dir(::opendir(path.c_str()));
  if (dir.get() == nullptr) Fail("cannot open " + path);
  std::vector<std::string> names;
  while (dirent const* entry = ::readdir(dir.get())) {
    std::string const name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Sorting makes the result independent of readdir's order, so tests can compare whole vectors.
  std::sort(names.begin(), names.end());
  return names;
}

RunResult RunProgram(std::vector<std::string> const& argv, RunOptions const& options) {
  // The child sees only these two variables plus options.environment, in that order, and nothing
  // else from the test's environment.
  std::vector<std::string> environment = {"LC_ALL=C", "PATH=/usr/local/bin:/usr/bin:/bin"};
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> args;
  for (std::string const& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string const& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the exec'd program. dup2 clears that flag on 0,
  // 1 and 2, so only those stay open in the child.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) Fail("pipe");
  UniqueFd outRead(outPipe[0]);
  UniqueFd outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) Fail("pipe");
  UniqueFd errRead(errPipe[0]);
  UniqueFd errWrite(errPipe[1]);

  // Standard input is a pipe that is closed at once: the child reads EOF.
  int inPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) Fail("pipe");
  UniqueFd inRead(inPipe[0]);
  UniqueFd inWrite(inPipe[1]);

  pid_t const child = ::fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    // Exit 126 marks a failure to set up the child and 127 a failed exec, as a shell does. These
    // can only be told apart from the program's own codes if the program never uses them.
    if (::dup2(inRead.get(), 0) < 0 || ::dup2(outWrite.get(), 1) < 0 ||
        ::dup2(errWrite.get(), 2) < 0) {
      ::_exit(126);
    }
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
      ::_exit(126);
    }
    if (options.uid) {
      // The group ID is the same number as the user ID. Groups are changed before the user,
      // because once the user ID is dropped there is no longer permission to change groups.
      gid_t const gid = static_cast<gid_t>(*options.uid);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(*options.uid, *options.uid, *options.uid) != 0) {
        ::_exit(126);
      }
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // Without closing the parent's copies of the write ends, read would never return 0 and the loop
  // below would not end.
  inRead.reset();
  inWrite.reset();
  outWrite.reset();
  errWrite.reset();

  RunResult result;
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Both pipes are read in the same loop, so a child that fills stderr while the parent waits on
  // stdout cannot block. An entry set to fd -1 is ignored by poll.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t const got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) Fail("waitpid");
  }
  // For example, a child killed by SIGKILL (9) reports 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunResult RunPack(std::vector<std::string> const& arguments, RunOptions const& options) {
  std::vector<std::string> argv = {NESTBOX_PACK_EXE};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunProgram(argv, options);
}

std::vector<std::string> Lines(std::string const& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // For "a\n\nb" this yields "a", "", "b". A final newline adds no empty line, and empty text
    // gives no lines.
    std::size_t const end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void MakeValidTree(std::string const& app) {
  MakeDir(app, 0755);
  WriteFile(app + "/run", "#!/bin/sh\n", 0755);
  WriteFile(app + "/data", "data", 0644);
  MakeDir(app + "/sub", 0755);
  WriteFile(app + "/sub/more", "more", 0644);
}

void ExpectOneLineNaming(std::string const& err, std::string const& named,
                         std::string const& problem) {
  // Stops here first, because err.size() - 1 would wrap around on an empty string.
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.rfind("nestbox-pack: ", 0), 0u) << err;
  // The first newline must be the last byte: exactly one line, ending with a newline.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "not exactly one line: " << err;
  EXPECT_NE(err.find(named), std::string::npos) << "does not name " << named << ": " << err;
  EXPECT_NE(err.find(problem), std::string::npos) << "does not say " << problem << ": " << err;
}

void ExpectRefusal(RunResult const& result, int status, std::string const& path,
                   std::string const& problem) {
  EXPECT_EQ(result.status, status);
  EXPECT_EQ(result.out, "");
  std::vector<std::string> const lines = Lines(result.err);
  // Lines drops a final newline, so the next check is what requires stderr to end with one.
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_TRUE(result.err.ends_with('\n')) << result.err;
  std::string const prefix = "nestbox-pack: " + path + ": ";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix) << lines[0];
  EXPECT_NE(lines[0].find(problem), std::string::npos) << lines[0];
}

std::string ThirtyTwoBitLibrary() {
  // Zero-initialized, so the program and section header counts are zero and there is nothing
  // beyond the header.
  Elf32_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_386;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof header;
  return std::string(reinterpret_cast<char const*>(&header), sizeof header);
}

}  // namespace packtest
