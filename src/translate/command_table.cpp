// The command table: every translated token code, its handler and the bytes it builds from.
#include "translate/command_table.h"

#include "translate/handlers.h"
#include "translate/row_sequences.h"

namespace jqr {

namespace {

constexpr uint8_t kAbsent = 0xFF;  // a sequence byte that the handler leaves out
constexpr uint8_t kTab = 0x09;
constexpr uint8_t kBackslash = 0x5C;
constexpr uint8_t kGrave = 0x60;

using enum QuickForm;

}  // namespace

// Searched first to last; the first row holding a code wins.  Row order is part of the
// vocabulary: code 3347 stands twice (rows 15 and 28) and only the earlier row is ever used.
// Rows 51 and 52 write nothing.  The last column is the row's form on the buffered path.
constexpr CommandRow kCommandTable[kCommandRows] = {
    {{0x00, 'E', kAbsent, 0x00}, 0, 12744, next_line_command, next_line},  // 1  ESC E
    {{0x00, 'E', kAbsent, 0x00}, 0, 13957, next_line_command, next_line},  // 2  ESC E
    {{kAbsent, kAbsent, kAbsent, 0x00}, 0, 24311, literal_byte_command},   // 3
    {{kAbsent, kAbsent, kAbsent, kAbsent}, 0, 12755, soft_line_end_command, soft_line_end},  // 4
    {{kAbsent, kAbsent, kAbsent, kAbsent}, 0, 18625, spaces_command},                        // 5
    {{kAbsent, 'E', kAbsent, 0x00}, 0, 20517, next_line_command, next_line},    // 6  ESC E
    {{0x00, kTab, kAbsent, 0x00}, 0, 2100, tab_move_command, tab_move},         // 7  TAB
    {{0x00, kTab, kAbsent, 0x00}, 0, 13711, tab_move_command, tab_move},        // 8  TAB
    {{kAbsent, '$', '@', 'A'}, 1, 13938, margins_command},                      // 9  CSI n $@ / $A
    {{0x00, '$', 'B', 0x00}, 1, 17043, value_sequence_command},                 // 10 CSI n $B
    {{0x00, '$', 'C', 0x00}, 1, 16467, value_sequence_command},                 // 11 CSI n $C
    {{0x00, '$', 'F', 0x00}, 0, 13971, tab_advance_command},                    // 12 CSI n $F
    {{kAbsent, '$', 'H', 0x00}, 0, 17000, row_sequence_command, row_sequence},  // 13 CSI $H
    {{kAbsent, '$', 'I', 0x00}, 0, 3336, row_sequence_command, row_sequence},   // 14 CSI $I
    {{kAbsent, '$', 'a', 0x00}, 0, 3347, row_sequence_command, row_sequence},   // 15 CSI $a
    {{0x00, '$', 'J', 0x00}, 0, 16840, text_restart_command},               // 16 CSI 0$J CSI 1$J
    {{0x00, '$', 'J', 0x00}, 0, 16773, text_restart_command},               // 17
    {{0x00, '$', 'J', 0x00}, 0, 16851, text_restart_command},               // 18
    {{0x00, '$', 'L', 0x00}, 1, 12499, page_length_command},                // 19 CSI n $L
    {{kAbsent, '$', 'M', 0x00}, 1, 23792, value_sequence_command},          // 20 CSI n $M
    {{'1', '$', 'O', 0x00}, 1, 14867, value_sequence_command},              // 21 CSI n $O
    {{'0', '$', 'O', 0x00}, 1, 14863, row_sequence_command, row_sequence},  // 22 CSI 0$O
    {{kAbsent, '$', kBackslash, 0x00}, 1, 17010, clamped_half_command},     // 23 CSI n $ backslash
    {{'1', '$', ']', 0x00}, 0, 29896, header_footer_open},                  // 24 header
    {{kAbsent, kAbsent, kAbsent, 0x00}, 0, 24776, header_footer_close},     // 25
    {{'1', '$', '^', 0x00}, 0, 28872, header_footer_open},                  // 26 footer
    {{kAbsent, '$', kGrave, 0x00}, 0, 2692, tab_move_command, tab_move},    // 27 CSI $`
    {{kAbsent, '$', 'a', 0x00}, 0, 3347, row_sequence_command, row_sequence},  // 28 shadowed by 15
    {{'6', ' ', 'F', 0x00}, 0, 25219, outside_header_sequence_command, row_csi},  // 29 CSI 6 F
    {{'0', ' ', 'F', 0x00}, 0, 20581, fixed_sequence_command, row_csi},           // 30 CSI 0 F
    {{'0', ' ', 'F', 0x00}, 1, 10821, fixed_sequence_command, row_csi},           // 31 CSI 0 F
    {{kAbsent, ' ', 'N', 0x00}, 1, 2707, tab_stops_command},                      // 32 CSI stops N
    {{kAbsent, ' ', 'N', 0x00}, 1, 2702, tab_stops_command},                      // 33 and $G
    {{'2', ' ', 'F', 0x00}, 0, 10818, row_sequence_command, row_sequence},        // 34 CSI 2 F
    {{'2', '4', 'm', 0x00}, 0, 12965, row_sequence_command, row_sequence},        // 35 CSI 24m
    {{kAbsent, '4', 'm', 0x00}, 0, 12962, row_sequence_command, row_sequence},    // 36 CSI 4m
    {{kAbsent, '1', 'm', 0x00}, 0, 20546, row_sequence_command, row_sequence},    // 37 CSI 1m
    {{kAbsent, '1', 'm', 0x00}, 0, 18530, row_sequence_command, row_sequence},    // 38 CSI 1m
    {{'2', '2', 'm', 0x00}, 0, 20549, row_sequence_command, row_sequence},        // 39 CSI 22m
    {{'2', '2', 'm', 0x00}, 0, 18533, row_sequence_command, row_sequence},        // 40 CSI 22m
    {{'2', '9', 'm', 0x00}, 0, 15973, row_sequence_command, row_sequence},        // 41 CSI 29m
    {{kAbsent, '9', 'm', 0x00}, 0, 15970, row_sequence_command, row_sequence},    // 42 CSI 9m
    {{kAbsent, kAbsent, 'K', 0x00}, 0, 19539, escape_final_command, escape_final},      // 43 ESC K
    {{kAbsent, kAbsent, 'L', 0x00}, 0, 19525, escape_final_command, escape_final},      // 44 ESC L
    {{kAbsent, kAbsent, 'L', 0x00}, 0, 19987, escape_final_command, escape_final},      // 45 ESC L
    {{kAbsent, kAbsent, 'K', 0x00}, 0, 19973, escape_final_command, escape_final},      // 46 ESC K
    {{kAbsent, kAbsent, kAbsent, 0x00}, 0, 19573, extended_chars_command, characters},  // 47
    {{kAbsent, kAbsent, kAbsent, 0x00}, 0, 24744, symbol_byte_command},                 // 48
    {{kAbsent, kAbsent, kAbsent, 0x00}, 0, 19587, column_block_command},                // 49 layout
    {{kAbsent, kAbsent, kAbsent, 0x00}, 0, 13410, column_block_command},  // 50 capture
    {{kAbsent, kAbsent, kAbsent, kAbsent}, 1, 4595, row_sequence_command, row_sequence},  // 51
    {{kAbsent, kAbsent, kAbsent, kAbsent}, 0, 4581, row_sequence_command, row_sequence},  // 52
    {{'0', ' ', 'L', 0x00}, 1, 9740, value_sequence_command},   // 53 CSI 0 L
    {{0x00, 0x00, 0x00, 0x00}, 1, 6436, pass_through_command},  // 54 CSI field
    {{0x00, 0x00, 0x00, 0x00}, 1, 14864, page_number_mark},     // 55
    {{'0', ' ', 'K', 0x00}, 1, 6675, value_sequence_command},   // 56 CSI 0 K / 1 K
};

namespace {

constexpr int first_row_of(uint16_t code) {
  for (int i = 0; i < kCommandRows; ++i) {
    if (kCommandTable[i].code == code) return i;
  }
  return -1;
}

// Every row can be reached by its code, except the second row of the duplicated code 3347.
constexpr bool only_row_28_is_shadowed() {
  for (int i = 0; i < kCommandRows; ++i) {
    const bool shadowed = first_row_of(kCommandTable[i].code) != i;
    if (shadowed != (i == 27)) return false;
  }
  return true;
}

// A handler's address is not a constant under every build (sanitizers), so the tests check that
// every row has one.
constexpr bool setup_flags_are_valid() {
  for (const CommandRow& row : kCommandTable) {
    if (row.setup_flag != 0 && row.setup_flag != 1) return false;
  }
  return true;
}

static_assert(kCommandTable[0].code == 12744 && kCommandTable[kCommandRows - 1].code == 6675,
              "a row was added, dropped or moved at either end");
static_assert(kCommandTable[14].code == 3347 && kCommandTable[27].code == 3347);
static_assert(only_row_28_is_shadowed(), "a new duplicate code would hide a row");
static_assert(setup_flags_are_valid(), "every row needs a setup flag of 0 or 1");

}  // namespace

// A collision-free index of the codes beside the ordered table, so that a token costs one hash
// and one comparison instead of a search of every row.  Built from the table at compile time,
// each code's slot naming its first row, so the index finds what the search would find.
namespace {

constexpr int kIndexSlots = 256;
constexpr uint32_t kFirstMultiplier = 2654435761u;
constexpr uint32_t kMultiplierStep = 0x9E3779B9u;
constexpr int kMultipliersTried = 1000;

constexpr int index_slot_of(uint16_t code, uint32_t multiplier) {
  return static_cast<int>((static_cast<uint32_t>(code) * multiplier) >> 24);
}

struct FirstRows {
  bool first[kCommandRows];  // the row is the first that holds its code
};

constexpr FirstRows find_first_rows() {
  FirstRows rows{};
  for (int i = 0; i < kCommandRows; ++i) rows.first[i] = first_row_of(kCommandTable[i].code) == i;
  return rows;
}

constexpr FirstRows kFirstRows = find_first_rows();

// Whether every row that `indexed` picks out gets a slot of its own from `slot_of`.
template <int kSlots, typename Indexed, typename SlotOf>
constexpr bool is_collision_free(uint32_t multiplier, Indexed indexed, SlotOf slot_of) {
  bool used[kSlots] = {};
  for (int i = 0; i < kCommandRows; ++i) {
    if (!indexed(i)) continue;
    const int slot = slot_of(i, multiplier);
    if (used[slot]) return false;
    used[slot] = true;
  }
  return true;
}

// The first multiplier that gives every indexed row its own slot, trying odd multipliers a
// golden-ratio step apart (neighbouring multipliers hash too much alike to be worth trying in
// turn); 0 when none of those tried does.
template <int kSlots, typename Indexed, typename SlotOf>
constexpr uint32_t find_multiplier(Indexed indexed, SlotOf slot_of) {
  uint32_t multiplier = kFirstMultiplier;
  for (int tried = 0; tried < kMultipliersTried; ++tried) {
    if (is_collision_free<kSlots>(multiplier, indexed, slot_of)) return multiplier;
    multiplier = (multiplier + 2 * kMultiplierStep) | 1u;
  }
  return 0;
}

constexpr uint32_t kIndexMultiplier = find_multiplier<kIndexSlots>(
    [](int i) { return kFirstRows.first[i]; },
    [](int i, uint32_t multiplier) { return index_slot_of(kCommandTable[i].code, multiplier); });
static_assert(kIndexMultiplier != 0, "no multiplier separates the codes of the table");

struct CommandIndex {
  int8_t rows[kIndexSlots];  // row number, -1 for an empty slot
};

constexpr CommandIndex build_command_index() {
  CommandIndex index{};
  for (int8_t& row : index.rows) row = -1;
  for (int i = 0; i < kCommandRows; ++i) {
    if (!kFirstRows.first[i]) continue;
    index.rows[index_slot_of(kCommandTable[i].code, kIndexMultiplier)] = static_cast<int8_t>(i);
  }
  return index;
}

constexpr CommandIndex kCommandIndex = build_command_index();

}  // namespace

const CommandRow* find_command(uint16_t code) {
  const int row = kCommandIndex.rows[index_slot_of(code, kIndexMultiplier)];
  return row >= 0 && kCommandTable[row].code == code ? &kCommandTable[row] : nullptr;
}

namespace {

constexpr ShortSequence quick_sequence_text(const CommandRow& row) {
  switch (row.quick) {
    case row_sequence:
      return row_sequence_of(row);
    case row_csi:
      return row_csi_of(row);
    case escape_final:
      return escape_final_of(row);
    case next_line:
      return next_line_of(row);
    default:
      return {};
  }
}

constexpr char kTokenAlphabet[] = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kTokenAlphabetSize = 37;
constexpr uint64_t kTokenMark = kEsc | kGs << 8;
constexpr uint64_t kMarkAndCharacters = 0xFFFFFFFFFF;  // ESC, GS and three characters
constexpr uint64_t kBareToken = 0xFFFFFFFFFFFF;        // and the RS

constexpr bool is_quick_row(int i) {
  return kFirstRows.first[i] && kCommandTable[i].quick != none;
}

// Every quick row's code has a plain spelling: its third index names a character.
constexpr bool quick_codes_are_spelled_plainly() {
  for (int i = 0; i < kCommandRows; ++i) {
    if (is_quick_row(i) && (kCommandTable[i].code >> 10) >= kTokenAlphabetSize) return false;
  }
  return true;
}
static_assert(quick_codes_are_spelled_plainly());

// ESC, GS and the plain spelling of `code`, first byte lowest; with the RS after them for a
// token without fields.
constexpr uint64_t leading_bytes_of(uint16_t code, bool with_rs) {
  const uint64_t first = 64 + (code & 31);
  const uint64_t second = 64 + ((code >> 5) & 31);
  const auto third = static_cast<uint64_t>(static_cast<uint8_t>(kTokenAlphabet[code >> 10]));
  const uint64_t rs = with_rs ? uint64_t{kRs} << 40 : 0;
  return kTokenMark | first << 16 | second << 24 | third << 32 | rs;
}

constexpr int quick_slot_of(uint64_t leading, uint32_t multiplier) {
  return static_cast<int>((static_cast<uint32_t>(leading >> 8) * multiplier) >> 24);
}

constexpr uint32_t kQuickMultiplier =
    find_multiplier<kQuickSlots>(is_quick_row, [](int i, uint32_t multiplier) {
      return quick_slot_of(leading_bytes_of(kCommandTable[i].code, false), multiplier);
    });
static_assert(kQuickMultiplier != 0, "no multiplier separates the spellings of the table");

constexpr QuickEntry quick_entry_of(int i) {
  const CommandRow& row = kCommandTable[i];
  ShortSequence text = quick_sequence_text(row);
  const bool takes_back = row.quick == soft_line_end;
  if (takes_back) text.bytes = ' ';  // and the count 0: the space is the take-back's to add
  // The characters form reads fields after the characters; every other form reads none.
  const bool bare = row.quick != characters;
  const bool starts_line = row.quick == next_line || takes_back;
  const uint64_t reads_fields = takes_no_fields(row.quick) ? 0 : kReadsFields;
  return {leading_bytes_of(row.code, bare) | reads_fields,
          bare ? kBareToken : kMarkAndCharacters,
          text.bytes,
          static_cast<int16_t>(starts_line ? 0 : -1),
          row.quick,
          static_cast<uint8_t>(text.count),
          static_cast<uint8_t>(row.setup_flag),
          static_cast<uint8_t>(takes_back ? 1 : 0),
          static_cast<int8_t>(takes_back ? -1 : 0),
          static_cast<uint8_t>(i)};
}

// An empty slot matches no token: its key has no ESC where its mask looks for one (six NUL
// bytes match it, with the form none, and so are left to the dispatch too).
constexpr QuickEntry kEmptySlot = {kReadsFields, kBareToken, 0, -1, none, 0, 0, 0, 0, 0};

constexpr QuickIndex build_quick_index() {
  QuickIndex index{};
  index.multiplier = kQuickMultiplier;
  for (QuickEntry& slot : index.slots) slot = kEmptySlot;
  for (int i = 0; i < kCommandRows; ++i) {
    if (!is_quick_row(i)) continue;
    const int slot =
        quick_slot_of(leading_bytes_of(kCommandTable[i].code, false), kQuickMultiplier);
    index.slots[slot] = quick_entry_of(i);
  }
  return index;
}

}  // namespace

constexpr QuickIndex kQuickIndex = build_quick_index();
// Row 37 (CSI 1m, "BBT"), row 51 (nothing) and row 1 (ESC E, a new line) by their spellings.
constexpr const QuickEntry& quick_entry_spelled(uint16_t code) {
  return kQuickIndex.slots[quick_slot_of(leading_bytes_of(code, false), kQuickMultiplier)];
}
static_assert(leading_bytes_of(20546, true) == 0x1E544242'1D1B);
static_assert(quick_entry_spelled(20546).bytes == 0x6D315B1B &&
              quick_entry_spelled(20546).count == 4);
static_assert(quick_entry_spelled(4595).count == 0 && quick_entry_spelled(12744).keeps_line == 0);

}  // namespace jqr
