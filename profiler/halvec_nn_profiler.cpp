#include "profiler/halvec_nn_profiler.h"

#include <utility>

#include "common/tulo_log.h"
#include "platform/capabilities.h"

namespace {

// The process-wide profile level. The start objects write it and every front
// end reads it on each call, from any thread, so both go through atomic
// accesses; its plain address is what profileLevelIs hands out.
uint8_t profileLevel = 0;

uint8_t loadProfileLevel() { return __atomic_load_n(&profileLevel, __ATOMIC_RELAXED); }

void storeProfileLevel(uint8_t level) { __atomic_store_n(&profileLevel, level, __ATOMIC_RELAXED); }

bool profilerActive() {
  const uint8_t level = loadProfileLevel();
  return level == 1 || level == 2;
}

void readProfileLevel() {
  storeProfileLevel(tulo::platform::Capabilities::GetInstance()->GetProfileConfig());
}

std::string textOf(const char* label) {
  return label != nullptr ? std::string(label) : std::string();
}

// The common path of the C event functions: nothing while inactive; the record
// is made (and so timed) in the calling thread before the registry is asked.
template <typename Record, typename... Args>
void pushEvent(const char* label, unsigned int modelId, Args&&... args) {
  if (!profilerActive()) return;
  HalvecNnProfiler::pushProfileData(modelId,
                                    new Record(textOf(label), std::forward<Args>(args)...));
}

}  // namespace

// ---- HalvecNnProfiler ----

std::unique_ptr<HalvecNnProfiler> HalvecNnProfiler::_instance;
std::mutex HalvecNnProfiler::_mutex;
std::once_flag HalvecNnProfiler::_onceFlag;

HalvecNnProfiler::~HalvecNnProfiler() = default;

HalvecNnProfiler::WatcherMap& HalvecNnProfiler::profileWatchers() {
  static WatcherMap* watchers = new WatcherMap();
  return *watchers;
}

HalvecNnProfiler* HalvecNnProfiler::getInstance(unsigned int modelId) {
  std::call_once(_onceFlag, [] { _instance.reset(new HalvecNnProfiler()); });
  std::lock_guard<std::mutex> lock(_mutex);
  WatcherMap& watchers = profileWatchers();
  if (watchers.find(modelId) == watchers.end()) {
    watchers.emplace(modelId, std::make_unique<ProfileWatcher>(modelId));
  }
  return _instance.get();
}

void HalvecNnProfiler::releaseInstance(unsigned int modelId) {
  std::lock_guard<std::mutex> lock(_mutex);
  WatcherMap& watchers = profileWatchers();
  auto it = watchers.find(modelId);
  if (it == watchers.end()) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "releaseInstance", 56,
                      "Try to release the profilerWatcher but there is no modelId matched!\n");
    return;
  }
  it->second.reset();
  watchers.erase(it);
  if (_instance && watchers.empty()) _instance.reset();
}

namespace {

ProfileWatcher* findWatcherLocked(std::map<uint32_t, std::unique_ptr<ProfileWatcher>>& watchers,
                                  unsigned int modelId) {
  auto it = watchers.find(modelId);
  if (it != watchers.end()) return it->second.get();
  TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "getProfileWatcher", 76, "There is no modelId matched!\n");
  return nullptr;
}

}  // namespace

ProfileWatcher* HalvecNnProfiler::getProfileWatcher(unsigned int modelId) {
  std::lock_guard<std::mutex> lock(_mutex);
  return findWatcherLocked(profileWatchers(), modelId);
}

void HalvecNnProfiler::pushProfileData(unsigned int modelId, ProfileData* record) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (ProfileWatcher* watcher = findWatcherLocked(profileWatchers(), modelId)) {
      watcher->pushProfileData(record);
      return;
    }
  }
  ProfileDataQueue::release(record);
}

// ---- Start and finish objects ----

StartProfiler::StartProfiler() {
  readProfileLevel();
  if (profilerActive()) HalvecNnProfiler::getInstance(0);
}

StartProfiler::StartProfiler(unsigned int modelId) {
  readProfileLevel();
  if (profilerActive()) HalvecNnProfiler::getInstance(modelId);
}

FinishProfiler::FinishProfiler(unsigned int modelId) : modelId(modelId) {}

FinishProfiler::~FinishProfiler() {
  if (profilerActive()) HalvecNnProfiler::releaseInstance(modelId);
}

// ---- ScopedProfiling ----

// Entry and exit are built the same way, so they always carry the same label.
template <typename Record>
Record* ScopedProfiling::makeRecord() const {
  // An operation number below 1 leaves the label as it is.
  if (!label.empty()) return new Record(label, opNum);
  return new Record(file, std::to_string(line), func);
}

ScopedProfiling::ScopedProfiling(std::string label, unsigned int modelId)
    : ScopedProfiling(std::move(label), modelId, -1) {}

ScopedProfiling::ScopedProfiling(std::string label, unsigned int modelId, int opNum)
    : label(std::move(label)), modelId(modelId), opNum(opNum) {
  if (profilerActive()) {
    HalvecNnProfiler::pushProfileData(this->modelId, makeRecord<EntryProfileData>());
  }
}

ScopedProfiling::~ScopedProfiling() {
  if (profilerActive()) HalvecNnProfiler::pushProfileData(modelId, makeRecord<ExitProfileData>());
}

// ---- C functions ----

extern "C" {

void profileFrom(const char* label, unsigned int modelId) {
  pushEvent<EntryProfileData>(label, modelId);
}

void profileFrom2(const char* label, unsigned int modelId, int opNum) {
  pushEvent<EntryProfileData>(label, modelId, opNum);
}

void profileUntil(const char* label, unsigned int modelId) {
  pushEvent<ExitProfileData>(label, modelId);
}

void profileUntil2(const char* label, unsigned int modelId, int opNum) {
  pushEvent<ExitProfileData>(label, modelId, opNum);
}

void profileExcludeFrom(const char* label, unsigned int modelId) {
  pushEvent<EntryProfileData>(label, modelId, true);
}

void profileExcludeUntil(const char* label, unsigned int modelId) {
  pushEvent<ExitProfileData>(label, modelId, true);
}

void profileAppend(CalculatedProfileNode* node, unsigned int modelId) {
  if (node == nullptr || !profilerActive()) return;
  HalvecNnProfiler::pushProfileData(modelId, new CalculatedProfileData(node));
}

uint8_t* profileLevelIs(void) { return &profileLevel; }

}  // extern "C"
