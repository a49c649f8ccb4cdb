// The pushback store: bytes returned to the input, newest first.  Up to `capacity` bytes sit in
// the store's own block; deeper pushback goes on in one spill buffer, marked by a count of
// capacity + 1.
#include "input/pushback.h"

#include "platform/heap.h"
#include "spill/spill.h"
#include "state/error_latch.h"
#include "state/result_codes.h"

namespace jqr {
namespace {

bool spilled(const PushbackState& p) {
  return p.count > p.capacity;
}

}  // namespace

int16_t push_back_byte(ConversionState& s, int16_t byte) {
  PushbackState& p = s.pushback;
  const auto value = static_cast<uint8_t>(byte);
  if (p.count < p.capacity) {
    p.store[p.count++] = value;
    return 0;
  }
  if (p.spill_id == -1) {
    const int16_t id = spill_create(s, kPushbackSpillBytes);
    // Nowhere to keep the byte: dropping it unnoticed would corrupt the document, so the run
    // is made to fail instead.
    if (id == -1) {
      latch_error(s, kOutOfMemory);
      return 0;
    }
    p.spill_id = id;
    p.count = static_cast<int16_t>(p.capacity + 1);
  }
  // A failed temporary file has latched its error already.
  spill_put(s, value, p.spill_id);
  ++p.spilled;
  return 0;
}

bool take_pushed_back(ConversionState& s, uint8_t* byte) {
  PushbackState& p = s.pushback;
  if (p.count <= 0) return false;
  if (spilled(p)) {
    const int16_t newest = spill_pop(s, p.spill_id);
    if (newest >= 0) {
      *byte = static_cast<uint8_t>(newest);
      --p.spilled;
      return true;
    }
    spill_free(s, p.spill_id);
    p.spill_id = -1;
    p.spilled = 0;
    p.count = p.capacity;  // the marker goes; the store below it is full
    if (p.count == 0) return false;
  }
  --p.count;
  *byte = p.store[p.count];
  return true;
}

void release_pushback(ConversionState& s) {
  PushbackState& p = s.pushback;
  if (p.spill_id != -1) spill_free(s, p.spill_id);
  p.spill_id = -1;
  p.spilled = 0;
  p.made_up = 0;
  platform::local_free(s.heap, p.store);
  p.store = nullptr;
  p.capacity = 0;  // a late push must not reach the released block
  p.count = 0;
}

}  // namespace jqr
