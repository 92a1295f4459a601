/*
 * Sets the umask to 077, keeping in two globals the caller's mask from the first call so that it
 * can be put back.
 */
#include "support/private_umask.h"

#include <sys/stat.h>

namespace {

bool g_recorded = false;
mode_t g_callerUmask = 0;

}  // namespace

void UsePrivateUmask() {
  mode_t const previous = ::umask(077);
  if (!g_recorded) {
    g_callerUmask = previous;
    g_recorded = true;
  }
}

void RestoreCallerUmask() {
  if (g_recorded) ::umask(g_callerUmask);
}
