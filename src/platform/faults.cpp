// Fault injection counters and the single armed fault, one set per thread.
#include "platform/faults.h"

namespace jqr::platform {
namespace {

struct FaultPlan {
  bool armed = false;
  FaultOp op = FaultOp::alloc;
  int64_t nth = 0;
  FaultKind kind = FaultKind::fail;
  bool persistent = false;
  bool fired = false;
  int64_t calls[static_cast<int>(FaultOp::count_)] = {};
};

// Per thread: a test arms faults for the conversions it runs itself, and conversions running at
// the same time on other threads neither see them nor share the counters.
thread_local FaultPlan plan;
thread_local FaultObserver observer = nullptr;
thread_local CallWatcher call_watcher = nullptr;

}  // namespace

void fault_arm(FaultOp op, int64_t nth, FaultKind kind, bool persistent) {
  plan = FaultPlan{};
  plan.armed = true;
  plan.op = op;
  plan.nth = nth;
  plan.kind = kind;
  plan.persistent = persistent;
}

void fault_clear() {
  plan = FaultPlan{};
}

int64_t fault_calls(FaultOp op) {
  return plan.calls[static_cast<int>(op)];
}

bool fault_fired() {
  return plan.fired;
}

void fault_set_observer(FaultObserver watcher) {
  observer = watcher;
}

void fault_set_call_watcher(CallWatcher watcher) {
  call_watcher = watcher;
}

bool fault_check(FaultOp op, FaultKind* kind) {
  const int64_t call = ++plan.calls[static_cast<int>(op)];
  if (call_watcher != nullptr) call_watcher(op, call);
  if (!plan.armed || plan.op != op) return false;
  if (call != plan.nth && !(plan.persistent && call > plan.nth)) return false;
  plan.fired = true;
  if (observer != nullptr) observer(op);
  if (kind != nullptr) *kind = plan.kind;
  return true;
}

}  // namespace jqr::platform
