/*
 * Implements the shared test helpers: StreamBuilder encodes contents records as little-endian
 * bytes, RaisedBy and SystemErrorLine turn failures into comparable lines, small file-system
 * helpers make and probe entries, and identity helpers run code as another user in forked
 * children. Every record method is a chain of the primitive appenders String, Flag, UInt32, UInt64
 * and Raw, all of which append to bytes_ in call order, so a record's field order is the order of
 * its chain.
 */
#include "unit_support.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "sandbox/files.h"

namespace {

// Retries on EINTR and continues after partial writes; any other error or a zero-byte write stops
// silently, so a short file shows up only when it is read back.
void WriteAll(int fd, std::string const& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t const n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

StreamBuilder& StreamBuilder::Directory(std::string const& name,
                                        std::uint32_t mode) {
  // Directories are flagged 1 and files 0, while every other record kind uses a letter as its
  // flag.
  return String(name).Flag(1).UInt32(mode);
}

StreamBuilder& StreamBuilder::File(std::string const& parent,
                                   std::string const& name,
                                   std::string const& data,
                                   std::uint32_t mode) {
  // The size field equals data.size() because the bytes follow the header at once.
  return FileHeader(parent, name, data.size(), mode).Raw(data);
}

StreamBuilder& StreamBuilder::FileHeader(std::string const& parent,
                                         std::string const& name,
                                         std::uint64_t declaredSize,
                                         std::uint32_t mode) {
  // Writes the header alone, so a caller can append fewer bytes than declaredSize and cut the
  // stream inside the record.
  return String(name).Flag(0).String(parent).UInt64(declaredSize).UInt32(mode);
}

StreamBuilder& StreamBuilder::Symlink(std::string const& parent, std::string const& name,
                                      std::string const& target) {
  return String(name).Flag('L').String(parent).String(target);
}

StreamBuilder& StreamBuilder::HardLink(std::string const& parent, std::string const& name,
                                       std::string const& target) {
  return String(name).Flag('H').String(parent).String(target);
}

StreamBuilder& StreamBuilder::Times(std::string const& path, std::int64_t seconds,
                                    std::uint32_t nanoseconds) {
  // Seconds are stored as their 64-bit two's-complement pattern, so a negative time keeps its
  // bits.
  return String(path).Flag('T').UInt64(static_cast<std::uint64_t>(seconds)).UInt32(nanoseconds);
}

StreamBuilder& StreamBuilder::Setting(char kind, std::string const& name,
                                      std::string const& value) {
  return String(name).Flag(static_cast<unsigned char>(kind)).String(value);
}

StreamBuilder& StreamBuilder::PackedFile(std::string const& parent, std::string const& name,
                                         std::uint64_t size, std::uint32_t mode) {
  return String(name).Flag('C').String(parent).UInt64(size).UInt32(mode);
}

StreamBuilder& StreamBuilder::Block(std::string const& frame, std::uint64_t decodedSize) {
  // A block has an empty name; decodedSize is only a claim, written before the frame's real byte
  // length, so a test can make the two disagree.
  return String("").Flag('Z').UInt64(decodedSize).UInt64(frame.size()).Raw(frame);
}

std::string ZstdFrame(std::string const& data, FrameOptions options) {
  ZSTD_CCtx* const context = ZSTD_createCCtx();
  if (context == nullptr) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.withChecksum ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, options.withSize ? 1 : 0);
  // Sized by ZSTD_compressBound, the most a frame of this input can take, so one call completes
  // the frame; it is cut to the real size below.
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  std::size_t size = 0;
  if (options.withSize) {
    size = ZSTD_compress2(context, frame.data(), frame.size(), data.data(), data.size());
  } else {
    // Streamed, as a producer that does not know the length ahead would.
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    ZSTD_outBuffer output{frame.data(), frame.size(), 0};
    // With ZSTD_e_end and a bound-sized output buffer the frame ends in this call; on success the
    // return counts bytes still to flush, so the frame's length is taken from output.pos.
    size = ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
    if (!ZSTD_isError(size)) size = output.pos;
  }
  // Freed before the error check, so the context is released on failure too.
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

StreamBuilder& StreamBuilder::String(std::string const& text) {
  // A 4-byte length, then the text: "ab" becomes 02 00 00 00 'a' 'b'.
  return UInt32(static_cast<std::uint32_t>(text.size())).Raw(text);
}

StreamBuilder& StreamBuilder::Flag(unsigned char value) {
  bytes_.push_back(static_cast<char>(value));
  return *this;
}

StreamBuilder& StreamBuilder::UInt32(std::uint32_t value) {
  // Lowest byte first: mode 0755 (0x1ED) is written as ED 01 00 00.
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
  return *this;
}

StreamBuilder& StreamBuilder::UInt64(std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
  return *this;
}

StreamBuilder& StreamBuilder::Raw(std::string const& bytes) {
  bytes_ += bytes;
  return *this;
}

void Must(int result, char const* call) {
  // errno is read straight after the failed step, and the step's name becomes the message.
  if (result != 0) throw std::system_error(errno, std::generic_category(), call);
}

// std::system_error derives from std::runtime_error, so it must be caught first; the typeid test
// then keeps classes derived from runtime_error apart from the plain class.
std::string RaisedBy(std::function<void()> const& call) {
  try {
    call();
    return "";
  } catch (std::system_error const& error) {
    // SystemErrorLine builds this same shape for errors in the generic category, so a test can
    // compare against it directly.
    return "system_error " + std::string(error.code().category().name()) +
           " " + std::to_string(error.code().value()) + ": " + error.what();
  } catch (std::exception const& error) {
    if (typeid(error) == typeid(std::runtime_error)) {
      return "runtime_error: " + std::string(error.what());
    }
    return "other " + std::string(typeid(error).name()) + ": " + error.what();
  } catch (...) {
    return "other: not a standard exception";
  }
}

std::string SystemErrorLine(int errorNumber, std::string const& message) {
  return "system_error generic " + std::to_string(errorNumber) + ": " +
         message + ": " + std::strerror(errorNumber);
}

std::string RuntimeErrorLine(std::string const& message) {
  return "runtime_error: " + message;
}

int ModeOf(std::string const& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return -1;
  // Keeps permission, set-id and sticky bits and drops the file type; lstat reports a link's own
  // mode.
  return static_cast<int>(status.st_mode & 07777);
}

bool Exists(std::string const& path) {
  struct stat status;
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &status) == 0;
}

std::string ReadWholeFile(std::string const& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

void WriteWholeFile(std::string const& path, std::string const& data,
                    int mode) {
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  WriteAll(fd, data);
  ::close(fd);
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void MakeDirectory(std::string const& path, int mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw std::system_error(errno, std::generic_category(), path);
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void MakeSymlink(std::string const& target, std::string const& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), path);
  }
}

int CountOpenFds() {
  // Counts the entries listed under /proc/self/fd, for comparing counts before and after a call.
  return static_cast<int>(nestbox::sandbox::ListDir("/proc/self/fd").size());
}

int CountDeletedFds() {
  int deleted = 0;
  for (auto const& name : nestbox::sandbox::ListDir("/proc/self/fd")) {
    // readlink does not add a terminator; the zeroed buffer with one byte spare keeps text ending
    // at the link's end.
    char target[4096] = {};
    std::string const link = "/proc/self/fd/" + name;
    if (::readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
    std::string const text = target;
    std::string const suffix = " (deleted)";
    // Linux shows a descriptor of a removed file with this suffix on its /proc link.
    if (text.size() >= suffix.size() &&
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      ++deleted;
    }
  }
  return deleted;
}

bool BecomeUser(uid_t uid, gid_t gid) { return BecomeUser(uid, uid, gid); }

bool BecomeUser(uid_t realUid, uid_t effectiveUid, gid_t gid) {
  // Supplementary groups and the gid go before the uid, because once the uid is dropped the
  // process can no longer change them; the first failure stops the chain. Effective and saved uids
  // both become effectiveUid, so only the real uid can differ.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(realUid, effectiveUid, effectiveUid) == 0;
}

bool CanReach(uid_t uid, std::string const& path) {
  ChildResult const child = RunInChild([&] {
    if (!BecomeUser(uid, uid)) return std::string("cannot drop");
    // access checks with the real uid, which here equals the effective one.
    return std::string(::access(path.c_str(), F_OK) == 0 ? "yes" : "no");
  });
  // Anything but "yes", including "cannot drop" or an uncaught exception, counts as unreachable.
  return child.output == "yes";
}

ChildResult RunInChild(std::function<std::string()> const& body) {
  return nestbox::sandbox::RunInChild([&] {
    std::string output;
    // RaisedBy inside the child keeps any exception from leaving the forked body; an empty result
    // means body returned normally.
    std::string const raised = RaisedBy([&] { output = body(); });
    return raised.empty() ? output : "uncaught: " + raised;
  });
}
