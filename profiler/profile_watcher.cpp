#include "profiler/profile_watcher.h"

#include <stdlib.h>

#include <typeinfo>

#include "common/tulo_log.h"

namespace {

// The worker wakes this often to look at its queue; pushes do not wake it.
// The period is measured on the steady clock, so a wall-clock step cannot
// stall the worker.
constexpr std::chrono::microseconds kWakeUpPeriod{100};

const char* const kRootLabel = "DUMMY_ROOT";

std::string nameOf(const CalculatedProfileNode* node) {
  return node->name != nullptr ? std::string(node->name) : std::string();
}

}  // namespace

std::atomic<bool>& profileThreadShouldFinish() {
  static std::atomic<bool> shouldFinish{false};
  return shouldFinish;
}

std::atomic<bool>& profileDataIsNormal() {
  static std::atomic<bool> isNormal{true};
  return isNormal;
}

// ---- ProfileDataQueue ----

ProfileDataQueue::~ProfileDataQueue() {
  for (ProfileData* record : queue) release(record);
}

void ProfileDataQueue::push(ProfileData* record) {
  std::lock_guard<std::mutex> lock(mutex);
  queue.push_back(record);
}

size_t ProfileDataQueue::size() {
  std::lock_guard<std::mutex> lock(mutex);
  return queue.size();
}

void ProfileDataQueue::takeAll(std::deque<ProfileData*>& out) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!queue.empty()) out.swap(queue);
}

void ProfileDataQueue::putBack(std::deque<ProfileData*>& records) {
  if (records.empty()) return;
  std::lock_guard<std::mutex> lock(mutex);
  queue.insert(queue.begin(), records.begin(), records.end());
  records.clear();
}

void ProfileDataQueue::release(ProfileData* record) {
  if (record == nullptr) return;
  if (auto* calculated = dynamic_cast<CalculatedProfileData*>(record)) {
    releaseCalculatedProfileNode(calculated->getCalculatedProfileNode());
  }
  delete record;
}

// ---- ProfileWatcher: lifecycle ----

ProfileWatcher::ProfileWatcher(unsigned int modelId) : modelId(modelId) {
  profileThreadShouldFinish().store(false);
  profileDataIsNormal().store(true);
  createProfileTree();
  createProfileDataQ();
  threads.emplace_back(&ProfileWatcher::threadFunc, this);
}

ProfileWatcher::~ProfileWatcher() {
  profileThreadShouldFinish().store(true);
  for (std::thread& worker : threads) {
    // Passing through the mutex means the worker is either still to test the
    // flag or already waiting, so the notification cannot be lost.
    { std::lock_guard<std::mutex> lock(mutex); }
    conditionVariable.notify_all();
    if (worker.joinable()) worker.join();
  }

  if (profileDataIsNormal().load()) {
    trimProfileTree();
    printProfileTree();
  } else {
    printProfileDataError();
  }

  profileDataQ.reset();
  treeFoundation.clear();
  currentNode = nullptr;
  if (rootNode) releaseDescendants(rootNode.get());
  rootNode.reset();
}

void ProfileWatcher::createProfileTree() {
  rootNode = std::make_unique<ProfileTreeNode>(kRootLabel);
  currentNode = rootNode.get();
}

void ProfileWatcher::createProfileDataQ() { profileDataQ = std::make_unique<ProfileDataQueue>(); }

void ProfileWatcher::releaseDescendants(ProfileTreeNode* node) {
  for (ProfileTreeNode* child : node->getChildren()) {
    releaseDescendants(child);
    delete child;
  }
  node->getChildren().clear();
}

void ProfileWatcher::pushProfileData(ProfileData* record) {
  if (!profileDataQ) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "pushProfileData", 55,
                      "Queue for profiled data is null.\n");
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "pushProfileData", 56,
                      "Make sure that you did not call the PROFILE_* macro before calling "
                      "START_PROFILER.\n");
    ProfileDataQueue::release(record);
    return;
  }
  profileDataQ->push(record);
}

// ---- ProfileWatcher: the worker ----

void ProfileWatcher::threadFunc() {
  for (;;) {
    if (profileThreadShouldFinish().load() && profileDataQ->size() == 0) return;
    std::unique_lock<std::mutex> lock(mutex);
    // A finishing watcher does not wait: it works off what is queued at once.
    conditionVariable.wait_for(lock, kWakeUpPeriod,
                               [] { return profileThreadShouldFinish().load(); });
    if (!superviseProfileTree()) {
      profileDataIsNormal().store(false);
      return;
    }
  }
}

bool ProfileWatcher::superviseProfileTree() {
  profileDataQ->takeAll(batch);
  while (!batch.empty()) {
    ProfileData* record = batch.front();
    batch.pop_front();
    if (!processProfileData(record)) {
      profileDataQ->putBack(batch);
      return false;
    }
  }
  return true;
}

bool ProfileWatcher::processProfileData(ProfileData* record) {
  if (record == nullptr) return true;
  bool result = true;
  const std::type_info& kind = typeid(*record);
  if (kind == typeid(EntryProfileData)) {
    result = processEntryProfileData(record);
  } else if (kind == typeid(ExitProfileData)) {
    result = processExitProfileData(record);
  } else if (kind == typeid(CalculatedProfileData)) {
    result = processCalculatedProfileData(record);
  }
  // A calculated record's subtree has been consumed by its processing.
  delete record;
  return result;
}

// ---- ProfileWatcher: building the tree ----

std::string ProfileWatcher::parseLabel(ProfileData* record) {
  const std::string& custom = record->getCustomLabel();
  if (!custom.empty()) {
    const int32_t opNum = record->getOpNum();
    return opNum < 1 ? custom : custom + "_" + std::to_string(opNum);
  }
  const std::string& file = record->getFile();
  const size_t slash = file.rfind('/');
  const std::string fileName = slash == std::string::npos ? file : file.substr(slash + 1);
  return record->getFunc() + "(" + fileName + ":" + record->getLine() + ")";
}

void ProfileWatcher::updateTreeFoundation(const std::string& label, ProfileTreeNode* node) {
  treeFoundation.emplace(label, node);
}

ProfileTreeNode* ProfileWatcher::searchTreeFoundation(const std::string& label) {
  auto it = treeFoundation.find(label);
  return it == treeFoundation.end() ? nullptr : it->second;
}

bool ProfileWatcher::processEntryProfileData(ProfileData* record) {
  if (record == nullptr) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processEntryProfileData", 224,
                      "The profileData is nullptr.\n");
    return false;
  }
  auto* entry = dynamic_cast<EntryProfileData*>(record);
  if (entry == nullptr) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processEntryProfileData", 229,
                      "The entryProfileData is nullptr.\n");
    return false;
  }
  const std::string label = parseLabel(entry);
  if (ProfileTreeNode* node = searchTreeFoundation(label)) {
    node->addEntryTime(entry->getTime());
    return true;
  }
  auto* node =
      new ProfileTreeNode(label, entry->getTime(), entry->getThreadId(), entry->getExclude());
  currentNode->pushChildNode(node);
  currentNode = node;
  updateTreeFoundation(label, node);
  return true;
}

bool ProfileWatcher::processExitProfileData(ProfileData* record) {
  if (record == nullptr) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processExitProfileData", 251,
                      "The profileData is nullptr.\n");
    return false;
  }
  const std::string label = parseLabel(record);
  ProfileTreeNode* node = searchTreeFoundation(label);
  // An exit for a closed label with no open scope left (more exits than
  // entries) is as unmatched as an exit for a label never seen.
  if (node == nullptr || (node->getIsClosed() && node->getEntryTimes().empty())) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processExitProfileData", 259,
                      "The end point of the scope to profile(%s) is not matched.\n", label.c_str());
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processExitProfileData", 260,
                      "Please check if profiling the entry data frrom same scope is called.\n");
    return false;
  }

  if (node->getIsClosed()) {
    node->setDuration(record->getTime());
  } else {
    // The label's first scope must end while it is the innermost scope that
    // opened a new label. Comparing the nodes rather than their labels keeps
    // the root (and a calculated node of the same label) from being closed.
    if (currentNode != node) {
      TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processExitProfileData", 272,
                        "The end point of the scope to profile(%s) is not matched.\n",
                        label.c_str());
      TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processExitProfileData", 273,
                        "Please check if these scope is in the synchronous flow.\n");
      return false;
    }
    node->setDuration(record->getTime());
    currentNode = node->getParent();
    node->setIsClosed(true);
  }

  if (node->getExclude()) propagateExcludedDuration(node);
  return true;
}

bool ProfileWatcher::processCalculatedProfileData(ProfileData* record) {
  if (record == nullptr) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processCalculatedProfileData", 290,
                      "The profileData is nullptr.\n");
    return false;
  }
  auto* calculatedRecord = dynamic_cast<CalculatedProfileData*>(record);
  CalculatedProfileNode* calculated =
      calculatedRecord != nullptr ? calculatedRecord->getCalculatedProfileNode() : nullptr;
  if (calculated == nullptr) {
    TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "processCalculatedProfileData", 296,
                      "The calculatedProfileData is nullptr.\n");
    return false;
  }
  record->setCustomLabel(nameOf(calculated));
  const std::string label = parseLabel(record);
  if (ProfileTreeNode* node = searchTreeFoundation(label)) {
    updateCalculatedProfileNode(calculated, node);
  } else {
    updateTreeFoundation(label, appendCalculatedProfileNode(calculated, currentNode));
  }
  return true;
}

ProfileTreeNode* ProfileWatcher::appendCalculatedProfileNode(CalculatedProfileNode* node,
                                                             ProfileTreeNode* parent) {
  auto* added = parent->pushChildNode(new ProfileTreeNode(nameOf(node), node->duration));
  free(node->name);
  node->name = nullptr;
  ProfileTreeNode* result = parent == currentNode ? added : parent;
  if (node->children != nullptr) {
    for (CalculatedProfileNode** child = node->children; *child != nullptr; ++child) {
      appendCalculatedProfileNode(*child, added);
    }
    free(node->children);
  }
  free(node);
  return result;
}

void ProfileWatcher::updateCalculatedProfileNode(CalculatedProfileNode* calculated,
                                                 ProfileTreeNode* node) {
  *node = ProfileDuration(calculated->duration);
  free(calculated->name);
  calculated->name = nullptr;
  if (calculated->children != nullptr) {
    std::vector<ProfileTreeNode*>& existing = node->getChildren();
    for (size_t i = 0; calculated->children[i] != nullptr; ++i) {
      if (i < existing.size()) {
        updateCalculatedProfileNode(calculated->children[i], existing[i]);
      } else {
        // More children than the first subtree had: they join the node as new
        // children, so later repeats update them too.
        appendCalculatedProfileNode(calculated->children[i], node);
      }
    }
    free(calculated->children);
  }
  free(calculated);
}

void ProfileWatcher::propagateExcludedDuration(ProfileTreeNode* node) {
  for (ProfileTreeNode* ancestor = node->getParent(); ancestor != nullptr;
       ancestor = ancestor->getParent()) {
    ancestor->updateExcludeDuration(node->getCurDuration());
  }
}

void ProfileWatcher::calculateSelfDuration(ProfileTreeNode* node) {
  ProfileDuration childrenAverage{0};
  for (ProfileTreeNode* child : node->getChildren()) {
    calculateSelfDuration(child);
    if (!child->getExclude()) childrenAverage += child->getAvgDuration();
  }
  node->calcAvgDuration();
  node->setSelfDuration(node->getAvgDuration() - childrenAverage);
}

void ProfileWatcher::trimProfileTree() {
  for (ProfileTreeNode* child : rootNode->getChildren()) calculateSelfDuration(child);
}
