#pragma once

#include <optional>
#include <string>
#include <vector>

// The options and operands of nestbox-pack, as given; which combinations
// make sense is for the caller to judge.
struct CommandLine {
  bool help = false;
  bool version = false;
  std::optional<std::string> entry;
  std::optional<std::string> output;
  std::optional<std::string> emitAsm;
  std::optional<std::string> depfile;
  std::optional<std::string> list;
  std::optional<std::string> extract;
  std::optional<std::string> verify;
  bool collectLibs = false;
  bool printLibs = false;
  bool align = false;
  // --compress, and the LEVEL of --compress=LEVEL as given.
  bool compress = false;
  std::optional<std::string> compressLevel;
  // With --list: the padding records too.
  bool all = false;
  // With --list: modes, sizes and times of every entry.
  bool longListing = false;
  // Directory and file records only, as earlier kits wrote them.
  bool classicStream = false;
  std::vector<std::string> addLibs;
  std::vector<std::string> excludeLibs;
  std::vector<std::string> excludes;
  // --env, --env-prepend and --arg in the order given, with their values
  // as given (an --arg may be empty).
  struct Setting {
    std::string option;
    std::string value;
  };
  std::vector<Setting> settings;
  // APPDIR, or DIR with --extract.
  std::vector<std::string> operands;
};

// Accepts "--option VALUE" and "--option=VALUE"; "--" ends the options.
// Value options may be given once, list options (--add-lib, --exclude-lib,
// --exclude) and settings (--env, --env-prepend, --arg) as often as needed. Raises a UsageError for anything else.
CommandLine ParseCommandLine(int argc, char** argv);
