// multipart/form-data as browsers and `curl -F` send it, read as it arrives: the parts'
// headers, and each part's bytes handed on a piece at a time, so that a part of any size is
// never held whole.  The header block of each part is read by Beast's field parser; this file
// finds the delimiters and holds the state between pieces.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace jqr::service {

// What the header block of one part says of it.
struct PartHead {
  std::string name;                     // Content-Disposition's name
  std::optional<std::string> filename;  // set for a file part, even when empty
  std::string content_type;             // as given, without parameters, in lower case
};

class MultipartHandler {
 public:
  virtual ~MultipartHandler() = default;
  // Each returns false to refuse the body, with the reason in `why`.
  virtual bool begin_part(const PartHead& head, std::string& why) = 0;
  virtual bool part_bytes(std::string_view bytes, std::string& why) = 0;
  virtual bool end_part(std::string& why) = 0;
};

class MultipartReader {
 public:
  static constexpr size_t kLongestBoundary = 70;
  static constexpr size_t kLongestPartHead = 8 * 1024;

  // `boundary` as the Content-Type's parameter gives it (1 to 70 characters).
  MultipartReader(std::string_view boundary, MultipartHandler& handler);

  // Takes the next piece of the body; false once the body is refused (see error()).
  bool feed(std::string_view bytes);
  // The body has ended: false unless it ended with its closing delimiter.
  bool finish();
  const std::string& error() const { return error_; }

 private:
  enum class State { preamble, after_delimiter, head, part, epilogue, failed };

  bool step();
  bool find_delimiter(bool in_part);
  bool after_delimiter();
  bool read_head();
  bool fail(std::string why);

  std::string delimiter_;  // CRLF "--" boundary
  MultipartHandler& handler_;
  State state_ = State::preamble;
  std::string pending_;  // bytes not yet taken: at most a delimiter's worth, or a part's head
  std::string error_;
};

// Reads one part's header block (its lines, each ending with CRLF, then the empty line).
// Nothing when it is not a block of header fields or has no form-data Content-Disposition
// with a name.
std::optional<PartHead> parse_part_head(std::string_view block, std::string& why);

// The boundary parameter of a multipart/form-data Content-Type value, or nothing.
std::optional<std::string> boundary_of(std::string_view content_type);

}  // namespace jqr::service
