// The readable notation of intermediate and Navy DIF bytes, and its way back into bytes.
//
//   "text"        printable bytes 0x20-0x7E, with \" and \\ for the quote and the backslash
//   12 9C         a bare run of hexadecimal digits is text too (handy for token fields)
//   ESC GS RS US TAB CR LF   those bytes by name
//   0xE9          any byte in hexadecimal
//   {HNL          ESC GS and the three characters of a token's name (\xHH or \\ for a byte that
//                 is not printable or is one of the notation's own: { } | " # space)
//   |  }          US and RS: the end of a field and the end of a token, inside a token only
//   EOF           the document ends here, inside the tokens still open

//   # ...         a comment to the end of the line
//
// Whitespace outside quotes only lays the notation out; it stands for no byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_sink.h"

namespace jqr::cli {

enum class View : uint8_t { intermediate, dif };

// A Navy DIF document opens with ESC "[1$K"; anything else is read as an intermediate file.
View detect_view(std::string_view bytes);

// Every byte of `bytes` in the notation, laid out for `view`: tokens and their nesting for an
// intermediate file, control sequences for a Navy DIF document.  Lossless in both views; with
// `colour` the items carry terminal colours, which parse_notation does not read.
std::string render_notation(std::string_view bytes, View view, bool colour = false);

// The same for bytes that come in pieces of any size, written out as they are rendered.
class NotationRenderer {
 public:
  // A `whole_file` that ends inside tokens ends with EOF; a piece of one, shown among other
  // words, ends where its bytes do.
  NotationRenderer(ByteSink& out, View view, bool colour, bool whole_file = true);
  ~NotationRenderer();
  NotationRenderer(const NotationRenderer&) = delete;
  NotationRenderer& operator=(const NotationRenderer&) = delete;

  void feed(std::string_view bytes);
  void finish();
  // Shows the byte at `position`, counted over all the bytes fed, alone between ">>" and "<<"
  // (">>ESC<<"), never as part of a text run or a token.  Before the first feed.
  void mark(uint64_t position);

 private:
  class State;
  std::unique_ptr<State> state_;
  std::string waiting_;  // the start of an item the last piece cut off
  bool whole_file_;
};

// `bytes` in the notation on one line, for a place that shows a few bytes among other words.
std::string render_notation_line(std::string_view bytes, View view);

// `bytes` of an intermediate file on one line, the byte at `mark` marked: for a message that
// points at one byte among those around it.
std::string render_marked_line(std::string_view bytes, size_t mark);

struct NotationError {
  size_t line = 0;    // 1-based
  size_t column = 0;  // 1-based, in bytes
  std::string message;
};

// A token whose name the filter does not know (it drops it, or lists or marks it), at its first
// place.
struct UnknownToken {
  std::string name;   // its three bytes
  std::string shown;  // as the notation writes it
  size_t line = 0;
  size_t column = 0;
};

struct Encoded {
  std::string bytes;
  bool ok = true;
  NotationError error;  // when !ok
  std::vector<UnknownToken> unknown_tokens;
};

Encoded parse_notation(std::string_view text);

// The same for notation that comes in pieces of any size, its bytes written out as they are
// read.  After an error nothing more is read; the bytes written before it are not the document.
class NotationParser {
 public:
  explicit NotationParser(ByteSink& out);
  ~NotationParser();
  NotationParser(const NotationParser&) = delete;
  NotationParser& operator=(const NotationParser&) = delete;

  void feed(std::string_view text);
  void finish();
  bool ok() const;
  const NotationError& error() const;  // when !ok()
  // The first few names of tokens the filter does not know, each at its first place, and how
  // many more tokens of names it does not know came after those.
  const std::vector<UnknownToken>& unknown_tokens() const;
  uint64_t unknown_tokens_untold() const;

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace jqr::cli
