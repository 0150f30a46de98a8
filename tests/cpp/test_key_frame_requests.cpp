// Key frames of a shared inter-frame stream on simulated time: receivers
// that join or lose pictures get a key frame within the spacing and one
// picture, nothing before it; the others keep their pictures and pay at
// most one key frame per spacing however often a receiver asks.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "KeyFrameRequests.h"

using kestrel::ndi::KeyFrameRequests;

namespace {

constexpr int64_t frameNs = 16666667;  // 60 frames a second

struct Event {
  int frame;    // before coding this picture
  uint64_t id;  // the receiver
  bool joins;   // joins (true) or loses a picture (false)
};

struct Case {
  const char* name;
  std::vector<Event> events;
  int frames;
  std::vector<int> keys;  // the pictures coded as key frames
};

}  // namespace

TEST(KeyFrameRequests, WaitersGetOneSharedKeyFrameWithinTheSpacing) {
  const std::vector<Case> cases = {
      {"one joiner", {{0, 1, true}, {10, 2, true}}, 20, {0, 10}},
      {"joiners close together share a key frame", {{0, 1, true}, {0, 2, true}, {2, 3, true}}, 20, {0, 6}},
      {"a receiver losing a picture every frame",
       {{0, 1, true},
        {1, 2, true},
        {2, 2, false},
        {3, 2, false},
        {4, 2, false},
        {5, 2, false},
        {6, 2, false},
        {7, 2, false}},
       20,
       {0, 6, 12}},
  };
  for (const Case& c : cases) {
    KeyFrameRequests requests;
    std::map<uint64_t, int> joinedAt, shown;
    std::vector<int> keys;
    for (int f = 0; f < c.frames; ++f) {
      const int64_t now = f * frameNs;
      for (const Event& e : c.events)
        if (e.frame == f) {
          requests.awaitKey(e.id);
          if (e.joins) joinedAt[e.id] = f;
        }
      const bool key = requests.keyDue(now);
      requests.coded(key, now);
      if (key) keys.push_back(f);
      for (const auto& [id, at] : joinedAt) {
        const bool was = requests.waiting(id);
        const bool gets = requests.forward(id, key);
        // Nothing while waiting but a key frame; everything else goes out.
        EXPECT_EQ(gets, !was || key) << c.name << ": receiver " << id << " picture " << f;
        if (gets && !shown.count(id)) shown[id] = f;
      }
    }
    EXPECT_EQ(keys, c.keys) << c.name;
    for (const auto& [id, at] : joinedAt) {
      ASSERT_TRUE(shown.count(id)) << c.name << ": receiver " << id;
      // Within the spacing and one picture.
      EXPECT_LE((shown[id] - at) * frameNs, KeyFrameRequests::keySpacingNs + frameNs) << c.name << " " << id;
    }
  }
}

TEST(KeyFrameRequests, AKeyFrameTheEncoderMadeOnItsOwnServesWaitersAndLeavingEndsTheWait) {
  KeyFrameRequests requests;
  requests.awaitKey(1);
  requests.awaitKey(2);
  requests.leave(2);
  EXPECT_FALSE(requests.waiting(2));
  EXPECT_FALSE(requests.forward(1, false));
  requests.coded(true, 0);  // after an encoder failure, say
  EXPECT_TRUE(requests.forward(1, true));
  EXPECT_FALSE(requests.keyDue(frameNs));
  EXPECT_TRUE(requests.forward(1, false));
}
