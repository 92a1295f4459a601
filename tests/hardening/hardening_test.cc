/*
 * Implements the fixture's shared helpers. SetUp enters a sandbox, installs the chosen deliverable
 * as the launcher and, by default, remounts the app directory read-only; everything else relies on
 * the sandbox_, layout_ and descriptors it sets up. Start, RunToEnd, Shell and StartShell all
 * spawn real processes of the victim's or neighbour's uid through AsUser. TakeSnapshot records a
 * tree so that a test can compare it before and after. The waiting helpers (TracedLauncher,
 * WaitForSyscall, WaitsIn, WaitForTrace) share PollUntil, which retries every millisecond until a
 * guard runs out.
 */
#include "hardening_test.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace nestbox::hardening {

namespace {

using Clock = std::chrono::steady_clock;
// The pause between checks in PollUntil: short enough to catch brief states without spinning the
// CPU.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(1);

// Turns a failed system call into std::system_error with the errno the caller passes, so the
// failure aborts setup or the helper with its cause named.
[[noreturn]] void Fail(int savedErrno, std::string const& what) {
  throw std::system_error(savedErrno, std::generic_category(), what);
}

// The word that opens each snapshot description; device nodes and any other type become "other".
std::string KindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "file";
    case S_IFDIR: return "dir";
    case S_IFLNK: return "link";
    case S_IFIFO: return "fifo";
    case S_IFSOCK: return "socket";
    default: return "other";
  }
}

// readlink does not NUL-terminate, so the returned length bounds the string; links are never
// followed.
std::string ReadLink(std::string const& path) {
  char target[4096];
  ssize_t const length = ::readlink(path.c_str(), target, sizeof target);
  if (length < 0) Fail(errno, "readlink " + path);
  return std::string(target, static_cast<size_t>(length));
}

// Calls done until it returns true (result true) or the guard passes (result false); with a zero
// guard done is never called.
bool PollUntil(std::chrono::milliseconds guard, std::function<bool()> const& done) {
  auto const deadline = Clock::now() + guard;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  return false;
}

// For uid 0 the uid field is left unset, so only a non-root account gets an explicit uid.
sandbox::SpawnOptions AsUser(Account const& user, std::vector<std::string> argv) {
  sandbox::SpawnOptions options;
  options.argv = std::move(argv);
  if (user.uid != 0) options.uid = user.uid;
  return options;
}

}  // namespace

// For example, {ROOT, NOBODY} gives "RootAttackedByNobody"; PrintTo hands the same text to gtest.
std::string NameOf(Parties const& parties) {
  return std::string(parties.victim.name) + "AttackedBy" + parties.attacker.name;
}

void PrintTo(Parties const& parties, std::ostream* out) { *out << NameOf(parties); }

// Walks with an explicit stack instead of recursion; each entry, the root included, gets its own
// key, so added, removed or changed entries all make the maps differ.
Snapshot TakeSnapshot(std::string const& path) {
  Snapshot snapshot;
  std::vector<std::string> pending{path};
  while (!pending.empty()) {
    std::string const current = pending.back();
    pending.pop_back();
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0) {
      // A missing entry is recorded as "absent" rather than failing, so snapshots of a tree that
      // does not exist yet still compare; any other error throws.
      if (errno != ENOENT) Fail(errno, "lstat " + current);
      snapshot[current] = "absent";
      continue;
    }
    std::ostringstream description;
    // For example, a regular file of mode 0644 owned by root reads "file 644 uid 0 inode N links 1
    // size S data#H"; std::dec restores decimal after the octal bits.
    description << KindOf(status.st_mode) << ' ' << std::oct << (status.st_mode & 07777)
                << std::dec << " uid " << status.st_uid << " inode " << status.st_ino
                << " links " << status.st_nlink << " size " << status.st_size;
    if (S_ISREG(status.st_mode)) {
      // A hash of the bytes stands in for the content, so a change of content with the same size
      // still shows.
      description << " data#" << std::hash<std::string>{}(sandbox::ReadFile(current));
    } else if (S_ISLNK(status.st_mode)) {
      description << " -> " << ReadLink(current);
    } else if (S_ISDIR(status.st_mode)) {
      // A directory's own description leaves out its names; each child is pushed and described
      // under its own path.
      for (std::string const& name : sandbox::ListDir(current)) {
        pending.push_back(current + "/" + name);
      }
    }
    snapshot[current] = description.str();
  }
  return snapshot;
}

void HardeningTest::SetUp() {
  parties_ = CaseParties();
  layout_ = CaseLayout();
  launcher_ = std::string(APP_DIR) + "/" + layout_.launcherName;

  // Opened now: the build tree may lie under /tmp, which the sandbox hides.
  char const* const deliverable = layout_.deliverable == Deliverable::PROBE
                                      ? PROBE_DELIVERABLE
                                      : OPENSSL_PROBE_DELIVERABLE;
  // ASSERT_TRUE ends SetUp at once on failure, before any sandbox is entered.
  deliverable_.reset(::open(deliverable, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(deliverable_) << deliverable << ": " << std::strerror(errno);
  neighbourLibrary_.reset(::open(NEIGHBOUR_LIBRARY, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(neighbourLibrary_) << NEIGHBOUR_LIBRARY << ": " << std::strerror(errno);

  sandbox::SandboxOptions options;
  options.tmp.mode = layout_.tmpMode;
  options.varTmp.mode = layout_.varTmpMode;
  options.appDir = APP_DIR;
  // A writable launcher directory belongs to the victim; the read-only default stays owned by
  // root.
  uid_t const dirOwner = layout_.launcherDirMode ? Victim().uid : 0;
  options.appDirMount = {.mode = layout_.launcherDirMode.value_or(0755),
                         .owner = dirOwner, .group = dirOwner};
  std::string reason;
  sandbox_ = sandbox::Sandbox::Enter(options, &reason);
  // GTEST_SKIP inside SetUp skips the test body, for hosts where the sandbox cannot be built.
  if (!sandbox_) GTEST_SKIP() << reason;
  if (!sandbox_->CanSwitchUsers()) {
    GTEST_SKIP() << "the attacks need a victim and a neighbour of different uids: "
                 << sandbox::Sandbox::NoUserSwitchReason();
  }
  // Installs from the descriptor opened above, as the path itself may be hidden by now.
  sandbox_->Install(deliverable_.get(), launcher_, 0755);
  if (!layout_.launcherDirMode) {
    // The remount comes after Install, which must write into the directory; MS_NOSUID is added
    // along with read-only.
    if (::mount(nullptr, APP_DIR, nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID, nullptr) != 0) {
      Fail(errno, std::string("remount read-only ") + APP_DIR);
    }
  }
}

std::string HardeningTest::LockFile(std::string const& parent) const {
  // Each user's own: the user part of the working directory names.
  return parent + "/" + layout_.launcherName + ".lock" + Victim().dataSuffix;
}

// For example, launcherName "Probe", victim NOBODY, attempt 2 gives
// "/var/tmp/Probe.data_nobody_2"; attempt 0 adds no number.
std::string HardeningTest::WorkDir(std::string const& parent, int attempt) const {
  std::string dir = parent + "/" + layout_.launcherName + ".data" + Victim().dataSuffix;
  if (attempt != 0) dir += "_" + std::to_string(attempt);
  return dir;
}

Process HardeningTest::Start(Invocation const& run) {
  std::vector<std::string> argv;
  if (!run.strace.empty()) {
    // -f follows every child, -qq quiets strace's own messages and -o sends the trace to
    // TRACE_FILE, where the waiting helpers read it.
    argv = {"/usr/bin/strace", "-f", "-qq", "-o", TRACE_FILE};
    argv.insert(argv.end(), run.strace.begin(), run.strace.end());
    // "--" ends strace's options, so the launcher's path is never read as one.
    argv.push_back("--");
  }
  argv.push_back(launcher_);
  sandbox::SpawnOptions options = AsUser(Victim(), argv);
  // The invocation's variables come after those from AsUser.
  options.environment.insert(options.environment.end(), run.environment.begin(),
                             run.environment.end());
  return Process::Spawn(options);
}

Process HardeningTest::RunToEnd(Invocation const& run) {
  Process process = Start(run);
  // The outcome is dropped here; callers read it by calling Wait on the returned process.
  process.Wait();
  return process;
}

pid_t HardeningTest::TracedLauncher(Process const& strace) {
  // strace starts short-lived children of its own to test the kernel; the
  // launcher is the child that runs the launcher's file.
  std::string const command = launcher_ + '\0';
  pid_t launcher = -1;
  PollUntil(sandbox::HANG_GUARD, [&] {
    for (pid_t child : ChildrenOf(strace.Pid())) {
      try {
        if (sandbox::ReadFile("/proc/" + std::to_string(child) + "/cmdline")
                .starts_with(command)) {
          launcher = child;
          return true;
        }
      } catch (std::system_error const&) {
        // gone meanwhile
      }
    }
    return false;
  });
  // Throws when no matching child showed up within HANG_GUARD.
  if (launcher < 0) throw std::runtime_error("strace started no launcher");
  return launcher;
}

void HardeningTest::Shell(Account const& user, std::string const& script) {
  // With -e the shell stops at the first failing command, so any failed step gives a nonzero
  // outcome and the error below.
  Process shell = Process::Spawn(AsUser(user, {"/bin/sh", "-ec", script}));
  Outcome const outcome = shell.Wait();
  if (outcome != Outcome::Exited(0)) {
    std::ostringstream message;
    message << user.name << "'s script " << outcome << ": " << script << "\n" << shell.Stderr();
    throw std::runtime_error(message.str());
  }
}

Process HardeningTest::StartShell(Account const& user, std::string const& script) {
  Process shell = Process::Spawn(AsUser(user, {"/bin/sh", "-ec", script}));
  // The script must print "ready" itself once its setup holds; the process is returned still
  // running.
  if (!shell.WaitForOutput("ready\n")) {
    throw std::runtime_error(std::string(user.name) + "'s script never got ready: " + script +
                             "\n" + shell.Stderr());
  }
  return shell;
}

void HardeningTest::MakeHome() {
  // umask 077 keeps the fake ~/.ssh and its files readable by the victim only.
  Shell(Victim(), "umask 077\n"
                  "mkdir -p " + std::string(SSH_DIR) + "\n"
                  "printf 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 canary@victim\\n' > " +
                  AUTHORIZED_KEYS + "\n"
                  "printf 'PRIVATE KEY canary\\n' > " + SSH_DIR + "/id_ed25519\n");
}

std::string HardeningTest::KeptExtractionInHome() {
  std::string const bin = std::string(HOME) + "/bin";
  Shell(Victim(), "mkdir -m 0755 " + bin);
  std::string const copy = bin + "/" + layout_.launcherName;
  sandbox_->Install(deliverable_.get(), copy, 0755);
  // Installed by the test, the copy is handed to the victim so that it is a file the victim could
  // have made.
  if (::lchown(copy.c_str(), Victim().uid, Victim().uid) != 0) Fail(errno, "lchown " + copy);

  sandbox::SpawnOptions options = AsUser(Victim(), {copy});
  options.environment.push_back("NESTBOX_UNTAR=1");
  Process extract = Process::Spawn(options);
  if (extract.Wait() != Outcome::Exited(0)) {
    throw std::runtime_error("the extract-only run in the home failed: " + extract.Stderr());
  }
  // The extraction is expected next to the copy, in the home's bin, under the usual working
  // directory name.
  std::string const kept = WorkDir(bin);
  if (!sandbox::Exists(Entry(kept))) throw std::runtime_error("no kept extraction at " + kept);
  return kept;
}

void HardeningTest::MakeNeighbourTree() {
  std::string const tree = NEIGHBOUR_TREE;
  // The neighbour's probe only creates NEIGHBOUR_MARK, so that file existing shows that the
  // neighbour's code ran.
  Shell(Attacker(), "mkdir -m 0755 -p " + tree + "/share/probe\n"
                    "printf '#!/bin/sh\\n: > " + NEIGHBOUR_MARK + "\\n' > " + tree + "/probe\n"
                    "chmod 0755 " + tree + "/probe\n"
                    "printf 'neighbour note\\n' > " + tree + "/share/probe/note.txt\n");
  std::string const library = tree + "/libprobe_marker.so";
  sandbox_->Install(neighbourLibrary_.get(), library, 0755);
  if (::lchown(library.c_str(), Attacker().uid, Attacker().uid) != 0) {
    Fail(errno, "lchown " + library);
  }
}

// The number of entries so far; LogSince starts reading from this index.
size_t HardeningTest::LogMark() { return sandbox_->Log().Entries().size(); }

std::vector<std::string> HardeningTest::LogSince(size_t mark) {
  std::vector<std::string> lines;
  std::vector<sandbox::LogEntry> const entries = sandbox_->Log().Entries();
  for (size_t i = mark; i < entries.size(); ++i) {
    sandbox::LogEntry const& entry = entries[i];
    // Non-fatal checks: a foreign entry is reported, yet its line is still returned.
    EXPECT_EQ(entry.ident, "kolvonestbox") << entry.frame;
    // Syslog encodes the facility shifted left by three, so LOG_USER >> 3 is the plain facility
    // number.
    EXPECT_EQ(entry.facility, LOG_USER >> 3) << entry.frame;
    lines.push_back((entry.priority == LOG_ERR ? "err: " : "info: ") + entry.text);
  }
  return lines;
}

::testing::Matcher<std::vector<std::string> const&> LogIs(
    std::vector<std::string> const& exact, std::vector<std::string> const& prefixes) {
  // Exact lines come first and prefix matchers after them; ElementsAreArray needs that order and
  // exactly that count.
  std::vector<::testing::Matcher<std::string const&>> lines;
  for (std::string const& line : exact) lines.push_back(::testing::Eq(line));
  for (std::string const& prefix : prefixes) lines.push_back(::testing::StartsWith(prefix));
  return ::testing::ElementsAreArray(lines);
}

std::optional<std::string> ProbeValue(std::string const& output, std::string const& key) {
  // For example, key "argv[0]" matches "probe.argv[0]=/var/tmp/x"; the first matching line wins.
  std::string const prefix = "probe." + key + "=";
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

std::string Quoted(std::string const& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens it: "it's" becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

bool WaitForSyscall(pid_t pid, long number, std::chrono::milliseconds guard) {
  std::string const path = "/proc/" + std::to_string(pid) + "/syscall";
  return PollUntil(guard, [&] {
    try {
      // The number of the system call the process is in, or "running".
      std::string const text = sandbox::ReadFile(path);
      // The file starts with the call number, or with "running" when the process is not inside a
      // call.
      return !text.starts_with("running") && std::strtol(text.c_str(), nullptr, 10) == number;
    } catch (std::system_error const&) {
      return false;  // not there yet, or gone
    }
  });
}

bool WaitsIn(pid_t pid, long number, std::chrono::milliseconds guard) {
  std::string const proc = "/proc/" + std::to_string(pid);
  bool waits = true;  // still running at the guard: it waits for something
  PollUntil(guard, [&] {
    try {
      std::string const stat = sandbox::ReadFile(proc + "/stat");
      size_t const close = stat.rfind(')');
      // The state letter follows the last ')', since the command name itself may contain one; Z
      // means a zombie, which waits for nothing.
      if (close != std::string::npos && stat.compare(close, 3, ") Z") == 0) {
        waits = false;
        return true;
      }
      // A call that returns at once shows the process as "running".
      std::string const call = sandbox::ReadFile(proc + "/syscall");
      if (!call.starts_with("running") && std::strtol(call.c_str(), nullptr, 10) == number) {
        return true;
      }
      return false;
    } catch (std::system_error const&) {
      waits = false;  // gone
      return true;
    }
  });
  return waits;
}

bool WaitForTrace(std::string_view text, std::chrono::milliseconds guard) {
  return PollUntil(guard, [&] {
    try {
      // The trace file may not exist yet; its read error counts as not found.
      return sandbox::ReadFile(TRACE_FILE).find(text) != std::string::npos;
    } catch (std::system_error const&) {
      return false;
    }
  });
}

UniqueFd HoldLockFile(std::string const& path, uid_t owner) {
  // fchown and fchmod follow open because the file may already exist and O_CREAT's mode is masked
  // by the umask.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0755));
  if (!fd) Fail(errno, "open " + path);
  if (::fchown(fd.get(), owner, owner) != 0) Fail(errno, "fchown " + path);
  if (::fchmod(fd.get(), 0755) != 0) Fail(errno, "fchmod " + path);
  // LOCK_NB makes the helper fail at once when someone else already holds the lock, rather than
  // block.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) Fail(errno, "flock " + path);
  return fd;
}

}  // namespace nestbox::hardening
