// Prints the build identity that the running program reads from its own
// program headers, in hexadecimal, or "error: " and what the reader raised.
// The unit tests link it with several build-id options.

#include <cstdio>
#include <exception>

#include "contents/build_identity.h"

int main() {
  try {
    std::printf("%s\n", HexText(OwnBuildIdentity()).c_str());
  } catch (std::exception const& error) {
    std::printf("error: %s\n", error.what());
  }
  return 0;
}
