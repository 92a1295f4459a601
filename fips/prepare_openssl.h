#pragma once

#include <string>

// Enables the OpenSSL FIPS provider in a working directory whose contents
// carry the OpenSSL tool ("openssl"), its FIPS module ("fips.so") and a
// configuration file ("openssl.cnf"): the line that names the FIPS section is
// switched on and the tool's `fipsinstall` output is appended to the file.
// When one of the three is missing it only logs that. Runs that share the
// directory take turns through "openssl.cnf.lock" in it, so their rewrites of
// the file never interleave. Raises when the turn cannot be taken or the tool
// did not append its section (GenerateFipsConfig): the entry must not start.
void PrepareOpenSsl(std::string const& dirPath);

// Rewrites the text file at path with every line equal to lineToFind replaced
// by newLine; every line ends with '\n' afterwards. The file is replaced only
// by renaming a complete copy (path + ".tmp") over it; on any failure the copy
// is removed, the original stays as it was, and the failure is logged.
// Raises nothing.
void ReplaceInFile(std::string const& path, std::string const& lineToFind,
                   std::string const& newLine);

// Runs `toolPath fipsinstall -quiet -module modulePath` with its standard
// output appended to configPath, with the signal treatment of the entry
// executable (launcher/child_process.h): forwarded signals, and the caller's
// ignored ones and SIGCHLD as the caller left them.
// Raises "Unable to start executable" when a signal ended the tool, "OpenSSL
// tool has exited with exit code N" when it failed (a module that fails its
// self-tests, a tool that cannot run or knows no `fipsinstall`), and "OpenSSL
// tool has written no FIPS module configuration" when it appended nothing:
// in each case the configuration names a FIPS section that is not there.
void GenerateFipsConfig(std::string toolPath, std::string modulePath,
                        std::string configPath);
