// examples/fips-app as a team builds it: configured against the installed
// kit with the FIPS module that this build made from the OpenSSL source,
// built, and its deliverable run once inside a sandbox, where its
// application computes under the FIPS provider alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kit_test_support.h"
#include "sandbox/sandbox.h"

namespace kittest {
namespace {

using packtest::Lines;
using packtest::RunProgram;

TEST(FipsExample, BuildsAndRunsUnderTheFipsProvider) {
  if (*NESTBOX_FIPS_SKIP_REASON != '\0') GTEST_SKIP() << NESTBOX_FIPS_SKIP_REASON;
  ScratchDir const scratch;
  RunResult const install = RunTool(
      scratch, {NESTBOX_CMAKE, "--install", NESTBOX_BUILD_DIR, "--prefix", scratch / "kit"});
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  std::string const build = scratch / "fips-app";
  RunResult const configure = RunTool(
      scratch, {NESTBOX_CMAKE, "-S", NESTBOX_SOURCE_DIR "/examples/fips-app", "-B", build, "-G",
                "Ninja", "-DCMAKE_MAKE_PROGRAM=" NESTBOX_NINJA,
                "-DCMAKE_C_COMPILER=" NESTBOX_C_COMPILER,
                "-DCMAKE_CXX_COMPILER=" NESTBOX_CXX_COMPILER, "-DCMAKE_BUILD_TYPE=Release",
                "-DCMAKE_PREFIX_PATH=" + (scratch / "kit"),
                "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF", "-DFIPS_MODULE=" NESTBOX_FIPS_MODULE});
  ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
  RunResult const built = RunTool(scratch, {NESTBOX_CMAKE, "--build", build});
  ASSERT_EQ(built.status, 0) << built.out << built.err;

  // The three OpenSSL files at the top, the application, and the libraries
  // that the tool and the application need.
  RunResult const list =
      RunProgram({scratch / "kit/bin/nestbox-pack", "--list", build + "/bin/fips-digest"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> names;
  for (std::string const& line : Lines(list.out)) names.push_back(line.substr(line.rfind(' ') + 1));
  for (char const* name : {"openssl", "fips.so", "openssl.cnf", "fips_digest", "libcrypto.so.3",
                           "libssl.so.3"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << "\n" << list.out;
  }
  EXPECT_EQ(names.back(), "fips_digest") << "the entry";

  using namespace nestbox::sandbox;
  SandboxOptions options;
  options.install.push_back({build + "/bin/fips-digest", "/tmp/apps/fips-digest", 0755});
  std::string reason;
  std::unique_ptr<Sandbox> const sandbox = Sandbox::Enter(options, &reason);
  if (!sandbox) GTEST_SKIP() << reason;
  SpawnOptions spawn;
  spawn.argv = {"/tmp/apps/fips-digest", "abc"};
  Process process = Process::Spawn(spawn);
  EXPECT_EQ(process.Wait(), Outcome::Exited(0)) << process.Stderr();
  std::vector<std::string> verdicts;
  for (std::string const& line : Lines(process.Stdout())) {
    if (!line.starts_with(" ")) verdicts.push_back(line);  // not an error's detail
  }
  EXPECT_EQ(verdicts,
            (std::vector<std::string>{
                "SHA256: edeaaff3f1774ad2888673770c6d64097e391bc362d7d6fb34982ddf0efd18cb "
                "(provider fips)",
                "MD5: refused", "providers: base fips", "fips: active"}))
      << process.Stdout();
}

}  // namespace
}  // namespace kittest
