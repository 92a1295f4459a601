// The entry's settings (--env, --env-prepend, --arg): stored in the
// deliverable, listed, refused where they would take what the launcher owns,
// and applied by the real launcher to a real entry inside a sandbox.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pack_test_support.h"
#include "sandbox/sandbox.h"

namespace packtest {
namespace {

constexpr char INSTALLED[] = "/tmp/apps/Settled";
// {dir} in the settings expands to this folder, as the expected outputs show: the installed path
// with ".data" added.
constexpr char WORK_DIR[] = "/tmp/apps/Settled.data";  // the launcher runs as root

// Prints its arguments one a line, then what it got of the variables.
constexpr char REPORTER[] =
    "#!/bin/sh\n"
    "for argument in \"$@\"; do echo \"arg <$argument>\"; done\n"
    "echo \"GREETING=${GREETING-unset}\"\n"
    "echo \"PATH=${PATH-unset}\"\n"
    "echo \"PERL5LIB=${PERL5LIB-unset}\"\n"
    "echo \"LD_LIBRARY_PATH=${LD_LIBRARY_PATH-unset}\"\n"
    "echo \"CALLER=${NESTBOX_CALLER_LD_LIBRARY_PATH-unset}\"\n";

// "{{" is an escape: "{{dir}" stays the literal "{dir}" after expansion. The two PERL5LIB prepends
// run in order, so the later one, lib/arch, ends up first. The empty --arg keeps an empty
// argument, and the "=" form passes a value that starts with dashes.
std::vector<std::string> const SETTINGS = {
    "--env",         "GREETING=hello from {dir}, not {{dir}",
    "--env-prepend", "PATH={dir}/bin",
    "--env-prepend", "PERL5LIB={dir}/lib/perl5",
    "--env-prepend", "PERL5LIB={dir}/lib/arch",
    "--arg",         "{dir}/main.py",
    "--arg",         "",
    "--arg=--verbose"};

std::string MakeReporterTree(ScratchDir const& scratch) {
  std::string const app = scratch / "app";
  MakeDir(app);
  WriteFile(app + "/run", REPORTER, 0755);
  return app;
}

std::vector<std::string> PackArguments(std::string const& app, std::vector<std::string> const& extra,
                                       std::vector<std::string> const& output) {
  // The order is: entry, then the settings or other options, then the output option, with the
  // application folder last.
  std::vector<std::string> arguments = {"--entry", "run"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.insert(arguments.end(), output.begin(), output.end());
  arguments.push_back(app);
  return arguments;
}

TEST(EntrySettingsTest, TheEntryGetsItsSettingsAfterTheLaunchersOwn) {
  ScratchDir const scratch;
  std::string const app = MakeReporterTree(scratch);
  RunResult const pack = RunPack(PackArguments(app, SETTINGS, {"--output", scratch / "packed"}));
  ASSERT_EQ(pack.status, 0) << pack.err;
  // Valid settings must pack without any warning on stderr.
  EXPECT_EQ(pack.err, "");

  nestbox::sandbox::SandboxOptions options;
  options.install.push_back({scratch / "packed", INSTALLED, 0755});
  std::string reason;
  std::unique_ptr<nestbox::sandbox::Sandbox> const sandbox =
      nestbox::sandbox::Sandbox::Enter(options, &reason);
  // Skipped, not failed, where this machine cannot make a sandbox.
  if (!sandbox) GTEST_SKIP() << reason;

  std::string const dir = WORK_DIR;
  // The stored arguments come before the caller's own "one two".
  std::string const fixed = "arg <" + dir + "/main.py>\narg <>\narg <--verbose>\n";
  std::string const greeting = "GREETING=hello from " + dir + ", not {dir}\n";
  struct Case {
    char const* what;
    std::vector<std::string> environment;
    std::string expected;
  };
  // The caller's GREETING is overwritten by the stored one. PATH and PERL5LIB get the stored parts
  // in front, with no trailing separator when the caller's list is empty. LD_LIBRARY_PATH works
  // the other way: with "/opt/lib:/x" it becomes "/opt/lib:/x:" followed by dir. The caller's
  // original value is kept in NESTBOX_CALLER_LD_LIBRARY_PATH, which stays unset when the caller
  // had none and set but empty when the caller's was empty.
  Case const cases[] = {
      {"a caller without the lists or a library path",
       {"LC_ALL=C", "PATH=/usr/bin:/bin", "GREETING=overwritten"},
       fixed + "arg <one two>\n" + greeting + "PATH=" + dir + "/bin:/usr/bin:/bin\n" +
           "PERL5LIB=" + dir + "/lib/arch:" + dir + "/lib/perl5\n" + "LD_LIBRARY_PATH=" + dir +
           "\nCALLER=unset\n"},
      {"a caller whose list and library path are empty: no separator, and empty stays set",
       {"LC_ALL=C", "PATH=/usr/bin:/bin", "PERL5LIB=", "LD_LIBRARY_PATH="},
       fixed + "arg <one two>\n" + greeting + "PATH=" + dir + "/bin:/usr/bin:/bin\n" +
           "PERL5LIB=" + dir + "/lib/arch:" + dir + "/lib/perl5\n" + "LD_LIBRARY_PATH=" + dir +
           "\nCALLER=\n"},
      {"a caller with both",
       {"LC_ALL=C", "PATH=/usr/bin:/bin", "PERL5LIB=/site", "LD_LIBRARY_PATH=/opt/lib:/x"},
       fixed + "arg <one two>\n" + greeting + "PATH=" + dir + "/bin:/usr/bin:/bin\n" +
           "PERL5LIB=" + dir + "/lib/arch:" + dir + "/lib/perl5:/site\n" +
           "LD_LIBRARY_PATH=/opt/lib:/x:" + dir + "\nCALLER=/opt/lib:/x\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    nestbox::sandbox::SpawnOptions run;
    run.argv = {INSTALLED, "one two"};
    run.environment = c.environment;
    nestbox::sandbox::Process process = nestbox::sandbox::Process::Spawn(run);
    // Wait comes first so the process has finished before its output is compared.
    EXPECT_EQ(process.Wait(), nestbox::sandbox::Outcome::Exited(0)) << process.Stderr();
    EXPECT_EQ(process.Stdout(), c.expected);
  }
}

TEST(EntrySettingsTest, SettingsAreListedAndOnlyAddRecordsAfterTheFirst) {
  ScratchDir const scratch;
  std::string const app = MakeReporterTree(scratch);
  // Fixed times and no settings: the stream as every earlier kit wrote it.
  ASSERT_EQ(RunPack(PackArguments(app, {}, {"--emit-asm", scratch / "plain.S"})).status, 0);
  RunResult const settled =
      RunPack(PackArguments(app, SETTINGS, {"--emit-asm", scratch / "settled.S"}));
  ASSERT_EQ(settled.status, 0) << settled.err;
  std::string const plain = ReadFile(scratch / "plain.S.stream");
  std::string const withSettings = ReadFile(scratch / "settled.S.stream");
  // The "." record first, then the settings, then the tree as before.
  std::size_t const first = 4 + 1 + 1 + 4;
  ASSERT_GT(withSettings.size(), plain.size());
  std::size_t const settingsSize = withSettings.size() - plain.size();
  EXPECT_EQ(withSettings.substr(0, first), plain.substr(0, first));
  EXPECT_EQ(withSettings.substr(first + settingsSize), plain.substr(first));
  // The 17 bytes are the start of the first settings record. The length 8 matches the eight
  // letters of "GREETING", and 0x1c = 28 is the length of "hello from {dir}, not {{dir}", which is
  // stored unexpanded.
  EXPECT_EQ(withSettings.substr(first, 4 + 8 + 1 + 4), std::string("\x08\0\0\0GREETINGE\x1c\0\0\0", 17));

  ASSERT_EQ(RunPack(PackArguments(app, SETTINGS, {"--output", scratch / "packed"})).status, 0);
  RunResult const listing = RunPack({"--list", scratch / "packed"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::vector<std::string> const lines = Lines(listing.out);
  // The count is one "d" line, seven settings, the "run" file record and "entry run": 1 + 7 + 1 +
  // 1 = 10.
  ASSERT_EQ(lines.size(), 10u) << listing.out;
  EXPECT_EQ(lines[0].substr(0, 2), "d ");
  std::vector<std::string> const settingLines(lines.begin() + 1, lines.begin() + 8);
  // The settings are listed as given, unexpanded and in order, with "{{" kept.
  EXPECT_EQ(settingLines, (std::vector<std::string>{
                              "env GREETING=hello from {dir}, not {{dir}",
                              "env-prepend PATH={dir}/bin",
                              "env-prepend PERL5LIB={dir}/lib/perl5",
                              "env-prepend PERL5LIB={dir}/lib/arch",
                              "arg {dir}/main.py",
                              "arg ",
                              "arg --verbose",
                          }));
  EXPECT_EQ(lines[9], "entry run");

  // --extract writes the tree alone.
  RunResult const extract = RunPack({"--extract", scratch / "packed", scratch / "out"});
  // Extraction writes only the files; the settings records produce nothing on disk.
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(ListDir(scratch / "out"), (std::vector<std::string>{"run"}));
}

TEST(EntrySettingsTest, WhatTheLauncherCouldNotApplyIsRefusedAtPackTime) {
  ScratchDir const scratch;
  std::string const app = MakeReporterTree(scratch);
  struct Case {
    std::vector<std::string> options;
    char const* named;
    char const* problem;
  };
  // Both LD_LIBRARY_PATH and NESTBOX_ names are refused, and not only NESTBOX_PATH: the made-up
  // NESTBOX_MINE is refused too. A missing "=", an empty name and a '{' that starts neither
  // placeholder nor escape are refused in both --env and --arg.
  Case const cases[] = {
      {{"--env", "LD_LIBRARY_PATH={dir}/lib"}, "--env LD_LIBRARY_PATH={dir}/lib",
       "the launcher sets this variable itself"},
      {{"--env-prepend", "LD_LIBRARY_PATH=/x"}, "--env-prepend LD_LIBRARY_PATH=/x",
       "the launcher sets this variable itself"},
      {{"--env", "NESTBOX_PATH=/x"}, "--env NESTBOX_PATH=/x", "the launcher sets this variable itself"},
      {{"--env", "NESTBOX_MINE=1"}, "--env NESTBOX_MINE=1", "the launcher sets this variable itself"},
      {{"--env", "GREETING"}, "--env GREETING", "give NAME=VALUE"},
      {{"--env", "=value"}, "--env =value", "the variable's name is empty"},
      {{"--env", "HOME={home}"}, "--env HOME={home}", "'{' starts neither {dir} nor {{"},
      {{"--arg", "{dir"}, "--arg {dir", "'{' starts neither {dir} nor {{"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.named);
    RunResult const pack = RunPack(PackArguments(app, c.options, {"--output", scratch / "packed"}));
    EXPECT_EQ(pack.status, 1);
    EXPECT_EQ(pack.out, "");
    ExpectOneLineNaming(pack.err, c.named, c.problem);
    // The scratch folder still holds only the app, so a refusal leaves no partial output behind.
    EXPECT_EQ(ListDir(scratch.path()), (std::vector<std::string>{"app"}));
  }
}

}  // namespace
}  // namespace packtest
