// Reads the readable notation back into bytes, one character at a time, so that notation of
// any length (and lines of any length) is read in the memory of a few characters.
#include <utility>

#include "notation/byte_names.h"
#include "notation/notation.h"
#include "notation/token_names.h"

namespace jqr::cli {
namespace {

// The longest word an error message quotes whole; a longer one is quoted by its start.
constexpr size_t kLongestQuotedWord = 64;
// A word this long is neither a byte name nor 0xHH: hexadecimal digits or a mistake.
constexpr size_t kLongerThanAName = 5;

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool all_hex(std::string_view word) {
  for (char c : word) {
    if (hex_value(c) < 0) return false;
  }
  return !word.empty();
}

bool printable(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b <= 0x7E;
}

// The notation's own characters, which stand in a token name only as \xHH.
bool stands_in_a_name(char c) {
  return printable(c) && c != ' ' && c != '{' && c != '}' && c != '|' && c != '"' && c != '#';
}

bool ends_a_name(char c) {
  return c == '}' || c == '|' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

constexpr char kTokenEscapeMessage[] = "a token character escape is \\xHH or \\\\";
// Names the filter does not know are told at their first place, this many of them one by one.
constexpr size_t kUnknownNamesTold = 20;

}  // namespace

class NotationParser::State {
 public:
  explicit State(ByteSink& out) : out_(out), bytes_(out.text()) {}

  void feed(std::string_view text) {
    for (const char c : text) {
      if (!ok()) return;
      consume(c);
      ++pos_;
    }
    if (ok()) out_.flush_if_full();
  }

  void finish() {
    switch (mode_) {
      case Mode::quoted:
        fail("text in quotes is not closed on its line", quote_at_);
        break;
      case Mode::quoted_escape:
        fail("only \\\" and \\\\ may follow a backslash in quotes", escape_at_);
        break;
      case Mode::token:
        if (name_escape_ != 0) {
          fail(kTokenEscapeMessage, escape_at_);
        } else {
          short_name("where the notation ends");
        }
        break;
      case Mode::word:
        end_word();
        break;
      default:
        break;
    }
    if (ok() && depth_ > 0 && !ended_) unclosed();
    if (ok()) out_.flush();
  }

  bool ok() const { return ok_; }
  const NotationError& error() const { return error_; }
  const std::vector<UnknownToken>& unknown() const { return unknown_; }
  uint64_t unknown_untold() const { return unknown_untold_; }

 private:
  enum class Mode : uint8_t { between, comment, quoted, quoted_escape, token, word };

  // Where a character stands, for a message that points back at it later.
  struct Place {
    size_t line = 0;
    size_t column = 0;
  };

  void consume(char c) {
    switch (mode_) {
      case Mode::between:
        return between(c);
      case Mode::comment:
        if (c != '\n') return;
        mode_ = Mode::between;
        return new_line();
      case Mode::quoted:
        return quoted(c);
      case Mode::quoted_escape:
        if (c != '"' && c != '\\') {
          return fail("only \\\" and \\\\ may follow a backslash in quotes", escape_at_);
        }
        emit(c);
        mode_ = Mode::quoted;
        return;
      case Mode::token:
        return name_char(c);
      case Mode::word:
        if (is_word_char(c)) return word_char(c);
        end_word();
        mode_ = Mode::between;
        if (ok()) between(c);
        return;
    }
  }

  void new_line() {
    ++line_;
    line_start_ = pos_ + 1;
  }

  Place place_of(uint64_t at) const { return {line_, static_cast<size_t>(at - line_start_ + 1)}; }

  void fail(std::string message, uint64_t at) { fail_at(std::move(message), place_of(at)); }

  void fail_at(std::string message, Place place) {
    if (!ok_) return;
    ok_ = false;
    error_.line = place.line;
    error_.column = place.column;
    error_.message = std::move(message);
  }

  void emit(char b) { bytes_ += b; }

  void between(char c) {
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        return;
      case '\n':
        return new_line();
      case '#':
        mode_ = Mode::comment;
        return;
      default:
        break;
    }
    if (ended_) return fail("nothing but comments may follow EOF", pos_);
    switch (c) {
      case '"':
        quote_at_ = pos_;
        mode_ = Mode::quoted;
        return;
      case '{':
        return open_token();
      case '|':
        if (depth_ == 0) {
          return fail(
              "'|' ends a field, and fields stand only inside a token (the byte alone is US)",
              pos_);
        }
        return emit('\x1f');
      case '}':
        if (depth_ == 0) return fail("'}' closes no token (the byte alone is RS)", pos_);
        if (--depth_ == 0) outermost_ = {};
        return emit('\x1e');
      default:
        break;
    }
    if (is_word_char(c)) {
      word_.clear();
      word_length_ = 0;
      word_at_ = pos_;
      mode_ = Mode::word;
      return word_char(c);
    }
    if (!printable(c)) {
      constexpr char kDigits[] = "0123456789ABCDEF";
      const auto b = static_cast<unsigned char>(c);
      const std::string hex = {'0', 'x', kDigits[b >> 4], kDigits[b & 15]};
      return fail("unexpected byte " + hex + "; a byte that is not printable is written " + hex,
                  pos_);
    }
    fail(std::string("unexpected character '") + c + "'; put text in double quotes", pos_);
  }

  void open_token() {
    emit('\x1b');
    emit('\x1d');
    token_at_ = place_of(pos_);
    if (depth_++ == 0) outermost_ = token_at_;
    name_.clear();
    name_shown_ = "{";
    name_escape_ = 0;
    mode_ = Mode::token;
  }

  void quoted(char c) {
    if (c == '\n') return fail("text in quotes is not closed on its line", quote_at_);
    if (c == '"') {
      mode_ = Mode::between;
      return;
    }
    if (c == '\\') {
      escape_at_ = pos_;
      mode_ = Mode::quoted_escape;
      return;
    }
    if (!printable(c)) {
      return fail("only printable ASCII stands in quotes; write other bytes as 0xHH", pos_);
    }
    emit(c);
  }

  // One of the three characters of a token's name: printable and not one of the notation's own,
  // or \\ or \xHH.
  void name_char(char c) {
    switch (name_escape_) {
      case 0:
        if (c == '\\') {
          escape_at_ = pos_;
          name_escape_ = 1;
          return;
        }
        if (stands_in_a_name(c)) return name_byte(c, std::string(1, c));
        if (ends_a_name(c))
          return short_name(
              c == '\n' ? "at the line's end"
                        : "before '" + std::string(c == '\t' ? "TAB" : std::string(1, c)) + "'");
        return fail(std::string("'") + (printable(c) ? std::string(1, c) : "this byte") +
                        "' stands in a token name only as \\xHH",
                    pos_);
      case 1:
        if (c == '\\') return name_byte('\\', "\\\\");
        if (c != 'x') return fail(kTokenEscapeMessage, escape_at_);
        name_escape_ = 2;
        return;
      default:
        if (hex_value(c) < 0) return fail(kTokenEscapeMessage, escape_at_);
        if (name_escape_ == 2) {
          name_high_ = hex_value(c);
          name_escape_ = 3;
          return;
        }
        return name_byte(static_cast<char>(name_high_ * 16 + hex_value(c)),
                         std::string("\\x") + "0123456789ABCDEF"[name_high_] + upper_hex(c));
    }
  }

  static char upper_hex(char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; }

  void name_byte(char b, const std::string& shown) {
    emit(b);
    name_ += b;
    name_shown_ += shown;
    name_escape_ = 0;
    if (name_.size() < 3) return;
    mode_ = Mode::between;
    if (find_token_name(name_) == nullptr) note_unknown();
  }

  void short_name(const std::string& where) {
    const std::string count =
        name_.size() == 1 ? "1 character" : std::to_string(name_.size()) + " characters";
    fail_at("the token name '" + name_shown_ + "' has " + count + " " + where +
                "; a token name has three (\\xHH for a byte that is not printable)",
            token_at_);
  }

  void note_unknown() {
    for (const UnknownToken& u : unknown_) {
      if (u.name == name_) return;
    }
    if (unknown_.size() == kUnknownNamesTold) {
      ++unknown_untold_;
      return;
    }
    unknown_.push_back({name_, name_shown_.substr(1), token_at_.line, token_at_.column});
  }

  void unclosed() {
    std::string more;
    if (depth_ > 1) more = " (nor " + std::to_string(depth_ - 1) + " more inside it)";
    fail_at("this token is never closed with '}'" + more +
                "; a notation that ends inside a token on purpose ends with EOF",
            outermost_);
  }

  // A word longer than a name can be only hexadecimal digits, which are text: those already
  // read are written, so that a long run of them is never held.
  void word_char(char c) {
    ++word_length_;
    if (word_.size() < kLongestQuotedWord) word_ += c;
    if (word_length_ < kLongerThanAName) return;
    if (word_length_ == kLongerThanAName) {
      word_hex_ = all_hex(word_);
      if (word_hex_) bytes_ += word_;
      return;
    }
    if (word_hex_ && hex_value(c) >= 0) return emit(c);
    word_hex_ = false;
  }

  void end_word() {
    const std::string_view w = word_;
    if (word_length_ >= kLongerThanAName) {
      if (word_hex_) return;
    } else {
      for (const ByteName& name : kByteNames) {
        if (w == name.name) return emit(static_cast<char>(name.byte));
      }
      if (w.size() == 4 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X') && all_hex(w.substr(2))) {
        return emit(static_cast<char>(hex_value(w[2]) * 16 + hex_value(w[3])));
      }
      if (all_hex(w)) {
        bytes_ += w;
        return;
      }
      if (w == "EOF") return end_of_file();
    }
    const std::string shown = word_length_ > word_.size() ? std::string(w) + "..." : std::string(w);
    fail("'" + shown +
             "' is neither a byte name (ESC GS RS US TAB CR LF), a byte 0xHH nor hexadecimal "
             "digits; put text in double quotes",
         word_at_);
  }

  // EOF says that the document ends inside the tokens still open, as a file cut short does.
  void end_of_file() {
    if (depth_ == 0)
      return fail("EOF ends a notation inside a token, and no token is open", word_at_);
    ended_ = true;
  }

  ByteSink& out_;
  std::string& bytes_;
  Mode mode_ = Mode::between;
  uint64_t pos_ = 0;  // of the character being read, from the start of the notation
  size_t line_ = 1;
  uint64_t line_start_ = 0;
  uint64_t quote_at_ = 0;   // the opening quote of the text being read
  uint64_t escape_at_ = 0;  // the backslash of the escape being read
  uint64_t depth_ = 0;      // tokens open
  Place outermost_;         // the '{' of the outermost token open
  Place token_at_;          // the '{' of the token whose name is being read, or was last
  std::string name_;        // its characters so far
  std::string name_shown_;  // the same as written, "{" first
  int name_escape_ = 0;     // 0, or 1 after '\\', 2 after "\\x", 3 after "\\xH"
  int name_high_ = 0;
  bool ended_ = false;  // EOF was read
  std::vector<UnknownToken> unknown_;
  uint64_t unknown_untold_ = 0;  // more names the filter does not know, past kUnknownNamesTold
  std::string word_;             // its first kLongestQuotedWord characters
  size_t word_length_ = 0;
  bool word_hex_ = false;  // with kLongerThanAName or more characters: all of them hexadecimal
  uint64_t word_at_ = 0;
  bool ok_ = true;
  NotationError error_;
};

NotationParser::NotationParser(ByteSink& out) : state_(std::make_unique<State>(out)) {}
NotationParser::~NotationParser() = default;
void NotationParser::feed(std::string_view text) {
  state_->feed(text);
}
void NotationParser::finish() {
  state_->finish();
}
bool NotationParser::ok() const {
  return state_->ok();
}
const NotationError& NotationParser::error() const {
  return state_->error();
}
const std::vector<UnknownToken>& NotationParser::unknown_tokens() const {
  return state_->unknown();
}
uint64_t NotationParser::unknown_tokens_untold() const {
  return state_->unknown_untold();
}

Encoded parse_notation(std::string_view text) {
  Encoded result;
  ByteSink sink(result.bytes);
  NotationParser parser(sink);
  parser.feed(text);
  parser.finish();
  result.ok = parser.ok();
  if (!result.ok) result.error = parser.error();
  result.unknown_tokens = parser.unknown_tokens();
  return result;
}

}  // namespace jqr::cli
