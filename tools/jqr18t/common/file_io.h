// Reading and writing through descriptors, as a user can stop it: whole-file reads, writes and
// copies that watch for Ctrl-C, links, and the diagnosis of a failed create or write.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace jqr::cli {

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

// Starts writing the file at `fd` to the disk now, without waiting; a later fdatasync then
// finds little left to do.
void start_write_back(int fd);

// Why the filter could not open the input at `path`: the errno of opening it here (without
// waiting for a FIFO's writer), EISDIR for a folder; 0 when it opens.
int diagnose_open(const std::string& path);

// Why `path` cannot be created, as far as it can be told without creating it: the errno of
// its parent directory, or EISDIR and the like for the path itself; 0 when nothing is known.
int diagnose_create(const std::string& path);

// Why a write into `folder` may have failed when the filter does not say: ENOSPC when its
// file system has (almost) no room or no inodes left, else 0.
int diagnose_write(const std::string& folder);

// The text of an errno value.
std::string error_text(int error);

// The open files this process may hold once the limit is raised toward `needed` as far as the
// hard limit lets it: `needed` or more when that is enough (and when the limit cannot be read).
uint64_t open_files_allowed(uint64_t needed);

}  // namespace jqr::cli
