// An output written as it is made, through an OutputFile: a file appears only once it is
// whole; standard output, a device, a FIFO or a socket gets the bytes as they come.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/delivery.h"

namespace jqr::cli {

class OutputStream {
 public:
  // `path` is a path, or "-" for standard output.
  std::optional<FileError> open(const std::string& path);
  // After a failed write nothing more is written; failed() and error() say why.
  void write(std::string_view bytes);
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  // Puts a file in place; the first failure of a write or of the commit, if any.
  std::optional<FileError> commit(bool sync = true);
  Delivery delivery() const { return file_.delivery(); }
  // After a failed open: the folder is there but takes no new file.
  bool folder_refused() const { return file_.folder_refused(); }

 private:
  std::string path_;
  OutputFile file_;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace jqr::cli
