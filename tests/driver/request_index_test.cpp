// The index of requests in flight against a plain map, over seeded random
// runs of inserts and takes: every answer, and the count of entries, must be
// the map's. The runs reach up to several hundred entries at once, so the
// table grows (and rehashes) while takes keep removing entries by backward
// shift, and small id ranges make long probe runs that wrap around the end.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <vector>

#include "ud/request_index.h"

namespace {

using tulo::ud::RequestIndex;

struct Item {
  int tag = 0;
};

struct IndexRun {
  uint64_t seed;
  size_t peak;       // most entries at once
  uint64_t idRange;  // ids drawn from [1, idRange]: small ranges collide often
};

void PrintTo(const IndexRun& run, std::ostream* os) {
  *os << "seed " << run.seed << ", up to " << run.peak << " entries, ids 1.." << run.idRange;
}

class RequestIndexRuns : public ::testing::TestWithParam<IndexRun> {};

TEST_P(RequestIndexRuns, AnswersAsAMapDoes) {
  const IndexRun run = GetParam();
  std::mt19937_64 rng(run.seed);
  RequestIndex<Item> index;
  std::map<uint64_t, Item*> expected;
  std::vector<Item> items(64);
  bool rising = true;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(::testing::Message() << "seed " << run.seed << ", step " << step);
    if (expected.size() >= run.peak) rising = false;
    if (expected.size() <= 1) rising = true;
    const uint64_t id = 1 + rng() % run.idRange;
    const unsigned pick = static_cast<unsigned>(rng() % 10);
    if (pick < (rising ? 7u : 3u)) {
      Item* item = &items[rng() % items.size()];
      const bool fresh = expected.find(id) == expected.end();
      ASSERT_EQ(index.insert(id, item), fresh);
      if (fresh) expected[id] = item;
    } else if (pick < 9) {
      auto it = expected.find(id);
      Item* want = it == expected.end() ? nullptr : it->second;
      ASSERT_EQ(index.take(id), want);
      if (want != nullptr) expected.erase(it);
    } else {
      // Taken only when its value says so; otherwise nothing changes.
      auto it = expected.find(id);
      const int tag = static_cast<int>(rng() % 2);
      Item* want = it != expected.end() && it->second->tag == tag ? it->second : nullptr;
      ASSERT_EQ(index.takeIf(id, [tag](const Item& v) { return v.tag == tag; }), want);
      if (want != nullptr) expected.erase(it);
    }
    if (step % 7 == 0) items[rng() % items.size()].tag = static_cast<int>(rng() % 2);
    ASSERT_EQ(index.size(), expected.size());
  }
  std::map<uint64_t, Item*> drained;
  index.drain([&](uint64_t id, Item* v) { drained[id] = v; });
  EXPECT_EQ(drained, expected);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.take(expected.empty() ? 1 : expected.begin()->first), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RequestIndexRuns,
                         ::testing::Values(IndexRun{1, 3, 1u << 30}, IndexRun{2, 40, 64},
                                           IndexRun{3, 300, 1u << 20}, IndexRun{4, 700, 2000},
                                           IndexRun{5, 12, 20}));

// The table grows only for more entries at once than it had room for: one
// request at a time, filed and taken a hundred thousand times, keeps the
// slots it started with.
TEST(RequestIndex, OneRequestAtATimeNeverGrowsTheTable) {
  RequestIndex<Item> index;
  const size_t slots = index.capacity();
  Item item;
  for (uint64_t id = 1; id <= 100000; ++id) {
    ASSERT_TRUE(index.insert(id, &item));
    ASSERT_FALSE(index.insert(id, &item));  // the id is taken
    ASSERT_EQ(index.size(), 1u);
    ASSERT_EQ(index.take(id), &item);
    ASSERT_EQ(index.size(), 0u);
  }
  EXPECT_EQ(index.capacity(), slots);
}

}  // namespace
