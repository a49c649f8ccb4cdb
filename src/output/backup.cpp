// Taking bytes back out of the Navy DIF output: within the current buffer, into the held-back
// one, or, past both, by reading the earlier buffer back from where it was written.
#include "output/backup.h"

#include "platform/files.h"
#include "state/error_latch.h"
#include "state/result_codes.h"

namespace jqr {
namespace {

// Reads the current buffer back from the file and leaves the file position at its start, where
// the buffer will be written again.
bool read_back_current(ConversionState& s) {
  const int16_t size = s.reader.buffer_size;
  const FileHandle out = s.writer.output;
  s.writer.read_back = 1;
  return platform::file_seek(s.files, out, -size) >= 0 &&
         platform::file_read(s.files, out, s.writer.buffers[s.writer.current], size) == size &&
         platform::file_seek(s.files, out, -size) >= 0;
}

// Steps back into the other buffer, whose last byte is the one to take next.
bool cross_into_other_buffer(ConversionState& s) {
  s.writer.pending[s.writer.current] = 0;
  s.writer.current = static_cast<int16_t>(1 - s.writer.current);
  s.writer.limit = s.reader.buffer_size;
  s.writer.write_pos = s.reader.buffer_size;
  if (s.writer.pending[s.writer.current] == 1 || read_back_current(s)) return true;
  // The bytes are gone; an empty buffer keeps the writer usable, and the latched error keeps
  // the damaged document from being reported as converted.
  s.writer.write_pos = 0;
  latch_error(s, kWriteError);
  return false;
}

}  // namespace

int16_t take_back_across_buffers(ConversionState& s) {
  if (s.writer.byte_count <= 0) return -1;
  if (s.writer.write_pos == 0 && !cross_into_other_buffer(s)) return -1;
  return take_back_within_buffer(s);
}

}  // namespace jqr
