#include "support/log_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char LOG_PATH[] = "/dev/log";

sockaddr_un LogAddress() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, LOG_PATH, sizeof LOG_PATH);
  return address;
}

}  // namespace

bool LogSocket::Send(std::string const& frame) {
  int const savedErrno = errno;
  bool const taken = stream_ ? SendOnStream(frame) : SendDatagram(frame);
  errno = savedErrno;
  return taken;
}

void LogSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  stream_ = false;
}

bool LogSocket::SendDatagram(std::string const& frame) {
  if (fd_ < 0) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
  }
  sockaddr_un const address = LogAddress();
  ssize_t sent;
  do {
    // Blocks while the reader's queue is full, as the C library's syslog
    // does: an entry is never dropped for a busy reader.
    sent = ::sendto(fd_, frame.data(), frame.size(), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr const*>(&address), sizeof address);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return static_cast<size_t>(sent) == frame.size();
  // ENOENT or ECONNREFUSED: nothing listens, and the next entry tries again.
  if (errno != EPROTOTYPE) return false;
  Close();
  return SendOnStream(frame);
}

bool LogSocket::SendOnStream(std::string const& frame) {
  // A reader that went away (a restarted daemon) gets one new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0 && !ConnectStream()) return false;
    // The NUL that ends the string ends the entry: a stream has no other
    // boundaries.
    char const* data = frame.c_str();
    size_t left = frame.size() + 1;
    while (left > 0) {
      ssize_t const sent = ::send(fd_, data, left, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) break;
      data += sent;
      left -= static_cast<size_t>(sent);
    }
    if (left == 0) return true;
    // A frame cut short is lost either way; what is still to come goes
    // over the new connection.
    Close();
  }
  return false;
}

bool LogSocket::ConnectStream() {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_un const address = LogAddress();
  if (::connect(fd_, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
    // Gone, or a datagram socket again: the next entry starts over.
    Close();
    return false;
  }
  stream_ = true;
  return true;
}
