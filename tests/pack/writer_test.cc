// Deliverables written from the ready launcher, held against what binutils,
// elfutils, the loader and the kernel say of them, and against the same
// application linked from the launcher library as deliverables were before.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pack/deliverable_writer.h"
#include "pack/pack_error.h"
#include "pack/ready_launcher.h"
#include "pack_test_support.h"
#include "sandbox/sandbox.h"
#include "support/unique_fd.h"

namespace packtest {
namespace {

constexpr char LOADER[] = "/lib64/ld-linux-x86-64.so.2";

struct Segment {
  std::string type;
  std::uint64_t offset = 0, address = 0, fileSize = 0, memorySize = 0;
  std::string flags;
};

std::vector<Segment> LoadSegments(std::string const& file) {
  RunResult const headers = RunProgram({"readelf", "-lW", file});
  EXPECT_EQ(headers.status, 0) << headers.err;
  std::vector<Segment> segments;
  for (std::string const& line : Lines(headers.out)) {
    std::istringstream in(line);
    Segment segment;
    std::string offset, address, physical, fileSize, memorySize;
    if (!(in >> segment.type >> offset >> address >> physical >> fileSize >> memorySize) ||
        segment.type != "LOAD") {
      continue;
    }
    // Flags are one to three words ("R", "R E", "RW"), then the alignment.
    std::vector<std::string> rest;
    for (std::string word; in >> word;) rest.push_back(word);
    rest.pop_back();
    for (std::string const& word : rest) segment.flags += word;
    segment.offset = std::stoull(offset, nullptr, 16);
    segment.address = std::stoull(address, nullptr, 16);
    segment.fileSize = std::stoull(fileSize, nullptr, 16);
    segment.memorySize = std::stoull(memorySize, nullptr, 16);
    segments.push_back(segment);
  }
  return segments;
}

// Its offset and size, from the section headers.
std::pair<std::uint64_t, std::uint64_t> ContentsSection(std::string const& file) {
  RunResult const sections = RunProgram({"readelf", "-SW", file});
  for (std::string const& line : Lines(sections.out)) {
    std::size_t const bracket = line.find(']');
    if (bracket == std::string::npos) continue;
    std::istringstream in(line.substr(bracket + 1));
    std::string name, type, address, offset, size;
    if ((in >> name >> type >> address >> offset >> size) && name == ".nestbox") {
      return {std::stoull(offset, nullptr, 16), std::stoull(size, nullptr, 16)};
    }
  }
  ADD_FAILURE() << "no .nestbox section in " << file;
  return {0, 0};
}

std::string BuildId(std::string const& file) {
  RunResult const notes = RunProgram({"readelf", "-n", file});
  std::size_t const at = notes.out.find("Build ID: ");
  if (at == std::string::npos) return "";
  return notes.out.substr(at + 10, 40);
}

// What eu-elflint finds, one finding a line; nullopt when it is missing.
std::optional<std::set<std::string>> ElflintFindings(std::string const& file) {
  RunResult const lint = RunProgram({"eu-elflint", "--gnu-ld", file});
  if (lint.status == 127) return std::nullopt;
  std::set<std::string> findings;
  for (std::string const& line : Lines(lint.out + lint.err)) findings.insert(line);
  return findings;
}

TEST(WrittenDeliverable, HasItsContentsInALastReadOnlySegmentOnAPageBoundary) {
  for (std::string const file : {HALYARD_DELIVERABLE, BOWLINE_DELIVERABLE}) {
    SCOPED_TRACE(file);
    std::vector<Segment> const segments = LoadSegments(file);
    ASSERT_GE(segments.size(), 2u);
    Segment const& last = segments.back();
    for (Segment const& segment : segments) {
      EXPECT_LE(segment.address, last.address);
      EXPECT_LE(segment.offset, last.offset);
    }
    EXPECT_EQ(last.flags, "R");
    EXPECT_EQ(last.offset % 4096, 0u);
    EXPECT_EQ(last.fileSize, last.memorySize);
    auto const [offset, size] = ContentsSection(file);
    EXPECT_EQ(offset, last.offset);
    EXPECT_EQ(size, last.fileSize);
    // The stream, its length, the entry name and its NUL fill the section.
    RunResult const list = RunPack({"--list", file});
    ASSERT_EQ(list.status, 0) << list.err;
    std::string const image = ReadFile(file);
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) {
      length = length << 8 | static_cast<unsigned char>(image[offset + i]);
    }
    std::string const entry = file.substr(file.rfind('/') + 1);
    EXPECT_EQ(size, 12 + length + entry.size() + 1);
  }
}

// Halyard's own tree packed without --classic-stream: a deliverable with
// the record table that --verify reads (section .nestbox.check) behind its
// section headers.
std::string PackWithRecordTable(ScratchDir const& scratch) {
  std::string const output = scratch / "with-table";
  RunResult const pack = RunPack({"--entry", "Halyard", "--output", output, HALYARD_APP_DIR});
  EXPECT_EQ(pack.status, 0) << pack.err;
  RunResult const sections = RunProgram({"readelf", "-SW", output});
  EXPECT_NE(sections.out.find(".nestbox.check"), std::string::npos) << sections.out;
  return output;
}

// binutils reads it without a warning, and elfutils finds nothing in it that
// it does not find in the same application linked by the linker (which
// comes down to the SystemTap notes of the static C++ runtime); with a
// record table as without.
TEST(WrittenDeliverable, PassesReadelfAndElflintAsTheLinkedOne) {
  ScratchDir const scratch;
  for (std::string const& file : {std::string(HALYARD_DELIVERABLE), PackWithRecordTable(scratch)}) {
    SCOPED_TRACE(file);
    RunResult const readelf = RunProgram({"readelf", "-lSW", file});
    EXPECT_EQ(readelf.status, 0);
    EXPECT_EQ(readelf.err, "");
    std::optional<std::set<std::string>> const written = ElflintFindings(file);
    if (!written) {
      GTEST_SKIP() << "eu-elflint is not installed (scripts/install-deps.sh installs elfutils)";
    }
    std::optional<std::set<std::string>> const linked = ElflintFindings(LINKED_HALYARD_DELIVERABLE);
    ASSERT_TRUE(linked);
    for (std::string const& finding : *written) {
      EXPECT_TRUE(linked->count(finding) == 1 || finding.find("stapsdt") != std::string::npos)
          << finding;
    }
  }
}

// The linker's --build-id=sha1 names a build by a digest of its output; the
// writer's is the SHA-1 of the whole file with the note's descriptor zeroed,
// which anyone can check with sha1sum.
TEST(WrittenDeliverable, BuildIdIsTheSha1OfTheFileWithTheIdZeroed) {
  ScratchDir const scratch;
  std::string image = ReadFile(HALYARD_DELIVERABLE);
  std::string const id = BuildId(HALYARD_DELIVERABLE);
  ASSERT_EQ(id.size(), 40u);
  std::string raw;
  for (std::size_t i = 0; i < id.size(); i += 2) {
    raw += static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16));
  }
  std::size_t const at = image.find(raw);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(image.find(raw, at + 1), std::string::npos);
  image.replace(at, raw.size(), raw.size(), '\0');
  WriteFile(scratch / "zeroed", image);
  RunResult const sum = RunProgram({"sha1sum", scratch / "zeroed"});
  EXPECT_EQ(sum.out.substr(0, 40), id);
  // Another build of different contents has another identity.
  EXPECT_NE(BuildId(BOWLINE_DELIVERABLE), id);
}

// The loader maps it and finds the C library alone.
TEST(WrittenDeliverable, TheLoaderAcceptsIt) {
  if (::access(LOADER, X_OK) != 0) GTEST_SKIP() << LOADER << " is not on this machine";
  ScratchDir const scratch;
  for (std::string const& file : {std::string(HALYARD_DELIVERABLE), PackWithRecordTable(scratch)}) {
    SCOPED_TRACE(file);
    RunResult const verify = RunProgram({LOADER, "--verify", file});
    EXPECT_EQ(verify.status, 0) << verify.err;
    RunResult const list = RunProgram({LOADER, "--list", file});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("libc.so.6"), std::string::npos) << list.out;
  }
}

// The same application written and linked: they carry the same records and,
// run by the kernel, behave the same.
TEST(WrittenDeliverable, RunsAndListsAsTheLinkedOne) {
  RunResult const written = RunPack({"--list", HALYARD_DELIVERABLE});
  RunResult const linked = RunPack({"--list", LINKED_HALYARD_DELIVERABLE});
  ASSERT_EQ(written.status, 0) << written.err;
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(written.out, linked.out);

  nestbox::sandbox::SandboxOptions options;
  options.install.push_back({HALYARD_DELIVERABLE, "/tmp/apps/Halyard", 0755});
  options.install.push_back({LINKED_HALYARD_DELIVERABLE, "/tmp/apps/Linked", 0755});
  std::string reason;
  std::unique_ptr<nestbox::sandbox::Sandbox> const sandbox =
      nestbox::sandbox::Sandbox::Enter(options, &reason);
  if (!sandbox) GTEST_SKIP() << reason;
  std::string outputs[2];
  int index = 0;
  for (std::string const deliverable : {"/tmp/apps/Halyard", "/tmp/apps/Linked"}) {
    nestbox::sandbox::SpawnOptions spawn;
    spawn.argv = {deliverable, "one", "two words"};
    nestbox::sandbox::Process process = nestbox::sandbox::Process::Spawn(spawn);
    EXPECT_EQ(process.Wait(), nestbox::sandbox::Outcome::Exited(0)) << process.Stderr();
    // Each runs from a working directory named after itself.
    std::string out = process.Stdout();
    for (std::size_t at; (at = out.find(deliverable)) != std::string::npos;) {
      out.replace(at, deliverable.size(), "/tmp/apps/DELIVERABLE");
    }
    outputs[index++] = out;
  }
  EXPECT_NE(outputs[0].find("argv[2]=two words"), std::string::npos) << outputs[0];
  EXPECT_EQ(outputs[0], outputs[1]);
}

// The machine comes from the launcher: a launcher of another machine type
// gives deliverables of that type, with no other change to the writer.
TEST(DeliverableWriter, TakesTheMachineFromTheLauncher) {
  ScratchDir const scratch;
  std::string launcher = ReadFile(READY_LAUNCHER);
  constexpr std::size_t MACHINE = 18;  // e_machine
  launcher[MACHINE] = static_cast<char>(183);  // EM_AARCH64
  launcher[MACHINE + 1] = 0;
  WriteFile(scratch / "launcher", launcher, 0755);
  ReadyLauncher const ready = ReadReadyLauncher(scratch / "launcher");
  EXPECT_EQ(ready.machine, 183);

  UniqueFd fd(::open((scratch / "out").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  // The directory record "." with mode 0755.
  std::string const streamBytes("\x01\x00\x00\x00.\x01\xed\x01\x00\x00", 10);
  WriteDeliverable(
      ready, streamBytes.size(), "run",
      [&](int out) { ASSERT_EQ(::write(out, streamBytes.data(), streamBytes.size()), 10); },
      fd.get(), scratch / "out", true);
  std::string const written = ReadFile(scratch / "out");
  EXPECT_EQ(static_cast<unsigned char>(written[MACHINE]), 183);
  RunResult const list = RunPack({"--list", scratch / "out"});
  EXPECT_EQ(list.out, "d 0755 .\nentry run\n") << list.err;
}

// A launcher that lacks the shape the writer needs is refused by name.
TEST(DeliverableWriter, RefusesWhatIsNoReadyLauncher) {
  ScratchDir const scratch;
  WriteFile(scratch / "text", "#!/bin/sh\n", 0755);
  struct Case {
    std::string path;
    std::string problem;
  };
  std::vector<Case> const cases = {
      {scratch / "text", "not an ELF file"},
      // A deliverable's contents section is full already.
      {HALYARD_DELIVERABLE, "already holds contents"},
      // A program without a contents section of its own.
      {NESTBOX_PACK_EXE, "no .nestbox section"},
  };
  for (Case const& refused : cases) {
    SCOPED_TRACE(refused.path);
    try {
      ReadReadyLauncher(refused.path);
      ADD_FAILURE() << "accepted";
    } catch (PackError const& error) {
      std::string const text = error.what();
      EXPECT_EQ(text.rfind(refused.path + ": not a ready nestbox launcher", 0), 0u) << text;
      EXPECT_NE(text.find(refused.problem), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace packtest
