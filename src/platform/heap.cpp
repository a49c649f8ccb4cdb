// First-fit allocator over a static arena.  Each block starts with an 8-byte header that holds
// its size and its left neighbour's size, so a freed block merges with both neighbours at once.
#include "platform/heap.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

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

BlockHeader* at(Heap& h, uint32_t offset) {
  return reinterpret_cast<BlockHeader*>(h.arena + offset);
}
uint32_t size_of(const BlockHeader* b) {
  return b->size_and_free & ~kFreeBit;
}
bool is_free(const BlockHeader* b) {
  return (b->size_and_free & kFreeBit) != 0;
}
uint32_t offset_of(const Heap& h, const BlockHeader* b) {
  return static_cast<uint32_t>(reinterpret_cast<const unsigned char*>(b) - h.arena);
}
uint32_t end_of(const Heap& h) {
  return static_cast<uint32_t>(h.capacity);
}

void poison(Heap& h, uint32_t offset, uint32_t bytes) {
#ifdef JQR_POISON_HEAP
  ASAN_POISON_MEMORY_REGION(h.arena + offset, bytes);
#else
  static_cast<void>(h);
  static_cast<void>(offset);
  static_cast<void>(bytes);
#endif
}

void unpoison(Heap& h, uint32_t offset, uint32_t bytes) {
#ifdef JQR_POISON_HEAP
  ASAN_UNPOISON_MEMORY_REGION(h.arena + offset, bytes);
#else
  static_cast<void>(h);
  static_cast<void>(offset);
  static_cast<void>(bytes);
#endif
}

void format_arena(Heap& h, int32_t capacity) {
  h.capacity = capacity;
  poison(h, 0, kArenaBytes);
  unpoison(h, 0, kHeader);
  BlockHeader* first = at(h, 0);
  first->size_and_free = static_cast<uint32_t>(capacity) | kFreeBit;
  first->prev_size = 0;
  h.live_blocks = 0;
  h.bytes_in_use = 0;
  h.first_free = 0;
}

void format_if_new(Heap& h) {
  if (h.capacity == 0) format_arena(h, kArenaBytes);
}

void set_prev_of_next(Heap& h, const BlockHeader* b) {
  const uint32_t next = offset_of(h, b) + size_of(b);
  if (next < end_of(h)) at(h, next)->prev_size = size_of(b);
}

}  // namespace

bool local_init(Heap& heap, uint16_t initial_bytes) {
  static_assert(UINT16_MAX <= kArenaBytes, "every 16-bit initial size fits the arena");
  static_cast<void>(initial_bytes);
  if (heap.live_blocks == 0) format_arena(heap, heap_capacity(heap));
  return true;
}

void* local_alloc(Heap& heap, uint32_t bytes) {
  format_if_new(heap);
  if (fault_check(FaultOp::alloc, nullptr)) return nullptr;
  if (bytes == 0 || bytes > end_of(heap)) return nullptr;
  const uint32_t need = (bytes + kHeader + kAlign - 1) & ~(kAlign - 1);
  // Every block below the mark is live, so first fit can start there; taking the block at the
  // mark moves the mark past it, and a block given back below it lowers the mark.
  for (uint32_t off = static_cast<uint32_t>(heap.first_free); off < end_of(heap);) {
    BlockHeader* b = at(heap, off);
    const uint32_t size = size_of(b);
    if (is_free(b) && size >= need) {
      if (size - need >= kHeader + kAlign) {
        b->size_and_free = need;
        unpoison(heap, off + need, kHeader);
        BlockHeader* rest = at(heap, off + need);
        rest->size_and_free = (size - need) | kFreeBit;
        rest->prev_size = need;
        set_prev_of_next(heap, rest);
      } else {
        b->size_and_free = size;
      }
      if (off == static_cast<uint32_t>(heap.first_free)) {
        heap.first_free = static_cast<int32_t>(off + size_of(b));
      }
      ++heap.live_blocks;
      heap.bytes_in_use += static_cast<int32_t>(size_of(b));
      if (heap.bytes_in_use > heap.high_water) heap.high_water = heap.bytes_in_use;
      unpoison(heap, off + kHeader, bytes);
      return heap.arena + off + kHeader;
    }
    off += size;
  }
  return nullptr;
}

void local_free(Heap& heap, void* block) {
  if (block == nullptr) return;
  BlockHeader* b = reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) - kHeader);
  --heap.live_blocks;
  heap.bytes_in_use -= static_cast<int32_t>(size_of(b));
  uint32_t size = size_of(b);
  poison(heap, offset_of(heap, b) + kHeader, size - kHeader);
  const uint32_t next = offset_of(heap, b) + size;
  if (next < end_of(heap) && is_free(at(heap, next))) {
    size += size_of(at(heap, next));
    poison(heap, next, kHeader);  // now inside the merged block's free bytes
  }
  if (b->prev_size != 0) {
    BlockHeader* prev = at(heap, offset_of(heap, b) - b->prev_size);
    if (is_free(prev)) {
      size += size_of(prev);
      poison(heap, offset_of(heap, b), kHeader);
      b = prev;
    }
  }
  b->size_and_free = size | kFreeBit;
  set_prev_of_next(heap, b);
  heap.first_free = std::min(heap.first_free, static_cast<int32_t>(offset_of(heap, b)));
}

bool heap_set_capacity(Heap& heap, int32_t bytes) {
  if (heap.live_blocks != 0 || bytes < static_cast<int32_t>(2 * kHeader) || bytes > kArenaBytes) {
    return false;
  }
  format_arena(heap, bytes & ~static_cast<int32_t>(kAlign - 1));
  return true;
}

int32_t heap_capacity(const Heap& heap) {
  return heap.capacity != 0 ? heap.capacity : kArenaBytes;
}
int32_t heap_live_blocks(const Heap& heap) {
  return heap.live_blocks;
}
int32_t heap_bytes_in_use(const Heap& heap) {
  return heap.bytes_in_use;
}
int32_t heap_high_water(const Heap& heap) {
  return heap.high_water;
}
void heap_reset_high_water(Heap& heap) {
  heap.high_water = heap.bytes_in_use;
}

void* object_memory_take(size_t bytes, size_t alignment) {
  if (fault_check(FaultOp::create, nullptr)) return nullptr;
  return ::operator new (bytes, std::align_val_t{alignment}, std::nothrow);
}

void object_memory_give_back(void* memory, size_t alignment) {
  ::operator delete (memory, std::align_val_t{alignment});
}

void heap_release(Heap& heap) {
  unpoison(heap, 0, kArenaBytes);
}

}  // namespace jqr::platform
