// Extended characters: each code's place in the three Navy DIF character sets, and the shifts
// between the sets.  Shared by the extended-character handler and the buffered path
// (translate/stretch.cpp), which translates whole tokens of them at once.
#pragma once

#include <cstdint>

#include "translate/sequence_text.h"

namespace jqr {

inline constexpr uint8_t kSetShift = 0xFF;  // followed by the selector of a set

enum CharacterSet : int { kDefaultSet, kSecondSet, kThirdSet, kSetCount };

// The byte after the shift that selects each set; the default set is in force at the start of
// every token and selected again by 0xFF 0x00.
inline constexpr uint8_t kSetSelectors[kSetCount] = {0x00, 0xF1, 0x26};

struct Translation {
  int set;  // kSetCount when the code stands in no set
  uint8_t output;
};

struct TranslationIndex {
  Translation of[256];
};

// Every code's translation, built from the sets' pair tables at compile time.
extern const TranslationIndex kCharacterTranslations;

// The shift from the active set to the character's set (none, one, or back to the default
// and on to the other set), followed by the character: at most five bytes, so that a character
// and its shift go out in one write.
constexpr ShortSequence shifted_character(int* active, const Translation& character) {
  ShortSequence sequence;
  if (character.set != *active) {
    if (*active != kDefaultSet || character.set == kDefaultSet) {
      append_to(sequence, kSetShift);
      append_to(sequence, kSetSelectors[kDefaultSet]);
    }
    if (character.set != kDefaultSet) {
      append_to(sequence, kSetShift);
      append_to(sequence, kSetSelectors[character.set]);
    }
    *active = character.set;
  }
  append_to(sequence, character.output);
  return sequence;
}

// The shift back to the default set that ends a token which left another set active.
constexpr ShortSequence shift_to_default_set() {
  ShortSequence sequence;
  append_to(sequence, kSetShift);
  append_to(sequence, kSetSelectors[kDefaultSet]);
  return sequence;
}

// A token of one character as the handler writes it, for the buffered path: the shift to the
// character's set, the character and the shift back, or nothing for a code in no set.
struct LoneCharacter {
  uint64_t bytes;   // first byte lowest
  uint8_t count;    // at most 5
  uint8_t columns;  // 1, or 0 for a code in no set
};

struct LoneCharacterIndex {
  LoneCharacter of[256];
};
extern const LoneCharacterIndex kLoneCharacters;

}  // namespace jqr
