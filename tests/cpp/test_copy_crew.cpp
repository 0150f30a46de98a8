// The copier of large pictures: the caller and its workers share the rows,
// and the job's end runs once, on whichever thread copies the last rows,
// only when every row is in place; the next job waits for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "CopyCrew.h"

namespace {

using kestrel::ndi::CopyCrew;

struct Picture {
  size_t rowBytes, strideBytes, rows;
  std::vector<uint8_t> src, dst;
  int ends = 0;
  bool wholeAtEnd = false;

  Picture(size_t rowBytesIn, size_t strideBytesIn, size_t rowsIn, uint8_t seed)
      : rowBytes(rowBytesIn), strideBytes(strideBytesIn), rows(rowsIn), src(strideBytesIn * rowsIn) {
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 131 + seed);
    dst.assign(rowBytes * rows, 0);
  }
  bool whole() const {
    for (size_t r = 0; r < rows; ++r)
      if (std::memcmp(dst.data() + r * rowBytes, src.data() + r * strideBytes, rowBytes) != 0) return false;
    return true;
  }
  static void end(void* self) {
    Picture& p = *static_cast<Picture*>(self);
    ++p.ends;
    p.wholeAtEnd = p.whole();
  }
  void copyThen(CopyCrew& crew) {
    crew.copyThen(dst.data(), src.data(), rowBytes, strideBytes, rows, {&Picture::end, this});
  }
};

TEST(CopyCrew, EveryRowIsInPlaceWhenTheJobEndsOnce) {
  struct Case {
    const char* name;
    size_t rowBytes, strideBytes, rows;
  };
  const Case cases[] = {
      {"small: the caller alone", 100, 100, 10},
      {"packed 1080p BGRA", 7680, 7680, 1080},
      {"rows apart, an odd length", 3001, 3100, 1000},
      {"rows longer than a chunk", 300000, 300000, 10},
  };
  CopyCrew crew;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p(c.rowBytes, c.strideBytes, c.rows, 7);
    p.copyThen(crew);
    crew.finish();
    EXPECT_EQ(p.ends, 1);
    EXPECT_TRUE(p.wholeAtEnd);
  }
}

TEST(CopyCrew, BackToBackJobsEndInTurnAndDestructionFinishesTheLast) {
  std::vector<Picture> pictures;
  pictures.reserve(24);  // each job keeps its picture's address
  for (int i = 0; i < 24; ++i) pictures.emplace_back(7680, 7680, 540, uint8_t(i));
  {
    CopyCrew crew;
    for (size_t i = 0; i < pictures.size(); ++i) {
      pictures[i].copyThen(crew);
      // The call before has ended by the time a new one begins its copy.
      if (i > 0) {
        EXPECT_EQ(pictures[i - 1].ends, 1) << "job " << i - 1;
      }
    }
  }
  for (size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(pictures[i].ends, 1) << "job " << i;
    EXPECT_TRUE(pictures[i].wholeAtEnd) << "job " << i;
  }
}

TEST(CopyCrew, WithoutWorkersTheCallerCopiesAlone) {
  CopyCrew crew(0);
  Picture p(7680, 7680, 1080, 3);
  p.copyThen(crew);
  EXPECT_EQ(p.ends, 1);  // nobody else could end it
  EXPECT_TRUE(p.wholeAtEnd);
}

}  // namespace
