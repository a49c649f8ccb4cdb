// Spill buffers.  Each keeps at most `capacity` bytes in memory; the surplus moves, half a buffer
// at a time, to a temporary file next to the intermediate file, which is opened and closed
// around every block transfer so that no handle stays open between calls: a host may run many
// conversions with up to kMaxLiveSpills buffers each.  The file is the buffer's alone (created
// exclusively, never shared), so a transfer is an open without a lock, one positioned read or
// write at the block's offset, and the close.
//
// A buffer owns a file exactly while `file_name` is not empty: the name is set when the file is
// created and cleared only when it is deleted, so a delete that failed is tried again by the next
// one and at the latest by spill_free.  Only a delete that fails there too leaves the file; like
// every failure of a temporary file it latches a hard error.
#include "spill/spill.h"

#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/heap.h"
#include "spill/support.h"
#include "spill/temp_name.h"
#include "state/error_latch.h"
#include "state/result_codes.h"
#include "state/run_phase.h"

namespace jqr {
namespace {

constexpr int16_t kFallbackStep = 128;
constexpr int16_t kMinimumSpillBytes = 2;  // a block of one byte; below that nothing can move
static_assert(sizeof(SpillBuffer) <= kSpillRecordBytes, "the record must fit in the spare bytes");

// Codes latched for a failed temporary file: reading back is a read error, everything else
// (no free name, create, open for writing, write, delete) a write error.
constexpr int16_t kSpillReadFailed = kReadError;
constexpr int16_t kSpillWriteFailed = kWriteError;

int16_t lowest_empty_slot(const ConversionState& s) {
  for (int16_t slot = 0; slot < kMaxLiveSpills; ++slot) {
    if (s.spills.slots[slot] == nullptr) return slot;
  }
  return -1;
}

bool has_file(const SpillBuffer& b) {
  return b.file_name[0] != '\0';
}

// How many further names a search tries between two looks at a stop.
constexpr int32_t kStopLookEvery = 256;

// The created file at temp_path becomes the buffer's.
FileHandle claim_name(ConversionState& s, SpillBuffer& b, FileHandle handle) {
  copy_bounded(b.file_name, s.temp_path + directory_part_length(s.options.intermediate_path),
               kTempNameBytes);
  return handle;
}

// Where a buffer starts among the further names: apart from where other buffers, of this run
// and of others in the same folder, are likely to start, so that they seldom try one another's
// names.  Any start is correct; only the number of tries depends on it.
int32_t further_names_start(const ConversionState& s, const SpillBuffer& b) {
  uint64_t mix = reinterpret_cast<uintptr_t>(&b) ^ (reinterpret_cast<uintptr_t>(&s) >> 4);
  mix ^= platform::varying_seed();
  mix *= 0x9E3779B97F4A7C15ull;
  return static_cast<int32_t>((mix >> 32) % kFurtherTempNames);
}

// Puts the full path of the buffer's file, in the intermediate file's directory, in temp_path.
bool build_file_path(ConversionState& s, const SpillBuffer& b) {
  const char* path = s.options.intermediate_path;
  const int32_t directory_length = directory_part_length(path);
  const auto name_length = static_cast<int32_t>(std::strlen(b.file_name));
  s.temp_path[0] = '\0';
  if (directory_length + name_length >= kPathCapacity) return false;
  std::memcpy(s.temp_path, path, static_cast<size_t>(directory_length));
  std::memcpy(s.temp_path + directory_length, b.file_name, static_cast<size_t>(name_length) + 1);
  return true;
}

// Claims a free candidate name by creating it exclusively.  A name that any entry already
// holds (a file, a link, a directory) makes the create fail and is passed over, as is any
// failure among the clock's candidates.  Past those, the further names are tried while the
// only reason a create fails is a name taken, so that conversions sharing a folder never run
// out of names while one is free, and a folder that cannot take a file ends the search.
FileHandle create_file(ConversionState& s, SpillBuffer& b) {
  const char* path = s.options.intermediate_path;
  for (int16_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    if (!make_temp_candidate(path, attempt, s.temp_path, kPathCapacity)) return kNoFile;
    const FileHandle handle =
        platform::file_open_private(s.files, s.temp_path, platform::PrivateOpen::create_new);
    if (handle != kNoFile) return claim_name(s, b, handle);
  }
  const int32_t first = further_names_start(s, b);
  for (int32_t k = 0; k < kFurtherTempNames; ++k) {
    if (k % kStopLookEvery == 0 && stop_requested(s)) return kNoFile;
    const int32_t number = (first + k) % kFurtherTempNames;
    if (!make_further_temp_candidate(path, number, s.temp_path, kPathCapacity)) return kNoFile;
    bool name_taken = false;
    const FileHandle handle = platform::file_open_private(
        s.files, s.temp_path, platform::PrivateOpen::create_new, &name_taken);
    if (handle != kNoFile) return claim_name(s, b, handle);
    if (!name_taken) return kNoFile;
  }
  return kNoFile;
}

// Opens the buffer's existing file.  Never creates or truncates: a file that vanished must not
// be replaced by an empty one that would hand back zeros as data.
FileHandle open_existing(ConversionState& s, const SpillBuffer& b, bool writable) {
  if (!build_file_path(s, b)) return kNoFile;
  return platform::file_open_private(
      s.files, s.temp_path,
      writable ? platform::PrivateOpen::read_write : platform::PrivateOpen::read);
}

int64_t block_offset(const SpillBuffer& b, int32_t block) {
  return static_cast<int64_t>(block) * b.block_size;
}

void delete_file(ConversionState& s, SpillBuffer& b) {
  if (!has_file(b)) return;
  if (build_file_path(s, b) && platform::file_delete(s.temp_path) == 0) {
    b.file_name[0] = '\0';
    return;
  }
  latch_error(s, kSpillWriteFailed);
}

void drop_file(ConversionState& s, SpillBuffer& b) {
  delete_file(s, b);
  b.spilled_blocks = 0;
  b.reloaded_blocks = 0;
}

// Reads block `block` of the file into `destination` (block_size bytes).  A stopped run reads
// no more blocks: the read fails as a failed one does, and the run ends at its next read of the
// input, which fails too.
bool read_block(ConversionState& s, const SpillBuffer& b, int32_t block, uint8_t* destination) {
  if (stop_requested(s)) return false;
  const FileHandle handle = open_existing(s, b, false);
  if (handle == kNoFile) return false;
  const bool read = platform::file_read_at(s.files, handle, destination, b.block_size,
                                           block_offset(b, block)) == b.block_size;
  platform::file_close(s.files, handle);
  return read;
}

bool write_upper_half(ConversionState& s, FileHandle handle, const SpillBuffer& b) {
  return platform::file_write_at(s.files, handle, b.data + b.block_size, b.block_size,
                                 block_offset(b, b.spilled_blocks)) == b.block_size;
}

// Moves the upper half of the data area to the file as its next block.  After a failure the
// upper half is lost, but the buffer stays consistent and its memory bounds hold.
int16_t spill_upper_half(ConversionState& s, SpillBuffer& b) {
  b.used = b.block_size;
  if (b.spilled_blocks == INT32_MAX) return latch_error(s, kSpillWriteFailed);
  // One call per line: the fault sweep tells the two opens apart by the calling line, since
  // open_existing's own frame may vanish into a tail call.
  FileHandle handle = kNoFile;
  if (has_file(b)) {
    handle = open_existing(s, b, true);
  } else {
    handle = create_file(s, b);
  }
  if (handle == kNoFile) return latch_error(s, kSpillWriteFailed);
  const bool written = write_upper_half(s, handle, b);
  const bool closed = platform::file_close(s.files, handle) == 0;
  if (!written || !closed) {
    if (b.spilled_blocks == 0) delete_file(s, b);
    return latch_error(s, kSpillWriteFailed);
  }
  ++b.spilled_blocks;
  return 0;
}

// Called when spill_next has read the whole lower half: the next file block, or else the unread
// bytes of the upper half, move into place from position 0 on.
void refill_lower_half(ConversionState& s, SpillBuffer& b) {
  if (b.reloaded_blocks < b.spilled_blocks) {
    if (read_block(s, b, b.reloaded_blocks, b.data)) {
      ++b.reloaded_blocks;
      b.read_pos = 0;
      if (b.reloaded_blocks >= b.spilled_blocks) drop_file(s, b);
      return;
    }
    latch_error(s, kSpillReadFailed);
    drop_file(s, b);
  }
  std::memmove(b.data, b.data + b.read_pos, static_cast<size_t>(b.used - b.read_pos + 1));
  b.used = static_cast<int16_t>(b.used - b.read_pos);
  b.read_pos = 0;
}

// Called when spill_pop has emptied the upper half while the file holds newer bytes than the
// lower half: the last block comes back into the upper half.
void reload_upper_half(ConversionState& s, SpillBuffer& b) {
  --b.spilled_blocks;
  const bool reloaded = read_block(s, b, b.spilled_blocks, b.data + b.block_size);
  if (reloaded) {
    b.used = static_cast<int16_t>(b.capacity - 1);
  } else {
    latch_error(s, kSpillReadFailed);
  }
  // The blocks below reloaded_blocks are in the lower half already: once no other block is
  // left the file goes, so that a later pop cannot bring one of them back a second time.
  if (!reloaded || b.spilled_blocks <= b.reloaded_blocks) drop_file(s, b);
}

}  // namespace

int16_t spill_create(ConversionState& s, int16_t size) {
  if (size < kMinimumSpillBytes || s.spills.live >= kMaxLiveSpills) return -1;
  const int16_t slot = lowest_empty_slot(s);
  if (slot < 0) return -1;
  int32_t granted = size;
  void* block = nullptr;
  while (block == nullptr && granted >= kMinimumSpillBytes) {
    block = platform::local_alloc(s.heap, static_cast<uint32_t>(granted + kSpillRecordBytes));
    if (block == nullptr) granted -= kFallbackStep;
  }
  if (block == nullptr) return -1;

  SpillBuffer* b = std::construct_at(static_cast<SpillBuffer*>(block));
  b->data = static_cast<uint8_t*>(block) + sizeof(SpillBuffer);
  b->block_size = static_cast<int16_t>(granted / 2);
  b->capacity = static_cast<int16_t>(2 * b->block_size);
  s.spills.slots[slot] = b;
  ++s.spills.live;
  return slot;
}

int32_t spill_put_run(ConversionState& s, const uint8_t* bytes, int32_t count, int16_t id) {
  SpillBuffer* b = live_spill_buffer(s, id);
  if (b == nullptr || count <= 0) return 0;
  const int32_t room = b->capacity - 1 - b->used;
  const int32_t stored = count < room ? count : room;
  if (stored <= 0) return 0;
  std::memcpy(b->data + b->used + 1, bytes, static_cast<size_t>(stored));
  b->used = static_cast<int16_t>(b->used + stored);
  return stored;
}

int16_t spill_put_slowly(ConversionState& s, int16_t byte, int16_t id) {
  SpillBuffer* b = live_spill_buffer(s, id);
  if (b == nullptr) return 0;
  ++b->used;
  int16_t result = 0;
  if (b->used >= b->capacity) result = spill_upper_half(s, *b);
  b->data[b->used] = static_cast<uint8_t>(byte);
  return result;
}

int16_t spill_next_slowly(ConversionState& s, int16_t id) {
  SpillBuffer* b = live_spill_buffer(s, id);
  if (b == nullptr) return -1;
  if (b->used <= b->read_pos) {
    drop_file(s, *b);
    b->used = 0;
    b->read_pos = 0;
    return -1;
  }
  ++b->read_pos;
  if (b->read_pos >= b->block_size) refill_lower_half(s, *b);
  return b->data[b->read_pos];
}

int16_t spill_pop(ConversionState& s, int16_t id) {
  SpillBuffer* b = live_spill_buffer(s, id);
  if (b == nullptr || b->read_pos >= b->used) return -1;
  const int16_t taken_from = b->used;
  const uint8_t byte = b->data[taken_from];
  --b->used;
  if (taken_from <= b->block_size && b->spilled_blocks > 0) reload_upper_half(s, *b);
  return byte;
}

int16_t spill_free(ConversionState& s, int16_t id) {
  SpillBuffer* b = live_spill_buffer(s, id);
  if (b == nullptr || s.spills.live <= 0) return 0;
  delete_file(s, *b);
  platform::local_free(s.heap, b);
  s.spills.slots[id] = nullptr;
  --s.spills.live;
  return 0;
}

}  // namespace jqr
