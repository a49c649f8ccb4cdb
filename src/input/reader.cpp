// Buffered reading of the intermediate file, and the set-up of all stream memory in one step.
#include "input/reader.h"

#include "input/pushback.h"
#include "platform/heap.h"
#include "progress/progress.h"
#include "state/error_latch.h"
#include "state/result_codes.h"
#include "state/run_phase.h"

namespace jqr {
namespace {

// Past this end-of-input count a caller is taken to be reading without end.
constexpr int16_t kEndCountLimit = 50;

enum class Take { byte, last_byte, end, failure };

// The stream memory of a run at full size, with the work buffer: well inside the one heap.
constexpr int32_t kFullSizeRunBytes = kWorkBufferBytes +
                                      3 * (kRequestedStreamBytes + kStreamSpareBytes) +
                                      kPushbackCapacity + kStreamSpareBytes;
static_assert(kFullSizeRunBytes < platform::kArenaBytes / 2);

uint8_t* stream_block(ConversionState& s, int16_t size) {
  return static_cast<uint8_t*>(
      platform::local_alloc(s.heap, static_cast<uint32_t>(size) + kStreamSpareBytes));
}

void free_block(ConversionState& s, uint8_t*& block) {
  platform::local_free(s.heap, block);
  block = nullptr;
}

// The three equal buffers, retried at smaller sizes while the heap cannot give them.
int16_t take_stream_buffers(ConversionState& s, int16_t requested) {
  // A step of 0 would retry the same size for ever.
  const int16_t step = requested / 4 > 0 ? static_cast<int16_t>(requested / 4) : int16_t{1};
  for (int16_t size = requested; size > 0; size = static_cast<int16_t>(size - step)) {
    s.reader.buffer = stream_block(s, size);
    s.writer.buffers[0] = stream_block(s, size);
    s.writer.buffers[1] = stream_block(s, size);
    if (s.reader.buffer != nullptr && s.writer.buffers[0] != nullptr &&
        s.writer.buffers[1] != nullptr) {
      return size;
    }
    free_block(s, s.reader.buffer);
    free_block(s, s.writer.buffers[0]);
    free_block(s, s.writer.buffers[1]);
  }
  return 0;
}

void set_writer_start(ConversionState& s) {
  s.writer.current = 0;
  s.writer.write_pos = 0;
  s.writer.limit = s.reader.buffer_size;
  s.writer.pending[0] = 0;
  s.writer.pending[1] = 0;
  s.writer.counted_bytes = 0;
  s.writer.read_back = 0;
}

// Reads the next block into the buffer's start: its byte count, or -1.  Every byte of the
// input comes through here, so this is where a stop ends the run: from then on every read
// fails, and the run ends as it does after any failed read, at most a buffer later.
int32_t refill(ConversionState& s) {
  if (stop_requested(s)) return -1;
  const int32_t n =
      platform::file_read(s.files, s.reader.input, s.reader.buffer, s.reader.buffer_size);
  if (n < 0) return -1;
  s.reader.buffer_offset += static_cast<uint64_t>(s.reader.data_end);
  s.reader.data_end = static_cast<int16_t>(n);
  s.reader.read_pos = 0;
  return n;
}

void count_end(ConversionState& s, int16_t step) {
  // Saturates so that a caller stuck past the end stays cut off instead of wrapping round.
  if (s.reader.end_count <= kEndCountLimit) {
    s.reader.end_count = static_cast<int16_t>(s.reader.end_count + step);
  }
}

bool buffer_empty(const ConversionState& s) {
  return s.reader.read_pos >= s.reader.data_end;
}

// The common core of both reading routines; the refill after the last buffered byte tells at
// once whether that byte was the file's last.
Take take_buffered_byte(ConversionState& s, uint8_t* byte) {
  if (buffer_empty(s)) {
    const int32_t n = refill(s);
    if (n < 0) return Take::failure;
    if (n == 0) {
      count_end(s, 2);
      if (s.reader.end_count > kEndCountLimit) latch_error(s, kMalformedEscape);
      return Take::end;
    }
  }
  *byte = s.reader.buffer[s.reader.read_pos++];
  if (!buffer_empty(s)) return Take::byte;
  const int32_t n = refill(s);
  if (n < 0) return Take::failure;
  if (n > 0) return Take::byte;
  count_end(s, 1);
  return Take::last_byte;
}

}  // namespace

int16_t open_streams(ConversionState& s, FileHandle input, FileHandle output, int16_t requested) {
  s.reader.input = input;
  s.writer.output = output;
  s.writer.counting_mode = 0;
  s.writer.byte_count = 0;
  s.pushback.capacity = requested < kPushbackCapacity ? requested : kPushbackCapacity;
  const int16_t size = take_stream_buffers(s, requested);
  if (size <= 0) return -1;
  s.reader.buffer_size = size;
  set_writer_start(s);
  s.pushback.count = 0;
  s.pushback.spill_id = -1;
  s.pushback.spilled = 0;
  s.pushback.made_up = 0;
  s.reader.end_count = 0;
  s.reader.buffer_offset = 0;
  s.reader.data_end = 0;
  s.reader.read_pos = 0;
  s.pushback.store = stream_block(s, s.pushback.capacity);
  if (s.pushback.store == nullptr) {
    release_streams(s);
    return -1;
  }
  if (refill(s) < 0) {
    release_streams(s);
    return kReadError;
  }
  return 0;
}

void release_streams(ConversionState& s) {
  release_pushback(s);
  free_block(s, s.reader.buffer);
  free_block(s, s.writer.buffers[0]);
  free_block(s, s.writer.buffers[1]);
  // Without buffers there is nothing left to write: a second finish must not reach them.
  s.writer.write_pos = 0;
  s.writer.pending[0] = 0;
  s.writer.pending[1] = 0;
  s.writer.read_back = 0;
}

int16_t next_input_byte_slowly(ConversionState& s) {
  uint8_t byte;
  if (take_pushed_back(s, &byte)) return byte;
  progress_advance(s, 1);
  switch (take_buffered_byte(s, &byte)) {
    case Take::failure:
      latch_error(s, kReadError);
      return -1;
    case Take::end:
      return -1;
    case Take::byte:
    case Take::last_byte:
      break;
  }
  return byte;
}

int16_t read_input_bytes_slowly(ConversionState& s, uint8_t* destination, int16_t count) {
  for (int16_t i = 0; i < count; ++i) {
    if (take_pushed_back(s, &destination[i])) continue;
    switch (take_buffered_byte(s, &destination[i])) {
      case Take::failure:
        return -1;
      case Take::end:
        destination[i] = ' ';
        return s.reader.end_count > kEndCountLimit ? -1 : 0;
      case Take::last_byte:
        return static_cast<int16_t>(i + 1);
      case Take::byte:
        break;
    }
  }
  return count > 0 ? count : 0;
}

}  // namespace jqr
