// One conversion from start to end: set-up, the driver loop, and the completion that flushes,
// closes and deletes.  Every run, however it ends, gives back what it took.
#include "host/driver.h"

#include <bit>
#include <cstring>

#include "host/options.h"
#include "host/progress.h"
#include "input/fields.h"
#include "input/pushback.h"
#include "input/reader.h"
#include "output/writer.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "report/exception_list.h"
#include "state/result_codes.h"
#include "state/token_codes.h"
#include "translate/dispatch.h"

namespace jqr {
namespace {

constexpr uint8_t kDocumentStart[] = {kEsc, '[', '1', '$', 'K'};
constexpr uint8_t kDocumentEnd[] = {kEsc, '[', '0', '$', 'K'};
constexpr uint8_t kHeaderHashes[] = {'#', '#'};
constexpr int16_t kOptionArgumentsFrom = 2;  // entry 0 is not read, entry 1 is the output path
constexpr int kLeadingProbeBytes = 5;        // ESC, the token mark, three token characters

void start_run(ConversionState& s, int16_t argc, char** argv) {
  reset_run_state(s);
  s.work_buffer = nullptr;
  s.reader.input = kNoFile;
  s.writer.output = kNoFile;
  s.exceptions.list = kNoFile;
  const int16_t options = argc > kOptionArgumentsFrom ? int16_t(argc - kOptionArgumentsFrom) : 0;
  parse_options(s, options, options > 0 ? argv + kOptionArgumentsFrom : nullptr);
  s.output_path = argc > 1 ? argv[1] : "";
  progress_begin(s, file_size_of(s.options.intermediate_path));
}

bool lists_tokens(const ConversionState& s) {
  return (s.options.flags & kOptionListTokens) != 0;
}

// Steps up to the ready streams; each failure returns the run's result.
int16_t open_run(ConversionState& s) {
  s.work_buffer = static_cast<uint8_t*>(platform::local_alloc(kWorkBufferBytes));
  if (s.work_buffer == nullptr) return kOutOfMemory;
  if (lists_tokens(s)) {
    const int16_t result = open_exception_list(s, s.options.exception_list_path);
    if (result != 0) return result;
  }
  s.writer.output = open_file(s.output_path, 2);
  if (s.writer.output == kNoFile) return kCannotCreateOutput;
  s.reader.input = open_file(s.options.intermediate_path, 1);
  if (s.reader.input == kNoFile) return kCannotOpenInput;
  if (open_streams(s, s.reader.input, s.writer.output, kRequestedStreamBytes) != 0) {
    return kOutOfMemory;
  }
  return 0;
}

int16_t write_bytes(ConversionState& s, const uint8_t* bytes, int16_t count) {
  return write_output_bytes(s, bytes, count) < 0 ? int16_t{kWriteError} : int16_t{0};
}

int16_t write_text_byte(ConversionState& s, uint8_t byte) {
  // Inside a header or footer a '#' is doubled in front of itself, so it comes out three times.
  if (s.header_state > 0 && byte == '#' && write_bytes(s, kHeaderHashes, 2) != 0) {
    return kWriteError;
  }
  if (write_bytes(s, &byte, 1) != 0) return kWriteError;
  ++s.layout.current_column;
  return 0;
}

int16_t handle_input_byte(ConversionState& s, uint8_t byte) {
  if (byte >= 0x20 && byte <= 0x7F) return write_text_byte(s, byte);
  if (byte == kEsc) return dispatch_token(s, s.writer.output, s.reader.input, s.work_buffer);
  s.warning_flag = 1;
  return 0;
}

int16_t translate_document(ConversionState& s) {
  probe_leading_token(s);
  if (write_bytes(s, kDocumentStart, sizeof kDocumentStart) != 0) return kWriteError;
  const int16_t result = run_driver_loop(s);
  if (result != 0) return result;
  return write_bytes(s, kDocumentEnd, sizeof kDocumentEnd);
}

void release_run_memory(ConversionState& s) {
  platform::local_free(s.work_buffer);
  s.work_buffer = nullptr;
  platform::local_free(s.column_table);
  s.column_table = nullptr;
}

void close_handle(FileHandle& handle) {
  if (handle != kNoFile) platform::file_close(handle);
  handle = kNoFile;
}

void close_run_files(ConversionState& s) {
  close_handle(s.reader.input);
  close_handle(s.writer.output);
  if (lists_tokens(s)) close_exception_list(s);
}

// An early end keeps the files as far as written: buffered output is dropped, not flushed, and
// the intermediate file stays.
int16_t abandon_run(ConversionState& s, int16_t result) {
  release_run_memory(s);
  release_streams(s);
  close_run_files(s);
  return result;
}

int16_t complete_run(ConversionState& s) {
  progress_finish(s);
  release_run_memory(s);
  finish_output(s);
  close_run_files(s);
  platform::file_delete(s.options.intermediate_path);
  return s.warning_flag == 1 ? int16_t{kConvertedWithWarnings} : int16_t{kConverted};
}

void push_back_in_reverse(ConversionState& s, const uint8_t* bytes, int count) {
  while (count > 0) push_back_byte(s, bytes[--count]);
}

}  // namespace

// Bytes of `word` that stop a text run have their high bit set in the result: those from 0x80
// up, those below 0x20 and, when `kStopAtHash`, each '#'.
template <bool kStopAtHash>
uint64_t stopping_bytes(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  uint64_t stops = word | ((word - 0x20 * kOnes) & ~word);
  if (kStopAtHash) {
    const uint64_t hashes = word ^ ('#' * kOnes);
    stops |= (hashes - kOnes) & ~hashes;
  }
  return stops & kHighBits;
}

uint64_t word_at(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Position of the first stopping byte of a word whose stopping_bytes are `stops` (not 0).  Only
// the lowest flag is exact (a borrow can raise false flags above it), and on a little-endian
// machine the lowest byte is the first in memory.
int16_t first_stop(uint64_t stops) {
  static_assert(std::endian::native == std::endian::little, "words are read little-endian");
  return static_cast<int16_t>(std::countr_zero(stops) / 8);
}

// The length of the printable run at `text`, at most `limit` bytes: a first word, then 32 and
// 8 bytes at a time, the last few one by one.
template <bool kStopAtHash>
int16_t text_run_length(const uint8_t* text, int16_t limit) {
  int16_t n = 0;
  // Most runs between tokens are short: the first word alone settles them.
  if (limit >= 8) {
    const uint64_t stops = stopping_bytes<kStopAtHash>(word_at(text));
    if (stops != 0) return first_stop(stops);
    n = 8;
  }
  for (; n + 32 <= limit; n = static_cast<int16_t>(n + 32)) {
    const uint8_t* p = text + n;
    const uint64_t stops[4] = {
        stopping_bytes<kStopAtHash>(word_at(p)), stopping_bytes<kStopAtHash>(word_at(p + 8)),
        stopping_bytes<kStopAtHash>(word_at(p + 16)), stopping_bytes<kStopAtHash>(word_at(p + 24))};
    if ((stops[0] | stops[1] | stops[2] | stops[3]) == 0) continue;
    for (int w = 0;; ++w) {
      if (stops[w] != 0) return static_cast<int16_t>(n + 8 * w + first_stop(stops[w]));
    }
  }
  for (; n + 8 <= limit; n = static_cast<int16_t>(n + 8)) {
    const uint64_t stops = stopping_bytes<kStopAtHash>(word_at(text + n));
    if (stops != 0) return static_cast<int16_t>(n + first_stop(stops));
  }
  while (n < limit && text[n] >= 0x20 && text[n] <= 0x7F && !(kStopAtHash && text[n] == '#')) {
    ++n;
  }
  return n;
}

// Copies the text at the reader's position in one piece, as far as doing so is the same as
// taking it byte by byte: no refill, no progress threshold, no switch of the output buffers
// before the piece's last byte, and no '#' inside a header or footer.
int16_t copy_text_run(ConversionState& s) {
  int16_t available = 0;
  const uint8_t* text = buffered_input(s, &available);
  int64_t limit = available;
  if (output_room(s) < limit) limit = output_room(s);
  if (progress_room(s) < limit) limit = progress_room(s);
  if (limit <= 0) return 0;
  const auto most = static_cast<int16_t>(limit);
  const int16_t n =
      s.header_state > 0 ? text_run_length<true>(text, most) : text_run_length<false>(text, most);
  if (n == 0) return 0;
  skip_buffered_input(s, n);
  progress_advance(s, n);
  s.work_buffer[0] = text[n - 1];
  s.layout.current_column = static_cast<int16_t>(s.layout.current_column + n);
  // Most runs between tokens end inside their first word, short of the buffer's end.
  if (n < 8 && most >= 8) {
    write_short_output_run(s, text, n);
    return 0;
  }
  // Only the piece's last byte can meet a failed write, and it then goes uncounted.
  if (write_output_bytes(s, text, n) >= 0) return 0;
  --s.layout.current_column;
  return kWriteError;
}

int16_t run_driver_loop(ConversionState& s) {
  for (;;) {
    if (const int16_t result = copy_text_run(s); result != 0) return result;
    const int16_t n = read_input_bytes(s, s.work_buffer, 1);
    if (n == 0) return 0;
    if (n < 0) return kReadError;
    // Taken before the count's stores, so that the byte need not be fetched back from them.
    const uint8_t byte = s.work_buffer[0];
    progress_advance(s, 1);
    const int16_t result = handle_input_byte(s, byte);
    if (result != 0) return result;
  }
}

int16_t convert_document(ConversionState& s, int16_t argc, char** argv) {
  start_run(s, argc, argv);
  int16_t result = open_run(s);
  if (result == 0) result = translate_document(s);
  return result != 0 ? abandon_run(s, result) : complete_run(s);
}

int16_t probe_leading_token(ConversionState& s) {
  uint8_t taken[kLeadingProbeBytes];
  for (int n = 0; n < kLeadingProbeBytes; ++n) {
    const int16_t byte = next_input_byte(s);
    if (byte < 0) {
      push_back_in_reverse(s, taken, n);
      return 0;
    }
    taken[n] = static_cast<uint8_t>(byte);
    if (n == 0 && byte != kEsc) {
      push_back_in_reverse(s, taken, 1);
      return 0;
    }
  }
  if (token_code_of(taken + 2) != token::kLeading) {
    push_back_in_reverse(s, taken, kLeadingProbeBytes);
    return 0;
  }
  read_decimal_field(s);
  skip_token_rest(s);
  return 0;
}

}  // namespace jqr
