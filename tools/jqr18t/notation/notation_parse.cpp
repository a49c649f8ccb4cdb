// Reads the readable notation back into bytes, one character at a time, so that notation of
// any length (and lines of any length) is read in the memory of a few characters.
#include "notation/byte_names.h"
#include "notation/notation.h"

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

constexpr char kTokenCharMessage[] = "a token needs three characters after '{' (\\xHH for others)";
constexpr char kTokenEscapeMessage[] = "a token character escape is \\xHH or \\\\";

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
        fail(token_escape_ == 0 ? kTokenCharMessage : kTokenEscapeMessage,
             token_escape_ == 0 ? pos_ : escape_at_);
        break;
      case Mode::word:
        end_word();
        break;
      default:
        break;
    }
    if (ok()) out_.flush();
  }

  bool ok() const { return ok_; }
  const NotationError& error() const { return error_; }

 private:
  enum class Mode : uint8_t { between, comment, quoted, quoted_escape, token, word };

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
        return token_char(c);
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

  void fail(std::string message, uint64_t at) {
    if (!ok_) return;
    ok_ = false;
    error_.line = line_;
    error_.column = static_cast<size_t>(at - line_start_ + 1);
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
      case '"':
        quote_at_ = pos_;
        mode_ = Mode::quoted;
        return;
      case '{':
        emit('\x1b');
        emit('\x1d');
        token_left_ = 3;
        token_escape_ = 0;
        mode_ = Mode::token;
        return;
      case '|':
        return emit('\x1f');
      case '}':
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
    fail(std::string("unexpected character '") + c + "'; put text in double quotes", pos_);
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

  // One of the three characters after '{': printable, or \\ or \xHH.
  void token_char(char c) {
    switch (token_escape_) {
      case 0:
        if (!printable(c) || c == ' ') return fail(kTokenCharMessage, pos_);
        if (c == '\\') {
          escape_at_ = pos_;
          token_escape_ = 1;
          return;
        }
        return token_byte(c);
      case 1:
        if (c == '\\') return token_byte('\\');
        if (c != 'x') return fail(kTokenEscapeMessage, escape_at_);
        token_escape_ = 2;
        return;
      default:
        if (hex_value(c) < 0) return fail(kTokenEscapeMessage, escape_at_);
        if (token_escape_ == 2) {
          token_high_ = hex_value(c);
          token_escape_ = 3;
          return;
        }
        return token_byte(static_cast<char>(token_high_ * 16 + hex_value(c)));
    }
  }

  void token_byte(char b) {
    emit(b);
    token_escape_ = 0;
    if (--token_left_ == 0) mode_ = Mode::between;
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
    }
    const std::string shown = word_length_ > word_.size() ? std::string(w) + "..." : std::string(w);
    fail("'" + shown +
             "' is neither a byte name (ESC GS RS US TAB CR LF), a byte 0xHH nor hexadecimal "
             "digits; put text in double quotes",
         word_at_);
  }

  ByteSink& out_;
  std::string& bytes_;
  Mode mode_ = Mode::between;
  uint64_t pos_ = 0;  // of the character being read, from the start of the notation
  size_t line_ = 1;
  uint64_t line_start_ = 0;
  uint64_t quote_at_ = 0;   // the opening quote of the text being read
  uint64_t escape_at_ = 0;  // the backslash of the escape being read
  int token_left_ = 0;      // token characters still to come
  int token_escape_ = 0;    // 0, or 1 after '\\', 2 after "\\x", 3 after "\\xH"
  int token_high_ = 0;
  std::string word_;  // its first kLongestQuotedWord characters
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

Encoded parse_notation(std::string_view text) {
  Encoded result;
  ByteSink sink(result.bytes);
  NotationParser parser(sink);
  parser.feed(text);
  parser.finish();
  result.ok = parser.ok();
  if (!result.ok) result.error = parser.error();
  return result;
}

}  // namespace jqr::cli
