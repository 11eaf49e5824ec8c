#!/usr/bin/python3
"""How long a host's round takes over a slow link, with and without requests in flight together.

    bench/pipeline/rtt.py [--rtt-ms 100] [--devices 10] [--interval 10] [--rounds 3]
                          [--pipelines 1,10] [--build DIR] [--keep]

One modbus-sim host with DEVICES devices behind it (unit ids 1..DEVICES, each with the 30 tags
in 3 reads of bench/peers/workload.py), reached through the impairment proxy (build/impair-proxy)
adding half of RTT-MS each way, as a gateway behind a cellular link is. modbus-driver polls all
of them every INTERVAL seconds (long enough for a round without pipelining: DEVICES x 3 round
trips) and publishes to a private mosquitto. For each value of `pipeline` (the host's requests in
flight on its connection, set in every device's settings) the driver is started afresh, its first
round (which also connects) is left out, and ROUNDS rounds are measured.

The driver reaches the proxy through a relay of this script's (a tap on loopback, in front of
the proxy) that notes when each request frame leaves the driver and each reply frame reaches it.
A round (the requests and replies between two quiet half intervals) takes from its first request
to its last reply. Printed per `pipeline`: each measured round's time, then the medians: round
time, requests and replies per round, the chunks the requests came in (about the driver's
writes), and the round time's ratio to the first `pipeline` given. With one request in flight a
round takes about DEVICES x 3 round trips; with 10 in flight about a tenth of that. A driver that
does not know `pipeline` ignores it: the ratio is then about 1. Standard library only.
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "peers"))
import workload  # noqa: E402


class Proxy:
    """build/impair-proxy in front of HOST:PORT; `cmd` sends one control line."""

    def __init__(self, build, target):
        self.proc = subprocess.Popen([os.path.join(build, "impair-proxy"), "--target", target],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
        first = self.proc.stdout.readline().split()
        if len(first) != 2 or first[0] != "port":
            raise RuntimeError("impair-proxy did not start")
        self.port = int(first[1])

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer != "ok":
            raise RuntimeError("impair-proxy: %s: %s" % (line, answer))

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


class Tap:
    """A relay on loopback in front of TARGET that notes when each Modbus frame passes: requests
    (driver to device) and replies (device to driver), by MBAP length, and how many chunks the
    requests came in (about the driver's writes). Two threads per connection."""

    def __init__(self, target_port):
        self.target = target_port
        self.lock = threading.Lock()
        self.events = []  # (seconds, "req" | "rep" | "chunk")
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                down, _ = self.listener.accept()
            except OSError:
                return
            up = socket.create_connection(("127.0.0.1", self.target))
            for s in (down, up):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.copy, args=(down, up, "req"), daemon=True).start()
            threading.Thread(target=self.copy, args=(up, down, "rep"), daemon=True).start()

    def copy(self, src, dst, kind):
        buf = b""
        while True:
            try:
                chunk = src.recv(1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                return
            now = time.time()
            buf += chunk
            frames = 0
            while len(buf) >= 6 and len(buf) >= 6 + ((buf[4] << 8) | buf[5]):
                buf = buf[6 + ((buf[4] << 8) | buf[5]):]
                frames += 1
            with self.lock:
                if kind == "req":
                    self.events.append((now, "chunk"))
                self.events.extend([(now, kind)] * frames)
            try:
                dst.sendall(chunk)
            except OSError:
                return

    def take(self):
        with self.lock:
            out, self.events = self.events, []
            return out

    def count(self):
        with self.lock:
            return len(self.events)


def rounds_of(events, interval_s):
    """Events grouped into rounds: a quiet half interval starts the next round."""
    out = []
    for e in sorted(events):
        if out and e[0] - out[-1][-1][0] < interval_s / 2:
            out[-1].append(e)
        else:
            out.append([e])
    return out


def measure(a, chain, proxy, tap, pipeline):
    models, _ = workload.config_document(["127.0.0.1"], tap.port, a.devices, {"pipeline": pipeline})
    models[0]["device"]["settings"]["interval"] = a.interval
    path = os.path.join(chain.dir, "config-pipeline-%d.json" % pipeline)
    with open(path, "w") as f:
        json.dump(models, f)
    answer = chain.admin.cmd("config " + path)
    if not answer.startswith("ok"):
        raise RuntimeError("platform-sim refused the configuration: " + answer)
    tap.take()
    drv = chain.start_driver(None)
    try:
        # The first round connects; the next ROUNDS are measured; one more starting shows the last
        # of them is complete.
        until = time.time() + (a.rounds + 3) * a.interval + 60
        while True:
            with tap.lock:
                seen = list(tap.events)
            if len(rounds_of(seen, a.interval)) >= a.rounds + 2:
                break
            if drv.poll() is not None:
                sys.exit("rtt: the driver ended; see %s/driver.log" % chain.dir)
            if time.time() > until:
                sys.exit("rtt: too few rounds with pipeline %d; see %s/driver.log" % (pipeline, chain.dir))
            time.sleep(0.2)
    finally:
        chain.stop("driver")
    out = {"took": [], "req": [], "rep": [], "chunks": []}
    for r in rounds_of(tap.take(), a.interval)[1:a.rounds + 1]:
        reqs = [t for t, k in r if k == "req"]
        reps = [t for t, k in r if k == "rep"]
        out["took"].append(1000 * (max(reps) - min(reqs)) if reqs and reps else float("nan"))
        out["req"].append(len(reqs))
        out["rep"].append(len(reps))
        out["chunks"].append(sum(1 for _, k in r if k == "chunk"))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--rtt-ms", type=int, default=100)
    p.add_argument("--devices", type=int, default=10)
    p.add_argument("--interval", type=int, default=10, help="seconds between a device's polls")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--pipelines", default="1,10", help="values of pipeline to compare, the first is the base")
    p.add_argument("--keep", action="store_true")
    a = p.parse_args()
    pipelines = [int(x) for x in a.pipelines.split(",") if x.strip()]
    build = os.path.abspath(a.build)
    for prog in ("impair-proxy",):
        if not os.access(os.path.join(build, prog), os.X_OK):
            sys.exit("rtt: %s/%s is missing; build it first" % (build, prog))

    chain = workload.Chain(build, a.devices, 1)
    proxy = None
    try:
        chain.start()
        proxy = Proxy(build, "%s:%d" % (chain.hosts[0], chain.mb_port))
        proxy.cmd("delay both %d" % (a.rtt_ms // 2))
        tap = Tap(proxy.port)
        print("%d devices x 3 reads on one host, %d ms round trip (impair-proxy), polled every %d s, "
              "%d rounds measured" % (a.devices, a.rtt_ms, a.interval, a.rounds), flush=True)
        results = {}
        for n in pipelines:
            results[n] = measure(a, chain, proxy, tap, n)
            r = results[n]
            print("  pipeline %-3d rounds %s ms" % (n, " ".join("%.0f" % t for t in r["took"])), flush=True)
    finally:
        if proxy:
            proxy.close()
        chain.cleanup(a.keep)

    base = statistics.median(results[pipelines[0]]["took"])
    print()
    print("%-9s %9s %19s %8s %14s" % ("pipeline", "round ms", "requests/replies", "writes",
                                      "x pipeline %d" % pipelines[0]))
    for n in pipelines:
        r = results[n]
        took = statistics.median(r["took"])
        print("%-9d %9.0f %9.0f / %-7.0f %8.0f %14.2f" % (n, took, statistics.median(r["req"]), statistics.median(r["rep"]),
                                                          statistics.median(r["chunks"]), took / base))
    print("one request in flight: about %d round trips (%d ms) per round" % (3 * a.devices, 3 * a.devices * a.rtt_ms))


if __name__ == "__main__":
    main()
