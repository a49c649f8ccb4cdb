// The Navy DIF writer: a full buffer is held back until the other one fills, so the last
// buffer's worth of output can always be taken back without touching the file.
#include "output/writer.h"

#include "input/reader.h"
#include "platform/files.h"
#include "state/error_latch.h"
#include "state/result_codes.h"

namespace jqr {
namespace {

// Writes `count` bytes of buffer `which`; a failure is latched and its code returned.
int16_t write_buffer(ConversionState& s, int16_t which, int16_t count) {
  const int32_t n = platform::file_write(s.files, s.writer.output, s.writer.buffers[which], count);
  // A part of a buffer is as lost as the whole of it.
  if (n < 0 || (n > 0 && n < count)) return latch_error(s, kWriteError);
  if (n == 0) return latch_error(s, kWroteNothing);
  return 0;
}

int16_t write_if_pending(ConversionState& s, int16_t which) {
  if (s.writer.pending[which] == 0) return 0;
  s.writer.pending[which] = 0;
  return write_buffer(s, which, s.reader.buffer_size);
}

// The filled buffer becomes pending and the other one current.  The switch is made even when
// writing the older buffer failed: that buffer is lost either way, and the writer stays usable
// for the callers that go on after a failure.
int16_t switch_buffers(ConversionState& s) {
  const auto other = static_cast<int16_t>(1 - s.writer.current);
  const int16_t result = write_if_pending(s, other);
  s.writer.pending[s.writer.current] = 1;
  s.writer.current = other;
  s.writer.write_pos = 0;
  s.writer.limit = s.reader.buffer_size;
  return result;
}

int16_t store_byte(ConversionState& s, uint8_t byte) {
  ++s.writer.byte_count;
  s.writer.buffers[s.writer.current][s.writer.write_pos++] = byte;
  return s.writer.write_pos >= s.writer.limit ? switch_buffers(s) : int16_t{0};
}

}  // namespace

int16_t put_output_byte(ConversionState& s, uint8_t byte) {
  if (s.writer.counting_mode == 1) ++s.writer.counted_bytes;
  return store_byte(s, byte);
}

// In pieces that end where a byte fills the buffer, so that the switch comes exactly where
// storing byte by byte would make it.
int16_t write_output_in_pieces(ConversionState& s, const uint8_t* bytes, int16_t count) {
  for (int16_t done = 0; done < count;) {
    const auto room = static_cast<int16_t>(s.writer.limit - s.writer.write_pos);
    const auto left = static_cast<int16_t>(count - done);
    const int16_t piece = room <= 0 ? int16_t{1} : room < left ? room : left;
    copy_bytes(s.writer.buffers[s.writer.current] + s.writer.write_pos, bytes + done, piece);
    s.writer.write_pos = static_cast<int16_t>(s.writer.write_pos + piece);
    s.writer.byte_count += piece;
    done = static_cast<int16_t>(done + piece);
    if (s.writer.write_pos < s.writer.limit) continue;
    const int16_t result = switch_buffers(s);
    if (result == kWriteError) return -1;
    if (result == kWroteNothing) return 0;
  }
  return count;
}

int16_t finish_output(ConversionState& s) {
  const auto current = s.writer.current;
  write_if_pending(s, static_cast<int16_t>(1 - current));
  s.writer.pending[current] = 0;
  if (s.writer.write_pos > 0) write_buffer(s, current, s.writer.write_pos);
  // After a read-back the file may still hold an older copy beyond the last byte put.
  if (s.writer.read_back == 1 && platform::file_truncate_here(s.files, s.writer.output) != 0) {
    latch_error(s, kWriteError);
  }
  release_streams(s);
  return 0;
}

}  // namespace jqr
