// The real OpenSSL FIPS provider, built from the OpenSSL source, carried
// with the machine's own `openssl` tool and libcrypto and the example
// application fips_digest (examples/fips-app). The entry executable
// show_config prints the configuration as it finds it and then runs
// fips_digest, which reads that configuration as any application would.
// Also what the real libcrypto does with a configuration that the
// preparation could not complete, which is why such a run stops.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fips_launcher_fixture.h"

namespace nestbox::fips_test {
namespace {

// SHA-256 of "abc\n": fips_digest digests each argument and a newline.
constexpr char ABC_SHA256[] = "edeaaff3f1774ad2888673770c6d64097e391bc362d7d6fb34982ddf0efd18cb";
// MD5 of the same.
constexpr char ABC_MD5[] = "0bee89b07a248e27c83fc3d5951213c1";

std::vector<std::string> const UNDER_FIPS = {
    std::string("SHA256: ") + ABC_SHA256 + " (provider fips)", "MD5: refused",
    "providers: base fips", "fips: active"};
std::vector<std::string> const EVERYTHING_REFUSED = {"SHA256: refused", "MD5: refused",
                                                     "providers: base", "fips: not active"};

// What fips_digest said, without the OpenSSL error lines (indented) under
// a refusal.
std::vector<std::string> Verdicts(std::vector<std::string> const& lines) {
  std::vector<std::string> verdicts;
  for (std::string const& line : lines) {
    if (!line.starts_with(" ")) verdicts.push_back(line);
  }
  return verdicts;
}

std::string Replaced(std::string text, std::string const& from, std::string const& to) {
  std::size_t const at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class RealFipsTest : public FipsLauncherFixture {
 protected:
  void SetUp() override {
    if (*SKIP_REASON != '\0') GTEST_SKIP() << SKIP_REASON;
    // Read now: the build tree may lie under /tmp, which the sandbox hides.
    config_ = ReadHostFile(EXAMPLE_CONFIG);
    ASSERT_NE(config_.find("\n# fips = fips_sect\n"), std::string::npos);
    enabled_ = Replaced(config_, "\n# fips = fips_sect\n", "\nfips = fips_sect\n");
  }

  Process StartDigest(std::vector<std::string> const& environment = {}, mode_t umask = 022) {
    return Start(environment, umask, {}, {"fips_digest", "abc"});
  }

  // The carried configuration with its line switched on, then the section
  // that the tool appended for the module: its name first, and the
  // module's checksum in it.
  void ExpectPrepared(std::optional<std::string> const& config) {
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->starts_with(enabled_)) << *config;
    std::string const section = config->substr(enabled_.size());
    EXPECT_TRUE(section.starts_with("[fips_sect]\n")) << section;
    EXPECT_NE(section.find("\nmodule-mac = "), std::string::npos) << section;
    EXPECT_NE(section.find("\nactivate = 1\n"), std::string::npos) << section;
  }

  std::string config_;   // as the deliverable carries it
  std::string enabled_;  // with the FIPS line switched on
};

struct RealRun {
  char const* name;
  mode_t umask;
  std::optional<uid_t> user;
  char const* workDir;
};
void PrintTo(RealRun const& c, std::ostream* out) { *out << c.name; }

class RealRunTest : public RealFipsTest, public ::testing::WithParamInterface<RealRun> {};

// The application runs with the FIPS provider active: SHA-256 works and
// comes from it, MD5 is refused. The working directory goes when the run
// ends, as always.
TEST_P(RealRunTest, TheApplicationRunsUnderTheFipsProvider) {
  RealRun const& c = GetParam();
  if (!Enter(DELIVERABLE_REAL, c.user)) GTEST_SKIP() << skipReason_;

  Process launcher = StartDigest({}, c.umask);
  ASSERT_EQ(launcher.Wait(), Outcome::Exited(0)) << launcher.Stdout() << launcher.Stderr();

  EntryReport const report(launcher.Stdout());
  EXPECT_EQ(report.argv0, Entry(c.workDir));
  ExpectPrepared(report.config);
  EXPECT_EQ(Verdicts(report.programLines), UNDER_FIPS) << launcher.Stdout();
  EXPECT_EQ(launcher.Stderr(), "");
  EXPECT_EQ(LauncherLog(launcher.Pid()), Concat({Placement(c.workDir), Release(c.workDir)}));
  EXPECT_EQ(sandbox::ListDir(APP_DIR), std::vector<std::string>{"Fips"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealRunTest,
    ::testing::Values(RealRun{"AsRoot", 022, std::nullopt, WORK},
                      RealRun{"AsRootUmask077", 077, std::nullopt, WORK},
                      RealRun{"AsNobody", 022, 65534, "/tmp/apps/Fips.data_nobody"}),
    [](auto const& info) { return std::string(info.param.name); });

// While run A's application runs, run B meets A's rewritten configuration,
// cannot verify the working directory, and moves on to the next attempt
// name, where it prepares on its own and runs under the FIPS provider too.
TEST_F(RealFipsTest, ASecondRunPreparesADirectoryOfItsOwn) {
  if (!Enter(DELIVERABLE_REAL)) GTEST_SKIP() << skipReason_;

  Process first = StartDigest({"SHOW_CONFIG_WAIT=/tmp/first-go"});
  ASSERT_TRUE(first.WaitForOutput("entry.ready\n")) << first.Stderr();
  std::string const firstConfig = sandbox::ReadFile(std::string(WORK) + "/openssl.cnf");
  ExpectPrepared(firstConfig);

  Process second = StartDigest();
  ASSERT_EQ(second.Wait(), Outcome::Exited(0)) << second.Stdout() << second.Stderr();
  EntryReport const secondReport(second.Stdout());
  EXPECT_EQ(secondReport.argv0, Entry(WORK_1));
  ExpectPrepared(secondReport.config);
  EXPECT_EQ(Verdicts(secondReport.programLines), UNDER_FIPS) << second.Stdout();
  EXPECT_EQ(LauncherLog(second.Pid()),
            Concat({Placement(WORK), Placement(WORK_1), Release(WORK_1)}));
  // A's directory is as A left it.
  EXPECT_EQ(sandbox::ReadFile(std::string(WORK) + "/openssl.cnf"), firstConfig);

  sandbox::WriteFile("/tmp/first-go", "");
  ASSERT_EQ(first.Wait(), Outcome::Exited(0)) << first.Stdout() << first.Stderr();
  EntryReport const firstReport(first.Stdout());
  EXPECT_EQ(firstReport.argv0, Entry(WORK));
  EXPECT_EQ(firstReport.config, firstConfig);
  EXPECT_EQ(Verdicts(firstReport.programLines), UNDER_FIPS) << first.Stdout();
  EXPECT_EQ(LauncherLog(first.Pid()), Concat({Placement(WORK), Release(WORK)}));
  EXPECT_EQ(sandbox::ListDir(APP_DIR), std::vector<std::string>{"Fips"});
}

// A module whose code is damaged fails its self-tests in `fipsinstall`:
// the run stops before the application, with the tool's status logged.
TEST_F(RealFipsTest, ADamagedModuleStopsTheRun) {
  // The damage is one that the module's own checks catch.
  sandbox::SpawnOptions check;
  check.argv = {SYSTEM_OPENSSL, "fipsinstall", "-module", DAMAGED_MODULE, "-out", "/dev/null"};
  Process damaged = Process::Spawn(check);
  EXPECT_EQ(damaged.Wait(), Outcome::Exited(1)) << damaged.Stderr();
  EXPECT_NE(damaged.Stderr().find("HMAC : (Module_Integrity) : Fail"), std::string::npos)
      << damaged.Stderr();
  EXPECT_NE(damaged.Stderr().find("INSTALL FAILED"), std::string::npos) << damaged.Stderr();
  check.argv[3] = REAL_MODULE;
  Process intact = Process::Spawn(check);
  EXPECT_EQ(intact.Wait(), Outcome::Exited(0)) << intact.Stderr();
  EXPECT_NE(intact.Stderr().find("INSTALL PASSED"), std::string::npos) << intact.Stderr();

  if (!Enter(DELIVERABLE_REAL_DAMAGED_MODULE)) GTEST_SKIP() << skipReason_;
  Process launcher = StartDigest();
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(255)) << launcher.Stderr();

  EXPECT_EQ(launcher.Stdout(), "") << "the application ran";
  EXPECT_NE(launcher.Stderr().find("self test post failure"), std::string::npos)
      << launcher.Stderr();
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(WORK), Release(WORK),
                    {"err: OpenSSL tool has exited with exit code 1"}}));
  EXPECT_EQ(sandbox::ListDir(APP_DIR), std::vector<std::string>{"Fips"});
}

// A configuration without the line to switch on: the tool's section is
// appended but named nowhere, so the FIPS provider never loads, and with
// only the base provider active every algorithm is refused. The
// application says so and fails; the launcher logs its status.
TEST_F(RealFipsTest, WithoutTheLineEveryAlgorithmIsRefused) {
  if (!Enter(DELIVERABLE_REAL_WITHOUT_LINE)) GTEST_SKIP() << skipReason_;

  Process launcher = StartDigest();
  EXPECT_EQ(launcher.Wait(), Outcome::Exited(1)) << launcher.Stderr();

  EntryReport const report(launcher.Stdout());
  ASSERT_TRUE(report.config);
  std::string const carried = Replaced(config_, "# fips = fips_sect\n", "");
  ASSERT_TRUE(report.config->starts_with(carried)) << *report.config;
  EXPECT_TRUE(report.config->substr(carried.size()).starts_with("[fips_sect]\n"));
  EXPECT_EQ(Verdicts(report.programLines), EVERYTHING_REFUSED) << launcher.Stdout();
  EXPECT_EQ(LauncherLog(launcher.Pid()),
            Concat({Placement(WORK), {"err: Child has exited with exit code 1"}, Release(WORK)}));
}

struct Loading {
  char const* name;
  char const* module;
  bool withSection;  // the section that `fipsinstall` gives for the intact module
  bool fipsFirst;    // the FIPS line before the base provider's
  std::vector<std::string> verdicts;
};
void PrintTo(Loading const& c, std::ostream* out) { *out << c.name; }

class LibcryptoTest : public RealFipsTest, public ::testing::WithParamInterface<Loading> {};

// What the real libcrypto does, outside any launcher, with the line switched
// on but the FIPS section missing (a tool that failed or wrote nothing), or
// with a section whose module fails its checks as it loads. With the FIPS
// line first, as OpenSSL's own documentation has it, a missing section stops
// the reading of the providers before any is active, and libcrypto falls
// back to its default provider without a word: MD5 works. This is why the
// launcher stops a run whose tool wrote no section. The example's order,
// and a module that fails as it loads, leave the base provider alone, which
// refuses every algorithm.
TEST_P(LibcryptoTest, WhatTheApplicationGetsFromTheConfiguration) {
  Loading const& c = GetParam();
  ScratchDir const dir;
  std::string config = enabled_;
  if (c.fipsFirst) {
    config = Replaced(config, "base = base_sect\nfips = fips_sect\n",
                      "fips = fips_sect\nbase = base_sect\n");
    ASSERT_NE(config, enabled_);
  }
  if (c.withSection) {
    sandbox::SpawnOptions install;
    install.argv = {SYSTEM_OPENSSL, "fipsinstall", "-quiet", "-module", REAL_MODULE};
    Process tool = Process::Spawn(install);
    ASSERT_EQ(tool.Wait(), Outcome::Exited(0)) << tool.Stderr();
    config += tool.Stdout();
  }
  WriteHostFile(dir.Join("openssl.cnf"), config, 0644);
  CopyHostFile(c.module, dir.Join("fips.so"), 0755);

  sandbox::SpawnOptions options;
  options.argv = {FIPS_DIGEST, "abc"};
  options.environment.push_back("NESTBOX_UNPACKED_PATH=" + dir.Join("fips_digest"));
  Process digest = Process::Spawn(options);
  EXPECT_EQ(digest.Wait(), Outcome::Exited(c.verdicts == UNDER_FIPS ? 0 : 1)) << digest.Stderr();
  EXPECT_EQ(Verdicts(EntryReport(digest.Stdout()).programLines), c.verdicts) << digest.Stdout();
}

std::vector<std::string> const DEFAULT_PROVIDER = {
    std::string("SHA256: ") + ABC_SHA256 + " (provider default)",
    std::string("MD5: ") + ABC_MD5 + " (provider default)", "providers: default",
    "fips: not active"};

INSTANTIATE_TEST_SUITE_P(
    Cases, LibcryptoTest,
    ::testing::Values(
        Loading{"SectionMissingFipsLineFirst", REAL_MODULE, false, true, DEFAULT_PROVIDER},
        Loading{"SectionMissing", REAL_MODULE, false, false, EVERYTHING_REFUSED},
        Loading{"ModuleDamagedAfterItsSection", DAMAGED_MODULE, true, false, EVERYTHING_REFUSED},
        Loading{"ModuleDamagedAfterItsSectionFipsLineFirst", DAMAGED_MODULE, true, true,
                EVERYTHING_REFUSED},
        Loading{"Prepared", REAL_MODULE, true, false, UNDER_FIPS}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nestbox::fips_test
