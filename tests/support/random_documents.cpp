// Random intermediate documents for the tests that compare two ways of converting them.
#include "support/random_documents.h"

#include <random>
#include <string_view>

#include "input/fields.h"
#include "support/notation.h"

namespace jqr::test {
namespace {

std::string random_text(std::mt19937& r, int max_length) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFG.,;:!?#~\x7f";
  std::string text;
  const int length = 1 + static_cast<int>(r() % static_cast<unsigned>(max_length));
  for (int i = 0; i < length; ++i) text.push_back(kLetters[r() % (sizeof kLetters - 1)]);
  return text;
}

// One piece of a document: mostly text and the common tokens, now and then a header or footer,
// a column block, an unknown token, a byte the filter drops, or a cut-off token.
std::string random_piece(std::mt19937& r) {
  static const char* kHex[] = {"91", "9C", "A8", "ED", "82", "E1", "B0", "7F", "FF"};
  switch (r() % 24) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
      return random_text(r, 40);
    case 5:
      return random_text(r, 3000);
    case 6:
      return tok(20546) + random_text(r, 6) + tok(20549);
    case 7:
      return tok(12744);
    case 8:
      return tok(12755);
    case 9:
      return tok(2100);
    case 10:
      return tok(19573, {kHex[r() % 9]});
    case 11:
      return tok(29896, {"0", "0", "6", "3", "1", "2"}) + random_text(r, 60) + tok(14864) +
             random_text(r, 10) + tok(24776);
    case 12:
      return tok(28872, {"0", "0", "2", "1", "0", "4"}) + random_text(r, 30) + tok(24776);
    case 13:
      return tok(19587, {"1", "3", "1", "20"});
    case 14:
      return tok(13410) + random_text(r, 700) + tok(2152) + random_text(r, 40) + tok(12744) +
             random_text(r, 300) + tok(7269) + random_text(r, 20) + tok(12552) +
             (r() % 2 == 0 ? tok(13413) : tok(17029));
    case 15:
      return tok(13938, {std::to_string(r() % 30), std::to_string(40 + r() % 40)});
    case 16:
      return tok(2707, {"5", "10", "20"});
    case 17:
      return tok("QQQ");  // in no row of the table
    case 18:
      return std::string(1, "\x80\t\r\n\x01"[r() % 5]);
    case 19:
      return tok(25219) + random_text(r, 10);
    case 20:
      return tok(12962) + random_text(r, 8) + tok(12965);
    case 21:
      return tok(13971, {std::to_string(r() % 60)});
    case 22:
      return tok(18625, {std::to_string(r() % 9)});
    default:
      return tok(6436, {"2", "J"});
  }
}

}  // namespace

std::string random_document(uint32_t seed, size_t size) {
  std::mt19937 r(seed);
  std::string doc;
  while (doc.size() < size) doc += random_piece(r);
  // Some documents end in the middle of a token, or with an ESC the filter cannot read.
  switch (seed % 5) {
    case 0:
      doc += std::string("\x1b\x1d") + "HN";
      break;
    case 1:
      doc += "\x1b[";
      break;
    default:
      break;
  }
  return doc;
}

namespace {

// The first spelling of `code` other than its plain one (token_chars), with the first character
// from 'a' on: the same row by its code, reached through characters the buffered path does not
// look up itself.
std::string other_spelling(uint16_t code) {
  for (int c0 = 'a'; c0 <= 0x7E; ++c0) {
    for (int c1 = 0x20; c1 <= 0x7E; ++c1) {
      for (int c2 = 0x20; c2 <= 0x7E; ++c2) {
        const uint8_t chars[] = {static_cast<uint8_t>(c0), static_cast<uint8_t>(c1),
                                 static_cast<uint8_t>(c2)};
        if (token_code_of(chars) == code) return {chars, chars + 3};
      }
    }
  }
  return token_chars(code);
}

// One piece of a token-dense document: a short word and one of the tokens that the buffered
// path translates itself, now and then in a form that it must leave to the dispatch (another
// spelling of the characters, fields
// where none are expected, an ESC inside the fields, nothing written yet to take back).
std::string random_dense_piece(std::mt19937& r) {
  static const char* kHex[] = {"91", "9C", "A8", "ED", "82",   "8A",  "E1", "EA", "A0", "90",
                               "B0", "0",  "e1", "a8", "ffff", "1E9", "G9", "",   "-",  "7F"};
  static constexpr uint16_t kFixed[] = {
      20546, 20549, 12962, 12965, 18530, 18533, 15970, 15973, 17000, 3336,  3347,  14863, 10818,
      4595,  4581,  20581, 10821, 25219, 19539, 19525, 19987, 19973, 12744, 13957, 20517};
  std::string piece = r() % 4 == 0 ? "" : random_text(r, 4);
  if (r() % 5 == 0) piece += ' ';
  auto hex = [&] { return std::string(kHex[r() % std::size(kHex)]); };
  switch (r() % 16) {
    case 0:
    case 1:
    case 2:
    case 3:
      return piece + tok(kFixed[r() % 25]);
    case 4:
      return piece + tok(kFixed[r() % 25], {"7"});  // a field the row does not read
    case 5:
    case 6:
      return piece + tok(12755);
    case 7:
      return piece + tok(12755, {"x"});
    case 8:
      return piece + tok(r() % 2 == 0 ? 2100 : 2692);
    case 9:
      return piece + tok(13711);
    case 10:
      return piece + tok(19573, {hex()});
    case 11:
      // Many characters write more bytes than the token takes, shifts between sets among them.
      if (r() % 2 == 0) return piece + tok(19573, {hex(), hex(), hex(), hex(), hex(), hex()});
      return piece + tok(19573, {hex(), hex(), hex()});
    case 12:
      // The last field ended by the RS alone; or an ESC in the fields, which nests once the
      // token's skip meets it (after a field of value -1), so that the skip goes on past the
      // first RS.
      switch (r() % 3) {
        case 0:
          return piece + tok_raw(19573, hex() + "\x1f" + hex());
        case 1:
          return piece + tok_raw(19573, hex() + "\x1b" + hex() + "\x1eread");
        default:
          return piece + tok_raw(19573, hex() + "\x1f" + "FFFF\x1f" + hex() + "\x1b" + hex() +
                                            "\x1eskipped");
      }
    case 13:
      // Stops of both kinds, for the tab moves that follow.
      return piece + tok(2707, {"0", "80", "81", "0", "40", "33", "30", "3", "33"});
    case 14:
      if (r() % 2 == 0) {
        static const std::string kOtherSpellings[] = {other_spelling(20546), other_spelling(12744),
                                                      other_spelling(2100), other_spelling(12755)};
        return piece + "\x1b\x1d" + kOtherSpellings[r() % 4] + "\x1e";
      }
      return std::string(1, "\x80\t\x01\xff"[r() % 4]);
    default:
      return piece + tok(13938, {std::to_string(r() % 10), std::to_string(40 + r() % 40)});
  }
}

}  // namespace

std::string random_dense_document(uint32_t seed, size_t size) {
  std::mt19937 r(seed);
  // Some documents begin with tokens that may stand before the text start.
  std::string doc = seed % 3 == 0 ? tok(10821) + tok(4595) : "";
  while (doc.size() < size) doc += random_dense_piece(r);
  return doc;
}

std::string random_header_document(uint32_t seed, size_t size) {
  std::mt19937 r(seed);
  std::string doc;
  while (doc.size() < size) {
    const bool footer = r() % 2 == 0;
    doc += footer ? tok(28872, {"0", "0", "2", "1", "0", "4"})
                  : tok(29896, {"0", "0", "6", "3", std::to_string(r() % 2), "2"});
    for (int piece = 0, pieces = 2 + static_cast<int>(r() % 12); piece < pieces; ++piece) {
      switch (r() % 5) {
        case 0:
          doc += std::string(1 + r() % 3, '#');
          break;
        case 1:
          doc += " # " + random_text(r, 9);
          break;
        case 2:
          doc += tok(14864);
          break;
        default:
          doc += random_dense_piece(r);
          break;
      }
    }
    doc += tok(24776);
    // Outside, a '#' is text like any other.
    for (int piece = 0, pieces = static_cast<int>(r() % 4); piece < pieces; ++piece) {
      doc += r() % 3 == 0 ? "#" : random_dense_piece(r);
    }
  }
  return doc;
}

}  // namespace jqr::test

namespace jqr::test {
namespace {

constexpr uint16_t kOpenings[] = {29896, 28872};

std::string hashes_and_text(std::mt19937& r, int most) {
  std::string text;
  for (int i = 0, n = 1 + static_cast<int>(r() % static_cast<unsigned>(most)); i < n; ++i) {
    text += r() % 3 == 0 ? std::string(1 + r() % 3, '#') : random_text(r, 6);
  }
  return text;
}

// One field of an opening: digits, '#' signs, text, now and then longer than any sequence
// holds.
std::string opening_field(std::mt19937& r) {
  switch (r() % 6) {
    case 0:
      return "";
    case 1:
      return std::to_string(r() % 100);
    case 2:
      return std::string(1, "0123#"[r() % 5]);
    case 3:
      return std::string(180 + r() % 60, static_cast<char>('a' + r() % 26));
    default:
      return hashes_and_text(r, 3);
  }
}

std::string opening_fields(std::mt19937& r) {
  std::string body;
  for (int i = 0, n = static_cast<int>(r() % 9); i < n; ++i) body += opening_field(r) + US;
  return body;
}

// An opening as the documents hold it, or bent: a field ended by the RS, a token nested in the
// fields or in field 1, a rest of more than the work buffer keeps.
std::string awkward_opening(std::mt19937& r) {
  const uint16_t code = kOpenings[r() % 2];
  switch (r() % 8) {
    case 0:
      return tok_raw(code, std::to_string(r() % 10));
    case 1:
      return tok_raw(code, "1" + std::string(1, US) + "2");
    case 2:
      return tok_raw(code, opening_fields(r) + tok(14864) + opening_fields(r));
    case 3:
      return tok_raw(code, "1" + tok(25219) + US + opening_fields(r));
    case 4:
      // Field 6 runs on past the bytes that the work buffer keeps.
      return tok_raw(code, "0" + std::string(1, US) + "0" + US + std::string(200, '3') + US +
                               std::string(200, '4') + US + "0" + US + std::string(300, '6') + US);
    default:
      return tok_raw(code, opening_fields(r));
  }
}

std::string inside_header_piece(std::mt19937& r) {
  switch (r() % 12) {
    case 0:
    case 1:
    case 2:
      return hashes_and_text(r, 6);
    case 3:
      return tok(14864);
    case 4:
      return tok(14864, {"#"});
    case 5:
      return tok(25219);
    case 6:
      return tok(25219, {"1"}) + "#";
    case 7:
      return std::string(1, "\x1e\x1f\x80\t"[r() % 4]);
    case 8:
      return awkward_opening(r);
    case 9:
      return tok(24776, {"#"});
    default:
      return random_dense_piece(r);
  }
}

}  // namespace

std::string random_awkward_header_document(uint32_t seed, size_t size) {
  std::mt19937 r(seed);
  std::string doc = seed % 4 == 0 ? tok(24776) + "#" : "";
  while (doc.size() < size) {
    doc += awkward_opening(r);
    for (int piece = 0, pieces = static_cast<int>(r() % 16); piece < pieces; ++piece) {
      doc += inside_header_piece(r);
    }
    doc += tok(24776);
    if (r() % 3 == 0) doc += "#" + random_dense_piece(r);
  }
  // Some end inside an opening.
  if (seed % 3 == 0) {
    doc += std::string{ESC, GS} + token_chars(kOpenings[seed % 2]) + "1" + US + "2" + US + "3";
  }
  return doc;
}

}  // namespace jqr::test
