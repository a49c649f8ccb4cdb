// Tab stops: their definition from bit masks, the stop lists written for it, and the moves to
// the stop that the current column has reached.
//
// Limits of the tables.  A definition stores the first 250 set bits only (the positions table
// has 250 entries); further set bits are read and dropped, and the tab count is at most 250.
// The kind pass reads one field per stop as always, but stores only the kinds of entries 0 to
// 255 (the kinds table has 256): kinds for entries 256 to 499 are dropped, and only stored
// kinds count as a 'D' that brings the 'D' list.  Every read of a stop goes through
// tab_position_at and tab_kind_at (translate/tab_moves.h), which cover a target one past the
// 250th stop and a tab index that tab moves and advances have pushed past the table.
#include "input/fields.h"
#include "state/token_codes.h"
#include "translate/handlers.h"
#include "translate/sequence_text.h"

namespace jqr {
namespace {

constexpr int kUnusedFieldsOf20 = 20;  // token 2707 leads with fields it does not use
constexpr int kMaskFieldsOf20 = 20;    // columns 1 to 160
constexpr int kMaskFieldsOf32 = 32;    // columns 1 to 256
constexpr int kColumnsPerMask = 8;
constexpr uint8_t kFirstKindBits = 0x30;
constexpr uint8_t kSecondKindBits = 0x03;

uint8_t read_hex_byte(ConversionState& s) {
  return static_cast<uint8_t>(read_hex_field(s) & 0xFF);  // no value gives 0xFF: all bits set
}

// Bit 0x80 of mask byte b stands for column 8b + 1, bit 0x01 for column 8b + 8.
void read_stop_masks(ConversionState& s, int mask_fields) {
  int16_t count = 0;
  for (int b = 0; b < mask_fields; ++b) {
    const uint8_t mask = read_hex_byte(s);
    for (int bit = 0; bit < kColumnsPerMask; ++bit) {
      if ((mask & (0x80 >> bit)) == 0 || count >= kTabPositions) continue;
      s.tabs.positions[count++] = static_cast<int16_t>(kColumnsPerMask * b + bit + 1);
    }
  }
  s.tabs.count = count;
}

// Returns whether a 'D' was stored.
bool store_kind(ConversionState& s, int entry, bool decimal) {
  if (entry >= kTabKinds) return false;
  s.tabs.kinds[entry] = decimal ? kKindD : kKindN;
  return decimal;
}

// One field per stop, each giving the kinds of two consecutive entries; returns whether any
// 'D' was stored.
bool read_stop_kinds(ConversionState& s) {
  bool any_decimal = false;
  for (int field = 0; field < s.tabs.count; ++field) {
    const uint8_t bits = read_hex_byte(s);
    any_decimal |= store_kind(s, 2 * field, (bits & kFirstKindBits) == kFirstKindBits);
    any_decimal |= store_kind(s, 2 * field + 1, (bits & kSecondKindBits) == kSecondKindBits);
  }
  return any_decimal;
}

// Sends what the work buffer holds when `needed` more bytes would not fit; the list then
// continues from the buffer's start, so a long list comes out in pieces with the same bytes.
int16_t make_room(ConversionState& s, uint8_t* work, int16_t* length, int16_t needed) {
  if (*length + needed <= kWorkBufferBytes) return kConverted;
  const int16_t result = write_sequence(s, work, *length);
  *length = 0;
  return result;
}

// ESC "[" and the positions of the stops of `kind` separated by ";", then the closing bytes.
int16_t write_stop_list(ConversionState& s, uint8_t* work, uint8_t kind, uint8_t first_closing,
                        uint8_t second_closing) {
  int16_t length = start_sequence(work);
  bool first_item = true;
  for (int i = 0; i < s.tabs.count; ++i) {
    if (tab_kind_at(s, i) != kind) continue;
    if (make_room(s, work, &length, kLongestListItem) != kConverted) return kWriteError;
    if (!first_item) length = append_byte(work, length, ';');
    first_item = false;
    length = append_decimal(work, length, tab_position_at(s, i));
  }
  if (make_room(s, work, &length, 2) != kConverted) return kWriteError;
  length = append_byte(work, length, first_closing);
  length = append_byte(work, length, second_closing);
  return write_sequence(s, work, length);
}

}  // namespace

int16_t find_current_tab(const ConversionState& s) {
  return current_tab_for(s, s.layout.current_column, s.tabs.index);
}

int16_t tab_stops_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t code,
                          const CommandRow& row) {
  for (int16_t& position : s.tabs.positions) position = 0;
  const bool with_kinds = code != token::kTabStops20;
  if (!with_kinds) {
    for (int field = 0; field < kUnusedFieldsOf20; ++field) read_hex_field(s);
  }
  read_stop_masks(s, with_kinds ? kMaskFieldsOf32 : kMaskFieldsOf20);
  // Without a kind pass the stops take the kinds their entries already had.
  const bool any_decimal = with_kinds && read_stop_kinds(s);
  if (write_stop_list(s, work, kKindN, row.sequence[1], row.sequence[2]) != kConverted) {
    return kWriteError;
  }
  if (any_decimal && write_stop_list(s, work, kKindD, '$', 'G') != kConverted) {
    return kWriteError;
  }
  skip_token_rest(s);
  return kConverted;
}

TabMove move_to_tab_stop(ConversionState& s, uint16_t, const CommandRow& row) {
  const TabMove move = tab_move_for(s, s.layout.current_column, s.tabs.index, row);
  s.tabs.index = move.stop;
  return move;
}

void advance_tab_index(ConversionState& s) {
  s.tabs.index = static_cast<int16_t>(s.tabs.index + 1);
}

int16_t tab_move_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t code,
                         const CommandRow& row) {
  const TabMove move = move_to_tab_stop(s, code, row);
  // A move to a decimal stop takes the column before its sequence, a TAB after it.
  if (code == kDecimalTabMove) s.layout.current_column = move.column;
  if (write_short_sequence(s, work, move.sequence) != kConverted) return kWriteError;
  s.layout.current_column = move.column;
  skip_token_rest(s);
  advance_tab_index(s);
  return kConverted;
}

int16_t tab_advance_command(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t,
                            const CommandRow& row) {
  read_decimal_field(s);
  const int16_t value = read_decimal_field(s);
  const int16_t length = build_value_sequence(work, value, row.sequence[1], row.sequence[2]);
  if (write_sequence(s, work, length) != kConverted) return kWriteError;
  s.layout.current_column = tab_position_at(s, s.tabs.index);
  advance_tab_index(s);
  skip_token_rest(s);
  return kConverted;
}

}  // namespace jqr
