/*
 * Parses one record of a contents stream into a reused ContentsRecord and applies its kind's rules
 * before the caller sees it. ReadStreamRecord reads the name, a kind byte and the fields that kind
 * carries, and resets every other field. CheckRecord then refuses links that could leave the top,
 * times records with out-of-range nanoseconds or a path that does not descend, bad settings and
 * empty or oversized blocks. ReadContentsRecord skips setting records. The path helpers judge
 * paths lexically, one component at a time.
 */
#include "contents/contents_record.h"

#include <stdexcept>

#include "contents/build_record.h"
#include "contents/entry_setting_rules.h"

namespace {

constexpr std::uint32_t NANOSECONDS_PER_SECOND = 1'000'000'000;

[[noreturn]] void Invalid() { throw std::runtime_error("Invalid contents buffer"); }

// Calls visit(component) for each '/'-separated component, empty ones too.
template <typename Visit>
void ForEachComponent(std::string_view path, Visit visit) {
  for (;;) {
    auto const slash = path.find('/');
    visit(path.substr(0, slash));
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}

// Depth below the top of a path joined to the top as the launcher joins it
// (a leading slash or empty component adds nothing); -1 when it climbs out
// on the way.
int LexicalDepth(std::string_view path) {
  int depth = 0;
  ForEachComponent(path, [&](std::string_view component) {
    if (depth < 0 || component.empty() || component == ".") return;
    // Once negative, depth stays there: "a/../.." goes 1, 0, -1. "../a" is -1, not 0, because "a"
    // is ignored after the climb.
    depth += component == ".." ? -1 : 1;
  });
  return depth;
}

void CheckRecord(ContentsRecord const& record) {
  switch (record.kind) {
    case RecordKind::SYMLINK:
      if (!SymlinkStaysInside(record.Path(), record.target)) Invalid();
      return;
    case RecordKind::HARD_LINK:
      if (!IsPlainRelativePath(record.target) || NamesBuildRecord(record.target)) Invalid();
      return;
    case RecordKind::TIMES:
      // A depth of 0 is the top itself ("", "." or "a/.."), which a times record may not name.
      if (record.nanoseconds >= NANOSECONDS_PER_SECOND || LexicalDepth(record.name) <= 0) Invalid();
      return;
    case RecordKind::SET_VARIABLE:
    case RecordKind::PREPEND_VARIABLE:
      if (VariableNameProblem(record.name) || SettingValueProblem(record.target)) Invalid();
      return;
    case RecordKind::ARGUMENT:
      if (!record.name.empty() || SettingValueProblem(record.target)) Invalid();
      return;
    case RecordKind::BLOCK:
      if (!record.name.empty() || record.size == 0 || record.size > MAX_BLOCK_SIZE) Invalid();
      return;
    default:
      return;
  }
}

}  // namespace

std::string ContentsRecord::Path() const {
  // Directory and times records carry their whole path in name. Other records join parent and
  // name, with "." standing for the top: parent "a" and name "b" give "a/b".
  if (kind == RecordKind::DIRECTORY || kind == RecordKind::TIMES || parent == ".") return name;
  return parent + "/" + name;
}

bool ReadContentsRecord(ContentsReader& reader, ContentsRecord& record) {
  while (ReadStreamRecord(reader, record)) {
    if (!IsSetting(record.kind)) return true;
  }
  return false;
}

bool ReadStreamRecord(ContentsReader& reader, ContentsRecord& record) {
  if (reader.IsEnd()) return false;
  reader.ReadString(record.name);
  // The byte goes through unsigned char so values above 127 do not turn negative; any value not
  // listed below reads as a directory.
  auto const kind = static_cast<RecordKind>(static_cast<unsigned char>(*reader.PopContentImpl(1)));
  switch (kind) {
    case RecordKind::FILE:
    case RecordKind::SYMLINK:
    case RecordKind::HARD_LINK:
    case RecordKind::TIMES:
    case RecordKind::SET_VARIABLE:
    case RecordKind::PREPEND_VARIABLE:
    case RecordKind::ARGUMENT:
    case RecordKind::BLOCK:
    case RecordKind::PACKED_FILE:
      record.kind = kind;
      break;
    default:
      record.kind = RecordKind::DIRECTORY;  // every other flag, as always
  }
  record.isDirectory = record.kind == RecordKind::DIRECTORY;
  // Every field this kind does not read is reset, so nothing left from the previous record in the
  // reused struct carries into this one.
  record.parent.clear();
  record.target.clear();
  record.size = 0;
  record.mode = 0;
  record.data = nullptr;
  record.storedSize = 0;
  record.seconds = 0;
  record.nanoseconds = 0;
  switch (record.kind) {
    case RecordKind::DIRECTORY:
      record.mode = reader.ReadUInt32();
      break;
    case RecordKind::FILE:
      reader.ReadString(record.parent);
      record.size = reader.ReadUInt64();
      record.mode = reader.ReadUInt32();
      // The file's bytes stay in the stream; ReadBinary only checks that they fit and moves past
      // them.
      record.data = reader.ReadBinary(record.size);
      break;
    case RecordKind::PACKED_FILE:
      reader.ReadString(record.parent);
      record.size = reader.ReadUInt64();
      record.mode = reader.ReadUInt32();
      break;
    case RecordKind::BLOCK:
      record.size = reader.ReadUInt64();
      record.storedSize = reader.ReadUInt64();
      record.data = reader.ReadBinary(record.storedSize);
      break;
    case RecordKind::SYMLINK:
    case RecordKind::HARD_LINK:
      reader.ReadString(record.parent);
      reader.ReadString(record.target);
      break;
    case RecordKind::TIMES:
      record.seconds = static_cast<std::int64_t>(reader.ReadUInt64());
      record.nanoseconds = reader.ReadUInt32();
      break;
    case RecordKind::SET_VARIABLE:
    case RecordKind::PREPEND_VARIABLE:
    case RecordKind::ARGUMENT:
      reader.ReadString(record.target);
      break;
  }
  CheckRecord(record);
  return true;
}

bool SymlinkStaysInside(std::string_view linkPath, std::string_view target) {
  if (target.empty() || target.front() == '/' ||
      target.find('\0') != std::string_view::npos ||
      linkPath.find('\0') != std::string_view::npos) {
    return false;
  }
  // The link's own directory, as the launcher reaches it: through real
  // directories only, so its depth is the lexical one.
  auto const slash = linkPath.rfind('/');
  // For example, link "a/b/l" sits at depth 2. Target "../../x" climbs twice and stays inside,
  // while "../../../x" and "x/../.." are refused.
  int const depth = slash == std::string_view::npos ? 0 : LexicalDepth(linkPath.substr(0, slash));
  if (depth < 0) return false;
  // Climbing is allowed only before the first name: after a name, which may
  // itself be a link, ".." would climb from wherever that link leads.
  int climbed = 0;
  bool named = false;
  bool inside = true;
  ForEachComponent(target, [&](std::string_view component) {
    if (component == "..") {
      // The && short-circuits, so climbed stops counting once inside is false. A ".." after any
      // name fails even where it would land inside.
      inside = inside && !named && ++climbed <= depth;
    } else if (!component.empty() && component != ".") {
      named = true;
    }
  });
  return inside;
}

bool IsPlainRelativePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  bool plain = true;
  ForEachComponent(path, [&](std::string_view component) {
    // Empty components count too, so a leading, doubled or trailing slash makes the path not
    // plain.
    plain = plain && !component.empty() && component != "." && component != "..";
  });
  return plain;
}
