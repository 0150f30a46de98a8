// One way to a listed source: the URL to connect to and who must be at the
// other end.
#pragma once

#include <string>

#include "PeerIdentity.h"

namespace kestrel::ndi {

struct SourcePath {
  std::string url;
  PeerIdentity publisher;  // unknown: no such path
};

}  // namespace kestrel::ndi
