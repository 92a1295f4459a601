/*
 * Implements the fixture of the launcher's end-to-end cases and the helpers they share. SetUp
 * records the packed probe application from the build tree, turns the case's Layout into sandbox
 * options, enters the sandbox, installs the deliverable (directly or onto a loop mount) and gives
 * the launcher's directory to the case's user. Start and RunToEnd spawn the launcher, possibly
 * behind a wrapper, and record each pid in launchers_. LauncherLog uses that list to require that
 * every log entry came from this case. The remaining helpers build lock and working-directory
 * names, describe file trees for comparison, parse strace output, wait for process groups and try
 * flocks.
 */
#include "launcher_test.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "support/unique_fd.h"

namespace nestbox::e2e {

namespace {

// Walks the host file system, not the sandbox, keyed by path relative to dir; stat follows
// symbolic links, and any failure throws with the offending path.
Tree HostTree(std::string const& dir) {
  Tree tree;
  for (auto const& item : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::stat(item.path().c_str(), &st) != 0) {
      throw std::system_error(errno, std::generic_category(), item.path().string());
    }
    std::string const relative = std::filesystem::relative(item.path(), dir).string();
    // The type and the mode bits are split: st_mode 0100755 gives type S_IFREG (0100000) and
    // permissions 0755. Directory sizes are set to 0 so they never take part in comparisons.
    tree[relative] = {static_cast<mode_t>(st.st_mode & S_IFMT),
                      static_cast<mode_t>(st.st_mode & 07777), st.st_uid,
                      S_ISDIR(st.st_mode) ? 0 : st.st_size};
  }
  return tree;
}

}  // namespace

void PrintTo(User const& user, std::ostream* out) { *out << user.name; }

void PrintTo(TreeEntry const& entry, std::ostream* out) {
  *out << (entry.type == S_IFDIR ? "dir " : "file ") << std::oct << entry.permissions
       << std::dec << " uid " << entry.owner << " size " << entry.size;
}

void LauncherTest::SetUp() {
  user_ = RunAs();
  layout_ = CaseLayout();
  launcher_ = layout_.launcherDir + "/" + LAUNCHER_NAME;
  // Read now: the build tree may lie under /tmp, which the sandbox hides.
  packedApp_ = HostTree(PROBE_APP_DIR);

  // ROOT has no uid, so the owner falls back to 0.
  uid_t const owner = user_.uid.value_or(0);
  sandbox::SandboxOptions options;
  options.tmp.noexec = layout_.noexecCandidates;
  options.varTmp.noexec = layout_.noexecCandidates;
  options.tmp.sizeBytes = layout_.tmpBytes;
  options.varTmp.sizeBytes = layout_.varTmpBytes;
  std::string const deliverable =
      layout_.deliverable.empty() ? PROBE_DELIVERABLE : layout_.deliverable;
  bool const onLoopMount = !layout_.loopFileSystem.empty();
  // /tmp and /var/tmp are mounted through options.tmp and options.varTmp, so no separate app
  // directory is asked for there. On a loop mount the directory only exists after
  // LoopMount::Create.
  if (layout_.launcherDir == "/tmp" || layout_.launcherDir == "/var/tmp" || onLoopMount) {
    options.appDir.clear();
  } else {
    options.appDir = layout_.launcherDir;
    options.appDirMount = {.noexec = layout_.noexecCandidates || layout_.noexecLauncherDir,
                           .mode = 0755,
                           .sizeBytes = layout_.launcherDirBytes};
  }
  // Opened now: the build tree may lie under /tmp, which the sandbox hides.
  UniqueFd loopMounted;
  if (onLoopMount) {
    loopMounted.reset(::open(deliverable.c_str(), O_RDONLY | O_CLOEXEC));
    if (!loopMounted) throw std::system_error(errno, std::generic_category(), deliverable);
  } else {
    options.install.push_back({.source = deliverable, .target = launcher_, .mode = 0755,
                               .bindFromStage = layout_.launcherDirBytes != 0 ||
                                                layout_.tmpBytes != 0 || layout_.varTmpBytes != 0});
  }

  std::string reason;
  sandbox_ = sandbox::Sandbox::Enter(options, &reason);
  // GTEST_SKIP only leaves SetUp; gtest then skips the test body. Enter fills reason when the
  // sandbox can't be had.
  if (!sandbox_) GTEST_SKIP() << reason;
  if (onLoopMount) {
    loopMount_ = sandbox::LoopMount::Create(layout_.loopFileSystem,
                                            "/tmp/" + layout_.loopFileSystem + ".img",
                                            layout_.launcherDir, &reason);
    if (!loopMount_) GTEST_SKIP() << reason;
    sandbox_->Install(loopMounted.get(), launcher_, 0755);
    // This is set only after Enter, so Enter mounts nothing there, but the chown below still hands
    // the loop-mounted top to the user.
    options.appDir = layout_.launcherDir;
  }
  // ROOT has no uid and needs no switch.
  if (user_.uid && !sandbox_->CanSwitchUsers()) {
    GTEST_SKIP() << sandbox::Sandbox::NoUserSwitchReason();
  }
  // The launcher's own directory is its first choice only where its user
  // can create the lock file.
  if (!options.appDir.empty() && ::chown(options.appDir.c_str(), owner, owner) != 0) {
    throw std::system_error(errno, std::generic_category(), "chown " + options.appDir);
  }
}

// argv is the wrapper, then the launcher path, then the case's args, so a wrapper execs the
// launcher. The recorded pid is the spawned process's, which under strace is strace's own.
Process LauncherTest::Start(Invocation const& run) {
  sandbox::SpawnOptions options;
  options.argv = run.wrapper;
  options.argv.push_back(run.launcher.empty() ? launcher_ : run.launcher);
  options.argv.insert(options.argv.end(), run.args.begin(), run.args.end());
  options.environment.insert(options.environment.end(), run.environment.begin(),
                             run.environment.end());
  options.uid = run.runAs ? run.runAs->uid : user_.uid;
  options.ignoredSignals = run.ignoredSignals;
  options.blockedSignals = run.blockedSignals;
  options.workingDirectory = run.workingDirectory;
  options.controllingTerminal = run.controllingTerminal;
  Process process = Process::Spawn(options);
  launchers_.push_back(process.Pid());
  return process;
}

// The result of this Wait is dropped; callers call Wait again for the outcome.
Process LauncherTest::RunToEnd(Invocation const& run) {
  Process process = Start(run);
  process.Wait();
  return process;
}

std::string LauncherTest::LockFile(std::string const& parent) const {
  return LockFile(parent, user_);
}

std::string LauncherTest::WorkDir(std::string const& parent, int attempt) const {
  return WorkDir(parent, user_, attempt);
}

// For parent "/tmp/apps", NOBODY gets "/tmp/apps/Probe.lock_nobody" and ROOT gets
// "/tmp/apps/Probe.lock".
std::string LauncherTest::LockFile(std::string const& parent, User const& user) {
  // Each user's own: the user part of the working directory names.
  return parent + "/" + LAUNCHER_NAME + ".lock" + user.dataSuffix;
}

// Attempt 0 adds nothing; NOBODY at attempt 2 gets "/tmp/apps/Probe.data_nobody_2".
std::string LauncherTest::WorkDir(std::string const& parent, User const& user, int attempt) {
  std::string dir = parent + "/" + LAUNCHER_NAME + ".data" + user.dataSuffix;
  if (attempt != 0) {
    dir += '_';
    dir += std::to_string(attempt);
  }
  return dir;
}

// Every entry in the sandbox log is checked, not only this pid's. LOG_USER >> 3 is the facility
// number as parsed from the frame. Failed EXPECTs don't stop collection, so the returned lines
// still show what was logged.
std::vector<std::string> LauncherTest::LauncherLog(pid_t launcher) {
  std::vector<std::string> lines;
  for (sandbox::LogEntry const& entry : sandbox_->Log().Entries()) {
    bool const ours =
        std::find(launchers_.begin(), launchers_.end(), entry.pid) != launchers_.end();
    EXPECT_TRUE(ours) << "an entry from no launcher of this case: " << entry.frame;
    EXPECT_EQ(entry.ident, "kolvonestbox") << entry.frame;
    EXPECT_EQ(entry.facility, LOG_USER >> 3) << entry.frame;
    EXPECT_TRUE(entry.priority == LOG_INFO || entry.priority == LOG_ERR) << entry.frame;
    if (entry.pid != launcher) continue;
    lines.push_back((entry.priority == LOG_ERR ? "err: " : "info: ") + entry.text);
  }
  return lines;
}

// No pid check is made here, because a traced launcher's pid is not the one recorded in
// launchers_.
std::vector<std::string> LauncherTest::TracedLauncherLog(pid_t launcher) {
  std::vector<std::string> lines;
  for (sandbox::LogEntry const& entry : sandbox_->Log().Entries()) {
    if (entry.pid != launcher) continue;
    lines.push_back((entry.priority == LOG_ERR ? "err: " : "info: ") + entry.text);
  }
  return lines;
}

// Lines starting "---" (signals) and "+++" (exits) are skipped, as are lines with no '('.
// Occurrences count from 1 per name, so two openat lines get 1 and 2, the count strace's inject
// when= selects. Lines are expected to have no pid prefix, so traces come from strace without -f.
std::vector<TracedCall> CallsInTrace(std::string const& trace) {
  std::vector<TracedCall> calls;
  std::map<std::string, int> seen;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::size_t const paren = line.find('(');
    if (line.starts_with("---") || line.starts_with("+++") || paren == std::string::npos) {
      continue;
    }
    std::string name = line.substr(0, paren);
    int const occurrence = ++seen[name];
    calls.push_back({std::move(name), occurrence, std::move(line)});
  }
  return calls;
}

// entry is a copy, so packedApp_ is left unchanged. A file at 0755 becomes 0700 and one at 0644
// becomes 0600. The build-id size 41 is 40 hexadecimal digits of the 20-byte sha1 plus the line
// end.
Tree LauncherTest::ExpectedExtraction() const {
  Tree tree;
  for (auto [path, entry] : packedApp_) {
    // Only the owner's bits are kept; the sandbox runs with umask 022.
    entry.permissions = entry.type == S_IFDIR ? 0700 : entry.permissions & 0700;
    entry.owner = user_.uid.value_or(0);
    tree[path] = entry;
  }
  // The record of the build that filled the directory: a sha1 build-id in
  // hexadecimal and a line end, private to the user.
  tree[".nestbox-build-id"] = {S_IFREG, 0600, user_.uid.value_or(0), 41};
  return tree;
}

// Depth-first through the sandbox's own view, with a stack of relative paths starting at "", the
// top itself.
Tree LauncherTest::TreeAt(std::string const& dir) {
  Tree tree;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string const relative = pending.back();
    pending.pop_back();
    for (std::string const& name : sandbox::ListDir(dir + "/" + relative)) {
      std::string const path = relative.empty() ? name : relative + "/" + name;
      sandbox::FileInfo const info = *sandbox::Inspect(dir + "/" + path);
      tree[path] = {info.type, info.permissions, info.owner,
                    info.IsDirectory() ? 0 : info.size};
      if (info.IsDirectory()) pending.push_back(path);
    }
  }
  return tree;
}

// Zombies still count as group members for kill, so they are reaped first; otherwise kill(-group,
// 0) would keep succeeding. ESRCH means no member is left; other errors keep polling until
// HANG_GUARD.
bool WaitForGroupToEnd(pid_t group) {
  auto const deadline = std::chrono::steady_clock::now() + sandbox::HANG_GUARD;
  for (;;) {
    // The sandbox adopts orphans: those of the group end as its zombies.
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-group, 0) != 0 && errno == ESRCH) break;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// flock locks belong to an open file description, so this fresh open conflicts with a hold by any
// other descriptor, even one in this process. LOCK_NB makes a held lock show up as EWOULDBLOCK,
// which gives false; any other error throws.
bool CanLock(std::string const& dir, int operation) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + dir);
  if (::flock(fd.get(), operation | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  throw std::system_error(errno, std::generic_category(), "flock " + dir);
}

}  // namespace nestbox::e2e
