// Where the service keeps the files of the requests it is working on: one private folder of
// its own under TMPDIR, and inside it one folder per request, gone with the request.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/files.h"

namespace jqr::service {

// One request's folder: the body as it arrived, the filter's output, its list and its spill
// files.  Everything in it goes when the object goes, however the request ended.
class RequestFolder {
 public:
  explicit RequestFolder(std::string path) : path_(std::move(path)) {}
  ~RequestFolder();
  RequestFolder(const RequestFolder&) = delete;
  RequestFolder& operator=(const RequestFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

class ServerFolder {
 public:
  // Makes the folder under TMPDIR (mode 0700); the error names the folder it was to be made in.
  std::optional<cli::FileError> create();
  const std::string& path() const { return work_.path(); }

  // A new folder for one request, or the errno of mkdtemp.
  std::unique_ptr<RequestFolder> request_folder(int& error) const;

 private:
  cli::WorkDir work_;
};

}  // namespace jqr::service
