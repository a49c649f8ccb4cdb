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
#include <cstring>

#include "input/fields.h"
#include "input/reader.h"
#include "output/writer.h"
#include "platform/heap.h"
#include "progress/progress.h"
#include "state/token_codes.h"
#include "translate/handlers.h"
#include "translate/sequence_text.h"

namespace jqr {
namespace {

constexpr int16_t kSequenceBufferBytes = 200;

struct OpeningSuffixes {
  const char* field3_first;
  const char* field3_second;
  const char* field4_first;
  const char* field4_second;
  const char* field6;
  const char* opening;  // behind ESC "["
  int16_t header_state;
};

constexpr OpeningSuffixes kHeaderSuffixes{"$P", "$V", "$Q", "$W", "$D", "1$]", kInHeader};
constexpr OpeningSuffixes kFooterSuffixes{"$S", "$Y", "$T", "$Z", "$E", "1$^", kInFooter};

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

// Fields 3 to 6 of an opening: the three that go into value sequences, and the flag.
struct OpeningFields {
  FieldSpan field3;
  FieldSpan field4;
  FieldSpan flag;
  FieldSpan field6;
};

OpeningFields fields_of_rest(const uint8_t* rest, int16_t kept) {
  int16_t cursor = 0;
  const FieldSpan field3 = next_field(rest, kept, &cursor);
  const FieldSpan field4 = next_field(rest, kept, &cursor);
  const FieldSpan flag = next_field(rest, kept, &cursor);
  return {field3, field4, flag, next_field(rest, kept, &cursor)};
}

// Where the US bytes of an opening stand, as one pass over it finds them.
struct OpeningScan {
  int64_t rs_at = -1;
  int64_t us_at[6] = {};
  int us_count = 0;
};

// Fields 1 and 2 are read as decimal numbers, which pass over an ESC, so only an ESC after them
// nests; an RS before their second US would be pushed back by the field reader.
bool scan_opening(const uint8_t* in, int64_t size, OpeningScan* scan) {
  for (int64_t i = 0; i < size; ++i) {
    const uint8_t byte = in[i];
    if (byte > kUs) continue;
    if (byte == kUs) {
      if (scan->us_count < 6) scan->us_at[scan->us_count] = i;
      ++scan->us_count;
    } else if (byte == kRs) {
      scan->rs_at = i;
      return scan->us_count >= 2;
    } else if (byte == kEsc && scan->us_count >= 2) {
      return false;
    }
  }
  return false;
}

// Field 3 + k, up to its US or the RS; a field whose US is missing ends at the RS, and the
// fields after it are empty.
FieldSpan scanned_field(const uint8_t* in, const OpeningScan& scan, int k) {
  const int64_t start = scan.us_count > k + 1 ? scan.us_at[k + 1] + 1 : scan.rs_at;
  const int64_t end = scan.us_count > k + 2 ? scan.us_at[k + 2] : scan.rs_at;
  return {in + start, static_cast<int16_t>(end - start)};
}

// The opening straight from the input buffer, when all of it stands there, its rest fits the
// work buffer and reading it byte by byte would meet no refill, pushed-back byte, progress
// threshold or nested token; the bytes are taken as those reads would take them.  False, with
// nothing taken, leaves the token to the reads.
bool take_buffered_opening(ConversionState& s, OpeningFields* fields) {
  int16_t available = 0;
  const uint8_t* const in = buffered_input(s, &available);
  OpeningScan scan;
  if (!scan_opening(in, std::min<int64_t>(available, progress_room(s)), &scan) ||
      scan.rs_at - (scan.us_at[1] + 1) > kWorkBufferBytes) {
    return false;
  }
  *fields = {scanned_field(in, scan, 0), scanned_field(in, scan, 1), scanned_field(in, scan, 2),
             scanned_field(in, scan, 3)};
  const auto taken = static_cast<int16_t>(scan.rs_at + 1);
  skip_buffered_input(s, taken);
  s.progress.count += taken;
  return true;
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

// Every value sequence is ESC "[", its field and a two-byte suffix; the fixed ones are ESC "["
// and three bytes.
constexpr int16_t kValueFrameBytes = 4;
constexpr int16_t kFixedBodyBytes = 3;
constexpr int16_t kFixedSequenceBytes = 2 + kFixedBodyBytes;

int32_t opening_length(const OpeningFields& fields, bool six_f) {
  return 5 * kValueFrameBytes + 2 * (fields.field3.size + fields.field4.size) + fields.field6.size +
         kFixedSequenceBytes * (six_f ? 2 : 1);
}

// Most fields are a byte or two: a plain loop moves them with the least set-up.
[[gnu::always_inline]] inline void append_field(uint8_t* at, FieldSpan field) {
  if (field.size > 16) {
    std::memcpy(at, field.bytes, static_cast<size_t>(field.size));
    return;
  }
  for (int16_t i = 0; i < field.size; ++i) at[i] = field.bytes[i];
}

// Inlined by force: the five calls in a row would cost more in their frames than in their work.
[[gnu::always_inline]] inline int16_t append_value(uint8_t* sequence, int16_t at, FieldSpan field,
                                                   const char* suffix) {
  const int16_t start = static_cast<int16_t>(at + start_sequence(sequence + at));
  append_field(sequence + start, field);
  std::memcpy(sequence + start + field.size, suffix, 2);
  return static_cast<int16_t>(start + field.size + 2);
}

int16_t append_fixed(uint8_t* sequence, int16_t at, const char* body) {
  const int16_t start = static_cast<int16_t>(at + start_sequence(sequence + at));
  std::memcpy(sequence + start, body, kFixedBodyBytes);
  return static_cast<int16_t>(start + kFixedBodyBytes);
}

// All sequences assembled behind one another and written at once: the same bytes as one write
// each, as long as they end before the byte that switches the output buffers, since none of
// those writes could then fail.
int16_t write_opening_at_once(ConversionState& s, uint8_t* sequence, const OpeningFields& fields,
                              bool six_f, const OpeningSuffixes& suffixes) {
  int16_t length = append_value(sequence, 0, fields.field3, suffixes.field3_first);
  length = append_value(sequence, length, fields.field3, suffixes.field3_second);
  length = append_value(sequence, length, fields.field4, suffixes.field4_first);
  length = append_value(sequence, length, fields.field4, suffixes.field4_second);
  length = append_value(sequence, length, fields.field6, suffixes.field6);
  if (six_f) length = append_fixed(sequence, length, "6 F");
  length = append_fixed(sequence, length, suffixes.opening);
  return write_sequence(s, sequence, length);
}

int16_t write_opening_one_by_one(ConversionState& s, uint8_t* sequence, const OpeningFields& fields,
                                 bool six_f, const OpeningSuffixes& suffixes) {
  const struct {
    FieldSpan field;
    const char* suffix;
  } values[] = {{fields.field3, suffixes.field3_first},
                {fields.field3, suffixes.field3_second},
                {fields.field4, suffixes.field4_first},
                {fields.field4, suffixes.field4_second},
                {fields.field6, suffixes.field6}};
  for (const auto& value : values) {
    if (write_field_sequence(s, sequence, value.field, value.suffix) != kConverted) {
      return kWriteError;
    }
  }
  if (six_f && write_fixed(s, sequence, "6 F") != kConverted) return kWriteError;
  return write_fixed(s, sequence, suffixes.opening);
}

int16_t write_opening_sequences(ConversionState& s, const OpeningFields& fields, uint8_t* sequence,
                                const OpeningSuffixes& suffixes) {
  const bool six_f = flag_asks_for_six_f(fields.flag);
  const int32_t length = opening_length(fields, six_f);
  if (length <= kSequenceBufferBytes && length < output_room(s)) {
    return write_opening_at_once(s, sequence, fields, six_f, suffixes);
  }
  return write_opening_one_by_one(s, sequence, fields, six_f, suffixes);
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
  OpeningFields fields;
  if (!take_buffered_opening(s, &fields)) {
    read_decimal_field(s);
    read_decimal_field(s);
    int16_t kept = 0;
    if (take_token_rest(s, work, &kept) != kConverted) return kReadError;
    fields = fields_of_rest(work, kept);
  }
  auto* sequence = static_cast<uint8_t*>(platform::local_alloc(s.heap, kSequenceBufferBytes));
  if (sequence == nullptr) return kOutOfMemory;
  const OpeningSuffixes& suffixes = code == token::kHeaderOpen ? kHeaderSuffixes : kFooterSuffixes;
  const int16_t result = write_opening_sequences(s, fields, sequence, suffixes);
  platform::local_free(s.heap, sequence);
  if (result == kConverted) s.header_state = suffixes.header_state;
  return result;
}

int16_t header_footer_close(ConversionState& s, FileHandle, FileHandle, uint8_t* work, uint16_t,
                            const CommandRow&) {
  const char* closing = s.header_state == kInHeader ? "0$]" : "0$^";
  if (write_fixed(s, work, closing) != kConverted) return kWriteError;
  if (write_fixed(s, work, "0 F") != kConverted) return kWriteError;
  s.header_state = kNoHeader;
  skip_token_rest(s);
  return kConverted;
}

int16_t page_number_mark(ConversionState& s, FileHandle, FileHandle, uint8_t*, uint16_t,
                         const CommandRow&) {
  if (s.header_state != kNoHeader) {
    // A failed '#' is latched by the writer; the mark itself has nothing to return.
    put_output_byte(s, '#');
    put_output_byte(s, '#');
  }
  skip_token_rest(s);
  return kConverted;
}

}  // namespace jqr
