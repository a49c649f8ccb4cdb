// An input read a piece at a time: a file, or standard input for "-".  Reading stops when the
// user cancels (Ctrl-C, SIGTERM), as every read of an input of unknown length must, also while
// it waits on a pipe or a terminal; a FIFO is opened without waiting for its writer.
#pragma once

#include <cstdint>
#include <string>

namespace jqr::cli {

class InputStream {
 public:
  static constexpr size_t kPiece = 1 << 16;

  InputStream() = default;
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // The errno when the file cannot be opened, 0 otherwise.  An input already open is closed.
  int open(const std::string& path);
  // A regular file, which can be read again from its start.
  bool regular() const { return regular_; }
  // The next piece, up to kPiece bytes; false at the end, or on a failure that error() names
  // (EINTR when the user cancelled).
  bool read(std::string& piece);
  // Whether read() would return at once, waiting at most `milliseconds` for a pipe or a
  // terminal to have something (or to end); a regular file always would.
  bool ready_within(int milliseconds) const;
  int error() const { return error_; }
  // Back to where a regular file stood when it was opened: restart() to read it all again,
  // rewind() to read no more than was read up to now.
  bool restart();
  bool rewind();
  uint64_t bytes_read() const { return read_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
  bool regular_ = false;
  int error_ = 0;
  uint64_t read_ = 0;
  uint64_t limit_ = UINT64_MAX;
  int64_t start_ = 0;  // the offset of a regular file when it was opened
};

}  // namespace jqr::cli
