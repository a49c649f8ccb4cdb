// Headers and footers: the opening token with its value sequences, the closing token, and the
// page number mark inside them.
//
// The opening token's rest is taken in through its balancing RS, counting nested tokens as
// skip_token_rest does, so a token nested in its fields never leaves the outer token's tail to
// be read as text.  Only the first 500 bytes are kept in the work buffer; the bytes after them
// are read and dropped.  Fields 3 to 6 are then found from US to US within the bytes kept: a
// field that has no US before the end of what was kept ends there, and the fields after it are
// empty.  An RS inside a field (of a nested token) is a field byte like any other.  A field
// longer than the sequence buffer allows is cut so that the sequence keeps its suffix.
#include "translate/headers_footers.h"

#include <algorithm>

#include "host/progress.h"
#include "input/fields.h"
#include "input/reader.h"
#include "output/writer.h"
#include "platform/heap.h"
#include "state/token_codes.h"
#include "translate/handlers.h"
#include "translate/sequence_text.h"

namespace jqr {
namespace {

constexpr int16_t kSequenceBufferBytes = 200;
constexpr int16_t kHeaderOpenState = 1;
constexpr int16_t kFooterOpenState = 2;

struct OpeningSuffixes {
  const char* field3_first;
  const char* field3_second;
  const char* field4_first;
  const char* field4_second;
  const char* field6;
  const char* opening;  // behind ESC "["
  int16_t header_state;
};

constexpr OpeningSuffixes kHeaderSuffixes{"$P", "$V", "$Q", "$W", "$D", "1$]", kHeaderOpenState};
constexpr OpeningSuffixes kFooterSuffixes{"$S", "$Y", "$T", "$Z", "$E", "1$^", kFooterOpenState};

struct FieldSpan {
  const uint8_t* bytes;
  int16_t size;
};

struct RestScan {
  int16_t stored;
  int32_t depth;

  void take(uint8_t byte, uint8_t* work) {
    if (byte == kEsc) ++depth;
    if (byte == kRs) --depth;
    if (depth > 0 && stored < kWorkBufferBytes) work[stored++] = byte;
  }
};

// Reads the token's rest through its balancing RS, from the input buffer itself as far as single
// reads would go without a refill, pushed-back byte or progress report, else byte by byte; keeps
// the bytes before that RS up to the size of the work buffer and sets *kept to their number.
int16_t take_token_rest(ConversionState& s, uint8_t* work, int16_t* kept) {
  RestScan scan{0, 1};
  while (scan.depth > 0) {
    int16_t available = 0;
    const uint8_t* const in = buffered_input(s, &available);
    const int64_t limit = std::min<int64_t>(available, progress_room(s));
    int16_t taken = 0;
    while (taken < limit && scan.depth > 0) scan.take(in[taken++], work);
    if (taken > 0) {
      skip_buffered_input(s, taken);
      s.progress.count += taken;
      continue;
    }
    uint8_t byte = 0;
    if (read_input_bytes(s, &byte, 1) < 0) return kReadError;
    progress_advance(s, 1);
    scan.take(byte, work);
  }
  *kept = scan.stored;
  return kConverted;
}

// Passes over one decimal field of the opening at in[*at], through its US, as the field reader
// would take it; false when an RS or the end of `size` comes first, which the reader would
// push back or wait for.
bool pass_decimal_field(const uint8_t* in, int64_t size, int64_t* at) {
  int64_t i = *at;
  for (; i < size && in[i] != kUs; ++i) {
    if (in[i] == kRs) return false;
  }
  if (i >= size) return false;
  *at = i + 1;
  return true;
}

// The opening's fields and rest straight from the input buffer, when all of it stands there
// and reading it byte by byte would meet no refill, pushed-back byte, progress threshold or
// nested token; the bytes are taken as those reads would take them.  Returns the rest before
// its RS where it stands, or nullptr, having taken nothing, to leave the token to the reads.
const uint8_t* take_buffered_opening(ConversionState& s, int16_t* kept) {
  int16_t available = 0;
  const uint8_t* const in = buffered_input(s, &available);
  const int64_t size = std::min<int64_t>(available, progress_room(s));
  int64_t at = 0;
  if (!pass_decimal_field(in, size, &at) || !pass_decimal_field(in, size, &at)) return nullptr;
  const int64_t rest = at;
  for (; at < size && in[at] != kRs; ++at) {
    if (in[at] == kEsc) return nullptr;
  }
  if (at >= size) return nullptr;
  const auto taken = static_cast<int16_t>(at + 1);
  skip_buffered_input(s, taken);
  s.progress.count += taken;
  *kept = static_cast<int16_t>(std::min<int64_t>(at - rest, kWorkBufferBytes));
  return in + rest;
}

// The field that starts at *cursor, up to the next US or the end of the bytes kept; moves the
// cursor past that US.
FieldSpan next_field(const uint8_t* work, int16_t kept, int16_t* cursor) {
  const int16_t start = *cursor;
  int16_t end = start;
  while (end < kept && work[end] != kUs) ++end;
  *cursor = end < kept ? static_cast<int16_t>(end + 1) : kept;
  return {work + start, static_cast<int16_t>(end - start)};
}

// The last '0' or '2' of the flag field decides; ESC "[6 F" goes out for a '0'.
bool flag_asks_for_six_f(FieldSpan flag) {
  int value = 1;
  for (int16_t i = 0; i < flag.size; ++i) {
    if (flag.bytes[i] == '0') value = 0;
    if (flag.bytes[i] == '2') value = 2;
  }
  return value == 0;
}

int16_t write_field_sequence(ConversionState& s, uint8_t* sequence, FieldSpan field,
                             const char* suffix) {
  const int16_t start = start_sequence(sequence);
  sequence[start] = '\0';
  const int16_t length =
      join_field_text(sequence, kSequenceBufferBytes, field.bytes, field.size, suffix);
  return write_sequence(s, sequence, length);
}

int16_t write_fixed(ConversionState& s, uint8_t* buffer, const char* body) {
  const int16_t length = append_text(buffer, start_sequence(buffer), body);
  return write_sequence(s, buffer, length);
}

struct ValueSequence {
  FieldSpan field;
  const char* suffix;
};

struct OpeningPlan {
  ValueSequence values[5];
  bool six_f;
  const char* opening;
};

OpeningPlan plan_opening(const uint8_t* rest, int16_t kept, const OpeningSuffixes& suffixes) {
  int16_t cursor = 0;
  const FieldSpan field3 = next_field(rest, kept, &cursor);
  const FieldSpan field4 = next_field(rest, kept, &cursor);
  const FieldSpan field5 = next_field(rest, kept, &cursor);
  const FieldSpan field6 = next_field(rest, kept, &cursor);
  return {{{field3, suffixes.field3_first},
           {field3, suffixes.field3_second},
           {field4, suffixes.field4_first},
           {field4, suffixes.field4_second},
           {field6, suffixes.field6}},
          flag_asks_for_six_f(field5),
          suffixes.opening};
}

// Every value sequence is ESC "[", its field and a two-byte suffix; the fixed ones are five.
constexpr int16_t kValueFrameBytes = 4;
constexpr int16_t kFixedSequenceBytes = 5;

int32_t opening_length(const OpeningPlan& plan) {
  int32_t length = kFixedSequenceBytes * (plan.six_f ? 2 : 1);
  for (const ValueSequence& value : plan.values) length += kValueFrameBytes + value.field.size;
  return length;
}

int16_t append_value(uint8_t* at, const ValueSequence& value) {
  const int16_t start = start_sequence(at);
  copy_bytes(at + start, value.field.bytes, value.field.size);
  at[start + value.field.size] = static_cast<uint8_t>(value.suffix[0]);
  at[start + value.field.size + 1] = static_cast<uint8_t>(value.suffix[1]);
  return static_cast<int16_t>(kValueFrameBytes + value.field.size);
}

int16_t append_fixed(uint8_t* sequence, int16_t at, const char* body) {
  return append_text(sequence, static_cast<int16_t>(at + start_sequence(sequence + at)), body);
}

// All sequences assembled behind one another and written at once: the same bytes as one write
// each, as long as they end before the byte that switches the output buffers, since none of
// those writes could then fail.
int16_t write_opening_at_once(ConversionState& s, uint8_t* sequence, const OpeningPlan& plan) {
  int16_t length = 0;
  for (const ValueSequence& value : plan.values) {
    length = static_cast<int16_t>(length + append_value(sequence + length, value));
  }
  if (plan.six_f) length = append_fixed(sequence, length, "6 F");
  length = append_fixed(sequence, length, plan.opening);
  return write_sequence(s, sequence, length);
}

int16_t write_opening_one_by_one(ConversionState& s, uint8_t* sequence, const OpeningPlan& plan) {
  for (const ValueSequence& value : plan.values) {
    if (write_field_sequence(s, sequence, value.field, value.suffix) != kConverted) {
      return kWriteError;
    }
  }
  if (plan.six_f && write_fixed(s, sequence, "6 F") != kConverted) return kWriteError;
  return write_fixed(s, sequence, plan.opening);
}

int16_t write_opening_sequences(ConversionState& s, const uint8_t* rest, int16_t kept,
                                uint8_t* sequence, const OpeningSuffixes& suffixes) {
  const OpeningPlan plan = plan_opening(rest, kept, suffixes);
  const int32_t length = opening_length(plan);
  if (length <= kSequenceBufferBytes && length < output_room(s)) {
    return write_opening_at_once(s, sequence, plan);
  }
  return write_opening_one_by_one(s, sequence, plan);
}

}  // namespace

int16_t join_field_text(uint8_t* sequence, int16_t capacity, const uint8_t* field,
                        int16_t field_size, const char* suffix) {
  int16_t length = 0;
  while (length < capacity && sequence[length] != '\0') ++length;
  int16_t suffix_size = 0;
  while (suffix[suffix_size] != '\0') ++suffix_size;
  const int16_t room = static_cast<int16_t>(capacity - length - suffix_size);
  for (int16_t i = 0; i < field_size && i < room && field[i] != kUs; ++i) {
    sequence[length++] = field[i];
  }
  for (int16_t i = 0; i < suffix_size && length < capacity; ++i) {
    sequence[length++] = static_cast<uint8_t>(suffix[i]);
  }
  return length;
}

int16_t header_footer_open(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t code,
                           const CommandRow&) {
  int16_t kept = 0;
  const uint8_t* rest = take_buffered_opening(s, &kept);
  if (rest == nullptr) {
    read_decimal_field(s);
    read_decimal_field(s);
    if (take_token_rest(s, work, &kept) != kConverted) return kReadError;
    rest = work;
  }
  auto* sequence = static_cast<uint8_t*>(platform::local_alloc(s.heap, kSequenceBufferBytes));
  if (sequence == nullptr) return kOutOfMemory;
  const OpeningSuffixes& suffixes = code == token::kHeaderOpen ? kHeaderSuffixes : kFooterSuffixes;
  const int16_t result = write_opening_sequences(s, rest, kept, sequence, suffixes);
  platform::local_free(s.heap, sequence);
  if (result == kConverted) s.header_state = suffixes.header_state;
  return result;
}

int16_t header_footer_close(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t,
                            const CommandRow&) {
  const char* closing = s.header_state == kHeaderOpenState ? "0$]" : "0$^";
  if (write_fixed(s, work, closing) != kConverted) return kWriteError;
  if (write_fixed(s, work, "0 F") != kConverted) return kWriteError;
  s.header_state = 0;
  skip_token_rest(s);
  return kConverted;
}

int16_t page_number_mark(ConversionState& s, FileHandle, FileHandle, uint8_t*, uint16_t,
                         const CommandRow&) {
  if (s.header_state > 0) {
    // A failed '#' is latched by the writer; the mark itself has nothing to return.
    put_output_byte(s, '#');
    put_output_byte(s, '#');
  }
  skip_token_rest(s);
  return kConverted;
}

}  // namespace jqr
