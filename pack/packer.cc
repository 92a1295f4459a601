/*
 * Drives packing. CollectApplication checks the entry name, walks the tree and checks the entry
 * and the reserved launcher file name. It then gathers or merely reports libraries, inserts
 * settings and padding, and bounds the stream size. PackDeliverable and EmitContentsAssembly
 * compress when asked, write every output into PendingFiles, and commit them only after all
 * writing is done, committing the file a build watches last. PrintLibraries repeats the walk and
 * the entry checks but only prints the library findings.
 */
#include "pack/packer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include "contents/build_record_name.h"
#include "pack/alignment.h"
#include "pack/block_compressor.h"
#include "pack/contents_assembly.h"
#include "pack/deliverable_writer.h"
#include "pack/depfile.h"
#include "pack/entry_check.h"
#include "pack/entry_settings.h"
#include "pack/library_notices.h"
#include "pack/output_checks.h"
#include "pack/output_files.h"
#include "pack/pack_error.h"
#include "pack/ready_launcher.h"
#include "pack/stream_writer.h"

namespace {

// The owner's execute bit of a file mode, in octal.
constexpr std::uint32_t OWNER_EXECUTE = 0100;

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void CheckEntryNameForm(std::string const& entryName) {
  if (entryName.empty()) {
    throw PackError("the entry executable's name is empty");
  }
  if (entryName.front() == '/') {
    ThrowPackError(entryName, "entry executable must be a path relative to the application directory");
  }
  std::string_view rest = entryName;
  // Checks one component per pass: "bin/run" passes, while "bin//run", "bin/" (an empty last
  // component) and "./run" are refused.
  for (;;) {
    std::size_t const slash = rest.find('/');
    std::string_view const component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") {
      ThrowPackError(entryName,
                     "entry executable must be a path inside the application directory "
                     "without empty, \".\" or \"..\" components");
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

void CheckEntry(std::vector<AppEntry> const& entries, std::string const& appDir,
                std::string const& entryName) {
  std::string const entryPath = appDir + "/" + entryName;
  for (AppEntry const& entry : entries) {
    // TIMES records are skipped; the first other entry whose relative path equals entryName
    // decides the outcome.
    if (entry.kind == RecordKind::TIMES || RelativePath(entry) != entryName) continue;
    if (entry.IsDirectory()) ThrowPackError(entryPath, "entry executable is not a regular file");
    std::uint32_t mode = entry.mode;
    // Anything neither a file nor a directory is a link here; stat follows it, so the checked mode
    // is that of its target.
    if (!entry.IsFile()) {
      // A link: what the run executes is the file it leads to, in the tree.
      struct stat status {};
      if (::stat(entry.sourcePath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        ThrowPackError(entryPath, "entry executable is a link to no regular file");
      }
      mode = status.st_mode;
    }
    if ((mode & OWNER_EXECUTE) == 0) {
      ThrowPackError(entryPath, "entry executable lacks the owner's execute permission");
    }
    // The format is checked only after the permission check.
    CheckEntryFormat(entry.sourcePath);
    return;
  }
  // Reached only when no entry matched entryName.
  ThrowPackError(entryPath, "entry executable does not exist");
}

void WriteStreamFile(std::vector<AppEntry> const& entries,
                     std::vector<CompressedBlock> const* blocks, PendingFile& file) {
  WriteStream(entries, blocks, file.fd(), file.finalPath());
}

void CheckNoBuildIdFile(std::vector<AppEntry> const& entries, std::string const& appDir) {
  for (AppEntry const& entry : entries) {
    // Refuses a top-level entry of that name, and also a directory of that name at any depth.
    if (entry.name == BUILD_RECORD_NAME && (entry.IsDirectory() || entry.parent == ".")) {
      ThrowPackError(appDir + "/" + BUILD_RECORD_NAME,
                     "the launcher keeps a file of this name in the working directory; "
                     "rename it or leave it out with --exclude");
    }
  }
}

// What a build must watch to pack again: every packed file and directory
// (and the targets of the links it followed), and what else went in.
std::vector<std::string> DepfileInputs(std::vector<AppEntry> const& entries,
                                       std::vector<std::string> inputs) {
  for (AppEntry const& entry : entries) {
    if (entry.sourcePath.empty()) continue;  // padding and times
    // A link carried as a link may dangle, which a build tool would take
    // for a missing input at every build; replacing it changes its
    // directory, which is listed.
    if (entry.kind == RecordKind::SYMLINK) continue;
    // Relative source paths are made absolute against the current directory; the target of a
    // followed link is added as it is stored.
    inputs.push_back(AbsolutePath(entry.sourcePath));
    if (!entry.linkTarget.empty()) inputs.push_back(entry.linkTarget);
  }
  return inputs;
}

void CheckStreamSize(std::uint64_t size, std::string const& appDir) {
  // The caller passes the size of either the compressed or the stored stream.
  if (size > MAX_STREAM_SIZE) {
    ThrowPackError(appDir, "application too large for a deliverable: its contents stream would take " +
                               std::to_string(size) + " bytes, the limit is " +
                               std::to_string(MAX_STREAM_SIZE) + " bytes");
  }
}

// The entries' file data as blocks when compressing, none otherwise.
std::optional<std::vector<CompressedBlock>> PackedBlocks(std::vector<AppEntry> const& entries,
                                                        std::string const& appDir,
                                                        PackOptions const& options) {
  // Level 0 stores data as it is, and CollectApplication has already checked that size.
  if (options.compressionLevel == 0) return std::nullopt;
  std::vector<CompressedBlock> blocks = CompressFileData(entries, options.compressionLevel);
  // A compressed stream's size is known only now, so it is checked here.
  CheckStreamSize(StreamSize(entries, &blocks), appDir);
  return blocks;
}

}  // namespace

std::vector<AppEntry> CollectApplication(std::string const& appDir, std::string const& entryName,
                                         PackOptions const& options) {
  CheckEntryNameForm(entryName);
  std::vector<AppEntry> entries = WalkAppTree(appDir, options.tree);
  CheckNoBuildIdFile(entries, appDir);
  CheckEntry(entries, appDir, entryName);
  if (options.libraries.collect) {
    std::vector<NeededLibrary> const libraries =
        NeededLibraries(appDir, entryName, entries, options.libraries);
    // The collected libraries are appended before settings and padding, so their data is placed
    // and counted like any other entry.
    AppendCollectedLibraries(entries, libraries);
    std::fputs(LeftToTargetNotice(libraries).c_str(), stderr);
  } else {
    std::fputs(UncarriedNeedsNotice(EntryNeeds(appDir, entryName, entries)).c_str(), stderr);
  }
  InsertSettingRecords(entries, options.settings);
  // Padding is computed with the contents header size as the starting offset, after every other
  // record is in place, since it depends on where each file falls.
  if (options.align) entries = WithAlignmentPadding(entries, CONTENTS_HEADER_SIZE);
  // A compressed stream's size is known once its blocks are made.
  if (options.compressionLevel == 0) CheckStreamSize(StreamSize(entries), appDir);
  return entries;
}

bool PrintLibraries(std::string const& appDirArgument, std::string const& entryName,
                    PackOptions const& options) {
  // With the slash stripped, messages and joined paths come out as "dir/name".
  std::string const appDir = WithoutTrailingSlashes(appDirArgument);
  CheckEntryNameForm(entryName);
  std::vector<AppEntry> const entries = WalkAppTree(appDir, options.tree);
  CheckEntry(entries, appDir, entryName);
  std::vector<NeededLibrary> const libraries =
      NeededLibraries(appDir, entryName, entries, options.libraries);
  std::string const text = DescribeLibraries(libraries);
  std::fwrite(text.data(), 1, text.size(), stdout);
  for (NeededLibrary const& library : libraries) {
    // Every library is printed first; the result is false if any one of them is missing.
    if (library.status == NeededLibrary::Status::MISSING) return false;
  }
  return true;
}

void PackDeliverable(std::string const& appDirArgument, std::string const& entryName,
                     std::string const& outputPath, std::string const& depfilePath,
                     PackOptions const& options) {
  std::string const appDir = WithoutTrailingSlashes(appDirArgument);
  // The output path is refused before any walking or reading starts.
  CheckOutputPath(outputPath, appDir);
  std::vector<AppEntry> const entries = CollectApplication(appDir, entryName, options);
  // The launcher is read and validated before the output file is created.
  ReadyLauncher const launcher = ReadReadyLauncher(ReadyLauncherPath());
  auto const blocks = PackedBlocks(entries, appDir, options);
  // A null pointer means the data is stored uncompressed.
  auto const* const blocksOrNone = blocks ? &*blocks : nullptr;

  PendingFile output(outputPath);
  // The stream size is passed up front, and the lambda writes the stream itself to the descriptor
  // WriteDeliverable hands it.
  WriteDeliverable(
      launcher, StreamSize(entries, blocksOrNone), entryName,
      [&](int fd) { WriteStream(entries, blocksOrNone, fd, outputPath); }, output.fd(),
      outputPath, !options.tree.classic);
  std::optional<PendingFile> depfile;
  if (!depfilePath.empty()) {
    depfile.emplace(depfilePath);
    // The depfile names the absolute output, the launcher and each packed input.
    depfile->Write(Depfile(AbsolutePath(outputPath),
                           DepfileInputs(entries, {AbsolutePath(launcher.path)})));
  }
  // The deliverable goes last, since it is what a build looks at.
  if (depfile) depfile->Commit();
  // Mode 0777, less the umask, makes the deliverable executable.
  output.Commit(0777);
}

void EmitContentsAssembly(std::string const& appDirArgument, std::string const& entryName,
                          std::string const& asmPath, std::string const& depfilePath,
                          PackOptions const& options) {
  std::string const appDir = WithoutTrailingSlashes(appDirArgument);
  std::vector<AppEntry> const entries = CollectApplication(appDir, entryName, options);
  auto const blocks = PackedBlocks(entries, appDir, options);

  // The assembler file refers to the stream by this absolute path.
  std::string const streamPath = AbsolutePath(asmPath) + ".stream";
  PendingFile stream(streamPath);
  // The stream is written before the assembler file, which names it.
  WriteStreamFile(entries, blocks ? &*blocks : nullptr, stream);
  PendingFile assembly(asmPath);
  assembly.Write(ContentsAssembly(streamPath, entryName, options.align));

  std::optional<PendingFile> depfile;
  if (!depfilePath.empty()) {
    depfile.emplace(depfilePath);
    depfile->Write(Depfile(AbsolutePath(asmPath), DepfileInputs(entries, {})));
  }
  // Everything is written before anything is renamed into place; the
  // assembler file goes last since it is what the build looks at.
  stream.Commit();
  if (depfile) depfile->Commit();
  assembly.Commit();
}
