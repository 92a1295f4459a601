// What the packer leaves out and how it stores what it keeps: --exclude
// patterns, directories stored so that their owner can fill them, the
// launcher's own record file refused both ways, and an interrupted pack
// that leaves nothing behind.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pack_test_support.h"
#include "sandbox/sandbox.h"

namespace packtest {
namespace {

TEST(PackExclude, LeavesOutMatchingFilesAndDirectoriesWithTheirSubtrees) {
  ScratchDir const scratch;
  std::string const app = scratch / "app";
  MakeDir(app);
  WriteFile(app + "/run", "#!/bin/sh\n", 0755);
  WriteFile(app + "/keep.py", "k", 0644);
  MakeDir(app + "/__pycache__");
  WriteFile(app + "/__pycache__/keep.pyc", "c", 0644);
  MakeDir(app + "/lib");
  MakeDir(app + "/lib/__pycache__");
  WriteFile(app + "/lib/__pycache__/mod.pyc", "c", 0644);
  WriteFile(app + "/lib/libx.a", "archive", 0644);
  WriteFile(app + "/lib/libx.so", "shared", 0644);
  // The dangling link is excluded by its full relative path, so it gets no record at all.
  ASSERT_EQ(::symlink("gone", (app + "/lib/dangling").c_str()), 0);
  MakeDir(app + "/docs");
  MakeDir(app + "/docs/html");
  WriteFile(app + "/docs/html/index.html", "<p>", 0644);
  // 42 bytes long; "docs/" must not match it.
  WriteFile(app + "/docs.txt", "kept: the pattern names the directory path", 0644);

  // "__pycache__" matches at any depth and drops both directories with their files. "*.a" takes
  // libx.a but not libx.so. The "=" form is accepted too, and the trailing slash in "docs/"
  // matches only the directory docs, with its whole subtree.
  RunResult const pack =
      RunPack({"--exclude", "__pycache__", "--exclude", "*.a", "--exclude", "lib/dangling",
               "--exclude=docs/", "--entry", "run", "--output", scratch / "d", app});
  ASSERT_EQ(pack.status, 0) << pack.err;
  RunResult const list = RunPack({"--list", scratch / "d"});
  EXPECT_EQ(Lines(list.out), (std::vector<std::string>{
                                 "d 0755 .", "f 0644 42 docs.txt", "f 0644 1 keep.py", "d 0755 lib",
                                 "f 0644 6 lib/libx.so", "f 0755 10 run", "entry run"}));
}

// Names that begin with a dot are names like any other (secrets often hide
// behind one), and a leading "/" anchors a pattern at the application
// directory.
TEST(PackExclude, MatchesDotNamesAndAnchorsALeadingSlash) {
  ScratchDir const scratch;
  std::string const app = scratch / "app";
  MakeDir(app);
  WriteFile(app + "/run", "#!/bin/sh\n", 0755);
  WriteFile(app + "/.server.pem", "secret", 0600);
  MakeDir(app + "/keys");
  WriteFile(app + "/keys/.id.pem", "secret", 0600);
  WriteFile(app + "/keys/cert", "public", 0644);
  WriteFile(app + "/cache", "top", 0644);
  MakeDir(app + "/sub");
  WriteFile(app + "/sub/cache", "kept: the pattern is anchored", 0644);

  // "*.pem" matches dot names at any depth. "/cache" matches only the top-level cache; sub/cache,
  // 29 bytes, stays.
  RunResult const pack = RunPack({"--exclude", "*.pem", "--exclude", "/cache", "--entry", "run",
                                  "--output", scratch / "d", app});
  ASSERT_EQ(pack.status, 0) << pack.err;
  RunResult const list = RunPack({"--list", scratch / "d"});
  EXPECT_EQ(Lines(list.out),
            (std::vector<std::string>{"d 0755 .", "d 0755 keys", "f 0644 6 keys/cert",
                                      "f 0755 10 run", "d 0755 sub", "f 0644 29 sub/cache",
                                      "entry run"}));
}

TEST(PackDirectoryModes, StoresEveryDirectoryWithTheOwnersReadWriteAndSearchBits) {
  ScratchDir const scratch;
  std::string const app = scratch / "app";
  MakeDir(app);
  WriteFile(app + "/run", "#!/bin/sh\n", 0755);
  MakeDir(app + "/ro");
  WriteFile(app + "/ro/data", "d", 0444);
  MakeDir(app + "/ro/inner");
  WriteFile(app + "/ro/inner/more", "m", 0444);
  // The files are created before the modes are narrowed, since nothing could be created in a 0500
  // or 0555 directory.
  ASSERT_EQ(::chmod((app + "/ro/inner").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((app + "/ro").c_str(), 0555), 0);

  // The writable modes are restored before the ASSERT below can end the test, so the scratch tree
  // can be changed and removed again.
  RunResult const pack = RunPack({"--entry", "run", "--output", scratch / "d", app});
  ::chmod((app + "/ro").c_str(), 0755);
  ::chmod((app + "/ro/inner").c_str(), 0755);
  ASSERT_EQ(pack.status, 0) << pack.err;
  RunResult const list = RunPack({"--list", scratch / "d"});
  // Each directory gets the owner's rwx added and keeps its other bits: 0555 is stored as 0755 and
  // 0500 as 0700. Files keep their own modes, such as 0444.
  EXPECT_EQ(Lines(list.out),
            (std::vector<std::string>{"d 0755 .", "d 0755 ro", "f 0444 1 ro/data", "d 0700 ro/inner",
                                      "f 0444 1 ro/inner/more", "f 0755 10 run", "entry run"}));
}

// The deliverable of a tree with read-only directories runs for a user who
// is not root: the stored modes let the launcher fill the directories.
TEST(PackDirectoryModes, AReadOnlyDirectoryStillExtractsForAnUnprivilegedUser) {
  ScratchDir const scratch;
  std::string const app = scratch / "app";
  MakeDir(app);
  // The script prints ro/data, found relative to the script's own path.
  WriteFile(app + "/run", "#!/bin/sh\nexec cat \"$(dirname \"$0\")/ro/data\"\n", 0755);
  MakeDir(app + "/ro");
  WriteFile(app + "/ro/data", "read from a read-only directory\n", 0444);
  ASSERT_EQ(::chmod((app + "/ro").c_str(), 0555), 0);
  RunResult const pack = RunPack({"--entry", "run", "--output", scratch / "d", app});
  ::chmod((app + "/ro").c_str(), 0755);
  ASSERT_EQ(pack.status, 0) << pack.err;

  nestbox::sandbox::SandboxOptions options;
  // Installs the deliverable at /tmp/apps/d inside the sandbox with mode 0755.
  options.install.push_back({scratch / "d", "/tmp/apps/d", 0755});
  std::string reason;
  std::unique_ptr<nestbox::sandbox::Sandbox> sandbox = nestbox::sandbox::Sandbox::Enter(options, &reason);
  // Without a sandbox, or without the ability to switch users, the test is skipped instead of
  // failing.
  if (!sandbox) GTEST_SKIP() << reason;
  if (!sandbox->CanSwitchUsers()) GTEST_SKIP() << nestbox::sandbox::Sandbox::NoUserSwitchReason();
  nestbox::sandbox::SpawnOptions run;
  run.argv = {"/tmp/apps/d"};
  // Runs the deliverable as uid 65534 rather than as root.
  run.uid = 65534;
  nestbox::sandbox::Process process = nestbox::sandbox::Process::Spawn(run);
  EXPECT_EQ(process.Wait(), nestbox::sandbox::Outcome::Exited(0)) << process.Stderr();
  EXPECT_EQ(process.Stdout(), "read from a read-only directory\n");
}

TEST(PackBuildIdFile, ExtractRefusesAStreamThatCarriesTheLaunchersRecord) {
  ScratchDir const scratch;
  std::string const app = scratch / "app";
  MakeDir(app);
  WriteFile(app + "/run", "#!/bin/sh\n", 0755);
  // Same length as the launcher's name, so a byte patch keeps the stream valid.
  WriteFile(app + "/.nestbox-build-iX", "forged", 0644);
  ASSERT_EQ(RunPack({"--entry", "run", "--output", scratch / "d", app}).status, 0);
  std::string deliverable = ReadFile(scratch / "d");
  std::size_t const at = deliverable.find(".nestbox-build-iX");
  ASSERT_NE(at, std::string::npos);
  // Index 16 is the trailing "X". Changing it to "d" turns the stored name into the launcher's
  // record name, and the stream keeps its length.
  deliverable[at + 16] = 'd';
  WriteFile(scratch / "crafted", deliverable, 0755);

  RunResult const extract = RunPack({"--extract", scratch / "crafted", scratch / "x"});
  EXPECT_EQ(extract.status, 1);
  EXPECT_NE(extract.err.find(".nestbox-build-id"), std::string::npos) << extract.err;
  EXPECT_EQ(Lines(extract.err).size(), 1u) << extract.err;
  // The refusal creates nothing, not even the target directory.
  EXPECT_EQ(::access((scratch / "x").c_str(), F_OK), -1);
  // The untouched deliverable extracts.
  EXPECT_EQ(RunPack({"--extract", scratch / "d", scratch / "y"}).status, 0);
}

// A pack of a large (sparse) file, stopped while it writes the deliverable:
// its temporary lies beside the output then.
class StoppedPack {
 public:
  // A large sparse data file makes the pack slow enough to be caught mid-write. ignoredSignals are
  // passed to the spawned pack. scratch is held by reference, so it must outlive this object.
  StoppedPack(ScratchDir const& scratch, std::vector<int> const& ignoredSignals)
      : scratch_(scratch) {
    std::string const app = scratch / "app";
    MakeDir(app);
    WriteFile(app + "/run", "#!/bin/sh\n", 0755);
    WriteFile(app + "/data", "", 0644);
    // 256 << 20 is 268435456 bytes; truncate extends the file without writing data.
    EXPECT_EQ(::truncate((app + "/data").c_str(), 256 << 20), 0);
    MakeDir(scratch / "out");
    nestbox::sandbox::SpawnOptions options;
    options.argv = {NESTBOX_PACK_EXE, "--entry", "run", "--output", scratch / "out/d", app};
    options.ignoredSignals = ignoredSignals;
    options.workingDirectory = scratch.path();
    process_.emplace(nestbox::sandbox::Process::Spawn(options));
  }

  // True once the pack is stopped with its temporary in place.
  bool StopWhileWriting() {
    // Polls until HANG_GUARD runs out, checking every millisecond.
    auto const deadline = std::chrono::steady_clock::now() + nestbox::sandbox::HANG_GUARD;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> const names = ListDir(scratch_ / "out");
      // Exactly one name starting ".d.tmp-" means the temporary of output "d" is in place. After
      // SIGSTOP the directory is listed again, and an unchanged listing shows the pack stopped
      // before finishing.
      if (names.size() == 1 && names[0].rfind(".d.tmp-", 0) == 0) {
        process_->Signal(SIGSTOP);
        return ListDir(scratch_ / "out") == names;
      }
      // Any other non-empty state, such as the finished "d", means the moment was missed.
      if (!names.empty()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  nestbox::sandbox::Process& process() { return *process_; }

 private:
  ScratchDir const& scratch_;
  std::optional<nestbox::sandbox::Process> process_;
};

TEST(PackInterrupted, RemovesTheUnfinishedDeliverableAndDiesOfTheSignal) {
  for (int const signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(signal));
    ScratchDir const scratch;
    StoppedPack pack(scratch, {});
    ASSERT_TRUE(pack.StopWhileWriting()) << "the pack was not caught writing";
    // A signal sent while the pack is stopped waits; SIGCONT lets it act while the pack is still
    // writing.
    pack.process().Signal(signal);
    pack.process().Signal(SIGCONT);
    EXPECT_EQ(pack.process().Wait(), nestbox::sandbox::Outcome::Signaled(signal))
        << pack.process().Stderr();
    // The pack must remove its temporary before dying of the signal.
    EXPECT_EQ(ListDir(scratch / "out"), std::vector<std::string>{});
    // Not even a core file of SIGQUIT.
    EXPECT_EQ(ListDir(scratch.path()), (std::vector<std::string>{"app", "out"}));
  }
}

// Under nohup a hang-up is not the caller's wish to stop.
TEST(PackInterrupted, ASignalThatTheCallerIgnoresStaysIgnored) {
  ScratchDir const scratch;
  // SIGHUP is ignored when the pack starts, the way nohup would leave it.
  StoppedPack pack(scratch, {SIGHUP});
  ASSERT_TRUE(pack.StopWhileWriting()) << "the pack was not caught writing";
  pack.process().Signal(SIGHUP);
  pack.process().Signal(SIGCONT);
  // The pack ignores the hang-up, exits 0 and leaves the finished deliverable "d" as the only
  // name.
  EXPECT_EQ(pack.process().Wait(), nestbox::sandbox::Outcome::Exited(0)) << pack.process().Stderr();
  EXPECT_EQ(ListDir(scratch / "out"), std::vector<std::string>{"d"});
}

}  // namespace
}  // namespace packtest
