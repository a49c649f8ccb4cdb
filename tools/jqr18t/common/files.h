// File handling of the command-line program: whole-file reads, a private working directory
// and an output that appears at its destination only when it is committed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace jqr::cli {

// errno of a failed operation, with the file it concerned.
struct FileError {
  int error = 0;
  std::string path;
};

// `path` made absolute against the current directory; symbolic links are not resolved.
std::string absolute_path(std::string_view path);
std::string parent_directory(std::string_view path);
std::string base_name(std::string_view path);
// `path` with the extension of its last component replaced by (or, without one, extended by)
// `extension`, which starts with a dot.
std::string with_extension(std::string_view path, std::string_view extension);

// Reads a whole file, or standard input for "-".  On failure the error says whether the file
// could not be opened (`open_failed`) or not be read.
struct ReadResult {
  std::string bytes;
  bool ok = true;
  bool open_failed = false;
  int error = 0;
};
ReadResult read_whole(const std::string& path);

// Writes all of `bytes` to `fd`; false with errno set when a write fails.
bool write_all(int fd, std::string_view bytes);

// Copies everything `from_fd` still holds to `to_fd`.  On failure: the errno and whether it
// was the reading side that failed.  An interrupted read ends the copy with EINTR when `stop`
// says so, and is retried otherwise.
struct CopyFailure {
  int error = 0;
  bool reading = false;
};
std::optional<CopyFailure> copy_stream(int from_fd, int to_fd, bool (*stop)() = nullptr);

// Makes `link` stand for `file`: a hard link where the file system allows one, a symbolic link
// to its absolute path where it does not (another file system, or a file the kernel will not
// let this user link).  False with errno set when neither can be made.
bool link_file(const std::string& file, const std::string& link);

// A private directory, removed with everything in it when the object goes.
class WorkDir {
 public:
  WorkDir() = default;
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  // Creates the directory under $TMPDIR, or /tmp when that is unset or too long for the
  // filter's paths.  Returns the errno on failure.
  std::optional<FileError> create();
  // Creates the directory, named .jqr18t-XXXXXX, inside `parent` (which must be absolute), so
  // that what is made in it can be renamed into `parent`.
  std::optional<FileError> create_in(const std::string& parent);
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// An output file written under a private name beside its destination and renamed into place
// by commit(); dropped when the object goes without a commit.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  std::optional<FileError> create(const std::string& destination);
  // The same with the private name made inside `work`, which must lie in the destination's
  // directory, for a writer that finds the file there by its name.
  std::optional<FileError> create_in(const WorkDir& work, const std::string& destination);
  int fd() const { return fd_; }
  const std::string& path() const { return private_path_; }
  // Gives the file the permissions of the file it replaces (or of a newly created one), waits
  // until it has reached the disk unless `sync` is false, and renames it into place.
  std::optional<FileError> commit(bool sync = true);

 private:
  std::optional<FileError> create_at(const std::string& directory, const std::string& destination);
  void drop();

  std::string destination_;
  std::string private_path_;
  int fd_ = -1;
};

// Why `path` cannot be created, as far as it can be told without creating it: the errno of
// its parent directory, or EISDIR and the like for the path itself; 0 when nothing is known.
int diagnose_create(const std::string& path);

// The text of an errno value.
std::string error_text(int error);

}  // namespace jqr::cli
