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

int16_t write_opening_sequences(ConversionState& s, const uint8_t* work, int16_t kept,
                                uint8_t* sequence, const OpeningSuffixes& suffixes) {
  int16_t cursor = 0;
  const FieldSpan field3 = next_field(work, kept, &cursor);
  const FieldSpan field4 = next_field(work, kept, &cursor);
  const FieldSpan field5 = next_field(work, kept, &cursor);
  const FieldSpan field6 = next_field(work, kept, &cursor);
  const struct {
    FieldSpan field;
    const char* suffix;
  } values[] = {{field3, suffixes.field3_first},
                {field3, suffixes.field3_second},
                {field4, suffixes.field4_first},
                {field4, suffixes.field4_second},
                {field6, suffixes.field6}};
  for (const auto& value : values) {
    if (write_field_sequence(s, sequence, value.field, value.suffix) != kConverted) {
      return kWriteError;
    }
  }
  if (flag_asks_for_six_f(field5) && write_fixed(s, sequence, "6 F") != kConverted) {
    return kWriteError;
  }
  return write_fixed(s, sequence, suffixes.opening);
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
  read_decimal_field(s);
  read_decimal_field(s);
  int16_t kept = 0;
  if (take_token_rest(s, work, &kept) != kConverted) return kReadError;
  auto* sequence = static_cast<uint8_t*>(platform::local_alloc(s.heap, kSequenceBufferBytes));
  if (sequence == nullptr) return kOutOfMemory;
  const OpeningSuffixes& suffixes = code == token::kHeaderOpen ? kHeaderSuffixes : kFooterSuffixes;
  const int16_t result = write_opening_sequences(s, work, kept, sequence, suffixes);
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
