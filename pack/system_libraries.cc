#include "pack/system_libraries.h"

#include "pack/glob_match.h"

namespace {

struct Group {
  char const* reason;
  std::initializer_list<char const*> patterns;
};

// Every library named here stays out of a deliverable even when the
// application needs it; the target machine's copy is used.
Group const GROUPS[] = {
    // The C library family and its loader. They are built as one with the
    // loader that the target runs every program with: a carried copy
    // mismatching it crashes at start-up, and the loader itself cannot be
    // carried at all. Every Linux target has them.
    {"part of the C library, which the target provides",
     {"libc.so.*", "libm.so.*", "libpthread.so.*", "libdl.so.*", "librt.so.*",
      "libresolv.so.*", "libutil.so.*", "libanl.so.*", "libnsl.so.*",
      "libBrokenLocale.so.*", "libmvec.so.*", "libnss_*", "libthread_db.so.*",
      "libc_malloc_debug.so.*", "libmemusage.so", "libpcprofile.so", "ld-linux*",
      "ld64.so.*"}},
    // The graphics and compute driver stack. Its user-space half must match
    // the kernel driver of the machine it runs on, so only the target's own
    // copy can work; the dispatch libraries pick that driver at run time.
    {"part of the GPU driver stack, which must match the target's kernel driver",
     {"libGL.so*", "libGLX.so*", "libGLX_*", "libGLdispatch.so*", "libOpenGL.so*",
      "libEGL.so*", "libEGL_*", "libGLESv1_CM.so*", "libGLESv2.so*", "libdrm.so*",
      "libgbm.so*", "libvulkan.so*", "libcuda.so*", "libnvidia-*"}},
};

}  // namespace

std::optional<std::string> SystemLibraryReason(std::string const& soname) {
  for (Group const& group : GROUPS) {
    for (char const* pattern : group.patterns) {
      if (GlobMatches(pattern, soname)) return std::string(group.reason);
    }
  }
  return std::nullopt;
}

bool IsCLibraryFamily(std::string const& soname) {
  for (char const* pattern : GROUPS[0].patterns) {
    if (GlobMatches(pattern, soname)) return true;
  }
  return false;
}
