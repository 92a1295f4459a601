// Real programs of this machine packed with --collect-libs and run where
// the library directory holds only the C library family (c_library_only.h).
// Each deliverable must give the output that the system's own program gives
// with all its libraries in place.

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "c_library_only.h"
#include "pack_test_support.h"
#include "sandbox/sandbox.h"

namespace packtest {
namespace {

constexpr char INSTALLED[] = "/tmp/apps/program";
constexpr char INPUT_IN_SANDBOX[] = "/tmp/apps/input.txt";
constexpr char INPUT_TEXT[] = "fetched through file://, byte for byte\n";

struct Program {
  char const* label;
  std::vector<std::string> needs;  // host files the case needs
  // Fills the application directory; returns the entry.
  std::function<std::string(std::string const& app)> stage;
  std::vector<std::string> packOptions;
  // Runs of the program: arguments, and the output expected (empty: what
  // the system program prints for the same arguments).
  std::vector<std::pair<std::vector<std::string>, std::string>> runs;
  std::string systemProgram;
};

std::string CopyInto(std::string const& source, std::string const& app, std::string const& name) {
  MakeDir(app);
  RunResult const copy = RunProgram({"cp", source, app + "/" + name});
  EXPECT_EQ(copy.status, 0) << copy.err;
  return name;
}

constexpr char PYTHON_CHECK[] =
    "import ssl, sqlite3, lzma, ctypes, decimal, json, hashlib, zlib\n"
    "db = sqlite3.connect(':memory:')\n"
    "parts = [ssl.OPENSSL_VERSION, sqlite3.sqlite_version,\n"
    "         str(db.execute('select 6 * 7').fetchone()),\n"
    "         lzma.decompress(lzma.compress(b'nestbox' * 100)).decode()[:14],\n"
    "         str(ctypes.sizeof(ctypes.c_long)), str(decimal.Decimal(1) / decimal.Decimal(7)),\n"
    "         json.dumps({'a': [1, 2]}), hex(zlib.crc32(b'nestbox'))]\n"
    "print(hashlib.sha256('|'.join(parts).encode()).hexdigest(), *parts, sep='\\n')\n";

std::vector<Program> Programs() {
  return {
      {.label = "jq",
       .needs = {"/usr/bin/jq"},
       .stage = [](std::string const& app) { return CopyInto("/usr/bin/jq", app, "jq"); },
       .runs = {{{"--version"}, ""},
                {{"-n", "-c", "[range(5)] | map(. * 3) | {sum: add, items: .}"}, ""}},
       .systemProgram = "/usr/bin/jq"},
      {.label = "curl",
       .needs = {"/usr/bin/curl"},
       .stage = [](std::string const& app) { return CopyInto("/usr/bin/curl", app, "curl"); },
       .runs = {{{"--version"}, ""},
                {{"-sS", std::string("file://") + INPUT_IN_SANDBOX}, INPUT_TEXT}},
       .systemProgram = "/usr/bin/curl"},
      {.label = "python3.11",
       .needs = {"/usr/bin/python3.11", "/usr/lib/python3.11/os.py"},
       .stage =
           [](std::string const& app) {
             MakeDir(app);
             CopyInto("/usr/bin/python3.11", app + "/bin", "python3.11");
             MakeDir(app + "/lib");
             RunResult const copy = RunProgram({"cp", "-a", "/usr/lib/python3.11", app + "/lib/"});
             EXPECT_EQ(copy.status, 0) << copy.err;
             return std::string("bin/python3.11");
           },
       // What the check does not need; the config folder holds a link that
       // Debian leaves dangling.
       .packOptions = {"--exclude", "__pycache__", "--exclude", "test", "--exclude", "idlelib",
                       "--exclude", "tkinter", "--exclude", "turtledemo", "--exclude", "ensurepip",
                       "--exclude", "lib2to3", "--exclude", "config-3.11-*"},
       .runs = {{{"-I", "-c", PYTHON_CHECK}, ""}},
       .systemProgram = "/usr/bin/python3.11"},
  };
}

class PackRealProgram : public ::testing::TestWithParam<Program> {};

void PrintTo(Program const& program, std::ostream* out) { *out << program.label; }

TEST_P(PackRealProgram, RunsWithOnlyTheCLibraryOnTheMachine) {
  Program const& program = GetParam();
#ifdef NESTBOX_SANITIZED
  GTEST_SKIP() << "a sanitized launcher needs the sanitizer runtimes, which this machine lacks by design";
#endif
  for (std::string const& need : program.needs) {
    if (::access(need.c_str(), R_OK) != 0) GTEST_SKIP() << need << " is not installed";
  }
  ScratchDir const scratch;
  std::string const app = scratch / "app";
  std::string const entry = program.stage(app);
  std::vector<std::string> arguments = {"--collect-libs", "--entry", entry, "--output",
                                        scratch / "program"};
  arguments.insert(arguments.end(), program.packOptions.begin(), program.packOptions.end());
  arguments.push_back(app);
  RunResult const pack = RunPack(arguments);
  ASSERT_EQ(pack.status, 0) << pack.err;

  std::vector<std::string> expected;
  for (auto const& [args, output] : program.runs) {
    if (!output.empty()) {
      expected.push_back(output);
      continue;
    }
    std::vector<std::string> argv = {program.systemProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult const system = RunProgram(argv);
    ASSERT_EQ(system.status, 0) << system.err;
    expected.push_back(system.out);
  }

  WriteFile(scratch / "input.txt", INPUT_TEXT);
  CLibraryOnlyOptions options;
  options.install = {{scratch / "program", INSTALLED, 0755},
                     {scratch / "input.txt", INPUT_IN_SANDBOX, 0644}};
  std::string reason;
  std::unique_ptr<CLibraryOnlyMachine> const machine =
      CLibraryOnlyMachine::Enter(scratch.path(), options, &reason);
  if (!machine) GTEST_SKIP() << reason;

  // The machine is what it should be: the system's program cannot start.
  nestbox::sandbox::SpawnOptions system;
  system.argv = {program.systemProgram, "--version"};
  nestbox::sandbox::Process systemRun = nestbox::sandbox::Process::Spawn(system);
  EXPECT_NE(systemRun.Wait(), nestbox::sandbox::Outcome::Exited(0));

  for (std::size_t i = 0; i < program.runs.size(); ++i) {
    SCOPED_TRACE(i);
    nestbox::sandbox::SpawnOptions run;
    run.argv = {INSTALLED};
    run.argv.insert(run.argv.end(), program.runs[i].first.begin(), program.runs[i].first.end());
    nestbox::sandbox::Process process = nestbox::sandbox::Process::Spawn(run);
    EXPECT_EQ(process.Wait(), nestbox::sandbox::Outcome::Exited(0)) << process.Stderr();
    EXPECT_EQ(process.Stdout(), expected[i]);
  }
}

std::string CaseName(::testing::TestParamInfo<Program> const& info) {
  std::string name;
  for (char const c : std::string(info.param.label)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Machine, PackRealProgram, ::testing::ValuesIn(Programs()), CaseName);

}  // namespace
}  // namespace packtest
