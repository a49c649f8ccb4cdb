// Delivery of an output to the path it was given, whatever that path names: renamed into
// place, written to a stream, or copied over a file in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/private_folder.h"

namespace jqr::cli {

// How an output reaches the path it was given, as the shell's `>` and cp treat that path.
enum class Delivery : uint8_t {
  // A regular file, or none yet: written under a private name beside it (beside the final
  // target of a symbolic link) and renamed over it, so that it appears whole or not at all.
  // Another hard link to the old file keeps the old bytes.
  replace,
  // A regular file one may write in a folder one may not: written privately under TMPDIR,
  // then copied over the file in place.  Not atomic: a failed copy leaves it cut short.
  overwrite,
  // Standard output, a character or block device, a FIFO or a socket: written straight to
  // it, never renamed over and never synced.
  stream,
};

struct Destination {
  Delivery delivery = Delivery::replace;
  std::string target;  // the file written: the final target of any links, absolute; or "-"
  int error = 0;       // why it cannot be written, where that is known beforehand
};
// What `path` ("-" for standard output) names and how an output is delivered there.
Destination inspect_destination(const std::string& path);

// Where the private folder of an output to `destination` belongs: the target's folder for a
// replace, so that the output is renamed into place; empty (under TMPDIR) otherwise.
std::string private_folder_parent(const Destination& destination);

// One output on its way to its destination: given the path, it hands out a descriptor to
// write the bytes to, then puts them in place with commit(), or drops them when it goes
// without a commit.
//
//   OutputFile out;
//   if (auto error = out.open(path)) ...;   // cannot create: error->error
//   write_all(out.fd(), bytes);
//   if (auto error = out.commit()) ...;     // cannot write
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Readies the output for `path` ("-" for standard output): a private file in a private
  // folder of its own, or the stream itself, opened for writing.  A FIFO waits here for its
  // reader, as the shell's `>` does.
  std::optional<FileError> open(const std::string& path);
  // The same with the private file made in `folder`, a private folder of the caller's that
  // lies where private_folder_parent() says, for a writer that finds the file by its name.  A
  // stream then gets the file's bytes at commit().
  std::optional<FileError> open_in(const std::string& folder, const std::string& path);

  int fd() const { return fd_; }
  // The private file, or empty when the bytes go straight to a stream.
  const std::string& private_path() const { return private_path_; }
  Delivery delivery() const { return destination_.delivery; }

  // Puts the output in place: a replaced file's permissions and owner go to its successor,
  // which reaches the disk (unless `sync` is false) before it is renamed over it.  The errno
  // of a failed write, EINTR after Ctrl-C.
  std::optional<FileError> commit(bool sync = true);
  // Throws the output away; a stream keeps whatever it was sent.
  void drop();

 private:
  std::optional<FileError> open_at(const std::string& folder);
  std::optional<FileError> open_stream();
  std::optional<FileError> put_in_place(bool sync);
  std::optional<FileError> copy_out(bool sync);
  FileError failure(int error) const { return FileError{error, path_}; }

  std::string path_;  // as the caller named it, for messages
  Destination destination_;
  WorkDir own_folder_;
  std::string private_path_;
  int fd_ = -1;
  int target_fd_ = -1;  // the stream, or the file overwritten in place
};

}  // namespace jqr::cli
