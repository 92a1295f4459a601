// Real programs of this machine packed with --collect-libs and run where
// the library directory holds only the C library family (c_library_only.h).
// Each deliverable must give the output that the system's own program gives
// with all its libraries in place. The README's recipes are among them:
// programs that find their modules through a variable or take a script as
// a fixed argument, packed with --env, --env-prepend and --arg (no wrapper
// script), with the host's copies of their modules hidden.

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "c_library_only.h"
#include "pack_test_support.h"
#include "sandbox/sandbox.h"

namespace packtest {
namespace {

// The deliverable's path inside the machine. Every run there starts it by this path.
constexpr char INSTALLED[] = "/tmp/apps/program";
// The scratch input.txt is installed here. The curl and openssl runs read it, and their expected
// output names it.
constexpr char INPUT_IN_SANDBOX[] = "/tmp/apps/input.txt";
constexpr char INPUT_TEXT[] = "fetched through file://, byte for byte\n";

// The args follow INSTALLED in the machine, or systemProgram plus systemPrefix on the host.
struct Run {
  std::vector<std::string> args;
  // The output expected; nullopt: what the system program prints for the
  // same arguments (after systemPrefix).
  std::optional<std::string> expected;
};

// A case is skipped unless every path in needs is readable. The path returned by stage is relative
// to the application directory and becomes --entry.
struct Program {
  char const* label;
  std::vector<std::string> needs;  // host files the case needs
  // Fills the application directory; returns the entry.
  std::function<std::string(std::string const& app)> stage;
  std::vector<std::string> packOptions;
  std::vector<Run> runs;
  std::string systemProgram;
  // What the system program is given before each run's arguments, for the
  // deliverable's fixed ones (from the staged application directory).
  std::function<std::vector<std::string>(std::string const& app)> systemPrefix;
  // Host paths hidden on the machine: the program's own copies of its data.
  std::vector<std::string> hidden;
};

// MakeDir throws if `app` already exists, so each call must target a directory not yet made. It
// returns `name` so a stage can return it as its entry.
std::string CopyInto(std::string const& source, std::string const& app, std::string const& name) {
  MakeDir(app);
  RunResult const copy = RunProgram({"cp", source, app + "/" + name});
  EXPECT_EQ(copy.status, 0) << copy.err;
  return name;
}

// The checked modules load shared libraries, such as OpenSSL for ssl and SQLite for sqlite3. The
// digest goes first and each part then follows on its own line, so a mismatch also shows which
// part changed.
constexpr char PYTHON_CHECK[] =
    "import ssl, sqlite3, lzma, ctypes, decimal, json, hashlib, zlib\n"
    "db = sqlite3.connect(':memory:')\n"
    "parts = [ssl.OPENSSL_VERSION, sqlite3.sqlite_version,\n"
    "         str(db.execute('select 6 * 7').fetchone()),\n"
    "         lzma.decompress(lzma.compress(b'nestbox' * 100)).decode()[:14],\n"
    "         str(ctypes.sizeof(ctypes.c_long)), str(decimal.Decimal(1) / decimal.Decimal(7)),\n"
    "         json.dumps({'a': [1, 2]}), hex(zlib.crc32(b'nestbox'))]\n"
    "print(hashlib.sha256('|'.join(parts).encode()).hexdigest(), *parts, sep='\\n')\n";

// Copying "source/." puts the contents into target, keeping links, modes and times. If target
// already exists, trees are merged, as the ImageMagick stage does with two sources in one config
// directory.
void CopyTree(std::string const& source, std::string const& target) {
  RunResult const copy = RunProgram({"cp", "-a", source + "/.", target});
  EXPECT_EQ(copy.status, 0) << copy.err;
}

// The copy runs on the host, before the machine exists, from the system's own files.
void StagePython(std::string const& app) {
  MakeDir(app);
  CopyInto("/usr/bin/python3.11", app + "/bin", "python3.11");
  MakeDir(app + "/lib");
  RunResult const copy = RunProgram({"cp", "-a", "/usr/lib/python3.11", app + "/lib/"});
  EXPECT_EQ(copy.status, 0) << copy.err;
}

// What the check does not need; the config folder holds a link that Debian
// leaves dangling.
std::vector<std::string> PythonExcludes(std::vector<std::string> options) {
  // The patterns are appended after the given options. A glob such as "config-3.11-*" reaches the
  // packer as it stands, because RunProgram uses no shell.
  for (char const* excluded : {"__pycache__", "test", "idlelib", "tkinter", "turtledemo",
                               "ensurepip", "lib2to3", "config-3.11-*"}) {
    options.insert(options.end(), {"--exclude", excluded});
  }
  return options;
}

// The script prints its arguments as JSON, so the comparison shows exactly what the fixed --arg
// values and the run's own arguments produced.
constexpr char PYTHON_APPLICATION[] =
    "import sys, json, hashlib, sqlite3\n"
    "print(json.dumps(sys.argv[1:]))\n"
    "print(sqlite3.connect(':memory:').execute('select 6 * 7').fetchone()[0])\n"
    "print(hashlib.sha256(b'nestbox').hexdigest())\n";

// Both directories are copied under lib/ and put in front of PERL5LIB with --env-prepend.
constexpr char PERL_ARCH[] = "/usr/lib/x86_64-linux-gnu/perl/5.36";
constexpr char PERL_BASE[] = "/usr/lib/x86_64-linux-gnu/perl-base";
// It calls sum, md5_hex, floor and dclone, which the run imports through its -M options.
constexpr char PERL_CHECK[] =
    "my $copy = dclone({a => [1, 2]});"
    "print join(' ', sum(1..10), md5_hex('nestbox'), floor(2.5), scalar @{$copy->{a}}), \"\\n\";";

// Copied to ossl-modules/ in the application directory and found there through OPENSSL_MODULES.
constexpr char OPENSSL_LEGACY[] = "/usr/lib/x86_64-linux-gnu/ossl-modules/legacy.so";
// MD4 of INPUT_TEXT, which only the legacy provider computes.
constexpr char MD4_OF_INPUT[] = "05f6dd183e21d3fcc67b2aeba8b65ded";

constexpr char MAGICK_PROGRAM[] = "/usr/bin/convert-im6.q16";
constexpr char MAGICK_LIBRARY_DIR[] = "/usr/lib/x86_64-linux-gnu/ImageMagick-6.9.11";

// Designated initializers must follow Program's member order. Members left out keep their
// defaults: no pack options, no systemPrefix, nothing hidden.
std::vector<Program> Programs() {
  return {
      {.label = "jq",
       .needs = {"/usr/bin/jq"},
       .stage = [](std::string const& app) { return CopyInto("/usr/bin/jq", app, "jq"); },
       .runs = {{{"--version"}, std::nullopt},
                {{"-n", "-c", "[range(5)] | map(. * 3) | {sum: add, items: .}"}, std::nullopt}},
       .systemProgram = "/usr/bin/jq"},
      {.label = "curl",
       .needs = {"/usr/bin/curl"},
       .stage = [](std::string const& app) { return CopyInto("/usr/bin/curl", app, "curl"); },
       .runs = {{{"--version"}, std::nullopt},
                {{"-sS", std::string("file://") + INPUT_IN_SANDBOX}, INPUT_TEXT}},
       .systemProgram = "/usr/bin/curl"},
      {.label = "python3.11",
       .needs = {"/usr/bin/python3.11", "/usr/lib/python3.11/os.py"},
       .stage =
           [](std::string const& app) {
             StagePython(app);
             return std::string("bin/python3.11");
           },
       .packOptions = PythonExcludes({}),
       .runs = {{{"-I", "-c", PYTHON_CHECK}, std::nullopt}},
       .systemProgram = "/usr/bin/python3.11"},
      {.label = "python-application",
       .needs = {"/usr/bin/python3.11", "/usr/lib/python3.11/os.py"},
       .stage =
           [](std::string const& app) {
             // The script lives in app/app. The deliverable reaches it through {dir}/app/main.py,
             // while the host run gets the same file from systemPrefix.
             StagePython(app);
             MakeDir(app + "/app");
             WriteFile(app + "/app/main.py", PYTHON_APPLICATION);
             return std::string("bin/python3.11");
           },
       .packOptions = PythonExcludes({"--arg", "-I", "--arg", "{dir}/app/main.py"}),
       .runs = {{{"first", "--second"}, std::nullopt}},
       .systemProgram = "/usr/bin/python3.11",
       .systemPrefix = [](std::string const& app) {
         // This uses the staged copy under the scratch directory. The expected output is computed
         // before entering the machine, so the path is still reachable.
         return std::vector<std::string>{"-I", app + "/app/main.py"};
       }},
      {.label = "perl-with-xs-modules",
       .needs = {"/usr/bin/perl", PERL_ARCH, PERL_BASE},
       .stage =
           [](std::string const& app) {
             MakeDir(app);
             CopyInto("/usr/bin/perl", app + "/bin", "perl");
             MakeDir(app + "/lib");
             CopyTree(PERL_ARCH, app + "/lib/arch");
             CopyTree(PERL_BASE, app + "/lib/base");
             return std::string("bin/perl");
           },
       .packOptions = {"--env-prepend", "PERL5LIB={dir}/lib/arch:{dir}/lib/base"},
       .runs = {{{"-MList::Util=sum", "-MDigest::MD5=md5_hex", "-MPOSIX=floor", "-MStorable=dclone",
                  "-e", PERL_CHECK},
                 std::nullopt}},
       .systemProgram = "/usr/bin/perl",
       .hidden = {"/usr/share/perl", "/usr/share/perl5", "/etc/perl"}},
      {.label = "openssl-with-a-provider-module",
       .needs = {"/usr/bin/openssl", OPENSSL_LEGACY},
       .stage =
           [](std::string const& app) {
             // This first CopyInto creates the application directory, so the second one needs a
             // subdirectory that does not exist yet.
             CopyInto("/usr/bin/openssl", app, "openssl");
             CopyInto(OPENSSL_LEGACY, app + "/ossl-modules", "legacy.so");
             return std::string("openssl");
           },
       .packOptions = {"--env", "OPENSSL_MODULES={dir}/ossl-modules"},
       .runs = {{{"list", "-providers", "-provider", "legacy", "-provider", "default"}, std::nullopt},
                {{"dgst", "-md4", "-r", "-provider", "legacy", "-provider", "default",
                  INPUT_IN_SANDBOX},
                 std::string(MD4_OF_INPUT) + " *" + INPUT_IN_SANDBOX + "\n"}},
       .systemProgram = "/usr/bin/openssl"},
      {.label = "git",
       .needs = {"/usr/bin/git", "/usr/lib/git-core/git-sh-i18n--envsubst"},
       .stage =
           [](std::string const& app) {
             MakeDir(app);
             // The whole exec path is copied, and the git program inside it is the entry.
             CopyTree("/usr/lib/git-core", app + "/git-core");
             return std::string("git-core/git");
           },
       .packOptions = {"--env", "GIT_EXEC_PATH={dir}/git-core"},
       // A clone runs git-upload-pack, a link in the exec path; envsubst is
       // a program of its own there.
       .runs = {{{"--version"}, std::nullopt},
                {{"init", "-q", "/tmp/apps/repo"}, ""},
                {{"-C", "/tmp/apps/repo", "-c", "user.name=nestbox", "-c", "user.email=n@example.org",
                  "commit", "-q", "--allow-empty", "-m", "packed"},
                 ""},
                {{"clone", "-q", "--no-local", "file:///tmp/apps/repo", "/tmp/apps/clone"}, ""},
                {{"-C", "/tmp/apps/clone", "log", "--format=%s"}, "packed\n"},
                {{"sh-i18n--envsubst", "--variables", "GIT_DIR is $HOME"}, "HOME\n"}},
       .systemProgram = "/usr/bin/git",
       .hidden = {"/usr/lib/git-core", "/usr/share/git-core"}},
      {.label = "imagemagick-convert",
       .needs = {MAGICK_PROGRAM, MAGICK_LIBRARY_DIR},
       .stage =
           [](std::string const& app) {
             CopyInto(MAGICK_PROGRAM, app, "convert");
             CopyTree(std::string(MAGICK_LIBRARY_DIR) + "/modules-Q16", app + "/modules");
             // config must exist before the two CopyTree calls merge into it.
             MakeDir(app + "/config");
             CopyTree("/etc/ImageMagick-6", app + "/config");
             CopyTree(std::string(MAGICK_LIBRARY_DIR) + "/config-Q16", app + "/config");
             return std::string("convert");
           },
       .packOptions = {"--env", "MAGICK_CODER_MODULE_PATH={dir}/modules/coders",
                       "--env", "MAGICK_CODER_FILTER_PATH={dir}/modules/filters",
                       "--env", "MAGICK_CONFIGURE_PATH={dir}/config"},
       // The limits come from the configuration's policy; the gradient and
       // the PPM writer are coder modules.
       .runs = {{{"-list", "resource"}, std::nullopt},
                {{"-size", "4x3", "gradient:red-blue", "-depth", "8", "ppm:-"}, std::nullopt}},
       .systemProgram = MAGICK_PROGRAM,
       .hidden = {"/etc/ImageMagick-6", "/usr/share/ImageMagick-6"}},
  };
}

class PackRealProgram : public ::testing::TestWithParam<Program> {};

// Failure messages and case listings print just the label instead of the struct's raw bytes.
void PrintTo(Program const& program, std::ostream* out) { *out << program.label; }

TEST_P(PackRealProgram, RunsWithOnlyTheCLibraryOnTheMachine) {
  Program const& program = GetParam();
#ifdef NESTBOX_SANITIZED
  GTEST_SKIP() << "a sanitized launcher needs the sanitizer runtimes, which this machine lacks by design";
#endif
  // Skips rather than fails on a machine that lacks the program or its data.
  for (std::string const& need : program.needs) {
    if (::access(need.c_str(), R_OK) != 0) GTEST_SKIP() << need << " is not installed";
  }
  ScratchDir const scratch;
  std::string const app = scratch / "app";
  std::string const entry = program.stage(app);
  // The packer gets the common options, then the case's own options, and the application directory
  // last.
  std::vector<std::string> arguments = {"--collect-libs", "--entry", entry, "--output",
                                        scratch / "program"};
  arguments.insert(arguments.end(), program.packOptions.begin(), program.packOptions.end());
  arguments.push_back(app);
  RunResult const pack = RunPack(arguments);
  ASSERT_EQ(pack.status, 0) << pack.err;

  // Computed on the host, while the system program still has its libraries and data. expected[i]
  // belongs to runs[i].
  std::vector<std::string> expected;
  for (auto const& [args, output] : program.runs) {
    if (output) {
      expected.push_back(*output);
      continue;
    }
    std::vector<std::string> argv = {program.systemProgram};
    if (program.systemPrefix) {
      std::vector<std::string> const prefix = program.systemPrefix(app);
      argv.insert(argv.end(), prefix.begin(), prefix.end());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult const system = RunProgram(argv);
    // A failing host run stops the test, so a host-side problem is never reported as a packer
    // fault.
    ASSERT_EQ(system.status, 0) << system.err;
    expected.push_back(system.out);
  }

  WriteFile(scratch / "input.txt", INPUT_TEXT);
  CLibraryOnlyOptions options;
  options.hidden = program.hidden;
  options.install = {{scratch / "program", INSTALLED, 0755},
                     {scratch / "input.txt", INPUT_IN_SANDBOX, 0644}};
  std::string reason;
  // A null result with a reason means the machine could not be set up. The test is then skipped,
  // not failed.
  std::unique_ptr<CLibraryOnlyMachine> const machine =
      CLibraryOnlyMachine::Enter(scratch.path(), options, &reason);
  if (!machine) GTEST_SKIP() << reason;

  // The machine is what it should be: the system's program cannot start.
  nestbox::sandbox::SpawnOptions system;
  system.argv = {program.systemProgram, "--version"};
  nestbox::sandbox::Process systemRun = nestbox::sandbox::Process::Spawn(system);
  // Any outcome other than a clean exit 0 passes this check.
  EXPECT_NE(systemRun.Wait(), nestbox::sandbox::Outcome::Exited(0));

  // The runs go in order and can depend on each other: the git clone and log need the repository
  // made by the earlier init and commit.
  for (std::size_t i = 0; i < program.runs.size(); ++i) {
    SCOPED_TRACE(i);
    nestbox::sandbox::SpawnOptions run;
    run.argv = {INSTALLED};
    run.argv.insert(run.argv.end(), program.runs[i].args.begin(), program.runs[i].args.end());
    nestbox::sandbox::Process process = nestbox::sandbox::Process::Spawn(run);
    EXPECT_EQ(process.Wait(), nestbox::sandbox::Outcome::Exited(0)) << process.Stderr();
    // Output must match byte for byte. For curl's second run, that is INPUT_TEXT.
    EXPECT_EQ(process.Stdout(), expected[i]);
  }
}

// The label becomes the case name, with every character that is not a letter or digit replaced by
// '_'. For example, "python3.11" becomes "python3_11".
std::string CaseName(::testing::TestParamInfo<Program> const& info) {
  std::string name;
  // The cast to unsigned char keeps bytes above 127 out of isalnum's undefined range.
  for (char const c : std::string(info.param.label)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// Each element of Programs() becomes one case, named by CaseName.
INSTANTIATE_TEST_SUITE_P(Machine, PackRealProgram, ::testing::ValuesIn(Programs()), CaseName);

}  // namespace
}  // namespace packtest
