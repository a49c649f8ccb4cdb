// Fault injection for the platform layer: makes the Nth call of one kind of operation fail.
// Internal to the library (never exported from the shared module); tests use it to reach every
// failure path on real files.  Faults and counters belong to the calling thread.
#pragma once

#include <cstdint>

namespace jqr::platform {

// `create` is the allocation of a whole conversion object, outside its own heap.
enum class FaultOp : uint8_t { alloc, open, read, write, seek, remove, create, count_ };

enum class FaultKind : uint8_t {
  fail,           // the call fails (-1, or no block)
  store_nothing,  // read and write only: the call succeeds but moves no byte
  store_part,     // read and write only: the call moves all but the last byte asked for
};

// Arms a fault: the nth call of `op` from now on (1 = the next one) misbehaves as `kind`.
// With `persistent` every later call of `op` misbehaves too.  Arming resets the call counters.
void fault_arm(FaultOp op, int64_t nth, FaultKind kind = FaultKind::fail, bool persistent = false);

// Disarms every fault and resets the call counters.
void fault_clear();

// Calls of `op` made since the last fault_arm or fault_clear.
int64_t fault_calls(FaultOp op);

// Whether an armed fault has been triggered since it was armed.
bool fault_fired();

// Called whenever an armed fault fires, from inside the failing call, so that a test can see
// where the call came from.  nullptr removes it; arming and clearing leave it in place.
using FaultObserver = void (*)(FaultOp op);
void fault_set_observer(FaultObserver observer);

// Called on every call of every operation, faulted or not, with the call's number as
// fault_calls counts it, before the call does anything: for a test that must act at an exact
// moment of a run (a stop, say).  nullptr removes it; arming and clearing leave it in place.
using CallWatcher = void (*)(FaultOp op, int64_t call);
void fault_set_call_watcher(CallWatcher watcher);

// Used by the platform layer itself: counts one call of `op` and says how it must behave.
// Returns false when the call proceeds normally.
bool fault_check(FaultOp op, FaultKind* kind);

}  // namespace jqr::platform
