// The door that Shutdown closes: it counts the host calls inside the driver,
// refuses new ones once closed, and lets the closer wait until the last one
// has left. Also the mark of a thread that runs a host completion function.
#pragma once

#include <atomic>

#include "common/tulo_mutex.h"

namespace tulo {
namespace ud {

class LifecycleGate {
 public:
  // false when the door is closed (the call must return 6).
  bool enter();
  void leave();
  // Refuses new calls and waits until every call inside has left.
  void closeAndDrain() TULO_EXCLUDES(mMutex);
  void reopen();

 private:
  std::atomic<int> mInside{0};
  std::atomic<bool> mClosed{false};
  Mutex mMutex;
  CondVar mDrained;
};

// One host call inside the driver, from its first step to its return.
class GateEntry {
 public:
  explicit GateEntry(LifecycleGate& gate) : mGate(gate), mInside(gate.enter()) {}
  ~GateEntry() {
    if (mInside) mGate.leave();
  }
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;
  explicit operator bool() const { return mInside; }

 private:
  LifecycleGate& mGate;
  const bool mInside;
};

// Set while this thread runs a host completion function. The host may call
// back into the driver from there; the driver then must not wait for work
// that only this thread (or the pipeline thread it runs on) can finish.
class InCompletion {
 public:
  InCompletion();
  ~InCompletion();
  InCompletion(const InCompletion&) = delete;
  InCompletion& operator=(const InCompletion&) = delete;

  static bool now();
};

}  // namespace ud
}  // namespace tulo
