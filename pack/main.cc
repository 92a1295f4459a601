// nestbox-pack: makes deliverables out of application directories, lists
// what a deliverable carries, unpacks it for inspection and verifies it.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/block_compressor.h"
#include "pack/command_line.h"
#include "pack/deliverable_extraction.h"
#include "pack/deliverable_listing.h"
#include "pack/deliverable_verification.h"
#include "pack/entry_settings.h"
#include "pack/pack_config.h"
#include "pack/pack_error.h"
#include "pack/packer.h"
#include "pack/printable.h"
#include "pack/scratch_cleanup.h"
#include "pack/source_date_epoch.h"

namespace {

// Printed as it stands by --help; the exit statuses it lists are those that main and Run return.
constexpr char USAGE[] =
    "Usage:\n"
    "  nestbox-pack [OPTIONS] --entry NAME --output FILE [--depfile FILE.d] APPDIR\n"
    "  nestbox-pack [OPTIONS] --entry NAME --emit-asm FILE.S [--depfile FILE.d] APPDIR\n"
    "  nestbox-pack [OPTIONS] --entry NAME --print-libs APPDIR\n"
    "  nestbox-pack --list FILE [--all] [--long]\n"
    "  nestbox-pack --extract FILE DIR\n"
    "  nestbox-pack --verify FILE\n"
    "  nestbox-pack --help | --version\n"
    "\n"
    "Packs the tree under APPDIR into a deliverable: one executable that carries\n"
    "the tree and, when run, unpacks it and runs NAME from it. Also shows,\n"
    "unpacks and verifies what a deliverable carries, without running it.\n"
    "\n"
    "Options:\n"
    "  --entry NAME      the entry executable, a path relative to APPDIR: an ELF\n"
    "                    executable for this machine or a script starting \"#!\"\n"
    "  --output FILE     write the deliverable FILE (replaced whole, never half-written);\n"
    "                    FILE must lie outside APPDIR and its name must not hold\n"
    "                    ':', ';' or '$'\n"
    "  --emit-asm FILE.S write the assembler file FILE.S and the contents stream\n"
    "                    FILE.S.stream that it embeds, for linking by hand with\n"
    "                    the launcher library of a nestbox build tree\n"
    "  --depfile FILE.d  with --output or --emit-asm: also write a Makefile-style\n"
    "                    depfile naming every packed file and directory\n"
    "  --exclude PATTERN leave out the files and directories (with their subtrees)\n"
    "                    whose path relative to APPDIR matches the glob PATTERN; a\n"
    "                    PATTERN without '/' is matched against every name, e.g.\n"
    "                    --exclude __pycache__ --exclude '*.a' (repeatable)\n"
    "  --classic-stream  write only directory and file records, as kits before\n"
    "                    links and times did: every symbolic link is carried as\n"
    "                    the file it points to, every hard link as a copy, and no\n"
    "                    times are kept\n"
    "  --env NAME=VALUE  set the variable NAME to VALUE for the entry (repeatable);\n"
    "                    {dir} in VALUE stands for the working directory, {{ for\n"
    "                    a '{'; LD_LIBRARY_PATH and NESTBOX_* are the launcher's\n"
    "  --env-prepend NAME=VALUE\n"
    "                    put VALUE in front of the entry's NAME, joined with ':'\n"
    "                    when the caller's NAME is set and not empty (repeatable)\n"
    "  --arg VALUE       give the entry VALUE as a fixed argument before the\n"
    "                    caller's, with the same placeholder (repeatable)\n"
    "  --collect-libs    also carry, at the top level under their sonames, the shared\n"
    "                    libraries that the carried ELF files need (transitively),\n"
    "                    found as the dynamic loader finds them; the C library family\n"
    "                    and the GPU driver stack are left to the target\n"
    "  --add-lib PATH    with --collect-libs: carry this library too (a plug-in that\n"
    "                    the program opens with dlopen) and what it needs, even from\n"
    "                    the GPU driver stack, which it overrides (repeatable)\n"
    "  --exclude-lib GLOB\n"
    "                    with --collect-libs: leave out libraries whose soname\n"
    "                    matches GLOB (repeatable)\n"
    "  --align           start the data of every file of 4 KiB or more at a multiple\n"
    "                    of 4 KiB in the deliverable (at most 4 KiB more per such\n"
    "                    file, plus a few bytes), so that a run on XFS, btrfs or\n"
    "                    another file system with shared extents, in a working\n"
    "                    directory on the deliverable's own file system, shares\n"
    "                    those files' blocks instead of copying them\n"
    "  --compress[=LEVEL]\n"
    "                    store file data compressed with zstd at LEVEL (1 to 19,\n"
    "                    default 19) in blocks of 4 MiB, each with a checksum that\n"
    "                    every fresh run checks; lower levels pack faster\n"
    "  --print-libs      print one line per needed library: carried (from where),\n"
    "                    then excluded (why), then missing (needed by whom);\n"
    "                    writes nothing;\n"
    "                    exit status 0 when nothing is missing, 1 otherwise\n"
    "  --list FILE       print the records that the deliverable FILE carries\n"
    "  --all             with --list: also print the padding records of --align and\n"
    "                    the blocks of --compress (stored and decoded sizes)\n"
    "  --long            with --list: also print each entry's modification time\n"
    "  --extract FILE DIR\n"
    "                    write what the deliverable FILE carries into DIR as a run\n"
    "                    would (owner's permission bits only); DIR must be empty\n"
    "                    or absent, and is created with mode 0700 when absent\n"
    "  --verify FILE     check every byte of the deliverable FILE against its build\n"
    "                    identity; when one differs, name the first damaged record\n"
    "                    or part (exit status 1)\n"
    "  --help            print this help and exit\n"
    "  --version         print the version and exit\n"
    "\n"
    "Environment:\n"
    "  SOURCE_DATE_EPOCH no time kept in the deliverable is later than this many\n"
    "                    seconds since 1970\n"
    "\n"
    "Files:\n"
    "  ../lib/nestbox/nestbox-launcher, from the directory of nestbox-pack:\n"
    "                    the ready launcher that every deliverable is written from;\n"
    "                    no compiler or linker runs\n"
    "\n"
    "Exit status: 0 on success, 1 when the input is refused, packing fails,\n"
    "--print-libs finds a library missing or --verify finds damage, 2 for a\n"
    "command line that is not understood or an --output inside APPDIR. SIGINT,\n"
    "SIGTERM, SIGHUP and SIGQUIT stop a pack, remove its unfinished files and\n"
    "end nestbox-pack by the same signal.\n";

// Called only when --compress is given; the conflicts are checked before the level is parsed, so
// "--compress=abc --align" reports the conflict.
int CompressionLevel(CommandLine const& line) {
  // --align keeps file data as it is in the deliverable so that it can be
  // shared; compressed data never can be. The classic stream has no blocks.
  if (line.align) throw UsageError("--compress and --align do not go together");
  if (line.classicStream) throw UsageError("--compress and --classic-stream do not go together");
  // A bare --compress leaves compressLevel empty and takes the default level.
  if (!line.compressLevel) return DEFAULT_COMPRESSION_LEVEL;
  std::string const& text = *line.compressLevel;
  int level = 0;
  // from_chars takes no '+' or leading spaces, and requiring end to reach the text's end refuses
  // trailing characters, e.g. "19x" stops after 19 and is refused; an empty text or an overflowing
  // number sets error.
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
  if (error != std::errc() || end != text.data() + text.size() ||
      level < MIN_COMPRESSION_LEVEL || level > MAX_COMPRESSION_LEVEL) {
    throw UsageError("--compress takes a level from " + std::to_string(MIN_COMPRESSION_LEVEL) +
                     " to " + std::to_string(MAX_COMPRESSION_LEVEL) + ", not '" +
                     Printable(text) + "'");
  }
  return level;
}

// Handles --help and --version first, whatever else is given, then one of --verify, --list and
// --extract, and otherwise packing or --print-libs. Problems with the command line are thrown as
// UsageError, which main turns into status 2.
int Run(CommandLine const& line) {
  if (line.help) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (line.version) {
    std::printf("nestbox-pack %s\n", NESTBOX_VERSION);
    return 0;
  }
  // Any single packing option marks the line as packing, so that --verify, --list and --extract
  // can refuse to be mixed with it.
  bool const packing = line.entry || line.output || line.emitAsm || line.depfile ||
                       line.collectLibs || line.printLibs || !line.addLibs.empty() ||
                       !line.excludeLibs.empty() || !line.excludes.empty() || line.align ||
                       line.classicStream || !line.settings.empty() || line.compress;
  if (line.all && !line.list) throw UsageError("--all goes with --list only");
  if (line.longListing && !line.list) throw UsageError("--long goes with --list only");
  // Counting the three options refuses any two of them as well as all three.
  if ((line.list ? 1 : 0) + (line.extract ? 1 : 0) + (line.verify ? 1 : 0) > 1) {
    throw UsageError("give only one of --list, --extract and --verify");
  }
  if (line.verify) {
    // --verify takes no operands either; the deliverable comes with the option.
    if (packing || !line.operands.empty()) {
      throw UsageError("--verify takes a deliverable and nothing else");
    }
    Verification const verification = VerifyDeliverable(*line.verify);
    if (!verification.intact) {
      std::fprintf(stderr, "nestbox-pack: %s\n", verification.message.c_str());
      return 1;
    }
    std::printf("%s\n", verification.message.c_str());
    return 0;
  }
  if (line.list) {
    if (packing || !line.operands.empty()) {
      throw UsageError("--list takes a deliverable and nothing else");
    }
    ListingOptions listingOptions;
    listingOptions.withPadding = line.all;
    listingOptions.withTimes = line.longListing;
    std::string const listing = ListDeliverable(*line.list, listingOptions);
    std::fwrite(listing.data(), 1, listing.size(), stdout);
    return 0;
  }
  if (line.extract) {
    // --extract needs exactly one operand, the directory to write into.
    if (packing) throw UsageError("--extract takes a deliverable and a directory and nothing else");
    if (line.operands.empty()) throw UsageError("missing the directory to extract into");
    if (line.operands.size() > 1) {
      throw UsageError("unexpected argument '" + Printable(line.operands[1]) + "'");
    }
    ExtractDeliverable(*line.extract, line.operands[0]);
    return 0;
  }
  // From here on the line is a pack or --print-libs, and both need --entry and exactly one APPDIR.
  if (!line.entry) throw UsageError("missing --entry NAME");
  if (line.operands.empty()) throw UsageError("missing the application directory");
  if (line.operands.size() > 1) throw UsageError("more than one application directory given");
  std::string const& appDir = line.operands[0];
  PackOptions options;
  options.tree.excludes = line.excludes;
  options.tree.classic = line.classicStream;
  // The classic stream keeps no times, so SOURCE_DATE_EPOCH is read only for the other stream.
  if (!line.classicStream) options.tree.latestTime = SourceDateEpoch();
  options.align = line.align;
  // Without --compress, compressionLevel keeps its PackOptions default and the conflict checks of
  // CompressionLevel are not made.
  if (line.compress) options.compressionLevel = CompressionLevel(line);
  options.settings = SettingRecords(line.settings);
  // --print-libs implies collection, so the resolver sees the --add-lib and --exclude-lib given
  // with it.
  options.libraries.collect = line.collectLibs || line.printLibs;
  options.libraries.addLibs = line.addLibs;
  options.libraries.excludeLibs = line.excludeLibs;
  if (!options.libraries.collect && (!line.addLibs.empty() || !line.excludeLibs.empty())) {
    throw UsageError("--add-lib and --exclude-lib go with --collect-libs or --print-libs");
  }
  if (line.printLibs) {
    // --print-libs returns before the output check below, so it needs neither --output nor
    // --emit-asm; a true result from PrintLibraries gives status 0.
    if (line.output || line.emitAsm || line.depfile) {
      throw UsageError("--print-libs writes nothing: give no --output, --emit-asm or --depfile");
    }
    return PrintLibraries(appDir, *line.entry, options) ? 0 : 1;
  }
  // Equal has_value results refuse both a line with neither option and one with both.
  if (line.output.has_value() == line.emitAsm.has_value()) {
    throw UsageError("give exactly one of --output FILE and --emit-asm FILE.S");
  }
  // Installed only on the two paths that write files, so only a pack is stopped with its
  // unfinished files removed.
  scratch_cleanup::InstallSignalHandlers();
  if (line.output) {
    // An absent --depfile is passed as an empty path.
    PackDeliverable(appDir, *line.entry, *line.output, line.depfile.value_or(""), options);
  } else {
    EmitContentsAssembly(appDir, *line.entry, *line.emitAsm, line.depfile.value_or(""), options);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = Run(ParseCommandLine(argc, argv));
  } catch (UsageError const& error) {
    std::fprintf(stderr, "nestbox-pack: %s (see nestbox-pack --help)\n", error.what());
    // Usage errors end with status 2 and a pointer to --help; any other std::exception ends with
    // status 1 and its message alone.
    return 2;
  } catch (std::exception const& error) {
    std::fprintf(stderr, "nestbox-pack: %s\n", error.what());
    return 1;
  }
  // Standard output is buffered, so a failed write may only show at the flush; checking here turns
  // it into status 1 even after Run succeeded.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "nestbox-pack: cannot write to standard output: %s\n",
                 std::strerror(errno));
    return 1;
  }
  return status;
}
