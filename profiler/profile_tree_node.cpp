/*
 * Keeps the timing figures of one label in a tree of profiled scopes. An exit is matched with the
 * oldest queued entry, excluded time is taken off, and the result is folded into the minimum,
 * maximum, total and count. The average is worked out from those figures on request, and the share
 * of a total needs the self time and the total's average set beforehand.
 */
#include "profiler/profile_tree_node.h"

#include <utility>

#include "common/tulo_log.h"

ProfileTreeNode::ProfileTreeNode(const std::string& label)
    : label(label), entryTime(profileNow()), threadId(std::this_thread::get_id()), iteration(1) {}

ProfileTreeNode::ProfileTreeNode(const std::string& label, const ProfileTimePoint& t)
    : label(label), entryTimes{t}, entryTime(t) {}

ProfileTreeNode::ProfileTreeNode(const std::string& label, const ProfileTimePoint& t,
                                 const std::thread::id& id)
    : label(label), entryTimes{t}, threadId(id) {}

ProfileTreeNode::ProfileTreeNode(const std::string& label, const ProfileTimePoint& t,
                                 const std::thread::id& id, const bool& exclude)
    : exclude(exclude), label(label), entryTimes{t}, threadId(id) {}

// Counts as one finished measurement, so the average of this alone is the duration itself.
ProfileTreeNode::ProfileTreeNode(std::string label, const unsigned int& duration)
    : label(std::move(label)),
      curDuration(duration),
      minDuration(duration),
      maxDuration(duration),
      totalDuration(duration),
      threadId(std::this_thread::get_id()),
      iteration(1) {}

ProfileTreeNode::~ProfileTreeNode() = default;

void ProfileTreeNode::addEntryTime(const ProfileTimePoint& t) { entryTimes.push_back(t); }

void ProfileTreeNode::setDuration(ProfileTimePoint exit) {
  // An exit without a queued entry is ignored. With entries at 10 and 20, an exit at 30 takes the
  // first and measures 20, less any excluded time.
  if (entryTimes.empty()) return;
  const ProfileTimePoint entry = entryTimes.front();
  entryTimes.pop_front();
  recordMeasurement(exit - entry - excludeDuration);
}

ProfileTreeNode& ProfileTreeNode::operator=(const ProfileDuration& d) {
  recordMeasurement(d - excludeDuration);
  return *this;
}

ProfileTreeNode& ProfileTreeNode::operator=(const ProfileTimePoint& t) {
  // Leaves the entry queue alone, so setDuration does not see this time.
  entryTime = t;
  return *this;
}

void ProfileTreeNode::recordMeasurement(ProfileDuration measured) {
  curDuration = measured;
  // Used up by this measurement; if kept, it would be taken off the next one too.
  excludeDuration = ProfileDuration::zero();
  if (measured < minDuration) minDuration = measured;
  if (measured > maxDuration) maxDuration = measured;
  totalDuration += measured;
  ++iteration;
}

void ProfileTreeNode::updateExcludeDuration(const ProfileDuration& d) { excludeDuration += d; }

void ProfileTreeNode::setSelfDuration(const ProfileDuration& d) { selfDuration = d; }

void ProfileTreeNode::calcAvgDuration() {
  int64_t n = iteration;
  int64_t sum = totalDuration.count();
  // From four on, one lowest and one highest value are left out: a total of 160 over 4, with
  // extremes 10 and 100, gives 50 / 2 = 25.
  if (n >= 4) {
    sum = sum - minDuration.count() - maxDuration.count();
    n -= 2;
  }
  avgDuration = ProfileDuration(n == 0 ? 0 : sum / n);
}

void ProfileTreeNode::calcProportion(ProfileTreeNode* total) {
  // A total whose average is 0 (a scope shorter than a microsecond every
  // time, or one that never ended) has no share to give: 0 rather than the
  // infinity or not-a-number of a division by 0.
  const int64_t base = total->getAvgDuration().count();
  // A self time of 25 against an average of 200 gives 12.5.
  proportionOfTotal =
      base == 0 ? 0.0
                : static_cast<double>(selfDuration.count()) / static_cast<double>(base) * 100.0;
}

void ProfileTreeNode::setParent(ProfileTreeNode* p) { parent = p; }

ProfileTreeNode* ProfileTreeNode::pushChildNode(ProfileTreeNode* c) {
  c->setParent(this);
  children.push_back(c);
  return c;
}

// Steps back up to the parent; the child stays in `children`.
ProfileTreeNode* ProfileTreeNode::popChild() { return parent; }

// True on a mismatch, and then it also logs both labels as errors.
bool ProfileTreeNode::operator!=(const std::string& other) const {
  if (label == other) return false;
  TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "operator!=", 98,
                    "The start and end points of the profiling range do not coincide with each "
                    "other.\n");
  TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "operator!=", 99, "The start is : %s, but the end is %s\n",
                    label.c_str(), other.c_str());
  TULO_PROF_LOG_RAW(ANDROID_LOG_ERROR, "operator!=", 100,
                    "Please profile in the same scope or with the same label\n");
  return true;
}
