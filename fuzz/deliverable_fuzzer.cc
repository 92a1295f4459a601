// libFuzzer target: any byte string as the file that `nestbox-pack --list`,
// `--extract` and `--verify` read. Each either succeeds or raises a
// PackError; --extract writes only into the folder it is given.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/target_folder.h"
#include "pack/deliverable_extraction.h"
#include "pack/deliverable_listing.h"
#include "pack/deliverable_verification.h"
#include "pack/pack_error.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static nestbox::fuzz::TargetFolder folder;
  std::string const& target = folder.Reset();
  // Inside the target folder, so that nothing beside it changes.
  std::string const deliverable = target + "/deliverable";
  nestbox::fuzz::WriteInputFile(deliverable, data, size);
  try {
    ListDeliverable(deliverable);
  } catch (PackError const&) {
  }
  try {
    VerifyDeliverable(deliverable);
  } catch (PackError const&) {
  }
  try {
    ExtractDeliverable(deliverable, target + "/out");
  } catch (PackError const&) {
  }
  folder.CheckNothingElseChanged();
  return 0;
}
