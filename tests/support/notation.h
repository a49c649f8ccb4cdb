// A readable way to write intermediate bytes and Navy DIF bytes in tests.
//
//   tok("HNL")                 ESC GS "HNL" RS
//   tok("HNL", {"12", "34"})   ESC GS "HNL" "12" US "34" US RS
//   tok(12744)                 the same token, named by its code
//   csi("1$K")                 ESC "[1$K"
//   readable(bytes)            ESC "[1$K" "AB" ESC "[0$K"  (for failure messages)
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace jqr::test {

inline constexpr char ESC = '\x1b';
inline constexpr char GS = '\x1d';
inline constexpr char RS = '\x1e';
inline constexpr char US = '\x1f';

// Three token characters whose token code is `code`.
std::string token_chars(uint16_t code);

std::string tok(std::string_view characters, std::initializer_list<std::string_view> fields = {});
std::string tok(uint16_t code, std::initializer_list<std::string_view> fields = {});
// A token with raw bytes between the characters and the RS (fields already joined).
std::string tok_raw(uint16_t code, std::string_view body);

std::string csi(std::string_view body);  // ESC "[" body
std::string esc(std::string_view body);  // ESC body
std::string bytes(std::initializer_list<int> values);

// The positions that Navy DIF bytes take on the page, read as a printer reads them: ESC and the
// sequence it starts, a shift (0xFF and its selector) and the other control bytes take none,
// every other byte one.  A sequence that `dif` cuts off ends with it.
size_t positions_on_page(std::string_view dif);

// The document frame around `body`: ESC "[1$K" body ESC "[0$K".
std::string framed(std::string_view body);

std::string readable(std::string_view data);

// Wraps bytes so that gtest prints them readably when an expectation fails.
struct Bytes {
  std::string data;
  bool operator==(const Bytes& other) const = default;
};
void PrintTo(const Bytes& b, std::ostream* os);

// For long outputs: on a mismatch, the sizes, where the first difference lies and a little
// around it, readably.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

}  // namespace jqr::test
