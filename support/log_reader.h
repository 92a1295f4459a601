#pragma once

// Whether anything reads the system log: a socket at /dev/log that takes a
// connection, of the datagram kind that syslog(3) tries first or of the
// stream kind it falls back to. Where none does (a container, a minimal
// machine), syslog drops every entry without a word.
bool SystemLogHasReader();
