// libFuzzer target: any byte string as a contents stream, extracted into an
// empty folder and then verified against what that left. Each walk either
// completes or raises "Invalid contents buffer" or a system error; nothing
// is written outside the folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "contents/contents_reader.h"
#include "fuzz/target_folder.h"
#include "support/unique_fd.h"
#include "workdir/extracted_app.h"

namespace {

void Walk(char const* data, std::size_t size, int dirFd, bool verifyOnly) {
  try {
    ExtractedApp::ExtractContents(ContentsReader(data, data + size), dirFd, verifyOnly);
  } catch (std::system_error const&) {
    // A name the file system refuses, a link on the way, a missing parent.
  } catch (std::runtime_error const& error) {
    if (std::strcmp(error.what(), "Invalid contents buffer") != 0) {
      std::fprintf(stderr, "unexpected error: %s\n", error.what());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static nestbox::fuzz::TargetFolder folder;
  // Only the owner's bits of stored modes apply; keep them as stored.
  ::umask(0);
  std::string const& target = folder.Reset();
  UniqueFd dirFd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) std::abort();
  auto const* bytes = reinterpret_cast<char const*>(data);
  Walk(bytes, size, dirFd.get(), false);
  Walk(bytes, size, dirFd.get(), true);
  folder.CheckNothingElseChanged();
  return 0;
}
