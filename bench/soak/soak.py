#!/usr/bin/python3
"""Soak run of the whole chain: build/modbus-driver with mosquitto, modbus-sim and platform-sim.

    bench/soak/soak.py [DURATION] [--build DIR] [--hosts N] [--devices N] [--fault-every S]

DURATION is seconds ("600"), minutes ("10m") or hours ("1h"); default 1h. 1,000 devices on 200
simulated hosts (unit ids 1..5 per host), each polled every second. Every few minutes a fault
is injected in turn: broker restart, devices gone (a tenth of the hosts vanish for 20 s),
control channel dropped, reload. At the end it prints records due versus delivered outside the
fault windows, the driver's RSS and open descriptors at start, middle and end, the worst gap
between two records of one device outside the windows, and how SIGTERM ended the driver.
Standard library only; every process started is stopped on the way out.
"""
import argparse
import json
import math
import os
import re
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "peers"))
from workload import Line, Processes, can_connect, free_port, wait_for  # noqa: E402  (the chain's helpers)
# Time after a fault ends before the chain counts as healthy again: device reconnection may
# wait for the driver's 30 s supervision round.
SETTLE = {"broker": 15, "devices": 35, "control": 5, "reload": 5}


def parse_duration(text):
    m = re.fullmatch(r"(\d+(?:\.\d+)?)([smh]?)", text)
    if not m:
        raise argparse.ArgumentTypeError("duration: N, Ns, Nm or Nh")
    return float(m.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[m.group(2)]


class Soak(Processes):
    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="soak-")
        self.procs = {}
        self.windows = []  # (start, end) of fault windows, end includes settling

    # ---- peers -----------------------------------------------------------------------------
    def start_mosquitto(self):
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n"
                    "log_type error\n" % self.mq_port)
        self.spawn("mosquitto", ["/usr/sbin/mosquitto", "-c", conf])
        wait_for(lambda: can_connect(self.mq_port), 10, "mosquitto")

    def start_subscriber(self):
        n = getattr(self, "sub_starts", 0)
        self.sub_starts = n + 1
        self.spawn("sub", ["/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.mq_port), "-F", "%U %t",
                           "-t", "data/#"], log=os.path.join(self.dir, "records-%d.log" % n))

    def setup(self):
        a = self.args
        b = os.path.abspath(a.build)
        for prog in ("modbus-driver", "modbus-sim", "platform-sim"):
            if not os.access(os.path.join(b, prog), os.X_OK):
                sys.exit("soak: %s/%s is missing; build it first" % (b, prog))
        self.mq_port = free_port()
        self.start_mosquitto()
        self.start_subscriber()

        self.hosts = ["127.0.10.%d" % i for i in range(1, a.hosts + 1)]
        self.mb_port = free_port(self.hosts[0])
        sim = self.spawn("modbus-sim", [os.path.join(b, "modbus-sim"), "--hosts", "%s-%s" % (self.hosts[0], self.hosts[-1]),
                                        "--port", str(self.mb_port), "--gen", "counter", "--size", "100"])
        log = os.path.join(self.dir, "modbus-sim.log")
        wait_for(lambda: "ready" in open(log).read(), 20, "modbus-sim")
        self.sim = Line(int(re.search(r"control 127\.0\.0\.1:(\d+)", open(log).read()).group(1)))
        del sim

        per_host = max(1, a.devices // a.hosts)
        models = []
        self.uids = []
        for h, ip in enumerate(self.hosts):
            devices = []
            for u in range(per_host):
                uid = "s%d-%d" % (h, u + 1)
                self.uids.append(uid)
                devices.append({"id": "n" + uid, "uid": uid, "device": {"settings": {"unit": u + 1}}})
            models.append({"id": "m%d" % h,
                           "device": {"settings": {"ip": ip, "port": self.mb_port, "interval": 1},
                                      "tags": [{"id": "t%d" % k, "name": "t%d" % k, "area": 3, "offset": 2 * k,
                                                "dataType": "UInt16BE"} for k in range(4)]},
                           "devices": devices})
        self.config = os.path.join(self.dir, "config.json")
        with open(self.config, "w") as f:
            json.dump(models, f)

        pf = os.path.join(self.dir, "platform.ports")
        self.spawn("platform-sim", [os.path.join(b, "platform-sim"), "--port", "0", "--port-file", pf,
                                    "--config", self.config])
        wait_for(lambda: os.path.exists(pf), 10, "platform-sim")
        platform_port, admin_port = map(int, open(pf).read().split())
        self.admin = Line(admin_port)

        run = os.path.join(self.dir, "run")
        os.makedirs(os.path.join(run, "etc"))
        with open(os.path.join(run, "etc", "config.yaml"), "w") as f:
            f.write("host: 127.0.0.1\nport: %d\ncredentials:\n  ak: soak\n  sk: soak\n"
                    "driver:\n  id: drv-soak\n  name: soak\n  distributed: \"false\"\n  timeout: 2\n"
                    "mqtt:\n  host: 127.0.0.1\n  port: %d\n  username: soak\n  password: \"\"\n"
                    "log:\n  level: info\n" % (platform_port, self.mq_port))
        self.driver = self.spawn("driver", [os.path.join(b, "modbus-driver")], cwd=run,
                                 log=os.path.join(self.dir, "driver.log"))
        assert self.admin.cmd("wait connections 1 20").startswith("ok"), "driver did not connect"
        reply = self.admin.cmd("start")
        assert '"code":200' in reply, reply

    # ---- observation ------------------------------------------------------------------------
    def sample(self):
        pid = self.driver.pid
        rss = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return {"rss_mb": round(rss / 1024, 1), "fds": len(os.listdir("/proc/%d/fd" % pid))}

    def keep_subscriber(self):
        p = self.procs.get("sub")
        if p is None or p.poll() is not None:
            self.start_subscriber()

    # ---- faults -----------------------------------------------------------------------------
    def fault(self, kind):
        t0 = time.time()
        if kind == "broker":
            self.stop("sub")
            self.stop("mosquitto")
            time.sleep(10)  # the outage
            self.start_mosquitto()
            self.start_subscriber()
        elif kind == "devices":
            gone = "%s-%s:%d" % (self.hosts[0], self.hosts[max(0, len(self.hosts) // 10 - 1)], self.mb_port)
            assert self.sim.cmd("fault %s vanish" % gone).startswith("ok")
            time.sleep(20)  # the outage
            assert self.sim.cmd("fault %s none" % gone).startswith("ok")
        elif kind == "control":
            self.admin.cmd("drop")
        elif kind == "reload":
            reply = self.admin.cmd("reload")
            if '"code":200' not in reply:
                print("soak: reload answered %s" % reply[:200])
        self.windows.append((t0, time.time() + SETTLE[kind]))
        print("soak: %s fault at +%.0f s" % (kind, t0 - self.t_start), flush=True)

    def in_window(self, t):
        return any(a <= t <= b for a, b in self.windows)

    def run(self):
        a = self.args
        self.setup()
        wait_for(lambda: os.path.getsize(os.path.join(self.dir, "records-0.log")) > 0, 30, "first records")
        time.sleep(15)  # warm-up: every host connected and polled
        self.t_start = time.time()
        samples = {"start": self.sample()}
        end = self.t_start + a.duration
        every = a.fault_every or max(30.0, min(180.0, a.duration / 4))
        kinds = ["broker", "devices", "control", "reload"]
        next_fault, k, mid_done = self.t_start + every, 0, False
        while time.time() < end:
            now = time.time()
            if not mid_done and now >= self.t_start + a.duration / 2:
                samples["middle"] = self.sample()
                mid_done = True
            if now >= next_fault and now + 40 < end:
                self.fault(kinds[k % len(kinds)])
                k += 1
                next_fault = time.time() + every
            if self.driver.poll() is not None:
                print("soak: the driver ended with status %s" % self.driver.returncode)
                break
            self.keep_subscriber()
            time.sleep(0.5)
        t_end = time.time()
        samples["end"] = self.sample() if self.driver.poll() is None else {}
        t_term = time.time()
        status = self.stop("driver", grace=30)
        term_s = time.time() - t_term
        self.report(samples, t_end, status, term_s)

    def report(self, samples, t_end, status, term_s):
        arrivals = {u: [] for u in self.uids}
        for i in range(self.sub_starts):
            with open(os.path.join(self.dir, "records-%d.log" % i)) as f:
                for line in f:
                    parts = line.split(" ", 1)
                    if len(parts) != 2:
                        continue
                    uid = parts[1].strip()[5:]
                    if uid in arrivals:
                        arrivals[uid].append(float(parts[0]))
        # Healthy intervals: the run minus the fault windows.
        healthy, t = [], self.t_start
        for a, b in sorted(self.windows):
            if a > t:
                healthy.append((t, a))
            t = max(t, b)
        if t < t_end:
            healthy.append((t, t_end))
        healthy_s = sum(b - a for a, b in healthy)
        # Every device is due once in every whole wall-clock second (polls fall due on the second):
        # a second inside a healthy interval counts as delivered when at least one record of
        # the device arrived in it, so a lost record cannot hide behind an extra one elsewhere.
        due, delivered, extra, worst, worst_uid = 0, 0, 0, 0.0, ""
        for uid, at in arrivals.items():
            at.sort()
            seconds = {}
            for x in at:
                seconds[int(x)] = seconds.get(int(x), 0) + 1
            for a, b in healthy:
                for sec in range(int(math.ceil(a)), int(math.floor(b))):
                    due += 1
                    n = seconds.get(sec, 0)
                    if n:
                        delivered += 1
                        extra += n - 1
                inside = [x for x in at if a <= x <= b]
                edges = [a] + inside + [b]
                for x, y in zip(edges, edges[1:]):
                    if y - x > worst:
                        worst, worst_uid = y - x, uid
        print()
        print("soak: %d devices on %d hosts, %.0f s run, %d faults, %.0f s outside fault windows"
              % (len(self.uids), len(self.hosts), t_end - self.t_start, len(self.windows), healthy_s))
        print("device-seconds due %d, with a record %d (%.3f%%) outside fault windows; %d extra records"
              % (due, delivered, 100.0 * delivered / due if due else 0, extra))
        for k in ("start", "middle", "end"):
            print("%-6s RSS %s MB, open descriptors %s" % (k, samples.get(k, {}).get("rss_mb", "-"),
                                                           samples.get(k, {}).get("fds", "-")))
        print("worst poll lateness (gap between records of one device): %.2f s (%s)" % (worst, worst_uid))
        print("SIGTERM: exit status %s after %.2f s" % (status, term_s))
        print("files in %s" % self.dir)

    def cleanup(self):
        for name in list(self.procs):
            self.stop(name)
        if not self.args.keep:
            shutil.rmtree(self.dir, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("duration", nargs="?", type=parse_duration, default=3600.0)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--hosts", type=int, default=200)
    p.add_argument("--devices", type=int, default=1000)
    p.add_argument("--fault-every", type=float, default=0, help="seconds between faults (default: a few minutes)")
    p.add_argument("--keep", action="store_true", help="keep the run directory")
    args = p.parse_args()
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    s = Soak(args)
    try:
        s.run()
    finally:
        s.cleanup()


if __name__ == "__main__":
    main()
