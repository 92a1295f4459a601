#pragma once

// What the end-to-end cases of the FIPS preparation share: the sandbox's
// names, what the entry executable show_config prints, the launcher's log
// entries, and a fixture that enters a sandbox with one deliverable
// installed and starts launchers in it.

#include <sys/types.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fips_test_support.h"
#include "sandbox/sandbox.h"

namespace nestbox::fips_test {

using sandbox::Outcome;
using sandbox::Process;

inline constexpr char APP_DIR[] = "/tmp/apps";
inline constexpr char LAUNCHER[] = "/tmp/apps/Fips";
inline constexpr char LOCK[] = "/tmp/apps/Fips.lock";
inline constexpr char WORK[] = "/tmp/apps/Fips.data";
inline constexpr char WORK_1[] = "/tmp/apps/Fips.data_1";
inline constexpr char TURN_LOCK[] = "/tmp/apps/Fips.data/openssl.cnf.lock";

inline std::string Entry(std::string const& workDir) { return workDir + "/show_config"; }

// What show_config printed, and after it the program that it ran.
struct EntryReport {
  std::optional<std::string> argv0;
  std::optional<std::string> configMode;  // octal
  std::optional<std::string> config;
  bool ready = false;
  std::vector<std::string> programLines;  // every line not of show_config's

  explicit EntryReport(std::string const& output) {
    std::string const begin = "entry.config-begin\n";
    std::string const end = "entry.config-end\n";
    std::size_t const configStart = output.find(begin);
    std::size_t const configEnd = output.rfind(end);
    std::string lines = output;
    if (configStart != std::string::npos && configEnd != std::string::npos &&
        configEnd >= configStart + begin.size()) {
      config = output.substr(configStart + begin.size(),
                             configEnd - configStart - begin.size());
      lines = output.substr(0, configStart) + output.substr(configEnd + end.size());
    }
    std::size_t from = 0;
    while (from < lines.size()) {
      std::size_t const newline = lines.find('\n', from);
      std::string const line = lines.substr(from, newline - from);
      if (line.starts_with("entry.argv0=")) argv0 = line.substr(12);
      if (line.starts_with("entry.config-mode=")) configMode = line.substr(18);
      if (line == "entry.ready") ready = true;
      if (!line.starts_with("entry.")) programLines.push_back(line);
      if (newline == std::string::npos) break;
      from = newline + 1;
    }
  }
};

// Each user has a lock file of its own, named with the user part of its
// working directories.
inline std::string LockFor(std::string const& workDir) {
  return workDir.find(".data_nobody") == std::string::npos ? std::string(LOCK)
                                                           : std::string(LOCK) + "_nobody";
}
inline std::vector<std::string> Placement(std::string const& workDir) {
  return {"info: acquired lock " + LockFor(workDir), "info: Extracting contents to " + workDir,
          "info: releasing lock " + LockFor(workDir)};
}
inline std::vector<std::string> Release(std::string const& workDir) {
  return {"info: acquired lock " + LockFor(workDir), "info: Erasing contents at " + workDir,
          "info: releasing lock " + LockFor(workDir)};
}
// The release of a run that another run still uses: nothing is erased.
inline std::vector<std::string> ReleaseInUse() {
  return {std::string("info: acquired lock ") + LOCK,
          std::string("info: releasing lock ") + LOCK};
}
inline std::string const SKIPPED =
    "info: OpenSSL files are not provided, skipping OpenSSL initialization";
inline std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto const& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class FipsLauncherFixture : public ::testing::Test {
 protected:
  // Enters a sandbox with the deliverable installed as LAUNCHER, whose
  // directory belongs to the user that launchers run as (none: the test's
  // own, root). False, with the reason in skipReason_, when this system
  // cannot make such a sandbox.
  bool Enter(char const* deliverable, std::optional<uid_t> user = std::nullopt) {
    user_ = user;
    sandbox::SandboxOptions options;
    uid_t const owner = user.value_or(0);
    options.appDirMount = {.mode = 0755, .owner = owner, .group = owner};
    options.install.push_back({deliverable, LAUNCHER, 0755});
    sandbox_ = sandbox::Sandbox::Enter(options, &skipReason_);
    if (sandbox_ && user && !sandbox_->CanSwitchUsers()) {
      skipReason_ = sandbox::Sandbox::NoUserSwitchReason();
      return false;
    }
    return sandbox_ != nullptr;
  }

  Process Start(std::vector<std::string> const& environment = {}, mode_t umask = 022,
                std::vector<int> const& ignoredSignals = {},
                std::vector<std::string> const& arguments = {}) {
    sandbox::SpawnOptions options;
    options.ignoredSignals = ignoredSignals;
    options.argv = {LAUNCHER};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment.insert(options.environment.end(), environment.begin(),
                               environment.end());
    options.umask = umask;
    options.uid = user_;
    Process process = Process::Spawn(options);
    launchers_.push_back(process.Pid());
    return process;
  }

  // The entries of one launcher as "info: TEXT" or "err: TEXT". Every entry
  // must come from a launcher of this case, under the launcher's identity.
  std::vector<std::string> LauncherLog(pid_t launcher) {
    std::vector<std::string> lines;
    for (sandbox::LogEntry const& entry : sandbox_->Log().Entries()) {
      EXPECT_NE(std::find(launchers_.begin(), launchers_.end(), entry.pid), launchers_.end())
          << entry.frame;
      EXPECT_EQ(entry.ident, "kolvonestbox") << entry.frame;
      EXPECT_EQ(entry.facility, LOG_USER >> 3) << entry.frame;
      if (entry.pid != launcher) continue;
      lines.push_back((entry.priority == LOG_ERR ? "err: " : "info: ") + entry.text);
    }
    return lines;
  }

  std::string skipReason_;
  std::optional<uid_t> user_;
  std::unique_ptr<sandbox::Sandbox> sandbox_;

 private:
  std::vector<pid_t> launchers_;
};

}  // namespace nestbox::fips_test
