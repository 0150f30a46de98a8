// The library's settings as a fresh process reads them from its environment.
#include <string>
#include <vector>

#include "DiscoveryChild.h"
#include "DiscoveryTest.h"

TEST_F(DiscoveryTest, SettingsComeFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* scope;
    const char* interfaces;
    const char* hosts;
    std::vector<std::string> printed;
  };
  const Case cases[] = {
      {"default is this host", "", "", "", {"scope host", "listen 127.0.0.1"}},
      {"unknown scope stays on this host", "wan", "lo", "10.0.0.9", {"scope host", "listen 127.0.0.1"}},
      {"lan settings unused in host scope", "host", "lo", "10.0.0.9", {"scope host", "listen 127.0.0.1"}},
      {"interfaces by name or address, unknown skipped, repeats once",
       "lan",
       "lo, no-such-if0,127.0.0.1",
       "",
       {"scope lan", "interface 127.0.0.1", "listen 127.0.0.1"}},
      {"hosts trimmed, empty items dropped",
       "lan",
       "",
       " a.example , 10.0.0.9,,b ",
       {"scope lan", "host a.example", "host 10.0.0.9", "host b", "listen 127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveryChild child({KESTREL_ADVERTISE_PATH, "settings"}, {{"KESTREL_NDI_SCOPE", c.scope},
                                                                {"KESTREL_NDI_INTERFACES", c.interfaces},
                                                                {"KESTREL_NDI_HOSTS", c.hosts}});
    std::vector<std::string> printed;
    for (std::string line; !(line = child.readLine(5000)).empty();) printed.push_back(line);
    EXPECT_EQ(printed, c.printed);
  }
}
