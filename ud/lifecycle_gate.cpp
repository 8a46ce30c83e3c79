#include "ud/lifecycle_gate.h"

#include "common/fast_tls.h"
#include "ud/dsp/dsp_execute_path.h"

namespace tulo {
namespace ud {

namespace {
thread_local int tlsCompletionDepth TULO_FAST_TLS = 0;
}  // namespace

TULO_EXECUTE_PATH bool LifecycleGate::enter() {
  mInside.fetch_add(1);
  if (!mClosed.load()) return true;
  leave();
  return false;
}

TULO_EXECUTE_PATH void LifecycleGate::leave() {
  // The closer stores mClosed before it reads mInside, and a leaving call
  // writes mInside before it reads mClosed (both sequentially consistent), so
  // the last call out always sees the door closed and wakes the closer.
  if (mInside.fetch_sub(1) == 1 && mClosed.load()) {
    MutexLock lock(mMutex);
    mDrained.notifyAll();
  }
}

void LifecycleGate::closeAndDrain() {
  mClosed.store(true);
  MutexLock lock(mMutex);
  while (mInside.load() > 0) mDrained.wait(mMutex);
}

void LifecycleGate::reopen() { mClosed.store(false); }

TULO_EXECUTE_PATH InCompletion::InCompletion() { ++tlsCompletionDepth; }
TULO_EXECUTE_PATH InCompletion::~InCompletion() { --tlsCompletionDepth; }
bool InCompletion::now() { return tlsCompletionDepth > 0; }

}  // namespace ud
}  // namespace tulo
