// One conversion from start to end: set-up, the driver loop, and the completion that flushes,
// closes and deletes.  Every run, however it ends, gives back what it took.
#include "host/driver.h"

#include "host/options.h"
#include "input/fields.h"
#include "input/pushback.h"
#include "input/reader.h"
#include "input/text_runs.h"
#include "output/writer.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "progress/progress.h"
#include "report/exception_list.h"
#include "state/input_position.h"
#include "state/open_file.h"
#include "state/result_codes.h"
#include "state/run_phase.h"
#include "state/token_codes.h"
#include "translate/dispatch.h"
#include "translate/header_text.h"
#include "translate/stretch.h"

namespace jqr {
namespace {

constexpr uint8_t kDocumentStart[] = {kEsc, '[', '1', '$', 'K'};
constexpr uint8_t kDocumentEnd[] = {kEsc, '[', '0', '$', 'K'};
constexpr uint8_t kHeaderHashes[] = {'#', '#'};
constexpr int16_t kOptionArgumentsFrom = 2;  // entry 0 is not read, entry 1 is the output path
constexpr int kLeadingProbeBytes = 5;        // ESC, the token mark, three token characters

void start_run(ConversionState& s, int16_t argc, char** argv) {
  reset_run_state(s);
  s.token_dispatch = dispatch_token;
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
  s.work_buffer = static_cast<uint8_t*>(platform::local_alloc(s.heap, kWorkBufferBytes));
  if (s.work_buffer == nullptr) return kOutOfMemory;
  // Creating the output truncates it: when it is the intermediate file under any name (the
  // same path, a link either way), the input would be gone before it is read.  Such a run is
  // refused before either file, or the list, is touched.
  if (platform::same_file(s.output_path, s.options.intermediate_path)) {
    return kCannotCreateOutput;
  }
  if (lists_tokens(s)) {
    const int16_t result = open_exception_list(s, s.options.exception_list_path);
    if (result != 0) return result;
  }
  s.writer.output = open_file(s, s.output_path, kOpenCreate);
  if (s.writer.output == kNoFile) return kCannotCreateOutput;
  s.output_created = 1;
  s.output_identity = platform::file_identity(s.files, s.writer.output);
  s.reader.input = open_file(s, s.options.intermediate_path, kOpenRead);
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
  if (s.header_state != kNoHeader && byte == '#' && write_bytes(s, kHeaderHashes, 2) != 0) {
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
  platform::local_free(s.heap, s.work_buffer);
  s.work_buffer = nullptr;
  platform::local_free(s.heap, s.column_table);
  s.column_table = nullptr;
}

void close_handle(ConversionState& s, FileHandle& handle) {
  if (handle != kNoFile) platform::file_close(s.files, handle);
  handle = kNoFile;
}

void close_run_files(ConversionState& s) {
  close_handle(s, s.reader.input);
  // A stopped run's output is deleted next: emptied first, its close writes none of the bytes
  // still waiting to go to the disk, so that the stop returns at once.
  if (s.writer.output != kNoFile && stop_requested(s)) {
    platform::file_discard(s.files, s.writer.output);
  }
  close_handle(s, s.writer.output);
  if (lists_tokens(s)) close_exception_list(s);
}

// How far the run read, told before the streams go: the pushback store's depth goes with them.
void publish_end_of_reading(ConversionState& s, int16_t result) {
  publish_input_offset(s, result == kMalformedEscape ? s.malformed_escape_at : input_consumed(s));
}

// An early end keeps the files as far as written: buffered output is dropped, not flushed, and
// the intermediate file stays.
int16_t abandon_run(ConversionState& s, int16_t result) {
  publish_end_of_reading(s, result);
  release_run_memory(s);
  release_streams(s);
  close_run_files(s);
  return result;
}

int16_t complete_run(ConversionState& s) {
  progress_finish(s);
  publish_end_of_reading(s, kConverted);
  release_run_memory(s);
  finish_output(s);
  close_run_files(s);
  // A stop that came before this point keeps the input whatever the flags say.
  if (begin_finishing(s) && s.keep_intermediate == 0) {
    platform::file_delete(s.options.intermediate_path);
  }
  return s.warning_flag == 1 ? int16_t{kConvertedWithWarnings} : int16_t{kConverted};
}

void push_back_in_reverse(ConversionState& s, const uint8_t* bytes, int count) {
  while (count > 0) push_back_byte(s, bytes[--count]);
}

}  // namespace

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
  const int16_t n = s.header_state != kNoHeader ? text_run_length<true>(text, most)
                                                : text_run_length<false>(text, most);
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
    // The header's road stops at the closing token, where the road outside takes over.
    if (s.header_state != kNoHeader) translate_header_text(s);
    translate_buffered_stretch(s);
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
