// File handling of the command-line program: whole-file reads, copies that a user can stop,
// and the delivery of an output to the path it was given, whatever that path names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/private_folder.h"

namespace jqr::cli {

// `path` made absolute against the current directory; symbolic links are not resolved.
std::string absolute_path(std::string_view path);
std::string parent_directory(std::string_view path);
std::string base_name(std::string_view path);
// `path` with the extension of its last component replaced by (or, without one, extended by)
// `extension`, which starts with a dot.
std::string with_extension(std::string_view path, std::string_view extension);

// Reads a whole file, or standard input for "-".  On failure the error says whether the file
// could not be opened (`open_failed`) or not be read; a read that Ctrl-C ended fails with
// EINTR.
struct ReadResult {
  std::string bytes;
  bool ok = true;
  bool open_failed = false;
  int error = 0;
};
ReadResult read_whole(const std::string& path);

// Writes all of `bytes` to `fd`; false with errno set when a write fails, or with EINTR when
// Ctrl-C came while the write waited (on a pipe whose reader is slow, say).
bool write_all(int fd, std::string_view bytes);

// Copies everything `from_fd` still holds to `to_fd`.  An input that may never end (a pipe,
// a terminal, /dev/zero) is watched: the copy ends with EINTR within a fraction of a second of
// Ctrl-C, and `copied`, when given, hears the count of bytes copied so far now and then.  On
// failure: the errno and whether it was the reading side that failed.
struct CopyFailure {
  int error = 0;
  bool reading = false;
};
std::optional<CopyFailure> copy_stream(int from_fd, int to_fd,
                                       const std::function<void(uint64_t)>& copied = {});

// Opens a file to be read by copy_stream: a FIFO without a writer yet does not hold up the
// open (copy_stream waits for the writer, and for Ctrl-C).
int open_for_copy(const std::string& path);

// Waits until `fd` has something to read (or its end), looking at the interrupt flag a few
// times a second; false after Ctrl-C.
bool wait_readable(int fd);

// Makes `link` stand for `file`: a hard link where the file system allows one, a symbolic link
// to its absolute path where it does not (another file system, or a file the kernel will not
// let this user link).  False with errno set when neither can be made.
bool link_file(const std::string& file, const std::string& link);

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

// Starts writing the file at `fd` to the disk now, without waiting; a later fdatasync then
// finds little left to do.
void start_write_back(int fd);

// Why `path` cannot be created, as far as it can be told without creating it: the errno of
// its parent directory, or EISDIR and the like for the path itself; 0 when nothing is known.
int diagnose_create(const std::string& path);

// Why a write into `folder` may have failed when the filter does not say: ENOSPC when its
// file system has (almost) no room or no inodes left, else 0.
int diagnose_write(const std::string& folder);

// The text of an errno value.
std::string error_text(int error);

}  // namespace jqr::cli
