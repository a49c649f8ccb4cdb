// Where the service keeps the files of the requests it is working on: one private folder of
// its own under TMPDIR, and inside it a folder for each connection, where its requests' files
// live one request at a time.
#pragma once

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>

#include "common/private_folder.h"

namespace jqr::service {

// The folder of one connection.  A connection carries one request at a time, and the
// request's files (the body as it arrived, the filter's output, its list and its spill files)
// are removed once it is answered; the folder goes with the connection.  Making a folder for
// every request would have every request wait on the lock of the service's folder.
class RequestFolder {
 public:
  explicit RequestFolder(std::string path);
  ~RequestFolder();
  RequestFolder(const RequestFolder&) = delete;
  RequestFolder& operator=(const RequestFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  // A request is about to put files here.
  void in_use() { in_use_ = true; }
  // Removes every file in the folder, if a request has been using it.
  void clear();

 private:
  std::string path_;
  DIR* entries_;  // the folder, open for as long as it lives: clearing it is a rewind away
  bool in_use_ = false;
};

class ServerFolder {
 public:
  // Makes the folder under TMPDIR (mode 0700); the error names the folder it was to be made in.
  std::optional<cli::FileError> create();
  const std::string& path() const { return work_.path(); }

  // A new folder for a connection, or the errno of mkdtemp.
  std::shared_ptr<RequestFolder> request_folder(int& error) const;

 private:
  cli::WorkDir work_;
};

}  // namespace jqr::service
