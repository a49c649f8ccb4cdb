// The documents of a batch, named one at a time as the workers need them: from the command
// line, or from a list (a file, or standard input for "-") read a piece at a time, one path a
// line or NUL-separated, as GNU du and wc read theirs; and the output names given so far, so
// that two documents of one name are told apart without keeping every path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/input_stream.h"

namespace jqr::cli {

class DocumentNames {
 public:
  struct Name {
    std::string path;
    std::string place;  // where an empty entry of a list stands ("LIST:LINE"), else empty
  };

  // The files named on the command line, in their order.
  explicit DocumentNames(const std::vector<std::string>& files) : files_(&files) {}
  // A list, opened now; the errno when it cannot be.
  static std::unique_ptr<DocumentNames> of_list(const std::string& list, char separator,
                                                int& error);

  // The next name; none at the end of the names, or when reading the list failed (error()
  // says why: EINTR after Ctrl-C).
  std::optional<Name> next();
  // Whether next() will have its name at once, waiting at most `milliseconds` for more of the
  // list (a pipe whose writer is slow).
  bool at_hand(int milliseconds) const {
    return files_ != nullptr || ended_ || pending_.find(separator_, start_) != std::string::npos ||
           stream_.ready_within(milliseconds);
  }
  int error() const { return error_; }
  // How many names there are, when that is known without reading them: the files named on
  // the command line, which at() gives from any thread.
  std::optional<size_t> count() const;
  Name at(size_t index) const { return Name{(*files_)[index], {}}; }
  // How the list is named in messages ("standard input" for "-").
  const std::string& shown() const { return shown_; }

 private:
  DocumentNames() = default;
  bool fill();

  const std::vector<std::string>* files_ = nullptr;
  size_t taken_ = 0;
  InputStream stream_;
  std::string shown_;
  char separator_ = '\n';
  std::string pending_;  // read and not yet handed out
  size_t start_ = 0;     // where the next name begins in pending_
  bool ended_ = false;
  int error_ = 0;
};

// The output names of a batch so far, each kept once: their bytes one after another, and a
// table of where each begins.
class NameSet {
 public:
  // False when the name was there already.
  bool insert(std::string_view name);

 private:
  std::string_view at(uint32_t slot) const;
  void grow();

  std::string bytes_;
  std::vector<uint32_t> table_;  // 1 + the offset of a name in bytes_, 0 for a free slot
  size_t size_ = 0;
};

}  // namespace jqr::cli
