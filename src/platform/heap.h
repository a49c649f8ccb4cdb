// The library's local heap: one fixed arena, fixed blocks taken and given back by their owner.
// Every working byte of a conversion comes from here, so memory stays bounded whatever the
// document's size.
#pragma once

#include <cstdint>

namespace jqr::platform {

inline constexpr int32_t kArenaBytes = 65536;  // the library's one data segment
inline constexpr uint16_t kInitialHeapBytes = 10000;

// Sets the heap up as the library does when it is loaded.  Returns false when it cannot.
bool local_init(uint16_t initial_bytes);

// A fixed block of at least `bytes` bytes, or nullptr when the heap cannot supply it.
void* local_alloc(uint32_t bytes);

// Gives a block back; neighbouring free blocks merge.  nullptr is ignored.
void local_free(void* block);

// Tests: limit the arena to `bytes` (at most kArenaBytes) to reach the smaller buffer sizes.
// Only allowed while no block is live; returns false otherwise.
bool heap_set_capacity(int32_t bytes);
int32_t heap_capacity();

int32_t heap_live_blocks();   // blocks taken and not yet given back
int32_t heap_bytes_in_use();  // bytes of live blocks, headers included
int32_t heap_high_water();    // the largest heap_bytes_in_use since the last reset
void heap_reset_high_water();

}  // namespace jqr::platform
