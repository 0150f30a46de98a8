"""Test helper: python-zeroconf as the third-party side of the interop tests.

Run inside a test's network namespace only, with the interface's address:
  zeroconf_peer.py ADDR browse SECONDS
      prints "service NAME|HOST|PORT|ADDRESS|KEY=VALUE;..." for each instance
      of _kestrelvid._tcp.local resolved within SECONDS, then "done"
  zeroconf_peer.py ADDR register LABEL PORT
      registers LABEL._kestrelvid._tcp.local with a TXT of its own, prints
      "registered", and unregisters (goodbyes) at the end of its input
"""

import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

SERVICE_TYPE = "_kestrelvid._tcp.local."


def browse(zc: Zeroconf, seconds: float) -> None:
    names: list[str] = []

    class Listener:
        def add_service(self, zc, type_, name):
            names.append(name)

        def update_service(self, zc, type_, name):
            pass

        def remove_service(self, zc, type_, name):
            pass

    ServiceBrowser(zc, SERVICE_TYPE, Listener())
    end = time.monotonic() + seconds
    printed: set[str] = set()
    while time.monotonic() < end:
        for name in list(names):
            if name in printed:
                continue
            info = zc.get_service_info(SERVICE_TYPE, name, timeout=1000)
            if info is None:
                continue
            txt = ";".join(
                f"{k.decode()}={(v or b'').decode()}" for k, v in sorted(info.properties.items())
            )
            addresses = ",".join(info.parsed_addresses())
            print(f"service {name}|{info.server}|{info.port}|{addresses}|{txt}", flush=True)
            printed.add(name)
        time.sleep(0.1)
    print("done", flush=True)


def register(zc: Zeroconf, address: str, label: str, port: int) -> None:
    import socket

    info = ServiceInfo(
        SERVICE_TYPE,
        f"{label}.{SERVICE_TYPE}",
        addresses=[socket.inet_aton(address)],
        port=port,
        properties={"txtvers": "1", "made-by": "zeroconf"},
        server="zc-peer.local.",
    )
    zc.register_service(info)
    print("registered", flush=True)
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()


def main() -> None:
    address, mode = sys.argv[1], sys.argv[2]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    if mode == "browse":
        browse(zc, float(sys.argv[3]))
        zc.close()
    elif mode == "register":
        register(zc, address, sys.argv[3], int(sys.argv[4]))


if __name__ == "__main__":
    main()
