#include "fips_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "sandbox/files.h"
#include "support/unique_fd.h"

namespace nestbox::fips_test {

namespace {

using Clock = std::chrono::steady_clock;

// How long anything may take before a helper calls it hung. A guard against
// hangs only, far above what any case needs.
constexpr std::chrono::seconds HANG_GUARD{60};

[[noreturn]] void Fail(int savedErrno, std::string const& what) {
  throw std::system_error(savedErrno, std::generic_category(), what);
}

// Retries on EINTR and resumes after short writes. A zero-byte write counts as failure, so the
// loop cannot spin forever.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t const n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string StandInSection(std::string_view moduleBytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char const byte : moduleBytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016" PRIx64, hash);
  return std::string("[fips_sect]\n") + "activate = 1\n" +
         "module-digest = fnv1a64:" + digest + "\n";
}

std::vector<std::vector<std::string>> StandInCalls(std::string const& recordPath) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(recordPath);
  std::vector<std::string>* current = nullptr;
  // A missing record file fails the first getline, so the result is empty.
  for (std::string line; std::getline(in, line);) {
    if (line == "call") {
      current = &calls.emplace_back();
    } else if (line == "end") {
      current = nullptr;
    } else if (current != nullptr) {
      current->push_back(line);
    } else {
      // A stray line becomes its own one-element call, so comparisons fail visibly instead of
      // dropping it.
      calls.push_back({"outside a call: " + line});
    }
  }
  return calls;
}

std::vector<std::string> ExpectedStandInCall(std::string const& workDir,
                                             std::optional<std::string> const& libraryPath,
                                             std::vector<std::string> const& inherited) {
  std::vector<std::string> lines{
      "argv[0]=" + workDir + "/openssl",
      "argv[1]=fipsinstall",
      "argv[2]=-quiet",
      "argv[3]=-module",
      "argv[4]=" + workDir + "/fips.so",
      libraryPath ? "env.LD_LIBRARY_PATH=" + *libraryPath : "unset.LD_LIBRARY_PATH",
      "unset.NESTBOX_PATH",
      "unset.NESTBOX_UNPACKED_PATH",
      "stdout=" + workDir + "/openssl.cnf",
  };
  for (std::string const& target : inherited) lines.push_back("inherited=" + target);
  return lines;
}

std::string Snapshot(std::string const& root) { return sandbox::SnapshotTree(root); }

std::string ReadHostFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(errno, "open " + path);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

void WriteHostFile(std::string const& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) Fail(errno, "create " + path);
  if (!WriteAll(fd.get(), data)) Fail(errno, "write " + path);
  // fchmod is needed because open's mode is filtered by the umask and ignored when the file
  // already exists.
  if (::fchmod(fd.get(), mode) != 0) Fail(errno, "fchmod " + path);
}

void CopyHostFile(std::string const& from, std::string const& to, mode_t mode) {
  WriteHostFile(to, ReadHostFile(from), mode);
}

bool WaitForFile(std::string const& path) {
  auto const deadline = Clock::now() + HANG_GUARD;
  while (Clock::now() < deadline) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The gid is taken equal to the uid. Groups are set before the uid because dropping the uid first
// would remove the privilege to change them. && stops at the first failing call.
bool BecomeUser(uid_t uid) {
  gid_t const gid = static_cast<gid_t>(uid);
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

}  // namespace nestbox::fips_test
