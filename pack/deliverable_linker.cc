/*
 * Turns assembler source in a work directory into a deliverable in two compiler runs: first
 * assembling to "NAME.o", then linking that object with the launcher library and
 * DELIVERABLE_LINK_OPTIONS. Each run forks a child that moves into its own process group, changes
 * to workDir, and execs the compiler with TMPDIR pointed at workDir. A failed exec or chdir comes
 * back through ExecErrorPipe. A non-zero exit or a death by signal becomes a PackError naming the
 * deliverable.
 */
#include "pack/deliverable_linker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "launcher/exec_error_pipe.h"
#include "pack/pack_config.h"
#include "pack/pack_error.h"
#include "pack/scratch_cleanup.h"
#include "support/paths.h"
#include "support/unique_fd.h"

extern char** environ;

namespace {

std::string OwnDirectory() {
  // readlink writes no terminating NUL and truncates silently. A result that fills the buffer is
  // therefore treated as too long.
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t const length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    int const savedErrno = length < 0 ? errno : ENAMETOOLONG;
    ThrowPackErrno("/proc/self/exe", "cannot find this program's own path", savedErrno);
  }
  std::string const self(buffer.data(), static_cast<std::size_t>(length));
  return GetDir(self);
}

bool IsRegularFile(std::string const& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::vector<char*> PointersTo(std::vector<std::string> const& strings) {
  std::vector<char*> pointers;
  // exec takes char* arrays. The pointers stay valid only while `strings` lives, which is why
  // RunInDirectory keeps `environment` as a named local.
  for (std::string const& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// This process's environment with TMPDIR moved into the work directory, so
// that the compiler's own scratch files go where the pack cleans up.
std::vector<std::string> CompilerEnvironment(std::string const& workDir) {
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    // Drops every TMPDIR entry, duplicates included, before appending the single one.
    if (std::strncmp(*variable, "TMPDIR=", 7) != 0) environment.emplace_back(*variable);
  }
  environment.push_back("TMPDIR=" + workDir);
  return environment;
}

// The compiler runs in a process group of its own, which an interrupted
// pack kills whole (the driver, the assembler, the linker). Returns 0 in the
// child, as fork does.
pid_t ForkInOwnGroup(std::string const& deliverablePath) {
  // The guard stays in scope across fork and the group and signal setup in both processes.
  scratch_cleanup::SignalsBlocked const blocked;
  pid_t const child = ::fork();
  if (child < 0) {
    int const savedErrno = errno;
    ThrowPackErrno(deliverablePath, "cannot start the compiler", savedErrno);
  }
  // Both sides set the group, so that it exists whichever runs first; the
  // loser of that race fails harmlessly.
  if (child == 0) {
    ::setpgid(0, 0);
    scratch_cleanup::ResetSignalsInChild();
  } else {
    ::setpgid(child, child);
    scratch_cleanup::SetChildGroup(child);
  }
  return child;
}

[[noreturn]] void RunInChild(std::vector<char*> const& args, std::vector<char*> const& envp,
                             std::string const& workDir, ExecErrorPipe const& execErrors) {
  int failure = 0;
  // A chdir failure is reported through the same pipe as an exec failure.
  if (::chdir(workDir.c_str()) != 0) {
    failure = errno;
  } else {
    ::execvpe(args[0], args.data(), envp.data());
    failure = errno;
  }
  execErrors.ReportFromChild(failure);
  ::_exit(127);
}

int WaitForCompiler(pid_t child, std::string const& deliverablePath) {
  int status = 0;
  // Retries on EINTR. Any other error leaves the child unreaped and raises.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      int const savedErrno = errno;
      ThrowPackErrno(deliverablePath, "cannot wait for the compiler", savedErrno);
    }
  }
  // The group is cleared only after the child has been reaped.
  scratch_cleanup::SetChildGroup(0);
  return status;
}

ExecErrorPipe OpenExecErrorPipe(std::string const& deliverablePath) {
  try {
    return ExecErrorPipe();
  } catch (std::system_error const& error) {
    // The constructor reports a failure as a std::system_error, whose code is passed on as the
    // errno.
    ThrowPackErrno(deliverablePath, "cannot start the compiler", error.code().value());
  }
}

// Runs argv[0] (searched along PATH when it has no slash) in workDir and
// waits for it. An exec failure comes back through a close-on-exec pipe, so
// "cannot run" and "ran and failed" are told apart.
void RunInDirectory(std::vector<std::string> const& argv, std::string const& workDir,
                    std::string const& deliverablePath) {
  std::vector<char*> const args = PointersTo(argv);
  std::vector<std::string> const environment = CompilerEnvironment(workDir);
  std::vector<char*> const envp = PointersTo(environment);

  ExecErrorPipe execErrors = OpenExecErrorPipe(deliverablePath);
  pid_t const child = ForkInOwnGroup(deliverablePath);
  if (child == 0) RunInChild(args, envp, workDir, execErrors);
  // The parent's copy of the write end must close. Otherwise, after a successful exec, the read
  // would never see the end of the pipe.
  execErrors.CloseChildEnd();
  int const status = WaitForCompiler(child, deliverablePath);
  int const execErrno = execErrors.ReadExecError();
  // Checked before the exit status because a child whose exec failed still exits, with 127.
  if (execErrno != 0) {
    ThrowPackErrno(deliverablePath, "cannot run the compiler '" + argv[0] + "'", execErrno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  // For example, a compiler exiting with 1 reads "exited with status 1".
  std::string const outcome =
      WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                        : "was killed by signal " + std::to_string(WTERMSIG(status));
  ThrowPackError(deliverablePath, "cannot link: the compiler '" + argv[0] + "' " + outcome);
}

}  // namespace

std::string LauncherLibraryPath() {
  std::string const ownDir = OwnDirectory();
  // The first candidate is tried first and is the one named when neither exists.
  std::string const candidates[] = {
      ownDir + "/../lib/nestbox/" + LAUNCHER_LIBRARY_NAME,
      ownDir + "/" + INSTALLED_LIBRARY_DIR_FROM_BINDIR + "/" + LAUNCHER_LIBRARY_NAME,
  };
  for (std::string const& candidate : candidates) {
    if (IsRegularFile(candidate)) return candidate;
  }
  ThrowPackError(candidates[0], "launcher library not found beside nestbox-pack");
}

std::string CompilerDriver() {
  char const* const chosen = std::getenv("NESTBOX_CXX");
  // An empty NESTBOX_CXX counts as unset.
  if (chosen != nullptr && *chosen != '\0') return chosen;
  if (IsRegularFile(BUILD_CXX_COMPILER)) return BUILD_CXX_COMPILER;
  return "c++";
}

void LinkDeliverable(std::string const& workDir, std::string const& asmName,
                     std::string const& outputName, std::string const& deliverablePath) {
  std::string const compiler = CompilerDriver();
  std::string const library = LauncherLibraryPath();
  std::string const objectName = asmName + ".o";
  // Relative names resolve inside workDir because the child changes there first. The object
  // therefore lands beside the source as "NAME.o".
  RunInDirectory({compiler, "-c", asmName, "-o", objectName}, workDir, deliverablePath);
  std::vector<std::string> link = {compiler};
  for (char const* option : DELIVERABLE_LINK_OPTIONS) link.emplace_back(option);
  // The object comes before the library, and the output name goes last after "-o".
  link.insert(link.end(), {objectName, library, "-o", outputName});
  RunInDirectory(link, workDir, deliverablePath);
}
