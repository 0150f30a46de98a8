"""Discovery across routers through a unicast DNS zone: S subnets of H hosts
(network namespaces), each subnet a bridge, all joined by one router
namespace that forwards IPv4 (no multicast) and runs knotd with the zone.
Each host runs one process publishing P real senders (NDIlib_send_create);
one finder per subnet, and one on every host of subnet 0. Beside it, the
same hosts and finders on one LAN over multicast DNS, in the same run.
Needs root, knot (knotd, keymgr), nftables and the build's
kestrel-advertise; nothing leaves the namespaces it makes.

    sudo python3 bench/zone_discovery_bench.py --build build --subnets 10 --hosts 25 --sources 4

Prints, per setup:
  listed all      time from the last publisher's "ready" until every finder
                  lists every source (the zone), or from the finders' start
                  (the LAN, whose senders start first)
  q/s per finder  DNS queries (UDP datagrams and TCP connections to port 53)
                  the server received per second over the steady window,
                  divided by the finders; beside it the total (a process
                  that only publishes asks every 10 s, and is counted in it)
  updates/min     per source over the window (the zone's serial steps)
  new source      until every finder lists a sender started last
  clean exit      until every finder drops it after it withdrew
  killed          until every finder drops a sender killed with SIGKILL
For the LAN: packets a second received per host's interface instead.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lan_discovery_bench import Children, adds, removes, run  # noqa: E402

TAG = "kzb"
DOMAIN = "studio.bench"
SERVER = "10.220.0.1"


class RoutedNetwork:
    """subnets x hosts namespaces; subnet s is 10.220.(s+1).0/24 on a bridge in
    the router namespace, whose address there is .1; the server listens on
    10.220.0.1, an address of the router's loopback."""

    def __init__(self, subnets, hosts):
        self.router = f"{TAG}-r-{os.getpid()}"
        self.hosts = []  # (namespace, subnet)
        run(f"ip netns add {self.router} && ip -n {self.router} link set lo up"
            f" && ip netns exec {self.router} sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.disable_ipv6=1"
            f" && ip -n {self.router} addr add {SERVER}/32 dev lo")
        for s in range(subnets):
            br = f"br{s}"
            run(f"ip -n {self.router} link add {br} type bridge && ip -n {self.router} addr add 10.220.{s + 1}.1/24"
                f" dev {br} && ip -n {self.router} link set {br} up")
            for h in range(hosts):
                ns = f"{TAG}-{s}-{h}-{os.getpid()}"
                port = f"p{s}x{h}"
                run(f"ip netns add {ns} && ip netns exec {ns} sysctl -qw net.ipv6.conf.all.disable_ipv6=1"
                    f" net.ipv6.conf.default.disable_ipv6=1"
                    f" && ip -n {self.router} link add {port} type veth peer name kv0 netns {ns}"
                    f" && ip -n {self.router} link set {port} master {br} up"
                    f" && ip -n {ns} addr add 10.220.{s + 1}.{h + 2}/24 dev kv0 && ip -n {ns} link set lo up"
                    f" && ip -n {ns} link set kv0 up && ip -n {ns} route add default via 10.220.{s + 1}.1")
                self.hosts.append((ns, s))

    def close(self):
        for ns, _ in self.hosts:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", self.router], stderr=subprocess.DEVNULL)


class Knot:
    def __init__(self, ns, folder):
        self.ns, self.folder = ns, folder
        out = subprocess.run(["keymgr", "-t", "bench", "hmac-sha256"], capture_output=True, text=True).stdout
        self.secret = out.split("secret: ")[1].split()[0]
        self.key = os.path.join(folder, "key")
        with open(self.key, "w") as f:
            f.write(f'key "bench" {{\n\talgorithm hmac-sha256;\n\tsecret "{self.secret}";\n}};\n')
        os.chmod(self.key, 0o600)
        with open(os.path.join(folder, "zone"), "w") as f:
            f.write(f"$ORIGIN {DOMAIN}.\n$TTL 60\n@ SOA ns hostmaster 1 60 60 3600 60\n@ NS ns\nns A {SERVER}\n")
        with open(os.path.join(folder, "knot.conf"), "w") as f:
            f.write(f"server:\n  rundir: {folder}\n  listen: {SERVER}@53\n  udp-workers: 4\n  tcp-workers: 4\n"
                    f"database:\n  storage: {folder}\n"
                    f"key:\n  - id: bench\n    algorithm: hmac-sha256\n    secret: {self.secret}\n"
                    f"acl:\n  - id: update\n    key: bench\n    action: update\n"
                    f"zone:\n  - domain: {DOMAIN}\n    storage: {folder}\n    file: zone\n    acl: update\n"
                    f"    zonefile-sync: -1\n")
        # Counters of what reaches the server: datagrams, and TCP connections.
        rules = (f"table inet kzb {{\n chain input {{\n  type filter hook input priority 0;\n"
                 f"  ip daddr {SERVER} udp dport 53 counter\n"
                 f"  ip daddr {SERVER} tcp dport 53 tcp flags & (syn | ack) == syn counter\n }}\n}}\n")
        subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules, text=True, check=True)
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, "knotd", "-c", os.path.join(folder, "knot.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            r = subprocess.run(["ip", "netns", "exec", ns, "kdig", f"@{SERVER}", "+short", "+timeout=1", "+retry=0",
                                DOMAIN, "SOA"], capture_output=True, text=True)
            if r.stdout.strip():
                return
            time.sleep(0.1)
        self.close()
        raise RuntimeError("knotd did not answer")

    def counters(self):
        out = subprocess.run(["ip", "netns", "exec", self.ns, "nft", "list", "table", "inet", "kzb"],
                             capture_output=True, text=True).stdout
        return [int(part.split()[0]) for part in out.split("counter packets ")[1:]]

    def serial(self):
        r = subprocess.run(["ip", "netns", "exec", self.ns, "kdig", f"@{SERVER}", "+short", DOMAIN, "SOA"],
                           capture_output=True, text=True)
        return int(r.stdout.split()[2])

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def zone_env(folder, tag, key=None):
    env = dict(os.environ, KESTREL_NDI_DNS_DOMAIN=DOMAIN, KESTREL_NDI_DNS_SERVER=SERVER,
               KESTREL_NDI_REGISTRY=os.path.join(folder, "registry", tag))
    if key:
        env["KESTREL_NDI_DNS_KEY"] = key
    return env


def advertise(args, ns, *rest):
    return ["ip", "netns", "exec", ns, os.path.join(args.build, "tests/cpp/kestrel-advertise"), *rest]


def wait_all(children, finders, test, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and not all(test(f) for f in finders):
        children.pump(0.1)


def everywhere(finders, when):
    times = [when(f) for f in finders]
    return max(t if t is not None else float("inf") for t in times)


def measure_zone(args, folder):
    net = RoutedNetwork(args.subnets, args.hosts)
    knot = None
    children = Children()
    try:
        knot = Knot(net.router, folder)
        horizon = str(int((args.window + 240) * 1000))
        publishers = []
        total = len(net.hosts) * args.sources
        for i, (ns, s) in enumerate(net.hosts):
            names = [f"h{i}s{k}".encode().hex() for k in range(args.sources)]
            publishers.append(children.start(("p", i), advertise(args, ns, "publish", "--c-ops", "--timeout-ms",
                                                                 horizon, *names), zone_env(folder, f"p{i}", knot.key)))
        finder_hosts = [i for i, (ns, s) in enumerate(net.hosts) if s == 0]
        finder_hosts += [next(i for i, (ns, s) in enumerate(net.hosts) if s == sub) for sub in range(1, args.subnets)]
        finders = [children.start(("f", i), advertise(args, net.hosts[i][0], "watch", "--timeout-ms", horizon),
                                  zone_env(folder, f"f{i}")) for i in finder_hosts]
        wait_all(children, publishers, lambda p: any(l == "ready" for _, l in p.lines), 60)
        last_ready = max(next(t for t, l in p.lines if l == "ready") for p in publishers)
        wait_all(children, finders, lambda f: len(adds(f)) >= total, 60)
        listed_all = everywhere(finders, lambda f: adds(f)[total - 1][0] if len(adds(f)) >= total else None) - last_ready
        # Past every publisher's first look at the whole zone (it asks every
        # 10 s): steady state from here.
        children.pump(13.0)
        c0, s0 = knot.counters(), knot.serial()
        children.pump(args.window)
        c1, s1 = knot.counters(), knot.serial()
        queries = (c1[0] - c0[0]) + (c1[1] - c0[1])
        # A late source, its clean exit, then a killed one.
        late_ns = net.hosts[-1][0]
        late = children.start("late", advertise(args, late_ns, "publish", "--c-ops", "--timeout-ms", horizon,
                                                b"late".hex()), zone_env(folder, "late", knot.key))
        started = time.monotonic()
        wait_all(children, finders, lambda f: any(l.endswith("(late)") for _, l in adds(f)), 20)
        new_s = everywhere(finders, lambda f: next((t for t, l in adds(f) if l.endswith("(late)")), None)) - started
        children.stop(late)
        stopped = time.monotonic()
        wait_all(children, finders, lambda f: any(l.endswith("(late)") for _, l in removes(f)), 20)
        gone_s = everywhere(finders, lambda f: next((t for t, l in removes(f) if l.endswith("(late)")), None)) - stopped
        victim = publishers[len(publishers) // 2]
        victim.kill()
        killed = time.monotonic()
        victim_names = [f"(h{publishers.index(victim)}s{k})" for k in range(args.sources)]
        gone = lambda f: all(any(l.endswith(n) for _, l in removes(f)) for n in victim_names)  # noqa: E731
        wait_all(children, finders, gone, 100)
        killed_s = everywhere(finders, lambda f: max((t for t, l in removes(f) if any(l.endswith(n) for n in
                                                                                         victim_names)), default=None)
                              if gone(f) else None) - killed
        return {
            "sources": total, "finders": len(finders), "listed_all_s": listed_all,
            "qps_per_finder": queries / args.window / len(finders), "qps_total": queries / args.window,
            "updates_per_min_per_source": (s1 - s0) / args.window * 60 / total,
            "new_s": new_s, "gone_s": gone_s, "killed_s": killed_s,
        }
    finally:
        children.close_all()
        if knot:
            knot.close()
        net.close()


def measure_lan(args, folder):
    # The same hosts and finders on one bridge over multicast DNS.
    import lan_discovery_bench as lan
    lan.TAG, lan.PREFIX = "kzl", "10.221"
    os.makedirs(f"/tmp/{lan.TAG}-{os.getpid()}", exist_ok=True)
    count = args.subnets * args.hosts
    bridge = lan.Bridge(count)
    children = Children()
    try:
        horizon = str(int((args.window + 120) * 1000))
        total = count * args.sources
        publishers = []
        for i, ns in enumerate(bridge.names):
            names = [f"h{i}s{k}".encode().hex() for k in range(args.sources)]
            publishers.append(children.start(("p", i), advertise(args, ns, "publish", "--c-ops", "--timeout-ms",
                                                                 horizon, *names), lan.lan_env(args.build, ns, f"p{i}")))
        wait_all(children, publishers, lambda p: any(l == "ready" for _, l in p.lines), 60)
        children.pump(3.0)
        finder_hosts = list(range(args.hosts)) + [s * args.hosts for s in range(1, args.subnets)]
        start = time.monotonic()
        finders = [children.start(("f", i), advertise(args, bridge.names[i], "watch", "--timeout-ms", horizon),
                                  lan.lan_env(args.build, bridge.names[i], f"f{i}")) for i in finder_hosts]
        wait_all(children, finders, lambda f: len(adds(f)) >= total, 60)
        listed_all = everywhere(finders, lambda f: adds(f)[total - 1][0] if len(adds(f)) >= total else None) - start
        children.pump(3.0)
        before = bridge.rx_packets()
        children.pump(args.window)
        after = bridge.rx_packets()
        rates = [(b - a) / args.window for a, b in zip(before, after)]
        return {"sources": total, "finders": len(finders), "listed_all_s": listed_all,
                "pkt_per_host": sum(rates) / len(rates)}
    finally:
        children.close_all()
        bridge.close()
        shutil.rmtree(f"/tmp/{lan.TAG}-{os.getpid()}", ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--subnets", type=int, default=10)
    parser.add_argument("--hosts", type=int, default=25, help="hosts per subnet")
    parser.add_argument("--sources", type=int, default=4, help="sources per host")
    parser.add_argument("--window", type=float, default=30.0, help="seconds of the steady-state window")
    parser.add_argument("--no-lan", action="store_true", help="skip the LAN reference")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces)")
    folder = f"/tmp/{TAG}-{os.getpid()}"
    os.makedirs(os.path.join(folder, "registry"), exist_ok=True)
    try:
        z = measure_zone(args, folder)
        print(f"{args.subnets} subnets x {args.hosts} hosts x {args.sources} sources = {z['sources']} sources,"
              f" {z['finders']} finders, window {args.window:.0f} s")
        print("| setup | every finder lists all | queries/s per finder (total) | updates/min per source |"
              " new source | clean exit | killed |")
        print("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
        print(f"| zone across a router | {z['listed_all_s']:.2f} s | {z['qps_per_finder']:.2f} ({z['qps_total']:.1f}) |"
              f" {z['updates_per_min_per_source']:.3f} | {z['new_s']:.2f} s | {z['gone_s']:.2f} s |"
              f" {z['killed_s']:.1f} s |", flush=True)
        if not args.no_lan:
            lan = measure_lan(args, folder)
            print(f"| one LAN, multicast DNS | {lan['listed_all_s']:.2f} s | {lan['pkt_per_host']:.1f} pkt/s per host |"
                  f" - | - | - | - |")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
