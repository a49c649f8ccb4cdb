// Header and footer text on the buffered path.  Like the path outside headers it keeps its
// positions in a cursor and stores them back once, and it never takes a byte that a refill, a
// progress threshold, a pushed-back byte or a switch of the output buffers would have to
// follow.
#include "translate/header_text.h"

#include <algorithm>
#include <cstring>

#include "input/fields.h"
#include "input/reader.h"
#include "input/text_runs.h"
#include "progress/progress.h"
#include "translate/command_table.h"
#include "translate/handlers.h"

namespace jqr {
namespace {

// A token without fields: ESC, GS, three characters and the RS that ends it.
constexpr int kBareTokenBytes = 6;
constexpr int kCharactersAt = 2;
constexpr int kRestAt = 5;
constexpr uint8_t kHeaderHashes[] = {'#', '#', '#'};
constexpr uint8_t kPageNumberMark[] = {'#', '#'};
constexpr uint8_t kHeaderClosing[] = {kEsc, '[', '0', '$', ']', kEsc, '[', '0', ' ', 'F'};
constexpr uint8_t kFooterClosing[] = {kEsc, '[', '0', '$', '^', kEsc, '[', '0', ' ', 'F'};

struct HeaderCursor {
  const uint8_t* in;
  const uint8_t* in_end;  // the first byte that may not be taken
  uint8_t* out;
  uint8_t* out_end;  // the byte whose put would fill the output buffer
  int16_t column;
};

enum class Step { go_on, stop };

int64_t in_room(const HeaderCursor& c) {
  return c.in_end - c.in;
}

int64_t out_room(const HeaderCursor& c) {
  return c.out_end - c.out;
}

void put_bytes(HeaderCursor& c, const uint8_t* bytes, int16_t count) {
  std::memcpy(c.out, bytes, static_cast<size_t>(count));
  c.out += count;
}

bool is_header_text(uint8_t byte) {
  return byte >= 0x20 && byte <= 0x7F && byte != '#';
}

void take_text_bytes(HeaderCursor& c, int64_t count) {
  c.in += count;
  c.out += count;
  c.column = static_cast<int16_t>(c.column + count);
}

// Copies the text run up to the next '#' or byte that is not text; false when the run ends at
// the limits instead.  Each word is copied whole before its stopping bytes are known: what it
// puts past the run lies behind the write position, where the next bytes go.
bool take_text(HeaderCursor& c) {
  const int64_t limit = std::min(in_room(c), out_room(c));
  int64_t n = 0;
  for (; n + 8 <= limit; n += 8) {
    const uint64_t word = word_at(c.in + n);
    std::memcpy(c.out + n, &word, sizeof word);
    if (const uint64_t stops = stopping_bytes<true>(word); stops != 0) {
      take_text_bytes(c, n + first_stop(stops));
      return true;
    }
  }
  for (; n < limit && is_header_text(c.in[n]); ++n) c.out[n] = c.in[n];
  take_text_bytes(c, n);
  return n < limit;
}

// A '#' goes out three times and moves the column by one.
Step take_hash(HeaderCursor& c) {
  if (out_room(c) < static_cast<int64_t>(sizeof kHeaderHashes)) return Step::stop;
  put_bytes(c, kHeaderHashes, sizeof kHeaderHashes);
  ++c.in;
  ++c.column;
  return Step::go_on;
}

// The closing token's two sequences; the header state then drops to 0 and the header's road
// ends.
Step take_closing(ConversionState& s, HeaderCursor& c) {
  if (out_room(c) < static_cast<int64_t>(sizeof kHeaderClosing)) return Step::stop;
  put_bytes(c, s.header_state == kInHeader ? kHeaderClosing : kFooterClosing,
            sizeof kHeaderClosing);
  c.in += kBareTokenBytes;
  s.header_state = kNoHeader;
  return Step::stop;
}

// A whole token without fields whose handler the road knows; anything else is left, untouched,
// to the dispatch.
Step take_token(ConversionState& s, HeaderCursor& c) {
  if (in_room(c) < kBareTokenBytes || c.in[1] != kGs || c.in[kRestAt] != kRs) return Step::stop;
  const CommandRow* row = find_command(token_code_of(c.in + kCharactersAt));
  if (row == nullptr) return Step::stop;
  if (row->handler == header_footer_close) return take_closing(s, c);
  if (row->handler == page_number_mark) {
    if (out_room(c) < static_cast<int64_t>(sizeof kPageNumberMark)) return Step::stop;
    put_bytes(c, kPageNumberMark, sizeof kPageNumberMark);
  } else if (row->handler != outside_header_sequence_command) {
    return Step::stop;
  }
  c.in += kBareTokenBytes;
  return Step::go_on;
}

Step take_stopping_byte(ConversionState& s, HeaderCursor& c) {
  if (*c.in == '#') return take_hash(c);
  if (*c.in == kEsc) return take_token(s, c);
  s.warning_flag = 1;  // a byte that is neither text nor a token is dropped
  ++c.in;
  return Step::go_on;
}

void run_header_text(ConversionState& s, HeaderCursor& c) {
  while (take_text(c) && take_stopping_byte(s, c) == Step::go_on) {
  }
}

}  // namespace

// Kept out of the driver loop, which it would otherwise join: the loop's registers then stay
// those of the text and tokens outside headers.
[[gnu::noinline]] void translate_header_text(ConversionState& s) {
  // Two things the road need not look at: a header is open only after the dispatch of its
  // opening has written the text start, and a column capture reads its bytes itself, never
  // through the driver loop, so nothing written here is counted.
  int16_t available = 0;
  const uint8_t* const in = buffered_input(s, &available);
  const int64_t takeable = std::min<int64_t>(available, progress_room(s));
  if (takeable <= 0) return;
  uint8_t* const buffer = s.writer.buffers[s.writer.current];
  uint8_t* const out = buffer + s.writer.write_pos;
  HeaderCursor c{.in = in,
                 .in_end = in + takeable,
                 .out = out,
                 .out_end = buffer + s.writer.limit - 1,
                 .column = s.layout.current_column};
  run_header_text(s, c);
  const int64_t taken = c.in - in;
  skip_buffered_input(s, static_cast<int16_t>(taken));
  s.progress.count += taken;
  s.writer.write_pos = static_cast<int16_t>(c.out - buffer);
  s.writer.byte_count += c.out - out;
  s.layout.current_column = c.column;
}

}  // namespace jqr
