// Reading an input piece by piece, with the cancel flag looked at before every read and while
// a read waits.
#include "common/input_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/file_io.h"
#include "common/interrupts.h"

namespace jqr::cli {

InputStream::~InputStream() {
  // Only a descriptor that open() obtained itself is closed; standard input stays open for the
  // rest of the process.
  if (owned_) ::close(fd_);
}

int InputStream::open(const std::string& path) {
  if (owned_) ::close(fd_);
  owned_ = false;
  start_ = 0;
  error_ = 0;
  read_ = 0;
  limit_ = UINT64_MAX;
  if (path == "-") {
    fd_ = STDIN_FILENO;
  } else {
    fd_ = open_for_copy(path);
    if (fd_ < 0) return errno;
    owned_ = true;
  }
  struct stat info;
  const bool known = ::fstat(fd_, &info) == 0;
  if (known && S_ISDIR(info.st_mode)) {  // no input, as the filter tells a folder (3)
    if (owned_) ::close(fd_);
    owned_ = false;
    fd_ = -1;
    return EISDIR;
  }
  regular_ = known && S_ISREG(info.st_mode);
  // Standard input redirected from a file may already stand past byte 0, so restart() returns to
  // this offset.
  if (regular_) start_ = ::lseek(fd_, 0, SEEK_CUR);
  if (start_ < 0) regular_ = false;
  return 0;
}

bool InputStream::ready_within(int milliseconds) const {
  if (regular_ || fd_ < 0) return true;
  pollfd wanted{.fd = fd_, .events = POLLIN, .revents = 0};
  return ::poll(&wanted, 1, milliseconds) != 0;  // an error is for read() to tell
}

bool InputStream::read(std::string& piece) {
  // read_ never passes limit_, so the subtraction cannot wrap. After rewind() at 70000 bytes, full
  // reads ask for 65536, then 4464, then 0, which skips the loop and reports the end.
  piece.resize(static_cast<size_t>(std::min<uint64_t>(kPiece, limit_ - read_)));
  while (!piece.empty()) {
    if (interrupted() || !wait_readable(fd_)) {
      error_ = EINTR;
      break;
    }
    const ssize_t n = ::read(fd_, piece.data(), piece.size());
    if (n > 0) {
      piece.resize(static_cast<size_t>(n));
      read_ += static_cast<uint64_t>(n);
      return true;
    }
    if (n == 0) break;
    // open_for_copy() opens with O_NONBLOCK, so EAGAIN means nothing has come yet; the loop goes
    // back to waiting.
    if (errno == EINTR || errno == EAGAIN) continue;
    error_ = errno;
    break;
  }
  // End and failure both leave the piece empty; only error_ tells them apart.
  piece.clear();
  return false;
}

bool InputStream::restart() {
  if (!regular_ || ::lseek(fd_, start_, SEEK_SET) != start_) return false;
  limit_ = UINT64_MAX;
  read_ = 0;
  error_ = 0;
  return true;
}

bool InputStream::rewind() {
  // Taken first, because restart() zeroes read_ and lifts the limit.
  const uint64_t limit = read_;
  if (!restart()) return false;
  limit_ = limit;
  return true;
}

}  // namespace jqr::cli
