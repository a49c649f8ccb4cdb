// Delivery of an output to the path it was given, whatever that path names: renamed into
// place, written to a stream, or copied over a file in place.
#pragma once

#include <sys/types.h>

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
  // The file written: for a replace or an overwrite the final target of any links, absolute;
  // a stream's path as given, or "-".
  std::string target;
  int error = 0;             // why it cannot be written, where that is known beforehand
  bool lost_folder = false;  // the path is relative and the current folder cannot be told
};
// What `path` ("-" for standard output) names and how an output is delivered there.
Destination inspect_destination(const std::string& path);

// Where a path leads once every link on the way is followed: the file there, or, when nothing
// is there yet, the name an output would take in its folder.  Two spellings of one file (a
// link and its target, "./a" and "d/../a", a linked folder) lead to one place.
struct FilePlace {
  std::string resolved;  // absolute, with no link, "." or ".." left in it
  bool regular = false;  // a regular file is there
  bool other = false;    // something else is there: a folder, a device, a FIFO, a socket
  dev_t device = 0;
  ino_t inode = 0;
};
FilePlace file_place(const std::string& path);
// Writing a file to one place would replace or change what the other holds: one regular
// file (a hard link too), or one name where nothing is yet.  A device, a FIFO or a folder is
// never a place a file is written over, and standard input and output ("-") are no place.
bool same_place(const FilePlace& a, const FilePlace& b);
bool same_place(const std::string& a, const std::string& b);

// Readies the private file open at `fd` to replace `target` (absolute): the replaced file's
// mode and owner go to it (the group alone where this user may not give the owner), a new
// file's mode is that of any new file, and with `sync` it reaches the disk.  The errno of what
// failed, EISDIR for a folder in the way, or 0; the caller then closes the file and renames it
// over the target.
int ready_to_replace(int fd, const std::string& target, bool sync);

// Syncs the folder, so that the names just put into it survive a crash; the errno, or 0.
int sync_folder(const std::string& folder);

// Why an output could not be readied: the errno, and the private folder under TMPDIR that
// could not be made, or empty when the failure was the destination's.
struct OutputFailure {
  int error = 0;
  std::string temporary_folder;
  bool folder_refused = false;  // the output's folder is there but takes no new file
};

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
  std::optional<FileError> open(const std::string& path, bool reclaim = true);
  // The same with the private file made in `folder`, a private folder of the caller's that
  // lies where private_folder_parent() says, for a writer that finds the file by its name.  A
  // stream then gets the file's bytes at commit().
  std::optional<FileError> open_in(const std::string& folder, const std::string& path);
  // The same with the private file in a private folder of its own whatever the destination,
  // for a writer that finds the file by its name: a stream gets the bytes at commit().  With
  // `reclaim` false, what killed runs left where the folder is made is not looked for.
  std::optional<OutputFailure> open_staged(const std::string& path, bool reclaim = true);

  int fd() const { return fd_; }
  // The private file, or empty when the bytes go straight to a stream.
  const std::string& private_path() const { return private_path_; }
  Delivery delivery() const { return destination_.delivery; }
  const Destination& destination() const { return destination_; }
  // After a failed open: the output's folder is there but takes no new file (as /proc takes
  // none), where the error alone would say that no such file or folder exists.
  bool folder_refused() const { return folder_refused_; }
  // The private folder the output made for itself, or empty.
  const std::string& folder() const { return own_folder_.path(); }

  // Puts the output in place: a replaced file's permissions and owner go to its successor,
  // which reaches the disk (unless `sync` is false) before it is renamed over it.  The errno
  // of a failed write, EINTR after Ctrl-C.
  std::optional<FileError> commit(bool sync = true);
  // After a failed commit: the output took its name, but its folder did not reach the disk.
  bool placed() const { return placed_; }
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
  bool placed_ = false;
  bool folder_refused_ = false;
};

}  // namespace jqr::cli
