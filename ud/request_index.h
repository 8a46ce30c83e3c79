// Requests in flight by request id: an open-addressing table (linear probing,
// deletion by backward shift) that allocates only when it grows, so finding,
// filing and taking a request cost no allocation in steady state.
// driver_alloc_test holds it (allocations, not time); the time saved is unmeasured.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "ud/dsp/dsp_execute_path.h"

namespace tulo {
namespace ud {

template <typename Value>
class RequestIndex {
 public:
  RequestIndex() : mSlots(16) {}

  // Enters `value` (not null) under `id`; false when the id already has an
  // entry (nothing changes).
  TULO_EXECUTE_PATH bool insert(uint64_t id, Value* value) {
    if ((mSize + 1) * 2 > mSlots.size()) grow();
    Slot& s = mSlots[findSlot(id)];
    if (s.used) return false;
    s = Slot{id, value, true};
    ++mSize;
    return true;
  }
  // The entries in the table, and the slots it has for them.
  size_t size() const { return mSize; }
  size_t capacity() const { return mSlots.size(); }
  // Removes the id's entry, if it has one, and returns its value.
  TULO_EXECUTE_PATH Value* take(uint64_t id) {
    const size_t i = findSlot(id);
    if (!mSlots[i].used) return nullptr;
    Value* value = mSlots[i].value;
    erase(i);
    return value;
  }
  // Removes the id's entry when it holds a value for which pred(value) is
  // true, and returns that value; otherwise null, and nothing changes.
  template <typename Pred>
  TULO_EXECUTE_PATH Value* takeIf(uint64_t id, Pred pred) {
    const size_t i = findSlot(id);
    if (!mSlots[i].used || !pred(*mSlots[i].value)) return nullptr;
    Value* value = mSlots[i].value;
    erase(i);
    return value;
  }
  // Calls f(id, value) for every entry, then empties the table.
  template <typename F>
  void drain(F f) {
    for (Slot& s : mSlots) {
      if (s.used) f(s.key, s.value);
      s = Slot{};
    }
    mSize = 0;
  }

 private:
  struct Slot {
    uint64_t key = 0;
    Value* value = nullptr;
    bool used = false;
  };

  size_t mask() const { return mSlots.size() - 1; }
  static size_t hash(uint64_t id) {
    id ^= id >> 33;
    id *= 0xff51afd7ed558ccdULL;
    id ^= id >> 33;
    return static_cast<size_t>(id);
  }
  // The slot holding `id`, or the empty slot where it would go.
  TULO_EXECUTE_PATH size_t findSlot(uint64_t id) const {
    size_t i = hash(id) & mask();
    while (mSlots[i].used && mSlots[i].key != id) i = (i + 1) & mask();
    return i;
  }
  TULO_EXECUTE_PATH void erase(size_t hole) {
    mSlots[hole] = Slot{};
    --mSize;
    // Entries after the hole that probed past it move back into it.
    for (size_t i = (hole + 1) & mask(); mSlots[i].used; i = (i + 1) & mask()) {
      const size_t home = hash(mSlots[i].key) & mask();
      const bool between = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
      if (between) continue;
      mSlots[hole] = mSlots[i];
      mSlots[i] = Slot{};
      hole = i;
    }
  }
  void grow() {
    std::vector<Slot> old(mSlots.size() * 2);
    old.swap(mSlots);
    mSize = 0;
    for (const Slot& s : old) {
      if (s.used) insert(s.key, s.value);
    }
  }

  std::vector<Slot> mSlots;  // a power of two in size
  size_t mSize = 0;
};

}  // namespace ud
}  // namespace tulo
