// The server's folder and its requests' folders.  Names stay short: the filter keeps paths of
// at most 79 characters, and its spill files take names of twelve beside the input.
#include "service/folders.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace jqr::service {

RequestFolder::~RequestFolder() {
  if (DIR* dir = ::opendir(path_.c_str())) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) ::unlink(file(name).c_str());
  }
  ::rmdir(path_.c_str());
}

std::optional<cli::FileError> ServerFolder::create() {
  return work_.create();
}

std::unique_ptr<RequestFolder> ServerFolder::request_folder(int& error) const {
  std::string pattern = work_.path() + "/XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = errno;
    return nullptr;
  }
  return std::make_unique<RequestFolder>(pattern);
}

}  // namespace jqr::service
