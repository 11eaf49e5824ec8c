#!/usr/bin/python3
"""Chaos run of the way out: store-and-forward through a link that keeps failing, and a broker restart.

    bench/chaos/chaos.py [--broker mqtt|amqp|both] [--minutes 10] [--devices 1000] [--hosts 200]
                         [--build DIR] [--seed N] [--keep]

The workload of bench/peers/workload.py (DEVICES devices on HOSTS modbus-sim hosts, 30 tags each,
polled every second, configuration from platform-sim) with store-and-forward on
(buffer.memoryMB 64, buffer.dir in the run's directory, buffer.diskMB 512) and build/impair-proxy
between the driver and the broker. Once per broker:
  mqtt  records at QoS 1 to a mosquitto with persistence on; a raw subscriber of this script with
        a persistent session (fixed client id, clean session false, QoS 1 on data/#) writes
        "uid time" of every record to a file before it acknowledges it, and connects again
        whenever the broker goes away;
  amqp  driver.sendMethod "rabbit" with publisher confirms (rabbit.confirm default) to a private
        RabbitMQ; bench_amqp_count consumes a durable quorum queue bound to data.# (declared
        before the driver starts, so it keeps what it took across the restart), writes the same
        lines and acknowledges after writing.
For MINUTES minutes a fault hits the proxied link every 20-60 s (random, from --seed), in turn:
cut (close), cut with a reset, upstream stalled 5-15 s, black hole on every connection 5-15 s
(then cut, as a NAT that forgot the flow would), 50-150 ms delay both ways for 20-40 s, a rate
cap for 20-40 s; and once, around the middle, the broker restarts (SIGTERM, start again). A line
is printed per fault as it happens.

At the end every impairment is cleared, the devices vanish (no new records), and the run waits
until the driver's buffer is empty (modbus_driver_buffer_records 0) and arrivals stop growing;
then it reads modbus_driver_records_published_total per device and stops the driver with SIGTERM.
Printed per broker: records published, distinct records arrived (uid and "time"), missing
(published minus distinct arrived, per device; with the first few gaps in a device's arrivals),
duplicates (arrivals beyond the first), per-device order violations (first arrivals whose "time"
is before one that arrived earlier), the driver's RSS at start, every minute and at the end, the
buffer's dropped/rejected counters, and how SIGTERM ended the driver. Exit status 1 when anything
is missing or out of order. Standard library only; every process started is stopped on the way
out; --keep keeps the run directories (driver log, arrivals, scrapes).
"""
import argparse
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "peers"))
sys.path.insert(0, os.path.join(ROOT, "bench", "amqp"))
import workload  # noqa: E402  (the chain's helpers)
from scale import RABBIT_PASS, RABBIT_USER, RabbitBroker  # noqa: E402

BUFFER_MB, DISK_MB = 64, 512
SUB_ID = "chaos-sub"


def log(msg):
    print("chaos: " + msg, flush=True)


class MqttRecorder:
    """A raw MQTT 3.1.1 subscriber with a persistent session: QoS 1 on data/#, every record's
    "uid time" written (and flushed) to a file before its PUBACK goes out; connects again every
    200 ms while the broker is away."""

    def __init__(self, port, path):
        self.port, self.out = port, open(path, "ab")
        self.stopping = False
        self.connects = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        cid = SUB_ID.encode()
        # Clean session off, no keep-alive (the broker would drop a silent client).
        body = b"\x00\x04MQTT\x04\x00\x00\x00" + len(cid).to_bytes(2, "big") + cid
        s.sendall(bytes([0x10, len(body)]) + body)
        ack = b""
        while len(ack) < 4:
            chunk = s.recv(4 - len(ack))
            if not chunk:
                raise OSError("closed before CONNACK")
            ack += chunk
        if ack[0] != 0x20 or ack[3] != 0:
            raise OSError("CONNACK %r" % ack)
        topic = b"data/#"
        sub = b"\x00\x01" + len(topic).to_bytes(2, "big") + topic + b"\x01"
        s.sendall(bytes([0x82, len(sub)]) + sub)
        s.settimeout(None)
        self.connects += 1
        return s

    def run(self):
        uid_re = re.compile(rb'"uid":"([^"]*)"')
        time_re = re.compile(rb'"time":(\d+)\}\s*$')
        while not self.stopping:
            try:
                s = self.connect()
            except OSError:
                time.sleep(0.2)
                continue
            buf = b""
            try:
                while not self.stopping:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    buf += chunk
                    pos, n, acks, lines = 0, len(buf), [], []
                    while n - pos >= 2:
                        mult, length, i = 1, 0, pos + 1
                        while i < n:
                            b = buf[i]
                            length += (b & 127) * mult
                            mult *= 128
                            i += 1
                            if not b & 128:
                                break
                        else:
                            break
                        if i + length > n:
                            break
                        if buf[pos] >> 4 == 3:
                            qos = (buf[pos] >> 1) & 3
                            tl = (buf[i] << 8) | buf[i + 1]
                            at = i + 2 + tl
                            if qos:
                                acks.append(b"\x40\x02" + buf[at:at + 2])
                                at += 2
                            payload = buf[at:i + length]
                            u, t = uid_re.search(payload), time_re.search(payload)
                            lines.append(b"%s %s\n" % (u.group(1) if u else b"?", t.group(1) if t else b"-1"))
                        pos = i + length
                    buf = buf[pos:]
                    if lines:
                        self.out.write(b"".join(lines))
                        self.out.flush()
                    if acks:
                        s.sendall(b"".join(acks))
            except OSError:
                pass
            s.close()

    def close(self):
        self.stopping = True
        self.out.flush()


class Run(workload.Processes):
    """One broker's chaos run on a chain of its own."""

    def __init__(self, args, kind, rng):
        self.a, self.kind, self.rng = args, kind, rng
        self.chain = workload.Chain(args.build, args.devices, args.hosts, rabbit=(kind == "amqp"))
        self.dir = self.chain.dir
        self.procs = self.chain.procs
        self.broker = None
        self.recorder = None
        self.counter = None
        self.mq_starts = 0
        self.arrivals = os.path.join(self.dir, "arrivals.log")
        self.rss = []  # (seconds into the run, MB)
        self.windows = []  # [start, end, what] of each fault
        self.driver_ended = None

    # ---- peers -----------------------------------------------------------------------------
    def start_mosquitto(self):
        conf = os.path.join(self.dir, "mosquitto-chaos.conf")
        store = os.path.join(self.dir, "mosquitto-store") + "/"
        os.makedirs(store, exist_ok=True)
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nuser root\npersistence true\n"
                    "persistence_location %s\nmax_queued_messages 0\nmax_inflight_messages 100\n"
                    "log_type error\nlog_type warning\nlog_type notice\n" % (self.chain.mq_port, store))
        self.spawn("mosquitto", ["/usr/sbin/mosquitto", "-c", conf],
                   log=os.path.join(self.dir, "mosquitto-%d.log" % self.mq_starts))
        self.mq_starts += 1
        workload.wait_for(lambda: workload.can_connect(self.chain.mq_port), 20, "mosquitto")

    def start_proxy(self, target_port):
        p = subprocess.Popen([os.path.join(os.path.abspath(self.a.build), "impair-proxy"), "--target",
                              "127.0.0.1:%d" % target_port], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=open(os.path.join(self.dir, "proxy.log"), "wb"), text=True,
                             start_new_session=True)
        self.procs["proxy"] = p
        first = p.stdout.readline().split()
        if len(first) != 2 or first[0] != "port":
            raise RuntimeError("impair-proxy did not start: %r" % first)
        return int(first[1])

    def proxy(self, line):
        p = self.procs["proxy"]
        p.stdin.write(line + "\n")
        p.stdin.flush()
        answer = p.stdout.readline().strip()
        if answer != "ok" and not answer.startswith("accepted"):
            raise RuntimeError("impair-proxy: %s: %s" % (line, answer))
        return answer

    def start_counter(self):
        prog = os.path.join(os.path.abspath(self.a.build), "bench", "amqp", "bench_amqp_count")
        p = subprocess.Popen([prog, "--port", str(self.broker.port), "--user", RABBIT_USER, "--password", RABBIT_PASS,
                              "--exchange", "data", "--key", "data.#", "--queue", "chaos", "--out", self.arrivals],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=open(os.path.join(self.dir, "counter.log"), "wb"), text=True,
                             start_new_session=True)
        self.procs["counter"] = p
        if p.stdout.readline().strip() != "ready":
            raise RuntimeError("bench_amqp_count did not start; see counter.log")
        # Its progress lines go nowhere; only the file counts.
        threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()

    def setup(self):
        b = os.path.abspath(self.a.build)
        for prog in ("modbus-driver", "modbus-sim", "platform-sim", "impair-proxy",
                     os.path.join("bench", "amqp", "bench_amqp_count")):
            if not os.access(os.path.join(b, prog), os.X_OK):
                sys.exit("chaos: %s/%s is missing; build it first" % (b, prog))
        self.chain.start()
        self.metrics_port = workload.free_port()
        env = {"BUFFER.MEMORYMB": str(BUFFER_MB), "BUFFER.DIR": os.path.join(self.dir, "buffer"),
               "BUFFER.DISKMB": str(DISK_MB), "METRICS.LISTEN": "127.0.0.1:%d" % self.metrics_port}
        if self.kind == "mqtt":
            # The chain's mosquitto forgets on restart; this one keeps sessions and messages.
            self.stop("mosquitto")
            self.start_mosquitto()
            self.recorder = MqttRecorder(self.chain.mq_port, self.arrivals)
            workload.wait_for(lambda: self.recorder.connects > 0, 10, "the subscriber")
            env["MQTT.PORT"] = str(self.start_proxy(self.chain.mq_port))
            self.driver = self.chain.start_driver(None, env)
        else:
            self.broker = RabbitBroker()
            self.start_counter()
            proxy_port = self.start_proxy(self.broker.port)
            self.driver = self.chain.start_driver(None, env, rabbit_port=proxy_port)

    # ---- observation ------------------------------------------------------------------------
    def scrape(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.metrics_port, timeout=10) as r:
            return r.read().decode()

    def metric(self, text, name):
        total = 0.0
        for m in re.finditer(r"^%s(?:\{[^}]*\})? (\S+)$" % re.escape(name), text, re.M):
            total += float(m.group(1))
        return total

    def sample_rss(self):
        if self.driver.poll() is None:
            self.rss.append((time.time() - self.t0, workload.proc_status(self.driver.pid)[0]))

    def arrived_bytes(self):
        try:
            return os.path.getsize(self.arrivals)
        except OSError:
            return 0

    def wait_until(self, t):
        """Sleeps until t, sampling RSS every minute and watching the driver."""
        while time.time() < t:
            if time.time() >= self.next_rss:
                self.sample_rss()
                self.next_rss += 60
            if self.driver.poll() is not None and self.driver_ended is None:
                self.driver_ended = self.driver.returncode
                log("the driver ended with status %s" % self.driver.returncode)
            time.sleep(0.2)

    # ---- faults -----------------------------------------------------------------------------
    def fault(self, what):
        r = self.rng
        at = time.time() - self.t0

        def say(text):
            self.windows.append([time.time(), None, text])
            log("%s +%5.0f s  %s" % (self.kind, at, text))

        if what == "cut":
            say("cut")
            self.proxy("cut")
        elif what == "cut-reset":
            say("cut reset")
            self.proxy("cut reset")
        elif what == "stall":
            d = r.uniform(5, 15)
            say("stall up for %.1f s" % d)
            self.proxy("stall up on")
            self.wait_until(time.time() + d)
            self.proxy("stall up off")
        elif what == "blackhole":
            d = r.uniform(5, 15)
            say("blackhole all for %.1f s, then cut" % d)
            self.proxy("blackhole on all")
            self.wait_until(time.time() + d)
            self.proxy("blackhole off")
            self.proxy("cut")
        elif what == "delay":
            ms, d = r.randint(50, 150), r.uniform(20, 40)
            say("delay both %d ms for %.1f s" % (ms, d))
            self.proxy("delay both %d" % ms)
            self.wait_until(time.time() + d)
            self.proxy("delay both 0")
        elif what == "rate":
            cap, d = r.randint(100, 400) * 1000, r.uniform(20, 40)
            say("rate both %d B/s for %.1f s" % (cap, d))
            self.proxy("rate both %d" % cap)
            self.wait_until(time.time() + d)
            self.proxy("rate both 0")
        elif what == "restart":
            t = time.time()
            if self.kind == "mqtt":
                say("broker restart (mosquitto, SIGTERM)")
                self.stop("mosquitto", grace=30)
                time.sleep(5)  # the outage
                self.start_mosquitto()
            else:
                say("broker restart (RabbitMQ, SIGTERM)")
                self.broker.restart()
            log("%s         broker back after %.1f s" % (self.kind, time.time() - t))
        self.windows[-1][1] = time.time()

    def run(self):
        a = self.a
        self.setup()
        workload.wait_for(lambda: self.arrived_bytes() > 0, 60, "first records")
        self.t0 = time.time()
        self.next_rss = self.t0
        log("%s: %d devices on %d hosts, driver pid %d, faults for %g minutes, files in %s" %
            (self.kind, len(self.chain.uids), len(self.chain.hosts), self.driver.pid, a.minutes, self.dir))
        self.wait_until(self.t0 + 0.5)
        end = self.t0 + a.minutes * 60
        kinds = ["cut", "cut-reset", "stall", "blackhole", "delay", "rate"]
        k, restarted, faults = 0, False, 0
        while self.driver_ended is None:
            nxt = time.time() + self.rng.uniform(20, 60)
            if nxt >= end:
                break
            self.wait_until(nxt)
            if self.driver_ended is not None:
                break
            if not restarted and time.time() >= self.t0 + a.minutes * 30:
                self.fault("restart")
                restarted = True
            else:
                self.fault(kinds[k % len(kinds)])
                k += 1
            faults += 1
        if not restarted and self.driver_ended is None:
            self.fault("restart")
            faults += 1
        self.wait_until(end)
        self.faults = faults
        return self.finish()

    def finish(self):
        self.proxy("clear")
        t_fault_end = time.time()
        log("%s: faults over after %.0f s; draining" % (self.kind, t_fault_end - self.t0))
        # No new records from here: every device vanishes.
        hosts = self.chain.hosts
        spec = "%s-%s:%d" % (hosts[0], hosts[-1], self.chain.mb_port)
        answer = self.chain.sim.cmd("fault %s vanish" % spec)
        if not answer.startswith("ok"):
            log("modbus-sim: %s" % answer)
        last, stable_since, buffered = -1, time.time(), -1
        deadline = time.time() + 900
        while time.time() < deadline and self.driver.poll() is None:
            self.wait_until(time.time() + 1)
            size = self.arrived_bytes()
            if size != last:
                last, stable_since = size, time.time()
            try:
                buffered = self.metric(self.scrape(), "modbus_driver_buffer_records")
            except OSError:
                buffered = -1
            if buffered == 0 and time.time() - stable_since >= 15:
                break
        drain_s = time.time() - t_fault_end
        metrics = self.scrape() if self.driver.poll() is None else ""
        with open(os.path.join(self.dir, "metrics-end.txt"), "w") as f:
            f.write(metrics)
        published = {}
        for m in re.finditer(r'^modbus_driver_records_published_total\{[^}]*uid="([^"]+)"[^}]*\} (\S+)$',
                             metrics, re.M):
            published[m.group(1)] = published.get(m.group(1), 0) + int(float(m.group(2)))
        self.sample_rss()
        t = time.time()
        status = self.stop("driver", grace=60)
        term_s = time.time() - t
        # What arrived is final once the driver is gone: let the consumer write the last lines.
        time.sleep(2)
        if self.recorder:
            self.recorder.close()
        if "counter" in self.procs:
            p = self.procs.pop("counter")
            p.stdin.close()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        return self.report(published, metrics, status, term_s, drain_s, buffered)

    def report(self, published, metrics, status, term_s, drain_s, buffered):
        seen = {}
        first_order = {}
        total, violations, viol_examples = 0, 0, []
        with open(self.arrivals) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 2:
                    continue
                uid, t = parts[0], int(parts[1])
                total += 1
                s = seen.setdefault(uid, set())
                if t in s:
                    continue
                s.add(t)
                hi = first_order.get(uid, -1)
                if t < hi:
                    violations += 1
                    if len(viol_examples) < 5:
                        viol_examples.append("%s %d after %d" % (uid, t, hi))
                else:
                    first_order[uid] = t
        distinct = sum(len(s) for s in seen.values())
        coverage, dips = self.coverage(seen)
        missing, missing_dev, gaps = 0, 0, []
        for uid in self.chain.uids:
            n = published.get(uid, 0) - len(seen.get(uid, ()))
            if n > 0:
                missing += n
                missing_dev += 1
                times = sorted(seen.get(uid, ()))
                for x, y in zip(times, times[1:]):
                    if y - x > 1500 and len(gaps) < 8:
                        gaps.append("%s: nothing between %d and %d (%.1f s)" % (uid, x, y, (y - x) / 1000))
        extra = sum(max(0, len(seen.get(u, ())) - published.get(u, 0)) for u in self.chain.uids)
        pub = sum(published.values())
        rss = [mb for _, mb in self.rss]
        k = self.kind
        print()
        print("%s: %d devices on %d hosts, %g minutes of faults (%d faults), drained in %.0f s"
              % (k, len(self.chain.uids), len(self.chain.hosts), self.a.minutes, self.faults, drain_s))
        print("%s: records published (modbus_driver_records_published_total) %d" % (k, pub))
        print("%s: distinct records arrived %d (%d arrivals)" % (k, distinct, total))
        print("%s: missing %d on %d devices" % (k, missing, missing_dev))
        for g in gaps:
            print("%s:   %s" % (k, g))
        print("%s: arrived but not counted as published %d" % (k, extra))
        print("%s: duplicates %d" % (k, total - distinct))
        print("%s: per-device order violations %d%s" % (k, violations,
                                                       (" (" + "; ".join(viol_examples) + ")") if viol_examples else ""))
        print("%s: device-seconds from first to last record %d, with a record %d (%.2f%%)" % ((k,) + coverage))
        for d in dips:
            print("%s:   %s" % (k, d))
        print("%s: RSS MB start %.1f, every minute %s, end %.1f; max %.1f" %
              (k, rss[0] if rss else 0, " ".join("%.0f" % x for x in rss[1:-1]), rss[-1] if rss else 0,
               max(rss) if rss else 0))
        print("%s: buffer records at end %s, dropped %d, rejected %d" %
              (k, "%d" % buffered if buffered >= 0 else "?", self.metric(metrics, "modbus_driver_buffer_dropped_total"),
               self.metric(metrics, "modbus_driver_buffer_rejected_total")))
        print("%s: SIGTERM: exit status %s after %.2f s%s" %
              (k, status, term_s, "" if self.driver_ended is None else
               " (the driver had ended by itself with %s)" % self.driver_ended))
        print("%s: files in %s" % (k, self.dir), flush=True)
        return missing == 0 and violations == 0 and self.driver_ended is None and pub > 0

    def coverage(self, seen):
        """Polls made: of every device's whole seconds from the first record of the run to the
        last, how many have a record (by its "time"); and the stretches of seconds in which
        fewer than 99 % of the devices have one, beside the fault that was on then."""
        per = {}
        for uid, times in seen.items():
            for t in times:
                per.setdefault(t // 1000, set()).add(uid)
        if not per:
            return (0, 0, 0.0), []
        lo, hi = min(per) + 1, max(per) - 1  # the first and last seconds are partial
        if hi < lo:
            return (0, 0, 0.0), []
        n = len(self.chain.uids)
        due = n * (hi - lo + 1)
        have = sum(len(per.get(sec, ())) for sec in range(lo, hi + 1))
        runs = []
        for sec in range(lo, hi + 1):
            c = len(per.get(sec, ()))
            if c < 0.99 * n:
                if runs and runs[-1][1] == sec - 1:
                    runs[-1][1] = sec
                    runs[-1][2] += c
                else:
                    runs.append([sec, sec, c])
        dips = []
        for a, b, c in runs:
            faults = [w[2] for w in self.windows if w[0] - 1 <= b + 1 and (w[1] or w[0]) + 1 >= a]
            dips.append("+%.0f..+%.0f s (%d s): %.0f%% of the device-seconds have a record; fault: %s" %
                        (a - self.t0, b + 1 - self.t0, b - a + 1, 100.0 * c / (n * (b - a + 1)),
                         "; ".join(faults) if faults else "none"))
        return (due, have, 100.0 * have / due), dips

    def cleanup(self):
        if self.recorder:
            self.recorder.close()
        for name in list(self.procs):
            p = self.procs[name]
            if getattr(p, "stdin", None) and name in ("proxy", "counter"):
                try:
                    p.stdin.close()
                except OSError:
                    pass
            self.stop(name)
        if self.broker:
            self.broker.stop()
        if not self.a.keep:
            shutil.rmtree(self.dir, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--broker", choices=("mqtt", "amqp", "both"), default="both")
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--devices", type=int, default=1000)
    p.add_argument("--hosts", type=int, default=200)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--keep", action="store_true", help="keep the run directories")
    a = p.parse_args()
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rng = random.Random(a.seed)
    ok = True
    for kind in (("mqtt", "amqp") if a.broker == "both" else (a.broker,)):
        r = Run(a, kind, rng)
        try:
            ok = r.run() and ok
        finally:
            r.cleanup()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
