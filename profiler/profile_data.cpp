/*
 * Builds and frees the records that carry a scope's entry, its exit or a calculated subtree from a
 * profiled thread to the watcher. The constructors take the thread id, and mostly the time, from
 * the calling thread at that moment, so a record has to be made in the thread it describes. Memory
 * for every kind comes from ProfileRecordPool through the operators the subclasses inherit. Plain
 * delete frees only the record, while releaseProfileData also frees the subtree it carries.
 */
#include "profiler/profile_data.h"

#include <stdlib.h>

#include <atomic>

#include "profiler/profile_clock.h"
#include "profiler/profile_record_pool.h"

using tulo_profiler_internal::ProfileRecordPool;

// The inherited operator new serves the subclasses too, so a field added to any kind must still
// leave it within one pool block.
static_assert(sizeof(EntryProfileData) <= ProfileRecordPool::kBlockSize, "record too large");
static_assert(sizeof(ExitProfileData) <= ProfileRecordPool::kBlockSize, "record too large");
static_assert(sizeof(CalculatedProfileData) <= ProfileRecordPool::kBlockSize, "record too large");

ProfileTimePoint profileNow() {
  return ProfileTimePoint(ProfileDuration(tulo_profiler_internal::nowMicroseconds()));
}

void forTest_setProfileClock(ProfileClockForTest clock) {
  // Relaxed order publishes the pointer alone, so a thread already running may go on using the
  // previous clock for a moment.
  tulo_profiler_internal::testClock.store(clock, std::memory_order_relaxed);
}

ProfileData::ProfileData() : threadId(std::this_thread::get_id()) {}

ProfileData::ProfileData(const std::string& file, const std::string& line, const std::string& func)
    : time(profileNow()),
      file(file),
      line(line),
      func(func),
      threadId(std::this_thread::get_id()) {}

ProfileData::ProfileData(const std::string& label)
    : time(profileNow()), customLabel(label), threadId(std::this_thread::get_id()) {}

// The type of the second argument picks the overload: true sets exclude and leaves opNum at -1,
// while 1 sets opNum and leaves exclude false.
ProfileData::ProfileData(const std::string& label, const bool& exclude)
    : exclude(exclude),
      time(profileNow()),
      customLabel(label),
      threadId(std::this_thread::get_id()) {}

ProfileData::ProfileData(const std::string& label, const int& opNum)
    : time(profileNow()), customLabel(label), threadId(std::this_thread::get_id()), opNum(opNum) {}

ProfileData::~ProfileData() = default;

void* ProfileData::operator new(size_t size) { return ProfileRecordPool::allocate(size); }

// The destructor is virtual, so deleting through a ProfileData pointer passes the size of the
// actual kind, the same one operator new was given.
void ProfileData::operator delete(void* block, size_t size) {
  ProfileRecordPool::release(block, size);
}

void ProfileData::setCustomLabel(const std::string& label) {
  if (&label != &customLabel) customLabel = label;
}

EntryProfileData::EntryProfileData(const std::string& file, const std::string& line,
                                   const std::string& func)
    : ProfileData(file, line, func) {}
EntryProfileData::EntryProfileData(const std::string& label) : ProfileData(label) {}
EntryProfileData::EntryProfileData(const std::string& label, const bool& exclude)
    : ProfileData(label, exclude) {}
EntryProfileData::EntryProfileData(const std::string& label, const int& opNum)
    : ProfileData(label, opNum) {}
EntryProfileData::~EntryProfileData() = default;

ExitProfileData::ExitProfileData(const std::string& file, const std::string& line,
                                 const std::string& func)
    : ProfileData(file, line, func) {}
ExitProfileData::ExitProfileData(const std::string& label) : ProfileData(label) {}
ExitProfileData::ExitProfileData(const std::string& label, const bool& exclude)
    : ProfileData(label, exclude) {}
ExitProfileData::ExitProfileData(const std::string& label, const int& opNum)
    : ProfileData(label, opNum) {}
ExitProfileData::~ExitProfileData() = default;

// Keeps the pointer without copying the subtree; the time stays at the epoch.
CalculatedProfileData::CalculatedProfileData(CalculatedProfileNode* node)
    : ProfileData(), calculatedProfileNode(node) {}
CalculatedProfileData::~CalculatedProfileData() = default;

void releaseCalculatedProfileNode(CalculatedProfileNode* node) {
  if (node == nullptr) return;
  if (node->children != nullptr) {
    // The array ends with a null entry: {a, b, null} releases a, then b, and stops.
    for (CalculatedProfileNode** child = node->children; *child != nullptr; ++child) {
      releaseCalculatedProfileNode(*child);
    }
    free(node->children);
  }
  free(node->name);
  free(node);
}

// The subtree goes first, since its only pointer here lies in the record. If the subtree has
// already been released, use plain delete, or it would be freed twice.
void releaseProfileData(ProfileData* record) {
  if (record == nullptr) return;
  if (auto* calculated = dynamic_cast<CalculatedProfileData*>(record)) {
    releaseCalculatedProfileNode(calculated->getCalculatedProfileNode());
  }
  delete record;
}
