#pragma once

#include <string>

// A second, opt-in channel for the launcher's messages, for machines where
// nothing reads the system log (containers, minimal systems). With
// NESTBOX_TRACE set to a non-empty value, each message is also written to
// standard error as one line "kolvonestbox[PID]: TEXT"; without it, nothing
// is ever written there.

bool TraceEnabled();

// Writes the line, which ends with '\n', to standard error in one write
// where the pipe or terminal takes it whole. A write that fails is given
// up. Never raises and keeps errno.
void WriteErrorLine(std::string const& line);

// Writes the line when tracing is on. Never raises and keeps errno.
void Trace(char const* text);
void Trace(std::string const& text);
