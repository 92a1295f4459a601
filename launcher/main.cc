#include <cstdlib>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>

#include "contents/build_identity.h"
#include "contents/contents_pages.h"
#include "fips/prepare_openssl.h"
#include "launcher/caller_signals.h"
#include "launcher/exec_entrypoint.h"
#include "launcher/exit_status.h"
#include "support/paths.h"
#include "support/private_umask.h"
#include "support/syslogger.h"
#include "support/unique_fd.h"
#include "workdir/extracted_app.h"

namespace {

bool IsUntar() { return std::getenv("NESTBOX_UNTAR") != nullptr; }

// Every working directory is named after the launcher, so a name that the
// dynamic loader would split or expand leaves no directory that can go on
// the application's library path.
void RefuseUnsafeLauncherName() {
  std::string const name = GetName(LauncherPath());
  if (HoldsLoaderSpecialCharacters(name)) {
    throw std::runtime_error("Unsafe characters in launcher name \"" + name +
                             "\": rename it without ':', ';' or '$'");
  }
}

// Once the application has run, its status is the run's: a release that
// fails (a lock file taken by someone else, an entry the erasure cannot
// remove) is logged, and what it left stays for a later run to reclaim.
void ReleaseKeepingStatus(ExtractedApp& app) {
  try {
    app.Cleanup();
  } catch (std::exception const& error) {
    g_logger.LogError(error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  IgnoreWriteSignals();
  UsePrivateUmask();
  try {
    // Read once, at start: the deliverable may be replaced while it runs.
    LauncherPath();
    RefuseUnsafeLauncherName();
    // Without an identity no working directory could be told from another
    // build's: refuse before any is made.
    OwnBuildIdentity();
    std::set<std::string> skipDirs;
    for (;;) {
      bool const extractOnly = IsUntar();
      ExtractedApp app(extractOnly, skipDirs);
      if (extractOnly) return 0;
      ReleaseEmbeddedContentsPages();

      PrepareOpenSsl(app.GetDirPath());
      UniqueFd childHold = app.OpenHoldForChild();
      EntryOutcome const outcome =
          ExecEntrypoint(app.GetDirPath(), argc, argv);
      // Whatever the application left running holds its own copy.
      childHold.reset();
      if (outcome.status != 0) {
        std::string const message = "Child has exited with exit code " +
                                    std::to_string(outcome.status);
        g_logger.LogError(message.c_str());
      }
      if (outcome.execRefused) {
        skipDirs = app.GetSkipDirs();
        ReleaseKeepingStatus(app);
        continue;
      }
      ReleaseKeepingStatus(app);
      return outcome.status;
    }
  } catch (std::exception const& error) {
    // The pass's record has been destroyed, and so released, by now.
    g_logger.LogFailure(error);
    return EXIT_LAUNCHER_FAILED;
  }
}
