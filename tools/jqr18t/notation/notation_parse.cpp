// Reads the readable notation back into bytes.
#include <array>

#include "notation/notation.h"

namespace jqr::cli {
namespace {

struct Name {
  std::string_view name;
  char byte;
};

constexpr std::array<Name, 7> kNames{{
    {"ESC", '\x1b'},
    {"GS", '\x1d'},
    {"RS", '\x1e'},
    {"US", '\x1f'},
    {"TAB", '\x09'},
    {"CR", '\x0d'},
    {"LF", '\x0a'},
}};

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

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Encoded run() {
    while (ok() && pos_ < text_.size()) step();
    return std::move(result_);
  }

 private:
  bool ok() const { return result_.ok; }
  char peek(size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool more(size_t ahead = 0) const { return pos_ + ahead < text_.size(); }

  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }

  void fail(std::string message, size_t at) {
    if (!result_.ok) return;
    result_.ok = false;
    result_.error.line = line_;
    result_.error.column = at - line_start_ + 1;
    result_.error.message = std::move(message);
  }

  void emit(char b) { result_.bytes += b; }

  void step() {
    const char c = peek();
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        advance();
        return;
      case '#':
        while (more() && peek() != '\n') advance();
        return;
      case '"':
        quoted();
        return;
      case '{':
        token_open();
        return;
      case '|':
        emit('\x1f');
        advance();
        return;
      case '}':
        emit('\x1e');
        advance();
        return;
      default:
        break;
    }
    if (is_word_char(c)) {
      word();
      return;
    }
    fail(std::string("unexpected character '") + c + "'; put text in double quotes", pos_);
  }

  void quoted() {
    const size_t start = pos_;
    advance();
    while (ok()) {
      if (!more() || peek() == '\n') {
        fail("text in quotes is not closed on its line", start);
        return;
      }
      const char c = peek();
      if (c == '"') {
        advance();
        return;
      }
      if (c == '\\') {
        const char next = peek(1);
        if (next != '"' && next != '\\') {
          fail("only \\\" and \\\\ may follow a backslash in quotes", pos_);
          return;
        }
        advance();
      } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
        fail("only printable ASCII stands in quotes; write other bytes as 0xHH", pos_);
        return;
      }
      emit(peek());
      advance();
    }
  }

  // One of the three token characters after '{'.
  void token_char() {
    const char c = peek();
    if (!more() || static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) > 0x7E) {
      fail("a token needs three characters after '{' (\\xHH for others)", pos_);
      return;
    }
    if (c != '\\') {
      emit(c);
      advance();
      return;
    }
    if (peek(1) == '\\') {
      emit('\\');
      advance();
      advance();
      return;
    }
    const int high = hex_value(peek(2));
    const int low = hex_value(peek(3));
    if (peek(1) != 'x' || high < 0 || low < 0) {
      fail("a token character escape is \\xHH or \\\\", pos_);
      return;
    }
    emit(static_cast<char>(high * 16 + low));
    for (int i = 0; i < 4; ++i) advance();
  }

  void token_open() {
    emit('\x1b');
    emit('\x1d');
    advance();
    for (int i = 0; i < 3 && ok(); ++i) token_char();
  }

  void word() {
    const size_t start = pos_;
    while (more() && is_word_char(peek())) advance();
    const std::string_view w = text_.substr(start, pos_ - start);
    for (const Name& name : kNames) {
      if (w == name.name) {
        emit(name.byte);
        return;
      }
    }
    if (w.size() == 4 && (w[0] == '0') && (w[1] == 'x' || w[1] == 'X') && all_hex(w.substr(2))) {
      emit(static_cast<char>(hex_value(w[2]) * 16 + hex_value(w[3])));
      return;
    }
    if (all_hex(w)) {
      result_.bytes += w;
      return;
    }
    fail("'" + std::string(w) +
             "' is neither a byte name (ESC GS RS US TAB CR LF), a byte 0xHH nor hexadecimal "
             "digits; put text in double quotes",
         start);
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
  Encoded result_;
};

}  // namespace

Encoded parse_notation(std::string_view text) {
  return Parser(text).run();
}

}  // namespace jqr::cli
