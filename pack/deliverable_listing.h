#pragma once

#include <string>
#include <string_view>

struct ListingOptions {
  // The padding records of an aligned stream and the blocks of a
  // compressed one too.
  bool withPadding = false;
  // The modification time of every entry (--list --long).
  bool withTimes = false;
};

// The records of a contents stream in stream order, one line each, then the
// entry name:
//   d MODE NAME              a directory
//   f MODE SIZE PATH         a file; PATH is parent "/" name unless the parent is "."
//   l PATH -> TARGET         a symbolic link and its target as stored
//   h PATH => TARGET         a hard link: another name of the file TARGET
//   z STORED DECODED         a block of compressed file data (withPadding)
//   compressed DECODED bytes of file data into STORED in N blocks
//                            once, when the stream has blocks
//   entry NAME
// MODE is four octal digits; names pass through Printable. Times records are
// not lines of their own: withTimes puts each entry's time (a hard link's is
// its file's) after the fields before its path, as 2023-11-14T22:13:20.5Z
// in UTC with the nanoseconds that are not zero, or "-" for an entry that has
// none. The padding records of an aligned stream are left out unless asked
// for, so a tree lists the same aligned or not. Raises a PackError naming
// `path` when the stream does not parse.
std::string ListStream(std::string_view stream, std::string_view entryName,
                       std::string const& path, ListingOptions const& options = {});

// ListStream for the stream that the deliverable at `path` carries, found
// through its contents section. Raises a PackError naming `path` for a file
// that cannot be read or is not a deliverable.
std::string ListDeliverable(std::string const& path, ListingOptions const& options = {});
