// The timeouts both ends of a stream keep, in one record so that tests can
// shorten them for a sender and a receiver alike.
#pragma once

namespace kestrel::ndi {

struct TransportTimings {
  int helloTimeoutMs = 4000;  // from accept until the receiver's whole hello
  int stallTimeoutMs = 4000;  // a peer that takes no byte or sends none mid-message this long is dropped
  int keepaliveMs = 1000;     // idle sender: keepalive this often
  int idleTimeoutMs = 4000;   // receiver: a silent sender is dropped after this
  int leaseTimeoutMs = 2000;  // same-host path: a receiver holding a frame this long is dropped
  bool sameHostPath = true;   // false: TCP only, whatever the settings say
};

}  // namespace kestrel::ndi
