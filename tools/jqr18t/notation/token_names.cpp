// Looks names up in the table of token names, and finds the one a mistyped name was meant to be.
#include "notation/token_names.h"

namespace jqr::cli {
namespace {

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// One character changed, or two neighbours swapped.
bool near(std::string_view typed, std::string_view known) {
  if (typed.size() != known.size()) return false;
  size_t changed = 0;
  size_t first = 0;
  for (size_t i = 0; i < typed.size(); ++i) {
    if (typed[i] == known[i]) continue;
    if (changed++ == 0) first = i;
  }
  if (changed == 1) return true;
  return changed == 2 && first + 1 < typed.size() && typed[first] == known[first + 1] &&
         typed[first + 1] == known[first];
}

constexpr bool names_are_three_characters() {
  for (const TokenName& t : kTokenNames) {
    if (t.name.size() != 3) return false;
  }
  return true;
}
static_assert(names_are_three_characters());

}  // namespace

const TokenName* find_token_name(std::string_view name) {
  for (const TokenName& t : kTokenNames) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const TokenName* nearest_token_name(std::string_view name) {
  // A name in the wrong case is the likeliest mistake, so it is looked for first.
  for (const TokenName& t : kTokenNames) {
    bool same = name.size() == t.name.size();
    for (size_t i = 0; same && i < name.size(); ++i) same = upper(name[i]) == t.name[i];
    if (same) return &t;
  }
  for (const TokenName& t : kTokenNames) {
    if (t.kind != TokenKind::dropped && near(name, t.name)) return &t;
  }
  return nullptr;
}

}  // namespace jqr::cli
