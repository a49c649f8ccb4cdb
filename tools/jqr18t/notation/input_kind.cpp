// Tells the readable notation and a Navy DIF document from an intermediate file by their first
// bytes, so that neither is converted into a document of the wrong bytes.
#include "notation/input_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/byte_sink.h"
#include "common/messages.h"
#include "notation/notation.h"

namespace jqr::cli {
namespace {

// Enough of a file to tell: the notation's first token stands within its first lines.
constexpr size_t kHeadBytes = 4096;

// A FIFO or a device is not opened here: an open of our own would be taken by its writer for
// the program's, and what it sent lost when ours closed.
std::string head_of(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string head;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    head.resize(kHeadBytes);
    const ssize_t got = ::read(fd, head.data(), head.size());
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  ::close(fd);
  return head;
}

// Notation holds no ESC, reads as notation as far as it goes, and writes at least one token;
// plain text with a word outside quotes, as every real document has, does not read as notation.
bool reads_as_notation(const std::string& head) {
  if (head.find('\x1b') != std::string::npos) return false;
  std::string bytes;
  ByteSink sink(bytes);
  NotationParser parser(sink);
  parser.feed(head);
  return parser.ok() && (bytes + sink.text()).find("\x1b\x1d") != std::string::npos;
}

std::string notation_refusal(const std::string& name) {
  return name + " is the readable notation, not an intermediate file: run 'jqr18t encode' " +
         "first, which writes the intermediate file";
}

std::string dif_refusal(const std::string& name) {
  return name + " is already a Navy DIF document: there is nothing to convert (look at it " +
         "with 'jqr18t show')";
}

}  // namespace

std::optional<std::string> wrong_kind_of_input(const std::string& path, InputUse use,
                                               const std::string& shown) {
  if (path == "-") return std::nullopt;
  const std::string head = head_of(path);
  const std::string name = shown.empty() ? quoted_path(path, false) : shown;
  if (path.ends_with(".jqn") || reads_as_notation(head)) return notation_refusal(name);
  if (use == InputUse::convert && detect_view(head) == View::dif) return dif_refusal(name);
  return std::nullopt;
}

std::optional<std::string> wrong_kind_of_copy(const std::string& copy, const std::string& shown) {
  const std::string head = head_of(copy);
  if (reads_as_notation(head)) return notation_refusal(shown);
  if (detect_view(head) == View::dif) return dif_refusal(shown);
  return std::nullopt;
}

}  // namespace jqr::cli
