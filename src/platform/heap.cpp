// First-fit allocator over a static arena.  Each block starts with an 8-byte header that holds
// its size and its left neighbour's size, so a freed block merges with both neighbours at once.
#include "platform/heap.h"

#include <cstddef>
#include <cstring>

#include "platform/faults.h"

// Under AddressSanitizer every byte of the arena that no caller owns is poisoned: the free
// blocks, the rounding behind each block and the spare bytes past a request, so that a read or
// write past the end of a block is reported where it happens instead of landing in a neighbour.
// The headers stay readable for the allocator itself.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JQR_POISON_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define JQR_POISON_HEAP 1
#endif
#ifdef JQR_POISON_HEAP
#include <sanitizer/asan_interface.h>
#endif

namespace jqr::platform {
namespace {

struct BlockHeader {
  uint32_t size_and_free;  // whole block size in bytes (multiple of 8); bit 0 set when free
  uint32_t prev_size;      // size of the block to the left, 0 for the first block
};

constexpr uint32_t kHeader = sizeof(BlockHeader);
constexpr uint32_t kAlign = 8;
constexpr uint32_t kFreeBit = 1;

alignas(16) unsigned char arena[kArenaBytes];
int32_t capacity = kArenaBytes;
int32_t live_blocks = 0;
int32_t bytes_in_use = 0;
int32_t high_water = 0;
bool ready = false;

BlockHeader* at(uint32_t offset) {
  return reinterpret_cast<BlockHeader*>(arena + offset);
}
uint32_t size_of(const BlockHeader* b) {
  return b->size_and_free & ~kFreeBit;
}
bool is_free(const BlockHeader* b) {
  return (b->size_and_free & kFreeBit) != 0;
}
uint32_t offset_of(const BlockHeader* b) {
  return static_cast<uint32_t>(reinterpret_cast<const unsigned char*>(b) - arena);
}

void poison(uint32_t offset, uint32_t bytes) {
#ifdef JQR_POISON_HEAP
  ASAN_POISON_MEMORY_REGION(arena + offset, bytes);
#else
  static_cast<void>(offset);
  static_cast<void>(bytes);
#endif
}

void unpoison(uint32_t offset, uint32_t bytes) {
#ifdef JQR_POISON_HEAP
  ASAN_UNPOISON_MEMORY_REGION(arena + offset, bytes);
#else
  static_cast<void>(offset);
  static_cast<void>(bytes);
#endif
}

void format_arena() {
  poison(0, kArenaBytes);
  unpoison(0, kHeader);
  BlockHeader* first = at(0);
  first->size_and_free = static_cast<uint32_t>(capacity) | kFreeBit;
  first->prev_size = 0;
  live_blocks = 0;
  bytes_in_use = 0;
  ready = true;
}

void set_prev_of_next(const BlockHeader* b) {
  const uint32_t next = offset_of(b) + size_of(b);
  if (next < static_cast<uint32_t>(capacity)) at(next)->prev_size = size_of(b);
}

}  // namespace

bool local_init(uint16_t initial_bytes) {
  static_assert(UINT16_MAX <= kArenaBytes, "every 16-bit initial size fits the arena");
  static_cast<void>(initial_bytes);
  if (!ready || live_blocks == 0) format_arena();
  return true;
}

void* local_alloc(uint32_t bytes) {
  if (!ready) format_arena();
  if (fault_check(FaultOp::alloc, nullptr)) return nullptr;
  if (bytes == 0 || bytes > static_cast<uint32_t>(capacity)) return nullptr;
  const uint32_t need = (bytes + kHeader + kAlign - 1) & ~(kAlign - 1);
  for (uint32_t off = 0; off < static_cast<uint32_t>(capacity);) {
    BlockHeader* b = at(off);
    const uint32_t size = size_of(b);
    if (is_free(b) && size >= need) {
      if (size - need >= kHeader + kAlign) {
        b->size_and_free = need;
        unpoison(off + need, kHeader);
        BlockHeader* rest = at(off + need);
        rest->size_and_free = (size - need) | kFreeBit;
        rest->prev_size = need;
        set_prev_of_next(rest);
      } else {
        b->size_and_free = size;
      }
      ++live_blocks;
      bytes_in_use += static_cast<int32_t>(size_of(b));
      if (bytes_in_use > high_water) high_water = bytes_in_use;
      unpoison(off + kHeader, bytes);
      return arena + off + kHeader;
    }
    off += size;
  }
  return nullptr;
}

void local_free(void* block) {
  if (block == nullptr) return;
  BlockHeader* b = reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - kHeader);
  --live_blocks;
  bytes_in_use -= static_cast<int32_t>(size_of(b));
  uint32_t size = size_of(b);
  poison(offset_of(b) + kHeader, size - kHeader);
  const uint32_t next = offset_of(b) + size;
  if (next < static_cast<uint32_t>(capacity) && is_free(at(next))) {
    size += size_of(at(next));
    poison(next, kHeader);  // now inside the merged block's free bytes
  }
  if (b->prev_size != 0) {
    BlockHeader* prev = at(offset_of(b) - b->prev_size);
    if (is_free(prev)) {
      size += size_of(prev);
      poison(offset_of(b), kHeader);
      b = prev;
    }
  }
  b->size_and_free = size | kFreeBit;
  set_prev_of_next(b);
}

bool heap_set_capacity(int32_t bytes) {
  if (live_blocks != 0 || bytes < static_cast<int32_t>(2 * kHeader) || bytes > kArenaBytes) {
    return false;
  }
  capacity = bytes & ~static_cast<int32_t>(kAlign - 1);
  format_arena();
  return true;
}

int32_t heap_capacity() {
  return capacity;
}
int32_t heap_live_blocks() {
  return live_blocks;
}
int32_t heap_bytes_in_use() {
  return bytes_in_use;
}
int32_t heap_high_water() {
  return high_water;
}
void heap_reset_high_water() {
  high_water = bytes_in_use;
}

}  // namespace jqr::platform
