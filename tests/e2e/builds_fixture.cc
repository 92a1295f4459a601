/*
 * Helpers and the fixture for the build-identity cases. SetUp opens each packed build once and
 * reads the two libraries, the repack comparison and the second build's record, all before the
 * base LauncherTest SetUp runs. Install later copies one opened build next to the launcher and
 * renames it over the launcher. Check turns a false condition into a std::system_error carrying
 * errno, and the file helpers use it so that a failed step ends the test with its reason. Marker
 * and EntryRun read a finished run's output through ProbeReport.
 */
#include "builds_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "probe_report.h"

namespace nestbox::e2e {

void Check(bool ok, std::string const& what) {
  // errno is read only here, so it must still hold the value the failing call left; any call made
  // between that call and Check can change it.
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

std::string ReadelfRecord(std::string const& path) {
  sandbox::SpawnOptions options;
  options.argv = {"/usr/bin/readelf", "-n", path};
  Process readelf = Process::Spawn(options);
  // A failed readelf yields its error text instead of a record, and that text is not in the
  // record's form.
  if (readelf.Wait() != Outcome::Exited(0)) return "readelf failed: " + readelf.Stderr();
  std::string const out = readelf.Stdout();
  auto const at = out.find("Build ID: ");
  if (at == std::string::npos) return "";
  // Takes the text after "Build ID: " up to the end of that line and appends a newline, the form
  // the record holds; e.g. "Build ID: ab" then a newline gives "ab\n". With no newline after it,
  // find gives npos and the rest of the output is taken.
  return out.substr(at + 10, out.find('\n', at) - at - 10) + "\n";
}

void ReplaceInFile(std::string const& path, std::string const& from, std::string const& to) {
  std::string const bytes = sandbox::ReadFile(path);
  auto const at = bytes.find(from);
  // Equal sizes let the write at the found offset replace exactly `from` while the file keeps its
  // length.
  Check(at != std::string::npos && from.size() == to.size(), "find " + from + " in " + path);
  // No O_TRUNC here, so every byte outside the written range stays.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  Check(static_cast<bool>(file), "open " + path);
  Check(::pwrite(file.get(), to.data(), to.size(), static_cast<off_t>(at)) ==
            static_cast<ssize_t>(to.size()),
        "write " + path);
}

void RewriteFile(std::string const& path, std::string const& content) {
  // Truncating the existing file rather than creating a new one keeps its owner and mode; without
  // O_CREAT a missing file fails the Check.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  Check(static_cast<bool>(file) &&
            ::write(file.get(), content.data(), content.size()) ==
                static_cast<ssize_t>(content.size()),
        "rewrite " + path);
}

void BuildsFixture::SetUp() {
  // Read before the sandbox is entered: the build tree may lie under /tmp.
  std::map<Build, char const*> const paths = {
      {Build::V1, UPGRADE_V1_DELIVERABLE},
      {Build::V1_REPACK, UPGRADE_V1_REPACK_DELIVERABLE},
      {Build::V2, UPGRADE_V2_DELIVERABLE},
      {Build::NO_IDENTITY, PROBE_WITHOUT_IDENTITY}};
  for (auto const& [build, path] : paths) {
    builds_[build] = UniqueFd(::open(path, O_RDONLY | O_CLOEXEC));
    // A missing deliverable ends SetUp here, before LauncherTest::SetUp runs.
    ASSERT_TRUE(builds_[build]) << path;
  }
  v1Library_ = sandbox::ReadFile(std::string(UPGRADE_V1_APP_DIR) + "/" + LIBRARY);
  v2Library_ = sandbox::ReadFile(std::string(UPGRADE_V2_APP_DIR) + "/" + LIBRARY);
  sameBytesRepacked_ = sandbox::ReadFile(UPGRADE_V1_DELIVERABLE) ==
                       sandbox::ReadFile(UPGRADE_V1_REPACK_DELIVERABLE);
  v2Record_ = ReadelfRecord(UPGRADE_V2_DELIVERABLE);
  // The base SetUp comes last, once every file of the build tree has been read, as the note above
  // requires.
  LauncherTest::SetUp();
}

void BuildsFixture::Install(Build build) {
  // The temporary name sits in the launcher's own directory, so the rename stays within one file
  // system and swaps the file in one step.
  std::string const next = LauncherDir() + "/.next";
  sandbox_->Install(builds_.at(build).get(), next, 0755);
  Check(::rename(next.c_str(), Launcher().c_str()) == 0, "rename over " + Launcher());
}

Process BuildsFixture::StartWaiting(std::string const& go) {
  // The probe reports, prints probe.ready, then waits until the file `go` exists.
  Process run = Start({.environment = {"PROBE_WAIT=file:" + go}});
  EXPECT_TRUE(run.WaitForOutput("probe.ready\n")) << run.Stderr();
  return run;
}

std::string BuildsFixture::Marker(Process const& run) {
  return ProbeReport(run.Stdout()).Get("marker").value_or("no marker");
}

std::string BuildsFixture::EntryRun(Process const& run) {
  return ProbeReport(run.Stdout()).Get("argv[0]").value_or("no argv[0]");
}

void BuildsFixture::GiveToUser(std::string const& path) const {
  // A user with no uid falls back to 0, and the same number is used as the group id; lchown
  // changes a symbolic link itself, not what it points to.
  uid_t const uid = user_.uid.value_or(0);
  Check(::lchown(path.c_str(), uid, uid) == 0, "chown " + path);
}

}  // namespace nestbox::e2e
