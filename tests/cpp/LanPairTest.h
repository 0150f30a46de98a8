// A discovery test across two network namespaces joined by a veth pair
// (NamespacePair), made for each test and removed after it, with children
// in LAN scope on either end. Needs root; skips, saying why, elsewhere.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "DiscoveryChild.h"
#include "DiscoveryTest.h"
#include "NetworkNamespaces.h"
#include "RootSkip.h"

class LanPairTest : public DiscoveryTest {
 protected:
  // `tag` and `subnet` as NamespacePair takes them.
  LanPairTest(const char* tag, const char* subnet) : pairTag(tag), pairSubnet(subnet) {}

  void SetUp() override {
    DiscoveryTest::SetUp();
    ROOT_SKIP_UNLESS(::geteuid() == 0, "network namespaces need root");
    ns = std::make_unique<NamespacePair>(pairTag, pairSubnet);
    ROOT_SKIP_UNLESS(ns->ready, "ip netns is not available here");
  }

  // A LAN-scope child on `interface` with a registry of its own.
  DiscoveryChild::Env lanEnv(const std::string& interface, const std::string& registryName) const {
    return {{"KESTREL_NDI_SCOPE", "lan"},
            {"KESTREL_NDI_INTERFACES", interface},
            {"KESTREL_NDI_REGISTRY", root + "/" + registryName}};
  }

  std::unique_ptr<NamespacePair> ns;

 private:
  const char* pairTag;
  const char* pairSubnet;
};
