#include <cstdlib>
#include <exception>
#include <set>
#include <string>

#include "fips/prepare_openssl.h"
#include "launcher/exec_entrypoint.h"
#include "support/paths.h"
#include "support/syslogger.h"
#include "support/unique_fd.h"
#include "workdir/extracted_app.h"

namespace {

// Asks the entry executable's file system to be tried in another parent
// directory: the child's exec was refused with EACCES.
constexpr int EXIT_TRY_ANOTHER_PARENT = 253;

bool IsUntar() { return std::getenv("NESTBOX_UNTAR") != nullptr; }

}  // namespace

int main(int argc, char** argv) {
  try {
    // Read once, at start: the deliverable may be replaced while it runs.
    LauncherPath();
    std::set<std::string> skipDirs;
    for (;;) {
      bool const extractOnly = IsUntar();
      ExtractedApp app(extractOnly, skipDirs);
      if (extractOnly) return 0;

      PrepareOpenSsl(app.GetDirPath());
      UniqueFd childHold = app.OpenHoldForChild();
      int const status = ExecEntrypoint(app.GetDirPath(), argc, argv);
      // Whatever the application left running holds its own copy.
      childHold.reset();
      if (status != 0) {
        std::string const message =
            "Child has exited with exit code " + std::to_string(status);
        g_logger.LogError(message.c_str());
      }
      if (status == EXIT_TRY_ANOTHER_PARENT) {
        skipDirs = app.GetSkipDirs();
        app.Cleanup();
        continue;
      }
      app.Cleanup();
      return status;
    }
  } catch (std::exception const& error) {
    // The pass's record has been destroyed, and so released, by now.
    g_logger.LogError(error);
    return -1;
  }
}
