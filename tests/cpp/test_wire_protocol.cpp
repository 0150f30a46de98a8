// The stream protocol's header codec and message reader: every field is
// checked, limits hold before anything is allocated, and inputs that once
// broke the parser stay fixed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ColorConversion.h"
#include "CompressedFrame.h"
#include "MessageReader.h"
#include "NDIlib.h"
#include "TransportTesting.h"
#include "VideoLevels.h"
#include "WireProtocol.h"
#include "WireTesting.h"

namespace {

using namespace kestrel::ndi;

// Builds a header whose lengths agree, so that a test can break one thing at a time. For UYVY 1920
// by 1080 with 12 bytes of text, a row is 3840 bytes and the payload 3840 * 1080 + 12 = 4147212.
MessageHeader video(int xres, int yres, uint32_t fourCC, uint32_t textBytes = 0) {
  MessageHeader h;
  h.type = MessageType::video;
  h.xres = xres;
  h.yres = yres;
  h.fourCC = fourCC;
  h.frameRateN = 30000;
  h.frameRateD = 1001;
  h.aspectRatio = 16.0f / 9.0f;
  h.frameFormat = 1;
  // Negative on purpose: the sign has to survive the byte encoding.
  h.timecode = -5;
  h.timestamp = 123456789012345;
  h.textBytes = textBytes;
  // textBytes is a part of payloadBytes, not an addition to it: the text follows the picture
  // inside the same payload.
  h.payloadBytes = WireProtocol::rowBytes(fourCC, xres) * size_t(yres) + textBytes;
  return h;
}

// Four bytes a sample for each channel: 2 channels of 1600 samples make 12800 bytes. The factors
// are widened first, so a large product does not overflow int.
MessageHeader audio(int rate, int channels, int samples) {
  MessageHeader h;
  h.type = MessageType::audio;
  h.sampleRate = rate;
  h.channels = channels;
  h.samples = samples;
  h.payloadBytes = uint64_t(channels) * uint64_t(samples) * 4;
  return h;
}

// Encodes one header for each kind of message shown here, decodes it and compares the fields.
// Limits that must still pass, such as 16384 by 16384 or the last slot, are among the inputs.
TEST(WireProtocol, HeadersSurviveTheRoundTrip) {
  MessageHeader hello;
  hello.type = MessageType::hello;
  hello.bandwidth = NDIlib_recv_bandwidth_audio_only;
  hello.videoCodings = WireProtocol::codingCompressed;
  // A hello's payload is text alone, so both lengths are the same.
  hello.payloadBytes = hello.textBytes = 9;
  MessageHeader compressed = video(640, 360, NDIlib_FourCC_video_type_BGRA, 5);
  compressed.type = MessageType::compressedVideo;
  // Unlike raw video, the payload is not tied to width times height: 40000 bytes of coded picture
  // plus 5 of text pass for 640 by 360.
  compressed.payloadBytes = 40000 + 5;
  MessageHeader tally;
  tally.type = MessageType::tally;
  tally.onPreview = true;
  MessageHeader metadata;
  metadata.type = MessageType::metadata;
  metadata.payloadBytes = metadata.textBytes = 33;
  // The largest value, so a decoder that dropped the upper half would show; the sequence of
  // UINT64_MAX below does the same for an unsigned field.
  metadata.timecode = INT64_MAX;
  MessageHeader slotBuffer;
  slotBuffer.type = MessageType::slotBuffer;
  slotBuffer.ring = Ring::audio;
  // The highest slot allowed; the next number, maxSlots itself, is refused in the test that
  // follows.
  slotBuffer.slot = WireProtocol::maxSlots - 1;
  slotBuffer.bufferBytes = 3 * WireProtocol::slotUnitBytes;
  MessageHeader slotFrame;
  slotFrame.type = MessageType::slotFrame;
  slotFrame.ring = Ring::video;
  slotFrame.slot = 7;
  slotFrame.sequence = UINT64_MAX;
  // Copied with ring 1's counterpart values intact: the video ring, slot 7 and the largest
  // sequence go back unchanged, with just the type differing.
  MessageHeader slotRelease = slotFrame;
  slotRelease.type = MessageType::slotRelease;
  const MessageHeader cases[] = {slotBuffer,
                                 slotFrame,
                                 slotRelease,
                                 video(1920, 1080, NDIlib_FourCC_video_type_UYVY, 12),
                                 video(16384, 16384, NDIlib_FourCC_video_type_BGRA),
                                 audio(48000, 2, 1600),
                                 compressed,
                                 hello,
                                 tally,
                                 metadata};
  for (const MessageHeader& in : cases) {
    const auto bytes = encoded(in);
    // The byte order is fixed, not the host's: magic "KVID" in the first bytes.
    EXPECT_EQ(std::memcmp(bytes.data(), "KVID", 4), 0);
    // Fresh for each case, so a field that the codec failed to carry would show its default and
    // differ from an input that set it.
    MessageHeader out;
    // decode returns null when it accepts a header and a message saying why when it refuses.
    ASSERT_EQ(WireProtocol::decode(bytes.data(), out), nullptr) << int(in.type);
    EXPECT_EQ(out.type, in.type);
    EXPECT_EQ(out.payloadBytes, in.payloadBytes);
    EXPECT_EQ(out.textBytes, in.textBytes);
    EXPECT_EQ(out.xres, in.xres);
    EXPECT_EQ(out.yres, in.yres);
    EXPECT_EQ(out.fourCC, in.fourCC);
    EXPECT_EQ(out.frameRateN, in.frameRateN);
    EXPECT_EQ(out.aspectRatio, in.aspectRatio);
    EXPECT_EQ(out.sampleRate, in.sampleRate);
    EXPECT_EQ(out.channels, in.channels);
    EXPECT_EQ(out.bandwidth, in.bandwidth);
    EXPECT_EQ(out.videoCodings, in.videoCodings);
    EXPECT_EQ(out.onProgram, in.onProgram);
    EXPECT_EQ(out.onPreview, in.onPreview);
    EXPECT_EQ(out.timecode, in.timecode);
    EXPECT_EQ(out.timestamp, in.timestamp);
    EXPECT_EQ(out.ring, in.ring);
    EXPECT_EQ(out.slot, in.slot);
    EXPECT_EQ(out.sequence, in.sequence);
    EXPECT_EQ(out.bufferBytes, in.bufferBytes);
  }
}

// Most cases encode a good header and then overwrite one field in the bytes, so the refusal is
// down to that field. The others pass a header that is already wrong and patch nothing.
TEST(WireProtocol, EveryFieldIsChecked) {
  struct Case {
    const char* name;
    MessageHeader header;
    size_t at;       // byte to overwrite after encoding, or SIZE_MAX
    uint64_t value;  // written little-endian, `width` bytes
    int width;
  };
  // Goes with a width of 0: the patch loop then runs zero times, so this offset is not used as an
  // index.
  const size_t none = SIZE_MAX;
  const auto bgra = NDIlib_FourCC_video_type_BGRA;
  MessageHeader keepalive;
  MessageHeader tally;
  tally.type = MessageType::tally;
  MessageHeader hello;
  hello.type = MessageType::hello;
  MessageHeader slotFrame;
  slotFrame.type = MessageType::slotFrame;
  MessageHeader slotRelease;
  slotRelease.type = MessageType::slotRelease;
  MessageHeader slotBuffer;
  slotBuffer.type = MessageType::slotBuffer;
  slotBuffer.bufferBytes = WireProtocol::slotUnitBytes;
  // Copied while hello is still good; its lengths are set one byte past the name limit a few lines
  // below.
  MessageHeader longHello = hello;
  MessageHeader compressed = video(2, 2, bgra);
  compressed.type = MessageType::compressedVideo;
  // Exactly the fixed part, which lets the case "shorter than its header" patch in one byte less
  // and fall just under it.
  compressed.payloadBytes = kestrel::codec::CompressedFrame::fixedBytes;
  longHello.payloadBytes = longHello.textBytes = WireProtocol::maxNameBytes + 1;
  // Values sit close to the limit where they can. A 2 by 2 BGRA picture takes 16 bytes, so 17 does
  // not match; width 16385 is one over; slot maxSlots is the first out of range; 65 channels are
  // refused through the header itself.
  const Case cases[] = {
      {"bad magic", video(2, 2, bgra), 0, 0x44495640, 4},
      {"newer version", video(2, 2, bgra), 4, 2, 2},
      {"unknown type", video(2, 2, bgra), 6, 99, 2},
      {"payload over 2^31", video(2, 2, bgra), 8, (uint64_t(1) << 31) + 1, 8},
      {"payload not matching the picture", video(2, 2, bgra), 8, 17, 8},
      {"text longer than the payload", video(2, 2, bgra), 16, 100, 4},
      {"width over 16384", video(16384, 1, bgra), 20, 16385, 4},
      {"negative height", video(2, 2, bgra), 24, 0xffffffff, 4},
      {"unknown FourCC", video(2, 2, bgra), 28, 0x31313131, 4},
      {"odd UYVY width", video(3, 2, NDIlib_FourCC_video_type_UYVY), none, 0, 0},
      {"zero frame rate", video(2, 2, bgra), 32, 0, 4},
      {"NaN aspect ratio", video(2, 2, bgra), 40, 0x7fc00000, 4},
      {"frame format 4", video(2, 2, bgra), 44, 4, 4},
      {"no channels limit", audio(48000, 65, 10), none, 0, 0},
      {"zero sample rate", audio(0, 2, 10), none, 0, 0},
      {"samples beyond the limit", audio(48000, 1, WireProtocol::maxSamples + 1), none, 0, 0},
      {"audio with a video field set", audio(48000, 2, 10), 40, 1, 4},
      {"keepalive with payload", keepalive, 8, 1, 8},
      {"keepalive with a field set", keepalive, 56, 1, 1},
      {"tally bits beyond two", tally, 20, 4, 4},
      {"hello with unknown bandwidth", hello, 20, 50, 4},
      {"hello name beyond the limit", longHello, none, 0, 0},
      {"compressed picture shorter than its header", compressed, 8,
       kestrel::codec::CompressedFrame::fixedBytes - 1, 8},
      {"compressed picture of no rows", compressed, 24, 0, 4},
      {"compressed picture with an unknown FourCC", compressed, 28, 0x31313131, 4},
      {"slot frame of an unknown ring", slotFrame, 20, 3, 4},
      {"slot beyond the limit", slotFrame, 24, WireProtocol::maxSlots, 4},
      {"slot release with a payload", slotRelease, 8, 1, 8},
      {"slot frame with a field of video", slotFrame, 28, 1, 4},
      {"slot buffer of no bytes", slotBuffer, 48, 0, 8},
      {"slot buffer not in whole units", slotBuffer, 48, WireProtocol::slotUnitBytes + 4096, 8},
      {"slot buffer beyond the largest frame", slotBuffer, 48,
       WireProtocol::maxBufferBytes + WireProtocol::slotUnitBytes, 8},
  };
  for (const Case& c : cases) {
    auto bytes = encoded(c.header);
    // Writes the lowest byte first, as the wire does. Width 16385 is 0x4001, so bytes 20 to 23
    // become 01, 40, 00, 00 in hex.
    for (int i = 0; i < c.width; ++i) bytes[c.at + size_t(i)] = uint8_t(c.value >> (8 * i));
    MessageHeader out;
    // Asks for some refusal, not for its wording, so messages can be reworded without touching the
    // table.
    EXPECT_NE(WireProtocol::decode(bytes.data(), out), nullptr) << c.name;
  }
}

// Sets are compared whole, so a type accepted too many fails just like one missing. Raw video and
// audio belong to TCP; on the same-host path slotBuffer and slotFrame stand in for them and
// slotRelease goes back to the sender. Compressed video reaches a receiver on either path.
TEST(WireProtocol, EachSideAcceptsWhatTheTableSendsItsWay) {
  // Folds the types into one bit set, the form in which acceptedBy answers.
  auto mask = [](std::initializer_list<MessageType> types) {
    uint32_t bits = 0;
    for (MessageType t : types) bits |= messageBit(t);
    return bits;
  };
  using M = MessageType;
  struct Case {
    const char* name;
    Direction side;
    Path path;
    uint32_t accepted;
  };
  const Case cases[] = {
      {"receiver on TCP", Direction::toReceiver, Path::tcp,
       mask({M::keepalive, M::video, M::audio, M::metadata, M::compressedVideo, M::failover, M::route})},
      {"receiver on the same-host path", Direction::toReceiver, Path::local,
       mask({M::keepalive, M::metadata, M::slotBuffer, M::slotFrame, M::compressedVideo, M::failover,
             M::route})},
      {"sender on TCP", Direction::toSender, Path::tcp,
       mask({M::hello, M::keepalive, M::metadata, M::tally})},
      {"sender on the same-host path", Direction::toSender, Path::local,
       mask({M::hello, M::keepalive, M::metadata, M::tally, M::slotRelease})},
  };
  for (const Case& c : cases) EXPECT_EQ(WireProtocol::acceptedBy(c.side, c.path), c.accepted) << c.name;
  EXPECT_TRUE(WireProtocol::carriesDescriptor(M::slotBuffer));
  EXPECT_FALSE(WireProtocol::carriesDescriptor(M::slotFrame));
  // Filled in by types(), which returns the table and reports its length through this argument.
  size_t count = 0;
  const MessageType* types = WireProtocol::types(count);
  uint32_t listed = 0;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_NE(WireProtocol::name(types[i]), nullptr);
    listed |= messageBit(types[i]);
  }
  // Ties the list to the directions: a type that is listed but accepted by neither side, or
  // accepted but not listed, makes the two sets differ. A new message type therefore needs both.
  EXPECT_EQ(listed, WireProtocol::acceptedBy(Direction::toReceiver, Path::both) |
                        WireProtocol::acceptedBy(Direction::toSender, Path::both));
  EXPECT_EQ(WireProtocol::name(MessageType(99)), nullptr);
}

TEST(WireProtocol, ReaderChecksBeforeItAllocates) {
  // A 1 GiB frame declared and nothing sent: refused by type before any buffer exists.
  FramePool pool;
  auto bytes = encoded(video(16384, 16384, NDIlib_FourCC_video_type_BGRA));
  MemorySource source{bytes.data(), bytes.size()};
  // The mask for a sender on TCP has no video bit, so the header alone is enough to refuse the
  // message.
  MessageReader senderSide(pool, WireProtocol::acceptedBy(Direction::toSender, Path::tcp));
  ReceivedMessage message;
  EXPECT_EQ(senderSide.read(source, -1, 100, message), MessageReader::Result::invalid);
  EXPECT_FALSE(message.payload);

  // A valid stream of messages, then one cut short.
  std::vector<uint8_t> stream;
  // Appends header and payload without comparing their lengths, which is what lets the last
  // message below be cut short.
  auto add = [&](const MessageHeader& h, const std::string& payload) {
    auto header = encoded(h);
    stream.insert(stream.end(), header.begin(), header.end());
    stream.insert(stream.end(), payload.begin(), payload.end());
  };
  MessageHeader text;
  text.type = MessageType::metadata;
  text.payloadBytes = text.textBytes = 5;
  add(text, "<a/>!");
  // Two UYVY pixels take 4 bytes, so the payload is 7 and the text begins at offset 4, where the
  // check below looks for it.
  add(video(2, 1, NDIlib_FourCC_video_type_UYVY, 3), std::string("\x10\x80\xeb\x80", 4) + "abc");
  // Declares 16 bytes of picture, but only 5 follow before the stream ends.
  add(video(2, 2, NDIlib_FourCC_video_type_BGRA), "short");
  // Every type bit is set, so nothing is refused for its type and the length handling is what gets
  // tested.
  MessageReader reader(pool, ~0u);
  MemorySource all{stream.data(), stream.size()};
  ASSERT_EQ(reader.read(all, -1, 100, message), MessageReader::Result::message);
  // A string comparison needs a terminating zero, and the stream has none: the next header follows
  // the text directly. The reader has to put one behind the payload it hands out.
  EXPECT_STREQ(reinterpret_cast<const char*>(message.payload->data()), "<a/>!");
  ASSERT_EQ(reader.read(all, -1, 100, message), MessageReader::Result::message);
  EXPECT_EQ(message.header.xres, 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(message.payload->data() + 4), "abc");
  // Data that ends inside a payload reads as closed, not as invalid: the header was good and the
  // peer just stopped.
  EXPECT_EQ(reader.read(all, -1, 100, message), MessageReader::Result::closed);
}

// An audio message beyond the reader's bound keeps the first samples of each
// channel and its text, and the stream stays in step for the next message.
TEST(WireProtocol, ReaderKeepsTheBoundedPartOfAnAudioMessage) {
  struct Case {
    const char* name;
    // Seconds first, then bytes. In these cases a zero leaves that limit out: {0, 48} cuts by
    // bytes alone and {2.0, 0} by time alone.
    AudioBound bound;
    int rate;
    int keptSamples;
    bool cut;
  };
  // 48 bytes shared by 3 channels of 4-byte samples leave 4 samples each; 2 seconds at rate 2 are
  // also 4. One byte is less than a sample for each channel, yet one sample is kept, not none. The
  // last bound allows 192000 samples and 1 MiB, so all 10 stay.
  const Case cases[] = {
      {"by bytes", {0, 3 * 4 * sizeof(float)}, 48000, 4, true},
      {"by seconds at its own rate", {2.0, 0}, 2, 4, true},
      {"by bytes, fewer than one sample a channel", {0, 1}, 48000, 1, true},
      {"within both", {4.0, 1 << 20}, 48000, 10, false},
  };
  constexpr int channels = 3, samples = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageHeader h;
    h.type = MessageType::audio;
    h.sampleRate = c.rate;
    h.channels = channels;
    h.samples = samples;
    h.textBytes = 2;
    // 3 * 10 * 4 + 2 = 122 bytes on the wire, whatever the bound lets the reader keep.
    h.payloadBytes = channels * samples * sizeof(float) + h.textBytes;
    std::vector<uint8_t> stream = encoded(h);
    for (int ch = 0; ch < channels; ++ch)
      for (int n = 0; n < samples; ++n) {
        // The value tells where a sample came from: 203 is sample 3 of channel 2. Channels are
        // written one after another, not interleaved.
        const float v = float(ch * 100 + n);
        const auto* b = reinterpret_cast<const uint8_t*>(&v);
        stream.insert(stream.end(), b, b + sizeof v);
      }
    stream.push_back('h');
    stream.push_back('i');
    MessageHeader text;
    text.type = MessageType::metadata;
    text.payloadBytes = text.textBytes = 3;
    // Follows directly on the audio text. The reader finds this header only if it has also
    // consumed the samples it dropped.
    const std::vector<uint8_t> next = encoded(text);
    stream.insert(stream.end(), next.begin(), next.end());
    stream.insert(stream.end(), {'<', '/', '>'});

    FramePool pool;
    MessageReader reader(pool, ~0u, c.bound);
    MemorySource source{stream.data(), stream.size()};
    ReceivedMessage message;
    ASSERT_EQ(reader.read(source, -1, 100, message), MessageReader::Result::message);
    EXPECT_EQ(message.cut, c.cut);
    ASSERT_EQ(message.header.samples, c.keptSamples);
    // The header is rewritten to match what was kept: with 4 samples, 3 * 4 * 4 + 2 = 50 bytes
    // instead of 122.
    ASSERT_EQ(message.header.payloadBytes, size_t(channels * c.keptSamples) * sizeof(float) + 2);
    // The payload as the header now describes it passes the protocol's own check.
    MessageHeader again;
    EXPECT_EQ(WireProtocol::decode(encoded(message.header).data(), again), nullptr);
    // The kept planes are closed up, so channel ch starts at ch * keptSamples: with 4 kept,
    // channel 1 begins at index 4, not at 10.
    const auto* planes = reinterpret_cast<const float*>(message.payload->data());
    for (int ch = 0; ch < channels; ++ch)
      for (int n = 0; n < c.keptSamples; ++n)
        ASSERT_EQ(planes[ch * c.keptSamples + n], float(ch * 100 + n)) << "channel " << ch << " sample " << n;
    // The text moves up to just behind the last kept sample, float index 12 when 4 are kept.
    EXPECT_STREQ(reinterpret_cast<const char*>(planes + channels * c.keptSamples), "hi");
    ASSERT_EQ(reader.read(source, -1, 100, message), MessageReader::Result::message);
    EXPECT_EQ(message.header.type, MessageType::metadata);
    // The same message object is read into again, so the flag has to be cleared and not left over
    // from the audio.
    EXPECT_FALSE(message.cut);
    EXPECT_STREQ(reinterpret_cast<const char*>(message.payload->data()), "</>");
  }
}

// Checks both output orders against a reference conversion, then against fixed answers, which
// would also catch an error that the converter and the reference have in common.
TEST(ColorConversion, UYVYToBGRXMatchesTheBT601Reference) {
  // Anchors of the studio range, clamping at both ends, and every chroma pairing.
  struct Case {
    const char* name;
    uint8_t u, y0, v, y1;
  };
  const Case cases[] = {
      {"black", 128, 16, 128, 16},
      {"white", 128, 235, 128, 235},
      {"below black clamps", 128, 0, 128, 5},
      {"above white clamps", 128, 255, 128, 250},
      {"saturated red", 90, 81, 240, 81},
      {"saturated blue", 240, 41, 110, 41},
      {"extreme chroma", 0, 128, 255, 200},
      {"other extreme", 255, 60, 0, 30},
  };
  for (const Case& c : cases) {
    const uint8_t src[4] = {c.u, c.y0, c.v, c.y1};
    uint8_t bgrx[8], rgbx[8], expected[3];
    ColorConversion::convertUYVYToBGRX(src, bgrx, 2, 1);
    ColorConversion::convertUYVYToRGBX(src, rgbx, 2, 1);
    for (int k = 0; k < 2; ++k) {
      // The two pixels of a UYVY group share u and v, and each has its own y, so pixel 0 is
      // computed from y0 and pixel 1 from y1.
      Bt601Reference::toBGR(k == 0 ? c.y0 : c.y1, c.u, c.v, expected);
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(bgrx[4 * k + ch], expected[ch]) << c.name << " pixel " << k << " channel " << ch;
        // RGBX holds the same colours mirrored: blue, channel 0 of the reference, is at offset 2,
        // and red at offset 0.
        EXPECT_EQ(rgbx[4 * k + 2 - ch], expected[ch]) << c.name << " pixel " << k << " channel " << ch;
      }
      // The source has no alpha, so the fourth byte is filled with 255 and reads as opaque if
      // taken for one.
      EXPECT_EQ(bgrx[4 * k + 3], 255);
      EXPECT_EQ(rgbx[4 * k + 3], 255);
    }
  }
  // Known answers, worked by hand: B, G, R of both pixels.
  struct Known {
    const char* name;
    uint8_t uyvy[4];
    uint8_t bgr[3];
  };
  // Mid grey: (126 - 16) * 255 / 219 is about 128.1, so 128. In the last row v = 255 pushes red
  // far above 255, where it clips, while green is 255 - 0.813 * 127, about 151.7, so 152.
  const Known known[] = {
      {"black", {128, 16, 128, 16}, {0, 0, 0}},
      {"white", {128, 235, 128, 235}, {255, 255, 255}},
      {"mid grey", {128, 126, 128, 126}, {128, 128, 128}},
      {"red", {90, 81, 240, 81}, {0, 0, 255}},
      {"red and blue clip", {128, 235, 255, 235}, {255, 152, 255}},
  };
  for (const Known& k : known) {
    uint8_t out[8];
    ColorConversion::convertUYVYToBGRX(k.uyvy, out, 2, 1);
    // Both lumas are equal in each of these rows, so one expected triple serves both pixels.
    for (int px = 0; px < 2; ++px)
      for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(out[4 * px + ch], k.bgr[ch]) << k.name << " channel " << ch;
  }
}

// Alpha follows what was sent: UYVY, which has none, turns into the X variant, BGRX stays without
// it as RGBX, and RGBA keeps it as BGRA. The UYVY formats pass UYVY through, and a format value
// that is not known, 12345, leaves the picture as sent.
TEST(ColorConversion, DeliveredFourCCFollowsTheFormatAsked) {
  const auto U = NDIlib_FourCC_video_type_UYVY, BA = NDIlib_FourCC_video_type_BGRA,
             BX = NDIlib_FourCC_video_type_BGRX, RA = NDIlib_FourCC_video_type_RGBA,
             RX = NDIlib_FourCC_video_type_RGBX;
  struct Case {
    int format;
    uint32_t sent, delivered;
  };
  const Case cases[] = {
      {NDIlib_recv_color_format_BGRX_BGRA, U, BX},
      {NDIlib_recv_color_format_BGRX_BGRA, RA, BA},
      {NDIlib_recv_color_format_BGRX_BGRA, RX, BX},
      {NDIlib_recv_color_format_BGRX_BGRA, BA, BA},
      {NDIlib_recv_color_format_RGBX_RGBA, U, RX},
      {NDIlib_recv_color_format_RGBX_RGBA, BX, RX},
      {NDIlib_recv_color_format_UYVY_BGRA, U, U},
      {NDIlib_recv_color_format_UYVY_BGRA, RA, BA},
      {NDIlib_recv_color_format_UYVY_RGBA, U, U},
      {NDIlib_recv_color_format_UYVY_RGBA, BA, RA},
      {NDIlib_recv_color_format_fastest, U, U},
      {NDIlib_recv_color_format_best, RX, RX},
      {12345, BA, BA},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ColorConversion::deliveredFourCC(c.format, c.sent), c.delivered) << c.format << " " << c.sent;
}

}  // namespace

// Bandwidth comes first: audio only and metadata only get no video. A receiver that cannot take
// compressed video gets raw, even at lowest. For the rest, lowest means preview wherever the
// receiver is, and highest means full, or raw when it is on this host or the setting asks for raw.
TEST(VideoLevels, EachConnectionGetsWhatItsHelloAndPlaceAllow) {
  struct Case {
    const char* name;
    int bandwidth;
    // A bit set, tested for the compressed bit: 0x80 alone is not zero, yet it counts the same as
    // a receiver that decodes nothing.
    uint32_t codings;
    bool sameHost, networkRaw;
    VideoLevel level;
  };
  const uint32_t compressed = WireProtocol::codingCompressed, rawOnly = 0;
  const int highest = NDIlib_recv_bandwidth_highest, lowest = NDIlib_recv_bandwidth_lowest;
  const Case cases[] = {
      {"other host", highest, compressed, false, false, VideoLevel::full},
      {"this host", highest, compressed, true, false, VideoLevel::raw},
      {"other host, raw asked by the setting", highest, compressed, false, true, VideoLevel::raw},
      {"receiver that decodes nothing", highest, rawOnly, false, false, VideoLevel::raw},
      {"unknown coding bits only", highest, 0x80, false, false, VideoLevel::raw},
      {"preview to another host", lowest, compressed, false, false, VideoLevel::preview},
      {"preview on this host", lowest, compressed, true, false, VideoLevel::preview},
      {"preview despite the raw setting", lowest, compressed, false, true, VideoLevel::preview},
      {"lowest to a receiver that decodes nothing", lowest, rawOnly, false, false, VideoLevel::raw},
      {"audio only", NDIlib_recv_bandwidth_audio_only, compressed, false, false, VideoLevel::none},
      {"metadata only", NDIlib_recv_bandwidth_metadata_only, compressed, true, false, VideoLevel::none},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VideoLevels::of(c.bandwidth, c.codings, c.sameHost, c.networkRaw), c.level) << c.name;
}
