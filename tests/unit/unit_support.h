#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "sandbox/child.h"
#include "sandbox/files.h"
#include "sandbox/flock_watch.h"
#include "sandbox/scratch_dir.h"

#include "contents/contents_reader.h"

// Helpers shared by the unit tests. Nothing here uses GoogleTest, so forked
// children and the exec-path probe can use it without printing test output.

// A private directory (mode 0700) under this build tree's unit folder, never
// the host's /tmp; removed with everything in it at destruction.
class TempDir : public nestbox::sandbox::ScratchDir {
 public:
  TempDir() : ScratchDir(NESTBOX_UNIT_TMP, 0700) {}
};

// Sets the process's umask for as long as it lives, and puts the old one
// back however the scope ends (an ASSERT or a skip included).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(ScopedUmask const&) = delete;
  ScopedUmask& operator=(ScopedUmask const&) = delete;

 private:
  mode_t old_;
};

// Appends contents records in the stream's byte format.
class StreamBuilder {
 public:
  StreamBuilder& Directory(std::string const& name, std::uint32_t mode = 0755);
  StreamBuilder& File(std::string const& parent, std::string const& name,
                      std::string const& data, std::uint32_t mode = 0755);
  // A file record whose size field says declaredSize but whose data is only
  // what follows: for streams cut off inside a record.
  StreamBuilder& FileHeader(std::string const& parent, std::string const& name,
                            std::uint64_t declaredSize,
                            std::uint32_t mode = 0755);

  StreamBuilder& Symlink(std::string const& parent, std::string const& name,
                         std::string const& target);
  StreamBuilder& HardLink(std::string const& parent, std::string const& name,
                          std::string const& target);
  StreamBuilder& Times(std::string const& path, std::int64_t seconds,
                       std::uint32_t nanoseconds = 0);
  // A settings record: kind 'E', 'P' or 'A'.
  StreamBuilder& Setting(char kind, std::string const& name, std::string const& value);

  // A packed file record ('C'): its data lies in blocks.
  StreamBuilder& PackedFile(std::string const& parent, std::string const& name,
                            std::uint64_t size, std::uint32_t mode = 0755);
  // A block record ('Z') holding `frame`, said to decode to decodedSize.
  StreamBuilder& Block(std::string const& frame, std::uint64_t decodedSize);

  StreamBuilder& String(std::string const& text);
  StreamBuilder& Flag(unsigned char value);
  StreamBuilder& UInt32(std::uint32_t value);
  StreamBuilder& UInt64(std::uint64_t value);
  StreamBuilder& Raw(std::string const& bytes);

  std::string const& Bytes() const { return bytes_; }
  ContentsReader Reader() const {
    return ContentsReader(bytes_.data(), bytes_.data() + bytes_.size());
  }

 private:
  std::string bytes_;
};

// `data` as one zstd frame, with its size and checksum unless told not to.
struct FrameOptions {
  bool withChecksum = true;
  bool withSize = true;
};
std::string ZstdFrame(std::string const& data, FrameOptions options = {});

// What a call raised, as one comparable line: "" when it returned, else
// "system_error <category> <code>: <what>", "runtime_error: <what>" for
// exactly std::runtime_error, or "other <type>: <what>".
// For the steps that set up a case: a step that did not happen would turn a
// case that expects an error into one that tests nothing, so it throws
// (failing the case) when the call returned anything but 0.
void Must(int result, char const* call);

std::string RaisedBy(std::function<void()> const& call);
std::string SystemErrorLine(int errorNumber, std::string const& message);
std::string RuntimeErrorLine(std::string const& message);

// lstat-based probes; -1 / "" when the entry is missing.
int ModeOf(std::string const& path);
bool Exists(std::string const& path);
std::string ReadWholeFile(std::string const& path);
void WriteWholeFile(std::string const& path, std::string const& data,
                    int mode = 0600);
void MakeDirectory(std::string const& path, int mode = 0700);
void MakeSymlink(std::string const& target, std::string const& path);

using nestbox::sandbox::SnapshotTree;

int CountOpenFds();
// Descriptors of this process that name a removed file.
int CountDeletedFds();

// Drops every identity of this process to uid/gid (for forked children).
bool BecomeUser(uid_t uid, gid_t gid);
bool BecomeUser(uid_t realUid, uid_t effectiveUid, gid_t gid);
// Whether uid can reach path at all: the build tree may lie below a folder
// that only its owner can enter, and then no other user can act in it.
bool CanReach(uid_t uid, std::string const& path);
#define SKIP_UNLESS_REACHABLE_BY(uid, path)                                  \
  if (!CanReach(uid, path))                                                 \
  GTEST_SKIP() << "uid " << (uid) << " cannot reach " << (path)             \
               << ": the build tree lies below a folder private to its owner"

using nestbox::sandbox::ChildResult;

// Runs body in a forked child (see sandbox/child.h); an exception leaving
// body is reported as "uncaught: <RaisedBy line>".
ChildResult RunInChild(std::function<std::string()> const& body);

using nestbox::sandbox::WaitForBlockedFlock;
