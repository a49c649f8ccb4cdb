// The server's folder and its connections' folders.
#include "service/folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace jqr::service {

// Gives a connection a directory made by mkdtemp under the service's work folder and keeps it
// open, so it can be emptied between requests. in_use() sets the flag that clear() tests and
// resets, which makes a repeated clear() a no-op; the destructor sets it itself to force one last
// sweep before rmdir, which needs an empty directory.
RequestFolder::RequestFolder(std::string path)
    : path_(std::move(path)), entries_(::opendir(path_.c_str())) {}

RequestFolder::~RequestFolder() {
  in_use_ = true;
  clear();
  if (entries_ != nullptr) ::closedir(entries_);
  ::rmdir(path_.c_str());
}

void RequestFolder::clear() {
  if (!in_use_) return;
  in_use_ = false;
  if (entries_ == nullptr) entries_ = ::opendir(path_.c_str());
  if (entries_ == nullptr) return;
  ::rewinddir(entries_);
  // The names are copied out first, so that nothing is unlinked while readdir is still walking the
  // directory.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(entries_)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) ::unlinkat(::dirfd(entries_), name.c_str(), 0);
}

std::optional<cli::FileError> ServerFolder::create() {
  return work_.create();
}

std::shared_ptr<RequestFolder> ServerFolder::request_folder(int& error) const {
  // mkdtemp overwrites the six X's in place, so pattern holds the finished path afterwards.
  std::string pattern = work_.path() + "/XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = errno;
    return nullptr;
  }
  return std::make_shared<RequestFolder>(pattern);
}

}  // namespace jqr::service
