#include "support/log_reader.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "support/unique_fd.h"

namespace {

constexpr char LOG_SOCKET[] = "/dev/log";

// 0 when a socket of that type connects to the log socket, else the errno.
int ConnectError(int type) {
  UniqueFd probe(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!probe) return errno;
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, LOG_SOCKET, sizeof LOG_SOCKET);
  if (::connect(probe.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace

bool SystemLogHasReader() {
  int const error = ConnectError(SOCK_DGRAM);
  // A stream socket refuses a datagram connection with EPROTOTYPE.
  if (error == EPROTOTYPE) return ConnectError(SOCK_STREAM) == 0;
  return error == 0;
}
