#pragma once

#include <string>

// The launcher's end of the system log at /dev/log. One datagram socket
// serves the whole run: each entry is sent to the path, not over a
// connection, so the run makes the socket once whether or not anything
// listens, a log daemon restarted mid-run gets the entries after its
// restart, and a process that has moved into another mount namespace logs
// to that namespace's /dev/log. Where /dev/log is a stream socket (some
// syslog daemons are set up so), the entries go over one connection
// instead, each ended by a NUL byte, made again once when a send finds the
// reader gone.
//
// Used from one thread at a time; never raises.
class LogSocket {
 public:
  LogSocket() = default;
  ~LogSocket() { Close(); }
  LogSocket(LogSocket const&) = delete;
  LogSocket& operator=(LogSocket const&) = delete;

  // True when a reader took the whole frame; false (errno kept) when
  // nothing listens or the send failed.
  bool Send(std::string const& frame);
  // Lets the descriptor go; the next Send makes a new one.
  void Close();

 private:
  bool SendDatagram(std::string const& frame);
  bool SendOnStream(std::string const& frame);
  bool ConnectStream();

  int fd_ = -1;
  bool stream_ = false;  // fd_ is a connected stream socket
};
