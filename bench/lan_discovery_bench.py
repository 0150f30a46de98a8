"""LAN discovery at building scale: N network namespaces on one bridge, each a
host with one sender and one finder, all over multicast DNS. Needs root and
the build's kestrel-advertise; nothing leaves the namespaces it makes.

    sudo python3 bench/lan_discovery_bench.py --build build --hosts 30 100 --window 20

Per size it prints, as measured:
  listed all      slowest finder's time from its start to listing every source,
                  by its own clock
  flaps           sources dropped by any finder from its start to the window's end
  pkt/s per host  packets received per host's interface over the window (mean,
                  max), every host finding, from --settle s after the finders
                  started; then the same network with one finder only (the
                  reference the first must stay within 1.5x of)
  new source      time until every finder lists a sender started last
  clean exit      time until every finder drops it after its goodbye
and once, 1,000 sources in one process of one host listed by a finder on
another: the time until all are listed.
"""

import argparse
import os
import selectors
import shutil
import subprocess
import sys
import time

TAG = "kbench"
PREFIX = "10.213"


def run(command):
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Bridge:
    """count namespaces on one bridge in a hub namespace (no IGMP snooping)."""

    def __init__(self, count):
        self.hub = f"{TAG}-hub-{os.getpid()}"
        self.names, self.addresses = [], []
        run(f"ip netns add {self.hub} && ip netns exec {self.hub} sysctl -qw net.ipv6.conf.all.disable_ipv6=1"
            f" net.ipv6.conf.default.disable_ipv6=1")
        run(f"ip -n {self.hub} link add br0 type bridge && ip -n {self.hub} link set br0 type bridge mcast_snooping 0"
            f" && ip -n {self.hub} link set br0 up")
        # One batch per namespace keeps the setup of 250 hosts to seconds.
        for i in range(count):
            ns = f"{TAG}-{i}-{os.getpid()}"
            address = f"{PREFIX}.{i // 250}.{i % 250 + 1}"
            # IPv6 off: its link-up chatter (solicitations, MLD) is not discovery's.
            run(f"ip netns add {ns} && ip netns exec {ns} sysctl -qw net.ipv6.conf.all.disable_ipv6=1"
                f" net.ipv6.conf.default.disable_ipv6=1 && ip -n {self.hub} link add p{i} type veth peer name kv0 netns {ns}"
                f" && ip -n {self.hub} link set p{i} master br0 up && ip -n {ns} addr add {address}/16 dev kv0"
                f" && ip -n {ns} link set lo up && ip -n {ns} link set kv0 up")
            self.names.append(ns)
            self.addresses.append(address)

    def rx_packets(self):
        counts = []
        for ns in self.names:
            out = subprocess.run(["ip", "-n", ns, "-s", "-o", "link", "show", "kv0"], capture_output=True, text=True)
            # "... RX: bytes packets ... \\    N M ..." on one line with -o
            fields = out.stdout.split("RX:")[1].split("\\")[1].split()
            counts.append(int(fields[1]))
        return counts

    def close(self):
        for ns in self.names + [self.hub]:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


class Children:
    """Child processes whose output lines are stamped with their arrival time."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.procs = []

    def start(self, key, argv, env):
        p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        p.key, p.started, p.lines = key, time.monotonic(), []
        os.set_blocking(p.stdout.fileno(), False)
        self.selector.register(p.stdout, selectors.EVENT_READ, p)
        self.procs.append(p)
        return p

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            for key, _ in self.selector.select(min(left, 0.05)):
                p = key.data
                chunk = p.stdout.read()
                if not chunk:
                    self.selector.unregister(p.stdout)
                    continue
                now = time.monotonic()
                p.lines.extend((now, line) for line in chunk.splitlines())

    def stop(self, p):
        p.stdin.close()

    def close_all(self):
        for p in self.procs:
            if p.stdin and not p.stdin.closed:
                p.stdin.close()
        deadline = time.monotonic() + 10
        for p in self.procs:
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def lan_env(build, ns, tag):
    return dict(os.environ, KESTREL_NDI_SCOPE="lan", KESTREL_NDI_INTERFACES="kv0",
                KESTREL_NDI_REGISTRY=f"/tmp/{TAG}-{os.getpid()}/{tag}")


def advertise(args, ns, *rest):
    return ["ip", "netns", "exec", ns, os.path.join(args.build, "tests/cpp/kestrel-advertise"), *rest]


def adds(p, name=None):
    return [(t, l) for t, l in p.lines if l.startswith("add ") and (name is None or l.endswith(" " + name))]


def removes(p, name=None):
    return [(t, l) for t, l in p.lines if l.startswith("remove ") and (name is None or l.endswith(" " + name))]


def measure(args, hosts):
    bridge = Bridge(hosts)
    children = Children()
    horizon = str(int((args.settle + args.window * 2 + 180) * 1000))
    try:
        senders = []
        for i, ns in enumerate(bridge.names):
            senders.append(children.start(("s", i), advertise(args, ns, "publish", "--timeout-ms", horizon,
                                                              f"h{i}".encode().hex()), lan_env(args.build, ns, f"s{i}")))
        children.pump(5.0)  # probed and announced: finders start on an established network
        finders = []
        for i, ns in enumerate(bridge.names):
            finders.append(children.start(("f", i), advertise(args, ns, "watch", "--timeout-ms", horizon),
                                          lan_env(args.build, ns, f"f{i}")))
        # The finders' first minute asks most (at once, then 1, 2, 4... s
        # apart until they fall in step); steady state is after it.
        children.pump(args.settle)
        # By each finder's own clock (the milliseconds its lines carry): with
        # hundreds of them printing at once, this process reads their lines late.
        listed_all = []
        for f in finders:
            a = sorted(int(line.split()[1]) for _, line in adds(f))
            listed_all.append(a[hosts - 1] / 1000 if len(a) >= hosts else float("inf"))
        # Steady state, every host finding.
        before = bridge.rx_packets()
        flap_mark = 0  # every removal since the finders started counts
        children.pump(args.window)
        after = bridge.rx_packets()
        flaps = sum(len(removes(f)) for f in finders) - flap_mark
        rates = [(b - a) / args.window for a, b in zip(before, after)]
        # A source that starts now, then leaves cleanly.
        late_ns = bridge.names[0]
        late = children.start(("late", 0), advertise(args, late_ns, "publish", "--timeout-ms", horizon,
                                                     b"late".hex()), lan_env(args.build, late_ns, "late"))
        started = time.monotonic()
        late_name = None
        deadline = started + 15
        while time.monotonic() < deadline:
            children.pump(0.1)
            names = [l.split(" ", 3)[3] for _, l in adds(finders[0]) if l.endswith("(late)")]
            if names:
                late_name = names[0]
            if late_name and all(adds(f, late_name) for f in finders):
                break
        new_everywhere = max((adds(f, late_name)[0][0] if adds(f, late_name) else float("inf")) for f in finders) - started
        children.stop(late)
        stopped = time.monotonic()
        deadline = stopped + 15
        while time.monotonic() < deadline and not all(removes(f, late_name) for f in finders):
            children.pump(0.1)
        gone_everywhere = max((removes(f, late_name)[0][0] if removes(f, late_name) else float("inf"))
                              for f in finders) - stopped
        # The same network with one finder.
        for f in finders[1:]:
            children.stop(f)
        children.pump(3.0)
        before = bridge.rx_packets()
        children.pump(args.window)
        after = bridge.rx_packets()
        one_rates = [(b - a) / args.window for a, b in zip(before, after)]
        return {
            "hosts": hosts,
            "listed_all_s": max(listed_all),
            "flaps": flaps,
            "rate_mean": sum(rates) / len(rates),
            "rate_max": max(rates),
            "one_rate_mean": sum(one_rates) / len(one_rates),
            "new_s": new_everywhere,
            "gone_s": gone_everywhere,
        }
    finally:
        children.close_all()
        bridge.close()


def thousand(args):
    bridge = Bridge(2)
    children = Children()
    try:
        names = [f"m{i}".encode().hex() for i in range(1000)]
        many = children.start("many", advertise(args, bridge.names[0], "publish", "--timeout-ms", "120000", *names),
                              lan_env(args.build, bridge.names[0], "many"))
        children.pump(4.0)
        finder = children.start("finder", advertise(args, bridge.names[1], "watch", "--timeout-ms", "60000"),
                                lan_env(args.build, bridge.names[1], "finder"))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(adds(finder)) < 1000:
            children.pump(0.1)
        a = adds(finder)
        return len(a), (a[-1][0] - finder.started) if a else float("inf")
    finally:
        children.close_all()
        bridge.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--hosts", type=int, nargs="+", default=[30, 100])
    # Refreshes come in rounds 24.3 s apart (80-82% of the 30 s TTL): a
    # window of two rounds holds two however it falls.
    parser.add_argument("--window", type=float, default=48.0, help="seconds of each steady-state window")
    parser.add_argument("--settle", type=float, default=30.0, help="seconds from the finders' start to the window")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces)")
    registries = f"/tmp/{TAG}-{os.getpid()}"
    os.makedirs(registries, exist_ok=True)
    try:
        report(args)
    finally:
        shutil.rmtree(registries, ignore_errors=True)


def report(args):
    print(f"windows of {args.window:.0f} s, {args.settle:.0f} s after the finders started; every host runs a sender"
          " and a finder")
    print("| hosts | every finder lists all | flaps | pkt/s per host (mean / max) | one finder: pkt/s | "
          "new source everywhere | clean exit gone everywhere |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for hosts in args.hosts:
        r = measure(args, hosts)
        print(f"| {r['hosts']} | {r['listed_all_s']:.2f} s | {r['flaps']} | {r['rate_mean']:.1f} / {r['rate_max']:.1f} | "
              f"{r['one_rate_mean']:.1f} | {r['new_s']:.2f} s | {r['gone_s']:.2f} s |", flush=True)
    count, seconds = thousand(args)
    print(f"1,000 sources on one host: {count} listed by a finder on another after {seconds:.2f} s")


if __name__ == "__main__":
    main()
