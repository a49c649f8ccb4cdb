// Private folders: where a run keeps every file it writes before the file is complete.  A
// folder is locked by its owner for as long as it lives, and marked as made by jqr18t, so the
// next run can tell the leftovers of a run that was killed from the folder of a live one.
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

// A private folder, removed with everything in it when the object goes.
class WorkDir {
 public:
  WorkDir() = default;
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  // Creates the folder, named jqr18t-XXXXXX, in temporary_root().  Returns the errno on
  // failure, with the folder it was to be made in.  What killed runs left there is reclaimed
  // first, unless `reclaim` is false.
  std::optional<FileError> create(bool reclaim = true);
  // Creates the folder, named .jqr18t-XXXXXX, inside `parent` (which must be absolute), so
  // that what is made in it can be renamed into `parent`.
  std::optional<FileError> create_in(const std::string& parent, bool reclaim = true);
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Removes the folder with everything in it now, instead of when the object goes.
  void remove();

 private:
  std::optional<FileError> make(const std::string& parent, const std::string& pattern,
                                bool reclaim);

  std::string path_;
  int lock_fd_ = -1;
};

// The folder private folders go in when they belong in no output's folder: TMPDIR made
// absolute, whatever its length, or /tmp when it is unset or empty.  Nothing, with errno set,
// when TMPDIR is relative and the current folder cannot be told.
std::optional<std::string> temporary_root();

// Removes the private folders in `folder` that a run of jqr18t made and whose owner is gone,
// and returns how many it removed; a folder that cannot be removed is left and not counted.
int remove_dead_folders(const std::string& folder);

// The same, and when it removed any, tells the reclaim listener once.  Every WorkDir::create*
// does this first.
int reclaim_private_folders(const std::string& folder);

// The line that tells of `removed` folders reclaimed in `folder`.
std::string reclaim_notice(const std::string& folder, int removed);

// Who hears of what a reclaim removed: by default a line on standard error, "jqr18t: " and
// the notice; a host that reports otherwise (the Python package logs it) sets its own.
using ReclaimListener = void (*)(const std::string& folder, int removed);
void set_reclaim_listener(ReclaimListener listener);

// The marker file inside every private folder, and the line it starts with.
inline constexpr char kPrivateMarker[] = ".jqr18t-owner";
inline constexpr char kPrivateMarkerLine[] = "jqr18t private folder";

}  // namespace jqr::cli
