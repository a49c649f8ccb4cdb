// The library's local heap: one fixed arena, fixed blocks taken and given back by their owner.
// Every working byte of a conversion comes from here, so memory stays bounded whatever the
// document's size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jqr::platform {

inline constexpr int32_t kArenaBytes = 65536;  // the library's one data segment
inline constexpr uint16_t kInitialHeapBytes = 10000;

// One conversion's heap: the arena and its counts.  All zero is a heap that formats itself at
// its first use, with the whole arena.
struct Heap {
  alignas(16) unsigned char arena[kArenaBytes];
  int32_t capacity;      // usable bytes of the arena; 0 until the first use
  int32_t live_blocks;   // blocks taken and not yet given back
  int32_t bytes_in_use;  // bytes of live blocks, headers included
  int32_t high_water;    // the largest bytes_in_use since the last reset
  int32_t first_free;    // no free block starts below this offset: the first-fit search starts here
};

// Sets the heap up as the library does when it is loaded.  Returns false when it cannot.
bool local_init(Heap& heap, uint16_t initial_bytes);

// A fixed block of at least `bytes` bytes, or nullptr when the heap cannot supply it.
void* local_alloc(Heap& heap, uint32_t bytes);

// Gives a block back; neighbouring free blocks merge.  nullptr is ignored.
void local_free(Heap& heap, void* block);

// Tests: limit the arena to `bytes` (at most kArenaBytes) to reach the smaller buffer sizes.
// Only allowed while no block is live; returns false otherwise.
bool heap_set_capacity(Heap& heap, int32_t bytes);
int32_t heap_capacity(const Heap& heap);

int32_t heap_live_blocks(const Heap& heap);
int32_t heap_bytes_in_use(const Heap& heap);
int32_t heap_high_water(const Heap& heap);
void heap_reset_high_water(Heap& heap);

// Memory for a whole conversion object, taken from the system once when the object is
// created and given back when it is freed; nullptr when the system cannot give it.
void* object_memory_take(size_t bytes, size_t alignment);
void object_memory_give_back(void* memory, size_t alignment);

// Makes the whole arena addressable again before the memory that holds it is given back or
// reused for something else (sanitizer builds poison the bytes no block owns).
void heap_release(Heap& heap);

}  // namespace jqr::platform
