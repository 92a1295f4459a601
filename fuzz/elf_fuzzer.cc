// libFuzzer target: any byte string as an ELF file that --collect-libs reads
// and as the loader cache it searches. Each reader either answers or, for an
// ELF file, raises a PackError; none reads past the file or allocates more
// than a small multiple of its size (libFuzzer's -rss_limit_mb catches that).

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/target_folder.h"
#include "pack/elf_dynamic.h"
#include "pack/ld_so_cache.h"
#include "pack/pack_error.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static nestbox::fuzz::TargetFolder folder;
  std::string const input = folder.Reset() + "/input";
  nestbox::fuzz::WriteInputFile(input, data, size);
  try {
    ReadElfDynamic(input);
  } catch (PackError const&) {
  }
  ReadLdSoCache(input);
  folder.CheckNothingElseChanged();
  return 0;
}
