#include "launcher/exec_entrypoint.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "contents/embedded_contents.h"
#include "launcher/child_process.h"
#include "launcher/entry_settings.h"
#include "launcher/exec_error_pipe.h"
#include "launcher/exit_status.h"
#include "support/paths.h"
#include "support/syslogger.h"
#include "support/system_error.h"

namespace {

// The working directory goes last in the search path, after every entry the
// caller set. Placement never picks a parent whose path the dynamic loader
// would split or expand, and the launcher refuses a name that would; a path
// that still holds such a character is a fault, not something to pass on.
std::string ChildLibraryPath(std::string const& dirPath) {
  if (HoldsLoaderSpecialCharacters(dirPath)) {
    throw std::runtime_error("Unsafe characters in working directory path");
  }
  char const* const inherited = std::getenv("LD_LIBRARY_PATH");
  if (inherited == nullptr || *inherited == '\0') return dirPath;
  return std::string(inherited) + ":" + dirPath;
}

// In the child: a variable that could not be set would leave the
// application a library path or a launcher path that is not ours.
void SetVariable(char const* name, std::string const& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    ThrowSystemError((std::string("Failed to set ") + name).c_str());
  }
}

// The working directory on the library path reaches every program that the
// entry starts; the caller's own value lets the entry start system programs
// as the caller would have. Unset when the caller had none, so that an
// empty value and none stay apart.
void KeepCallerLibraryPath() {
  char const* const inherited = std::getenv("LD_LIBRARY_PATH");
  if (inherited != nullptr) SetVariable("NESTBOX_CALLER_LD_LIBRARY_PATH", inherited);
}

[[noreturn]] void RunEntrypoint(std::string const& dirPath,
                                std::string const& binPath,
                                std::vector<char*> const& childArgv,
                                EntrySettings const& settings,
                                ExecErrorPipe const& execErrors) {
  try {
    KeepCallerLibraryPath();
    SetVariable("LD_LIBRARY_PATH", ChildLibraryPath(dirPath));
    std::string const& launcherPath = LauncherPath();
    if (!launcherPath.empty()) SetVariable("NESTBOX_PATH", launcherPath);
    if (!binPath.empty()) SetVariable("NESTBOX_UNPACKED_PATH", binPath);
    ApplyEnvironmentSettings(settings, dirPath);
  } catch (std::exception const& error) {
    // Never back into the run loop: the parent still holds the directory.
    g_logger.LogFailure(error);
    ::_exit(EXIT_CHILD_SETUP_FAILED);
  }
  ::execv(binPath.c_str(), childArgv.data());
  int const execErrno = errno;
  execErrors.ReportFromChild(execErrno);
  ::_exit(execErrno == EACCES ? EXIT_EXEC_REFUSED : EXIT_EXEC_FAILED);
}

}  // namespace

void BuildBinPath(std::string const& dirPath, std::string& binPath) {
  binPath = dirPath + "/" + EmbeddedEntryName();
}

EntryOutcome ExecEntrypoint(std::string const& dirPath, int argc,
                            char** argv) {
  std::string binPath;
  BuildBinPath(dirPath, binPath);
  InstallForwardingHandlers();

  // Read before the fork: a stream that does not parse is the launcher's
  // failure, not the entry's.
  EntrySettings const settings = ReadEntrySettings(
      ContentsReader(EmbeddedStreamBegin(), EmbeddedStreamEnd()));
  std::vector<std::string> fixedArguments = ExpandedArguments(settings, dirPath);

  std::vector<char*> childArgv;
  childArgv.reserve(fixedArguments.size() + static_cast<std::size_t>(argc) + 1);
  childArgv.push_back(binPath.data());
  for (std::string& argument : fixedArguments) childArgv.push_back(argument.data());
  for (int i = 1; i < argc; ++i) childArgv.push_back(argv[i]);
  childArgv.push_back(nullptr);

  ExecErrorPipe execErrors;
  if (ForkChild() == 0) RunEntrypoint(dirPath, binPath, childArgv, settings, execErrors);
  execErrors.CloseChildEnd();
  int const status = WaitForChild();
  return {status, execErrors.ReadExecError() == EACCES};
}
