#include "contents/contents_record.h"

std::string ContentsRecord::Path() const {
  if (isDirectory || parent == ".") return name;
  return parent + "/" + name;
}

bool ReadContentsRecord(ContentsReader& reader, ContentsRecord& record) {
  if (reader.IsEnd()) return false;
  reader.ReadString(record.name);
  record.isDirectory = reader.ReadBool();
  if (record.isDirectory) {
    record.parent.clear();
    record.size = 0;
    record.mode = reader.ReadUInt32();
    record.data = nullptr;
    return true;
  }
  reader.ReadString(record.parent);
  record.size = reader.ReadUInt64();
  record.mode = reader.ReadUInt32();
  record.data = reader.ReadBinary(record.size);
  return true;
}
