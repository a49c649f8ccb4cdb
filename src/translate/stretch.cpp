// The driver's buffered path.  Its own copies of the positions live in registers for the whole
// stretch and go back into the state record once, at its end; every step stays clear of the
// events that the byte-by-byte road handles (a refill, a progress threshold, a full output
// buffer, a pushed-back byte), so the bytes, counts and state it leaves are the same.
#include "translate/stretch.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "input/fields.h"
#include "input/reader.h"
#include "input/text_runs.h"
#include "progress/progress.h"
#include "translate/characters.h"
#include "translate/command_table.h"
#include "translate/handlers.h"
#include "translate/tab_moves.h"

namespace jqr {
namespace {

// A token without fields: ESC, GS, three characters and the RS that ends it.
constexpr int kBareTokenBytes = 6;
constexpr int kRestAt = 5;
// Output room for a short sequence, which is stored as a whole machine word.
constexpr int kSequenceRoom = 8;
// Input and output room in which a text run's first word and the token after it need no
// check of their own: 8 bytes of text read and written, 8 of the token read, 8 written.
constexpr int kCheckFreeRoom = 2 * 8;
// The most one extended character writes: the shift back to the default set, the shift to its
// own set, the character.
constexpr int kMostBytesPerCharacter = 5;

struct Cursor {
  const uint8_t* in;
  const uint8_t* in_end;  // the first byte the stretch may not take
  uint8_t* out;
  uint8_t* out_end;  // the byte whose put would fill the output buffer
  // While in is before it, there is kCheckFreeRoom of input and of output (check_free_end).
  const uint8_t* in_check_free_end;
  // Taking back from the current buffer itself, the soft line end needs the output position
  // past this one; the other buffer and the file are the handler's.
  const uint8_t* take_back_end;
  int64_t uncounted;  // bytes taken that the byte-by-byte road does not count
  // The column less the left margin, wrapping as the column does, so that a move to the line's
  // start clears it; and the tab index, which that move clears too.
  int16_t column_from_margin;
  int16_t tab_index;
  // Copies of state that nothing in the stretch changes, kept out of the way of its stores.
  int16_t left_margin;
};

int64_t in_room(const Cursor& c) {
  return c.in_end - c.in;
}

int64_t out_room(const Cursor& c) {
  return c.out_end - c.out;
}

// The input position before which every piece has kCheckFreeRoom of input and of output: no
// piece without fields writes more than 4 bytes for every 3 it takes (a token of 6 bytes at
// most 8, text byte for byte), so the output room lasts as long as the input's.  An
// extended-characters token can write more; after one, the position is worked out again.
[[gnu::always_inline]] inline const uint8_t* check_free_end(const Cursor& c) {
  const int64_t by_input = in_room(c) - (kCheckFreeRoom - 1);
  const int64_t spare_output = out_room(c) - kCheckFreeRoom;
  const int64_t by_output = spare_output < 0 ? 0 : spare_output * 3 / 4 + 1;
  return c.in + std::max<int64_t>(0, std::min(by_input, by_output));
}

void put_sequence(Cursor& c, uint64_t bytes, uint64_t count) {
  std::memcpy(c.out, &bytes, sizeof bytes);  // the spare bytes behind the buffer take the rest
  c.out += count;
}

void take_text_bytes(Cursor& c, uint64_t count) {
  c.in += count;
  c.out += count;
  c.column_from_margin = static_cast<int16_t>(c.column_from_margin + static_cast<int16_t>(count));
}

// Copies the text run at the input position; false when it ends at the stretch's limits
// rather than in front of a byte that is not text.
[[gnu::always_inline]] inline bool take_text(Cursor& c) {
  const int64_t limit = std::min(in_room(c), out_room(c));
  // Most runs between tokens end inside their first word: one fixed move of the whole word.
  if (limit >= 8) {
    if (const uint64_t stops = stopping_bytes<false>(word_at(c.in)); stops != 0) {
      std::memcpy(c.out, c.in, 8);
      take_text_bytes(c, stop_offset(stops));
      return true;
    }
  }
  const int16_t n = text_run_length<false>(c.in, static_cast<int16_t>(limit));
  std::memcpy(c.out, c.in, static_cast<size_t>(n));
  take_text_bytes(c, static_cast<uint64_t>(n));
  return n < limit;
}

// The forms of writes_short_sequence, by one road without a branch between them: the tokens
// follow one another in no order a branch could guess.  The token's sequence, the column and
// the tab index kept or moved to the line's start, and for the soft line end its space.  That
// handler takes the last byte written back and writes it again, then writes a space unless
// that byte or the one after the token characters (here the RS) is one.  It reads that RS and
// pushes it back for the token's skip to take again; a pushed-back byte is not counted, so the
// RS never is.
template <bool kPastTakeBackEnd>
[[gnu::always_inline]] inline bool take_short_sequence(Cursor& c, const QuickEntry& entry) {
  uint64_t space = 0;
  if (kPastTakeBackEnd) {
    space = entry.takes_back & (c.out[-1] != ' ' ? 1u : 0u);
  } else {
    const bool nothing_to_take_back = c.out <= c.take_back_end;
    if ((nothing_to_take_back & (entry.takes_back != 0)) != 0) return false;
    // The byte taken back, or for the other forms the one about to be written over: readable
    // either way.
    space = entry.takes_back & (c.out[entry.taken_back_at] != ' ' ? 1u : 0u);
  }
  put_sequence(c, entry.bytes, uint64_t{entry.count} + space);
  c.in += kBareTokenBytes;
  c.uncounted += entry.takes_back;
  c.tab_index = static_cast<int16_t>(c.tab_index & entry.keeps_line);
  c.column_from_margin = static_cast<int16_t>(c.column_from_margin & entry.keeps_line);
  return true;
}

[[gnu::always_inline]] inline void take_tab_move(ConversionState& s, Cursor& c,
                                                 const CommandRow& row) {
  const auto column = static_cast<int16_t>(c.column_from_margin + c.left_margin);
  const TabMove move = tab_move_for(s, column, c.tab_index, row);
  c.column_from_margin = static_cast<int16_t>(move.column - c.left_margin);
  put_sequence(c, move.sequence.bytes, static_cast<uint64_t>(move.sequence.count));
  c.in += kBareTokenBytes;
  c.tab_index = static_cast<int16_t>(move.stop + 1);  // the index moves on past the stop
}

// What a byte means inside the fields of an extended-characters token: below kDigitValues a
// hexadecimal digit's value.
enum FieldByte : uint8_t {
  kDigitValues = 16,
  kFieldEnd = kDigitValues,  // US
  kTokenEnd,                 // RS
  kNestedToken,              // ESC
  kPassedOver,               // every other byte
};

struct FieldByteTable {
  uint8_t of[256];
};

constexpr FieldByteTable build_field_byte_table() {
  FieldByteTable table{};
  for (int byte = 0; byte < 256; ++byte) {
    uint8_t meaning = kPassedOver;
    if (byte >= '0' && byte <= '9') meaning = static_cast<uint8_t>(byte - '0');
    if (byte >= 'A' && byte <= 'F') meaning = static_cast<uint8_t>(byte - 'A' + 10);
    if (byte >= 'a' && byte <= 'f') meaning = static_cast<uint8_t>(byte - 'a' + 10);
    if (byte == kUs) meaning = kFieldEnd;
    if (byte == kRs) meaning = kTokenEnd;
    if (byte == kEsc) meaning = kNestedToken;
    table.of[byte] = meaning;
  }
  return table;
}

constexpr FieldByteTable kFieldBytes = build_field_byte_table();

// The shift from one set to another in front of a character, at most four bytes: none within a
// set, back to the default set and on to the other between two others.
struct SetShifts {
  ShortSequence from_to[kSetCount][kSetCount];
};

constexpr SetShifts build_set_shifts() {
  SetShifts shifts{};
  for (int from = kDefaultSet; from < kSetCount; ++from) {
    for (int to = kDefaultSet; to < kSetCount; ++to) {
      ShortSequence& shift = shifts.from_to[from][to];
      if (from == to) continue;
      if (from != kDefaultSet || to == kDefaultSet) {
        append_to(shift, kSetShift);
        append_to(shift, kSetSelectors[kDefaultSet]);
      }
      if (to != kDefaultSet) {
        append_to(shift, kSetShift);
        append_to(shift, kSetSelectors[to]);
      }
    }
  }
  return shifts;
}

constexpr SetShifts kSetShifts = build_set_shifts();

// One field from `p`: its value, and in *meaning the byte that ended it (kFieldEnd, kTokenEnd,
// kNestedToken) with *p on that byte; false at the stretch's end.
[[gnu::always_inline]] inline bool read_field(const Cursor& c, const uint8_t** p, uint16_t* value,
                                              uint8_t* meaning) {
  // Most fields are two digits and their US: one test of all three.
  if (c.in_end - *p > 2) {
    const uint8_t high = kFieldBytes.of[(*p)[0]];
    const uint8_t low = kFieldBytes.of[(*p)[1]];
    if ((high | low) < kDigitValues && (*p)[2] == kUs) {
      *p += 2;
      *value = static_cast<uint16_t>(high * 16 + low);
      *meaning = kFieldEnd;
      return true;
    }
  }
  uint16_t digits = 0;
  for (const uint8_t* at = *p; at != c.in_end; ++at) {
    const uint8_t m = kFieldBytes.of[*at];
    if (m < kDigitValues) {
      digits = static_cast<uint16_t>(digits * 16 + m);
    } else if (m != kPassedOver) {
      *p = at;
      *value = digits;
      *meaning = m;
      return true;
    }
  }
  return false;
}

// The RS that ends the token from `p` on, or nullptr where an ESC comes first (the token
// nests) or the stretch ends.
const uint8_t* token_end_from(const Cursor& c, const uint8_t* p) {
  for (; p != c.in_end; ++p) {
    if (*p == kRs) return p;
    if (*p == kEsc) return nullptr;
  }
  return nullptr;
}

// The commonest token of the form, one character of two digits: ESC, GS, the three characters,
// the digits, US and RS, with the stretch's output room of 8 bytes at least.
[[gnu::always_inline]] inline bool take_lone_character(Cursor& c, uint64_t leading) {
  constexpr int kLoneCharacterBytes = kRestAt + 4;
  if (c.in_end - c.in < kLoneCharacterBytes || (leading >> 56) != kUs ||
      c.in[kLoneCharacterBytes - 1] != kRs) {
    return false;
  }
  const uint8_t high = kFieldBytes.of[(leading >> 40) & 0xFF];
  const uint8_t low = kFieldBytes.of[(leading >> 48) & 0xFF];
  if ((high | low) >= kDigitValues) return false;
  const LoneCharacter& character = kLoneCharacters.of[high * 16 + low];
  put_sequence(c, character.bytes, character.count);
  c.column_from_margin = static_cast<int16_t>(c.column_from_margin + character.columns);
  c.in += kLoneCharacterBytes;
  return true;
}

// Fields of hexadecimal digits, each ended by US, the last by the RS, as the handler reads them:
// other bytes in a field are passed over, a field ended by the RS counts only when positive, a
// field of value -1 ends the characters and the rest up to the RS is skipped.  A token with an
// ESC before its RS nests and is left to the handler, and so is one that would fill the output
// buffer: nothing is taken until the whole token is.
[[gnu::always_inline]] inline bool take_characters(Cursor& c, uint64_t leading) {
  if (take_lone_character(c, leading)) return true;
  const uint8_t* p = c.in + kRestAt;
  uint8_t* out = c.out;
  auto column = c.column_from_margin;
  int active = kDefaultSet;
  for (;;) {
    uint16_t value = 0;
    uint8_t meaning = 0;
    if (!read_field(c, &p, &value, &meaning) || meaning == kNestedToken) return false;
    auto field = static_cast<int16_t>(value);
    if (meaning == kFieldEnd) {
      ++p;
    } else if (field <= 0) {
      field = kNoValue;
    }
    if (field == kNoValue) break;
    const Translation character = kCharacterTranslations.of[field & 0xFF];
    if (character.set != kSetCount) {
      if (c.out_end - out < kMostBytesPerCharacter + 2) return false;
      const ShortSequence shift = kSetShifts.from_to[active][character.set];
      const uint64_t bytes = shift.bytes | uint64_t{character.output} << (8 * shift.count);
      std::memcpy(out, &bytes, sizeof bytes);
      out += shift.count + 1;
      active = character.set;
      ++column;
    }
    if (meaning == kTokenEnd) break;
  }
  const uint8_t* const end = token_end_from(c, p);
  if (end == nullptr) return false;
  const ShortSequence back = kSetShifts.from_to[active][kDefaultSet];
  std::memcpy(out, &back.bytes, sizeof back.bytes);
  c.out = out + back.count;
  c.column_from_margin = column;
  c.in = end + 1;
  c.in_check_free_end = std::min(c.in_check_free_end, check_free_end(c));
  return true;
}

// A whole token that the stretch translates itself, given the 8 bytes from its ESC (those past
// the input's end 0); false leaves it, untouched, to the dispatch.  The text-start sequence
// before the first command that needs it is the dispatch's to write.
template <bool kTextStartPending, bool kPastTakeBackEnd>
[[gnu::always_inline]] inline bool take_token(ConversionState& s, Cursor& c, uint64_t leading) {
  const QuickEntry& entry = quick_entry_for(leading);
  // The most common tokens by far, and one comparison to them.
  if (quick_entry_takes_no_fields(entry, leading)) {
    if (kTextStartPending && entry.setup_flag == 0) return false;
    if (entry.form == QuickForm::tab_move) {
      take_tab_move(s, c, kCommandTable[entry.row]);
      return true;
    }
    return take_short_sequence<kPastTakeBackEnd>(c, entry);
  }
  if (!quick_entry_matches(entry, leading) || entry.form != QuickForm::characters) return false;
  if (kTextStartPending && entry.setup_flag == 0) return false;
  return take_characters(c, leading);
}

// A byte that is neither text nor a token is dropped; false in front of an ESC.
[[gnu::always_inline]] inline bool take_stray_byte(ConversionState& s, Cursor& c) {
  if (*c.in == kEsc) return false;
  s.warning_flag = 1;
  ++c.in;
  return true;
}

[[gnu::always_inline]] inline bool has_check_free_room(const Cursor& c) {
  return c.in < c.in_check_free_end;
}

// A text run and the token or byte after it, with the room of has_check_free_room; false where
// the stretch ends.
template <bool kTextStartPending>
[[gnu::always_inline]] inline bool take_piece_in_room(ConversionState& s, Cursor& c) {
  if (const uint64_t stops = stopping_bytes<false>(word_at(c.in)); stops != 0) {
    std::memcpy(c.out, c.in, 8);
    take_text_bytes(c, stop_offset(stops));
  } else {
    // A run longer than a word: the next piece begins at its end.
    return take_text(c);
  }
  return take_token<kTextStartPending, true>(s, c, word_at(c.in)) || take_stray_byte(s, c);
}

// The 8 bytes from the input position, those past the end of the stretch 0.
[[gnu::always_inline]] inline uint64_t leading_bytes(const Cursor& c) {
  uint64_t word = 0;
  std::memcpy(&word, c.in, static_cast<size_t>(std::min<int64_t>(in_room(c), sizeof word)));
  return word;
}

// The same near the stretch's limits, every step checked.
template <bool kTextStartPending>
[[gnu::always_inline]] inline bool take_piece_near_limits(ConversionState& s, Cursor& c) {
  if (!take_text(c)) return false;
  if (*c.in != kEsc) return take_stray_byte(s, c);
  if (in_room(c) < kBareTokenBytes || out_room(c) < kSequenceRoom) return false;
  return take_token<kTextStartPending, false>(s, c, leading_bytes(c));
}

template <bool kTextStartPending>
void run_stretch(ConversionState& s, Cursor& c) {
  // Until the buffer holds a byte to take back, the checked road takes the pieces: past that,
  // which the output position never comes back to, the other road need not look.
  while (c.out <= c.take_back_end) {
    if (!take_piece_near_limits<kTextStartPending>(s, c)) return;
  }
  c.in_check_free_end = check_free_end(c);
  // The position is a bound that the output room sets with a margin: at it, worked out again
  // from the rooms left, it moves on until they are short.  The rooms only shrink: once the
  // checked road is taken, it is kept.
  for (; has_check_free_room(c); c.in_check_free_end = check_free_end(c)) {
    while (has_check_free_room(c)) {
      if (!take_piece_in_room<kTextStartPending>(s, c)) return;
    }
  }
  while (take_piece_near_limits<kTextStartPending>(s, c)) {
  }
}

}  // namespace

void translate_buffered_stretch(ConversionState& s) {
  // Inside a header or footer every '#' is written three times; a column capture counts what
  // the translation writes.  Both are left to the byte-by-byte road.
  if (s.header_state != kNoHeader || s.writer.counting_mode != 0) return;
  int16_t available = 0;
  const uint8_t* const in = buffered_input(s, &available);
  const int64_t takeable = std::min<int64_t>(available, progress_room(s));
  if (takeable < kBareTokenBytes) return;
  uint8_t* const buffer = s.writer.buffers[s.writer.current];
  uint8_t* const out = buffer + s.writer.write_pos;
  uint8_t* const out_end = buffer + s.writer.limit - 1;
  // A byte was put before the buffer's first one when the writer's count says so.
  const int64_t put_before_buffer = s.writer.byte_count - s.writer.write_pos;
  Cursor c{
      .in = in,
      .in_end = in + takeable,
      .out = out,
      .out_end = out_end,
      .in_check_free_end = in,
      .take_back_end = buffer + std::clamp<int64_t>(-put_before_buffer, 0, out_end - buffer),
      .uncounted = 0,
      .column_from_margin = static_cast<int16_t>(s.layout.current_column - s.layout.left_margin),
      .tab_index = s.tabs.index,
      .left_margin = s.layout.left_margin};
  if (s.text_start_pending != 0) {
    run_stretch<true>(s, c);
  } else {
    run_stretch<false>(s, c);
  }
  const int64_t taken = c.in - in;
  skip_buffered_input(s, static_cast<int16_t>(taken));
  s.progress.count += taken - c.uncounted;
  s.writer.write_pos = static_cast<int16_t>(c.out - buffer);
  s.writer.byte_count += c.out - out;
  s.layout.current_column = static_cast<int16_t>(c.column_from_margin + c.left_margin);
  s.tabs.index = c.tab_index;
}

}  // namespace jqr
