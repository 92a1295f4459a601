#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "fips/prepare_openssl.h"
#include "launcher/child_process.h"
#include "launcher/exit_status.h"
#include "support/system_error.h"
#include "support/unique_fd.h"

namespace {

off_t SizeOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) ThrowSystemError("Failed to examine OpenSSL configuration");
  return status.st_size;
}

}  // namespace

// The configuration names the FIPS section from here on. Should the tool
// fail, or write nothing, that section is not there, and OpenSSL then falls
// back to its default provider without a word to the application: MD5 and
// every other algorithm outside FIPS would work. So the run stops instead.
void GenerateFipsConfig(std::string toolPath, std::string modulePath,
                        std::string configPath) {
  // Opened here, not in the child, so that what the tool appended can be
  // measured on the very file it went to.
  UniqueFd const config(
      ::open(configPath.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!config) ThrowSystemError("Failed to open OpenSSL configuration");
  off_t const sizeBefore = SizeOf(config.get());

  InstallForwardingHandlers();
  char fipsinstall[] = "fipsinstall";
  char quiet[] = "-quiet";
  char module[] = "-module";
  char* const argv[] = {toolPath.data(), fipsinstall, quiet, module,
                        modulePath.data(), nullptr};

  if (ForkChild() == 0) {
    if (config.get() == STDOUT_FILENO) {
      // Our standard output was closed and the file took its number.
      ::fcntl(config.get(), F_SETFD, 0);
    } else {
      // dup2 fails only for a bad descriptor, and this one is open.
      ::dup2(config.get(), STDOUT_FILENO);
    }
    ::execv(toolPath.c_str(), argv);
    ::_exit(EXIT_EXEC_FAILED);
  }
  int const status = WaitForChild();
  if (status != 0) {
    throw std::runtime_error("OpenSSL tool has exited with exit code " +
                             std::to_string(status));
  }
  if (SizeOf(config.get()) == sizeBefore) {
    throw std::runtime_error("OpenSSL tool has written no FIPS module configuration");
  }
}
