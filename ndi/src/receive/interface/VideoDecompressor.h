// A receiver's decoding of compressedVideo messages into the raw video
// message the sender would have sent at that size: the same header with the
// packed rows in place of the compressed picture. The decoder and its band
// threads are made on the first compressed picture.
//
// Thread rule: one thread at a time (the connection thread); decoding blocks
// while the band threads work.
#pragma once

#include <memory>

#include "FramePool.h"
#include "MessageReader.h"

namespace kestrel::codec {
class VideoDecoder;
}

namespace kestrel::ndi {

class VideoDecompressor {
 public:
  VideoDecompressor();
  ~VideoDecompressor();
  VideoDecompressor(const VideoDecompressor&) = delete;
  VideoDecompressor& operator=(const VideoDecompressor&) = delete;

  // Replaces the compressed `message` by its raw video message, the rows in
  // `deliverFourCC` when that is the picture's FourCC with red and blue
  // exchanged, else in the picture's own. False, with `message` unchanged,
  // when the picture is corrupt or does not match its header: that frame is
  // dropped. Throws std::bad_alloc.
  bool toRaw(ReceivedMessage& message, uint32_t deliverFourCC, FramePool& pool);

 private:
  std::unique_ptr<codec::VideoDecoder> decoder;
};

}  // namespace kestrel::ndi
