// KestrelNotes: the metadata texts this library's sender tells each receiver
// and this project's receiver reads back, defined once for both ends. Plain
// XML elements that a vendor's receiver may read too:
//   <kestrel_link quality="Q" bit_rate="B" dropped="D" uncoded="U" turned_away="T"/>
//   <kestrel_tally on_program="true|false" on_preview="true|false"/>
//   <kestrel_format fourcc="UYVY"/>
// Header only: the extension reads them without linking anything of the
// library. Any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace kestrelNotes {

// A receiver's link as its sender sees it: the level's coded quality, the
// bits a second the link delivered, the frames dropped for this receiver,
// the level's pictures that could not be coded, the receivers turned away.
struct Link {
  int quality = 0;
  double bitRate = 0;
  unsigned long long dropped = 0, uncoded = 0, turnedAway = 0;
};

// Longer texts are no link note.
constexpr size_t linkBytesLimit = 192;

// The text into `text` (of `size` bytes); its length, as snprintf gives it.
inline int writeLink(char* text, size_t size, const Link& link) {
  return std::snprintf(text, size,
                       "<kestrel_link quality=\"%d\" bit_rate=\"%.0f\" dropped=\"%llu\" uncoded=\"%llu\" "
                       "turned_away=\"%llu\"/>",
                       link.quality, link.bitRate, link.dropped, link.uncoded, link.turnedAway);
}

// The link of a note, or nothing for other text. An older sender stops after
// `dropped`.
inline std::optional<Link> readLink(const char* text, size_t textBytes) {
  if (textBytes >= linkBytesLimit) return std::nullopt;
  Link link;
  if (std::sscanf(std::string(text, textBytes).c_str(),
                  "<kestrel_link quality=\"%d\" bit_rate=\"%lf\" dropped=\"%llu\" uncoded=\"%llu\" "
                  "turned_away=\"%llu\"/>",
                  &link.quality, &link.bitRate, &link.dropped, &link.uncoded, &link.turnedAway) < 3)
    return std::nullopt;
  return link;
}

struct Tally {
  bool onProgram = false, onPreview = false;
};

inline int writeTally(char* text, size_t size, const Tally& tally) {
  return std::snprintf(text, size, "<kestrel_tally on_program=\"%s\" on_preview=\"%s\"/>",
                       tally.onProgram ? "true" : "false", tally.onPreview ? "true" : "false");
}

// The tally of a note that is exactly one such element, or nothing.
inline std::optional<Tally> readTally(const char* text, size_t textBytes) {
  constexpr char start[] = "<kestrel_tally ";
  if (textBytes >= 80 || std::strncmp(text, start, sizeof start - 1) != 0) return std::nullopt;
  char program[6] = {}, preview[6] = {};
  int end = 0;
  const std::string element(text, textBytes);
  if (std::sscanf(element.c_str(), "<kestrel_tally on_program=\"%5[a-z]\" on_preview=\"%5[a-z]\"/>%n",
                  program, preview, &end) != 2 ||
      static_cast<size_t>(end) != textBytes)
    return std::nullopt;
  auto flag = [](const std::string& word) -> std::optional<bool> {
    if (word == "true") return true;
    if (word == "false") return false;
    return std::nullopt;
  };
  const std::optional<bool> onProgram = flag(program), onPreview = flag(preview);
  if (!onProgram || !onPreview) return std::nullopt;
  return Tally{*onProgram, *onPreview};
}

constexpr char formatStart[] = "<kestrel_format fourcc=\"";
constexpr char formatEnd[] = "\"/>";
constexpr size_t formatStartBytes = sizeof formatStart - 1, formatEndBytes = sizeof formatEnd - 1;

inline int writeFormat(char* text, size_t size, uint32_t fourCC) {
  return std::snprintf(text, size, "%s%c%c%c%c%s", formatStart, char(fourCC & 0xFF),
                       char((fourCC >> 8) & 0xFF), char((fourCC >> 16) & 0xFF), char((fourCC >> 24) & 0xFF),
                       formatEnd);
}

// The FourCC of a note, 0 for any other text.
inline uint32_t readFormat(const char* text, size_t textBytes) {
  if (textBytes != formatStartBytes + 4 + formatEndBytes ||
      std::memcmp(text, formatStart, formatStartBytes) != 0 ||
      std::memcmp(text + formatStartBytes + 4, formatEnd, formatEndBytes) != 0)
    return 0;
  const auto* code = reinterpret_cast<const uint8_t*>(text + formatStartBytes);
  return uint32_t(code[0]) | uint32_t(code[1]) << 8 | uint32_t(code[2]) << 16 | uint32_t(code[3]) << 24;
}

}  // namespace kestrelNotes
