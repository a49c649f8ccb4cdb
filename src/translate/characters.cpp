// Character translation: extended characters (code page 437 codes) into the three Navy DIF
// character sets, with the shifts that select them, and the two symbol bytes.
#include "translate/characters.h"

#include "input/fields.h"
#include "translate/handlers.h"

namespace jqr {
namespace {

struct CharacterPair {
  uint8_t input;   // low byte of the field value
  uint8_t output;  // the byte of the set
};

// The default set.
constexpr CharacterPair kDefaultSetPairs[] = {
    {0x91, 0xF1}, {0x92, 0xE1}, {0x9B, 0xA2}, {0x9C, 0xA3}, {0x9D, 0xA5},
    {0xA6, 0xE3}, {0xA7, 0xEB}, {0xA8, 0xBF}, {0xAB, 0xBD}, {0xAC, 0xBC},
    {0xAD, 0xA1}, {0xAE, 0xAB}, {0xAF, 0xBB}, {0xED, 0xE9}, {0xF1, 0xB1},
};

// The second set, selected by 0xFF 0xF1.
constexpr CharacterPair kSecondSetPairs[] = {
    {0x80, 0x2D}, {0x81, 0xE5}, {0x82, 0xB1}, {0x83, 0xA3}, {0x84, 0xA7}, {0x85, 0xA1},
    {0x86, 0xA8}, {0x87, 0xAD}, {0x88, 0xB2}, {0x89, 0xB5}, {0x8A, 0xB0}, {0x8B, 0xC4},
    {0x8C, 0xC0}, {0x8D, 0xBE}, {0x8E, 0x27}, {0x8F, 0x28}, {0x90, 0x31}, {0x93, 0xD1},
    {0x95, 0xCF}, {0x96, 0xE1}, {0x97, 0xDF}, {0x99, 0x54}, {0x9A, 0x65}, {0xA0, 0xA2},
    {0xA1, 0xBF}, {0xA2, 0xD0}, {0xA3, 0xE0}, {0xA4, 0xCC}, {0xA5, 0x4C},
};

// The third set, selected by 0xFF 0x26.
constexpr CharacterPair kThirdSetPairs[] = {
    {0xE1, 0x62}, {0xE2, 0x44}, {0xE3, 0x73}, {0xE4, 0x56}, {0xE5, 0x76}, {0xE6, 0x6F},
    {0xE7, 0x78}, {0xE8, 0x7A}, {0xE9, 0x6B}, {0xEA, 0x5D}, {0xEB, 0x65}, {0xEE, 0x66},
};

struct PairTable {
  const CharacterPair* pairs;
  int pair_count;
};

template <int N>
constexpr PairTable pairs_of(const CharacterPair (&pairs)[N]) {
  return {pairs, N};
}

// Searched in this order, each from its first pair.
constexpr PairTable kPairTables[kSetCount] = {
    pairs_of(kDefaultSetPairs),
    pairs_of(kSecondSetPairs),
    pairs_of(kThirdSetPairs),
};
static_assert(sizeof kDefaultSetPairs / sizeof(CharacterPair) == 15);
static_assert(sizeof kSecondSetPairs / sizeof(CharacterPair) == 29);
static_assert(sizeof kThirdSetPairs / sizeof(CharacterPair) == 12);

constexpr Translation search_sets(uint8_t code) {
  for (int set = 0; set < kSetCount; ++set) {
    const PairTable& table = kPairTables[set];
    for (int i = 0; i < table.pair_count; ++i) {
      if (table.pairs[i].input == code) return {set, table.pairs[i].output};
    }
  }
  return {kSetCount, 0};
}

// The search above, done once for every code at compile time, so it agrees with the search by
// construction: a character costs one look-up instead of a walk through the three sets.
constexpr TranslationIndex build_translation_index() {
  TranslationIndex index{};
  for (int code = 0; code < 256; ++code) index.of[code] = search_sets(static_cast<uint8_t>(code));
  return index;
}

constexpr uint8_t kPilcrowCode = 0x14;
constexpr uint8_t kPilcrowByte = 0xB6;
constexpr uint8_t kSectionCode = 0x15;
constexpr uint8_t kSectionByte = 0xA7;

}  // namespace

constexpr TranslationIndex kCharacterTranslations = build_translation_index();

namespace {

constexpr LoneCharacter lone_character_of(const Translation& character) {
  if (character.set == kSetCount) return {};
  int active = kDefaultSet;
  ShortSequence sequence = shifted_character(&active, character);
  if (active != kDefaultSet) {
    const ShortSequence back = shift_to_default_set();
    sequence.bytes |= back.bytes << (8 * sequence.count);
    sequence.count = static_cast<int16_t>(sequence.count + back.count);
  }
  return {sequence.bytes, static_cast<uint8_t>(sequence.count), 1};
}

constexpr LoneCharacterIndex build_lone_characters() {
  LoneCharacterIndex index{};
  for (int code = 0; code < 256; ++code) {
    index.of[code] = lone_character_of(kCharacterTranslations.of[code]);
  }
  return index;
}

}  // namespace

constexpr LoneCharacterIndex kLoneCharacters = build_lone_characters();

int16_t extended_chars_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t,
                               const CommandRow&) {
  int active = kDefaultSet;
  for (int16_t value = read_hex_field(s); value != kNoValue; value = read_hex_field(s)) {
    const Translation character = kCharacterTranslations.of[value & 0xFF];
    if (character.set == kSetCount) continue;  // dropped without a trace
    ++s.layout.current_column;                 // shifts take no column
    const ShortSequence sequence = shifted_character(&active, character);
    if (write_short_sequence(s, work, sequence) != kConverted) return kWriteError;
  }
  if (active != kDefaultSet) {
    if (write_short_sequence(s, work, shift_to_default_set()) != kConverted) return kWriteError;
  }
  skip_token_rest(s);
  return kConverted;
}

int16_t symbol_byte_command(ConversionState& s, FileHandle, FileHandle, uint8_t*, uint16_t,
                            const CommandRow&) {
  const auto code = static_cast<uint8_t>(read_hex_field(s) & 0xFF);
  const uint8_t symbol = code == kPilcrowCode   ? kPilcrowByte
                         : code == kSectionCode ? kSectionByte
                                                : 0;
  if (symbol != 0 && write_sequence(s, &symbol, 1) != kConverted) return kWriteError;
  skip_token_rest(s);
  return kConverted;
}

}  // namespace jqr
