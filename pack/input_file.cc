/*
 * Opens input files read-only with the flags the header describes; OpenExaminedInputFile stats the
 * opened descriptor, so the status describes that very file rather than whatever the path names
 * later.
 */
#include "pack/input_file.h"

#include <fcntl.h>

#include <cerrno>

#include "pack/pack_error.h"

UniqueFd OpenInputFile(std::string const& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    int const savedErrno = errno;
    ThrowPackErrno(path, "cannot open", savedErrno);
  }
  return fd;
}

InputFile OpenExaminedInputFile(std::string const& path) {
  InputFile file;
  file.fd = OpenInputFile(path);
  if (::fstat(file.fd.get(), &file.status) != 0) {
    int const savedErrno = errno;
    ThrowPackErrno(path, "cannot examine", savedErrno);
  }
  return file;
}
