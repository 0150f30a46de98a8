// KestrelNotes: what the sender's end writes, the receiver's end reads back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KestrelNotes.h"

namespace {

TEST(KestrelNotes, eachNoteReadsBackWhatWasWritten) {
  char text[kestrelNotes::linkBytesLimit];
  const kestrelNotes::Link link{47, 48500000, 12, 18446744073709551615ull, 3};
  int length = kestrelNotes::writeLink(text, sizeof text, link);
  ASSERT_GT(length, 0);
  const auto linkRead = kestrelNotes::readLink(text, size_t(length));
  ASSERT_TRUE(linkRead);
  EXPECT_EQ(linkRead->quality, 47);
  EXPECT_EQ(linkRead->bitRate, 48500000);
  EXPECT_EQ(linkRead->dropped, 12u);
  EXPECT_EQ(linkRead->uncoded, 18446744073709551615ull);
  EXPECT_EQ(linkRead->turnedAway, 3u);

  for (const kestrelNotes::Tally tally :
       {kestrelNotes::Tally{true, false}, kestrelNotes::Tally{false, true}}) {
    length = kestrelNotes::writeTally(text, sizeof text, tally);
    const auto tallyRead = kestrelNotes::readTally(text, size_t(length));
    ASSERT_TRUE(tallyRead) << text;
    EXPECT_EQ(tallyRead->onProgram, tally.onProgram) << text;
    EXPECT_EQ(tallyRead->onPreview, tally.onPreview) << text;
  }

  const uint32_t uyvy = 'U' | 'Y' << 8 | 'V' << 16 | uint32_t('Y') << 24;
  length = kestrelNotes::writeFormat(text, sizeof text, uyvy);
  EXPECT_STREQ(text, "<kestrel_format fourcc=\"UYVY\"/>");
  EXPECT_EQ(kestrelNotes::readFormat(text, size_t(length)), uyvy);
}

TEST(KestrelNotes, otherTextIsNoNote) {
  const char* const others[] = {
      "<kestrel_link quality=\"47\" bit_rate=\"1000\"/>",  // stops before `dropped`
      "<kestrel_tally on_program=\"true\"/>",
      "<kestrel_format fourcc=\"UYV\"/>",
      "<ndi_tally on_program=\"true\" on_preview=\"false\"/>",
  };
  for (const char* other : others) {
    EXPECT_FALSE(kestrelNotes::readLink(other, std::strlen(other))) << other;
    EXPECT_FALSE(kestrelNotes::readTally(other, std::strlen(other))) << other;
    EXPECT_EQ(kestrelNotes::readFormat(other, std::strlen(other)), 0u) << other;
  }
  // An older sender's link stops after `dropped`.
  const char older[] = "<kestrel_link quality=\"30\" bit_rate=\"1000\" dropped=\"2\"/>";
  const auto link = kestrelNotes::readLink(older, sizeof older - 1);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->dropped, 2u);
  EXPECT_EQ(link->uncoded, 0u);
}

}  // namespace
