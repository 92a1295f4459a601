#include "contents/build_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "contents/build_identity.h"
#include "support/private_to_user.h"
#include "support/system_error.h"
#include "support/unique_fd.h"
#include "support/write_all.h"

namespace {

constexpr char MISMATCH[] = "Build record does not match";

}  // namespace

std::string BuildRecordText(std::string_view identity) {
  return HexText(identity) + "\n";
}

void WriteBuildRecord(int dirFd, std::string_view identity) {
  std::string const text = BuildRecordText(identity);
  // O_EXCL: whatever stands at the name already, a link included, is not
  // written through; in a directory this run has just made there is nothing.
  UniqueFd file(::openat(dirFd, BUILD_RECORD_NAME,
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
  if (!file) ThrowSystemError("Failed to open file");
  if (!WriteAll(file.get(), text.data(), text.size())) {
    int const savedErrno = errno;
    file.reset();
    ThrowSystemError(savedErrno, "Failed to write to file");
  }
  if (::close(file.release()) != 0) ThrowSystemError("Failed to close file");
}

void VerifyBuildRecord(int dirFd, std::string_view identity) {
  std::string const expected = BuildRecordText(identity);
  // O_NONBLOCK: a fifo at the name must not stall the run; it then fails
  // the type test below like any other entry that is not a file.
  UniqueFd file(::openat(dirFd, BUILD_RECORD_NAME,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) ThrowSystemError(MISMATCH);
  struct stat status;
  if (::fstat(file.get(), &status) != 0) ThrowSystemError(MISMATCH);
  if (!S_ISREG(status.st_mode)) ThrowSystemError(EINVAL, MISMATCH);
  if (!IsPrivateToUser(status) || status.st_nlink != 1) {
    ThrowSystemError(EPERM, MISMATCH);
  }
  if (static_cast<std::uint64_t>(status.st_size) != expected.size()) {
    ThrowSystemError(EINVAL, MISMATCH);
  }
  // One byte more than expected, so that a file that grew since the fstat
  // still shows.
  std::vector<char> found(expected.size() + 1);
  ssize_t const got = ::read(file.get(), found.data(), found.size());
  if (got < 0) ThrowSystemError(MISMATCH);
  if (static_cast<std::size_t>(got) != expected.size() ||
      std::memcmp(found.data(), expected.data(), expected.size()) != 0) {
    ThrowSystemError(EINVAL, MISMATCH);
  }
}

bool NamesBuildRecord(std::string_view relativePath) {
  // Nearly every path settles here, without the walk: the padding records of
  // an aligned deliverable are thousands of slashes each.
  if (relativePath.find(BUILD_RECORD_NAME) == std::string_view::npos) {
    return false;
  }
  // Resolution beneath the working directory follows no link, so ".." here
  // undoes the component before it, as it will on disk; a climb above the
  // top is refused there, not here.
  std::vector<std::string_view> components;
  while (!relativePath.empty()) {
    auto const slash = relativePath.find('/');
    std::string_view const component = relativePath.substr(0, slash);
    relativePath.remove_prefix(slash == std::string_view::npos ? relativePath.size()
                                                               : slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (components.empty()) return false;
      components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  return components.size() == 1 && components.front() == BUILD_RECORD_NAME;
}
