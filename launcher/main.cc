#include <cstdlib>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>

#include "fips/prepare_openssl.h"
#include "launcher/exec_entrypoint.h"
#include "support/paths.h"
#include "support/syslogger.h"
#include "workdir/extracted_app.h"

namespace {

bool IsUntar() { return std::getenv("NESTBOX_UNTAR") != nullptr; }

// Every working directory is named after the launcher, so a name that the
// dynamic loader would split or expand leaves no directory that can go on
// the application's library path.
void RefuseUnsafeLauncherName() {
  std::string const name = GetName(GetExecPath());
  if (HoldsLoaderSpecialCharacters(name)) {
    throw std::runtime_error("Unsafe characters in launcher name \"" + name +
                             "\": rename it without ':', ';' or '$'");
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    RefuseUnsafeLauncherName();
    std::set<std::string> skipDirs;
    for (;;) {
      bool const extractOnly = IsUntar();
      ExtractedApp app(extractOnly, skipDirs);
      if (extractOnly) return 0;

      PrepareOpenSsl(app.GetDirPath());
      EntryOutcome const outcome =
          ExecEntrypoint(app.GetDirPath(), argc, argv);
      if (outcome.status != 0) {
        std::string const message = "Child has exited with exit code " +
                                    std::to_string(outcome.status);
        g_logger.LogError(message.c_str());
      }
      if (outcome.execRefused) {
        skipDirs = app.GetSkipDirs();
        app.Cleanup();
        continue;
      }
      app.Cleanup();
      return outcome.status;
    }
  } catch (std::exception const& error) {
    // The pass's record has been destroyed, and so released, by now.
    g_logger.LogError(error);
    return -1;
  }
}
