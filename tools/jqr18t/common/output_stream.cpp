// Writing an output piece by piece, to standard output or to a file put in place at the end.
#include "common/output_stream.h"

#include <cerrno>

#include "common/file_io.h"

namespace jqr::cli {

std::optional<FileError> OutputStream::open(const std::string& path) {
  path_ = path;
  if (auto error = file_.open(path)) return error;
  fd_ = file_.fd();
  return std::nullopt;
}

void OutputStream::write(std::string_view bytes) {
  if (error_ != 0 || fd_ < 0) return;
  if (!write_all(fd_, bytes)) error_ = errno != 0 ? errno : EIO;
}

std::optional<FileError> OutputStream::commit(bool sync) {
  if (error_ != 0) {
    file_.drop();
    return FileError{error_, path_};
  }
  return file_.commit(sync);
}

}  // namespace jqr::cli
