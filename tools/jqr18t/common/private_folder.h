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

  // Creates the folder, named jqr18t-XXXXXX, under $TMPDIR, or /tmp when that is unset or too
  // long for the filter's paths.  Returns the errno on failure.
  std::optional<FileError> create();
  // Creates the folder, named .jqr18t-XXXXXX, inside `parent` (which must be absolute), so
  // that what is made in it can be renamed into `parent`.
  std::optional<FileError> create_in(const std::string& parent);
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Removes the folder with everything in it now, instead of when the object goes.
  void remove();

 private:
  std::optional<FileError> make(const std::string& parent, const std::string& pattern);

  std::string path_;
  int lock_fd_ = -1;
};

// Removes the private folders in `folder` that a run of jqr18t made and whose owner is gone,
// says so once on standard error, and returns how many it removed.  Every WorkDir::create*
// does this first; a folder that cannot be removed is left and not counted.
int reclaim_private_folders(const std::string& folder);

// The marker file inside every private folder, and the line it starts with.
inline constexpr char kPrivateMarker[] = ".jqr18t-owner";
inline constexpr char kPrivateMarkerLine[] = "jqr18t private folder";

}  // namespace jqr::cli
