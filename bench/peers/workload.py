#!/usr/bin/python3
"""The polling workload shared by the peer comparison and the AMQP scale run.

    bench/peers/workload.py [--devices N] [--hosts N] [--seconds S] [--warmup S] [--cpu C]
                            [--set KEY=VALUE ...] [--perf FILE] [--build DIR]
                            [--tls [--rounds N]]

Runs build/modbus-driver alone on the workload and prints one line of figures. The workload:
DEVICES devices on HOSTS loopback hosts of modbus-sim (127.0.20.1 upward, unit ids 1..N per
host), each with 30 tags in 3 reads (10 Int16BE holding registers 0-9 scaled 0..1000 to
0..100, 10 UInt32BE at 10-29, 10 FloatBE at 30-49 rounded to 2 places), polled every second;
records go to a private mosquitto (or RabbitMQ with --rabbit), configuration comes from
platform-sim. The driver is pinned to CPU C (default 1); its CPU time comes from /proc.

Figures: CPU-seconds per million values (values = records delivered x 30), records delivered
against due (devices x whole seconds measured), messages per device poll seen on the broker,
RSS, threads, and the p99 of how late a record's "time" stamp is against its whole second
(the poll's lateness plus its three round trips). Standard library only.

--tls: MQTT over TLS beside plain TCP in the same run. mosquitto gets a second listener speaking
TLS with a certificate for 127.0.0.1 signed by a CA made with openssl for the run; each round
runs the driver once over plain TCP and once with mqtt.tls (order alternating by round), and
the table has the medians and the ratio TLS / plain of CPU per value.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TAGS_PER_DEVICE = 30
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port(addr="127.0.0.1"):
    with socket.socket() as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


def wait_for(pred, timeout, what):
    until = time.time() + timeout
    while time.time() < until:
        if pred():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def can_connect(port, addr="127.0.0.1"):
    try:
        socket.create_connection((addr, port), timeout=1).close()
        return True
    except OSError:
        return False


def host_addresses(n):
    """127.0.20.1 upward, skipping .0 and .255 of the last octet."""
    out, third, fourth = [], 20, 1
    while len(out) < n:
        out.append("127.0.%d.%d" % (third, fourth))
        fourth += 1
        if fourth > 250:
            third, fourth = third + 1, 1
    return out


def tags():
    """The 30 tags of every device: three reads by data type."""
    t = []
    for k in range(10):
        t.append({"id": "i%d" % k, "name": "i%d" % k, "area": 3, "offset": k, "dataType": "Int16BE",
                  "tagValue": {"minRaw": 0, "maxRaw": 1000, "minValue": 0, "maxValue": 100}})
    for k in range(10):
        t.append({"id": "u%d" % k, "name": "u%d" % k, "area": 3, "offset": 10 + 2 * k, "dataType": "UInt32BE"})
    for k in range(10):
        t.append({"id": "f%d" % k, "name": "f%d" % k, "area": 3, "offset": 30 + 2 * k, "dataType": "FloatBE",
                  "fixed": 2})
    return t


def config_document(hosts, port, devices, settings=None):
    """One model per host, its devices spread over unit ids 1..per_host; `settings` (a dict) is
    added to every device's own settings."""
    per_host = max(1, devices // len(hosts))
    models, uids = [], []
    for h, ip in enumerate(hosts):
        devs = []
        for u in range(per_host):
            uid = "d%d-%d" % (h, u + 1)
            uids.append(uid)
            devs.append({"id": "n" + uid, "uid": uid,
                         "device": {"settings": dict({"unit": u + 1}, **(settings or {}))}})
        models.append({"id": "m%d" % h,
                       "device": {"settings": {"ip": ip, "port": port, "interval": 1}, "tags": tags()},
                       "devices": devs})
    return models, uids


class Line:
    """A line-based control client (platform-sim's admin port, modbus-sim's control socket)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buf = b""

    def cmd(self, line):
        self.sock.sendall(line.encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("control connection closed")
            self.buf += chunk
        answer, self.buf = self.buf.split(b"\n", 1)
        return answer.decode(errors="replace")


def proc_cpu(pid):
    """User + system CPU seconds of a process (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def proc_wait(pid):
    """Seconds the threads of a process spent runnable but waiting for a CPU (schedstat)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def proc_status(pid):
    rss, threads = 0, 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss / 1024.0, threads


class MqttCounter:
    """A raw MQTT 3.1.1 subscriber on `#`: counts data records per device second and every
    other message, and keeps the lateness of each record's "time" stamp. A thread of its own;
    cheap enough to keep up with 50,000 messages per second."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        # No keep-alive: the subscriber sends nothing after SUBSCRIBE, and a broker drops a client
        # that is silent for 1.5 keep-alive periods; runs of several programs last minutes.
        self.sock.sendall(bytes([0x10, 12, 0, 4]) + b"MQTT" + bytes([4, 2, 0, 0, 0, 0]))
        self.sock.sendall(bytes([0x82, 6, 0, 1, 0, 1]) + b"#" + bytes([0]))
        self.lock = threading.Lock()
        self.counting = False
        self.closed = False
        self.records = 0
        self.others = 0
        self.late_ms = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        buf = b""
        time_re = re.compile(rb'"time":(\d+)\}$')
        while True:
            try:
                chunk = self.sock.recv(1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
                return
            buf += chunk
            pos, n = 0, len(buf)
            recs, others, late = 0, 0, []
            while True:
                if n - pos < 2:
                    break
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
                    tl = (buf[i] << 8) | buf[i + 1]
                    topic = buf[i + 2:i + 2 + tl]
                    if topic.startswith(b"data/"):
                        recs += 1
                        m = time_re.search(buf, i + 2 + tl, i + length)
                        if m:
                            late.append(int(m.group(1)) % 1000)
                    else:
                        others += 1
                pos = i + length
            buf = buf[pos:]
            if self.counting:
                with self.lock:
                    self.records += recs
                    self.others += others
                    self.late_ms.extend(late)

    def start(self):
        with self.lock:
            self.records, self.others, self.late_ms = 0, 0, []
            self.counting = True

    def stop(self):
        if self.closed:
            raise RuntimeError("the broker closed the counting subscriber's connection")
        with self.lock:
            self.counting = False
            return self.records, self.others, list(self.late_ms)


class Processes:
    """Child processes by name, each in a session of its own with its output in self.dir/NAME.log.
    Users set self.dir and self.procs (a dict)."""

    def spawn(self, name, argv, cwd=None, log=None, env=None):
        out = open(log or os.path.join(self.dir, name + ".log"), "wb")
        self.procs[name] = subprocess.Popen(argv, cwd=cwd or self.dir, stdout=out, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL, start_new_session=True, env=env)
        return self.procs[name]

    def stop(self, name, grace=10):
        p = self.procs.pop(name, None)
        if not p or p.poll() is not None:
            return p.returncode if p else None
        os.killpg(p.pid, signal.SIGTERM)
        try:
            return p.wait(grace)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            return p.wait()


class Chain(Processes):
    """mosquitto, modbus-sim and platform-sim on loopback; programs under test come and go."""

    def __init__(self, build, devices, hosts, rabbit=False, tls=False):
        self.tls = tls
        self.build = os.path.abspath(build)
        self.dir = tempfile.mkdtemp(prefix="workload-")
        self.procs = {}
        self.devices_n = devices
        self.hosts = host_addresses(hosts)
        self.rabbit = rabbit

    def start(self):
        for prog in ("modbus-driver", "modbus-sim", "platform-sim"):
            if not os.access(os.path.join(self.build, prog), os.X_OK):
                sys.exit("workload: %s/%s is missing; build it first" % (self.build, prog))
        self.mq_port = free_port()
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n"
                    "log_type error\nmax_queued_messages 100000\n" % self.mq_port)
            if self.tls:
                self.make_certs()
                self.mq_tls_port = free_port()
                f.write("listener %d 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n" %
                        (self.mq_tls_port, self.ca, os.path.join(self.dir, "server.pem"),
                         os.path.join(self.dir, "server.key")))
        self.spawn("mosquitto", ["/usr/sbin/mosquitto", "-c", conf])
        wait_for(lambda: can_connect(self.mq_port), 10, "mosquitto")
        if self.tls:
            wait_for(lambda: can_connect(self.mq_tls_port), 10, "mosquitto's TLS listener")

        self.mb_port = free_port(self.hosts[0])
        spec = ",".join(self.hosts)
        self.spawn("modbus-sim", [os.path.join(self.build, "modbus-sim"), "--hosts", spec, "--port",
                                  str(self.mb_port), "--gen", "ramp", "--size", "100"])
        log = os.path.join(self.dir, "modbus-sim.log")
        wait_for(lambda: "ready" in open(log).read(), 60, "modbus-sim")
        self.sim = Line(int(re.search(r"control 127\.0\.0\.1:(\d+)", open(log).read()).group(1)))

        models, self.uids = config_document(self.hosts, self.mb_port, self.devices_n)
        self.config = os.path.join(self.dir, "config.json")
        with open(self.config, "w") as f:
            json.dump(models, f)
        pf = os.path.join(self.dir, "platform.ports")
        self.spawn("platform-sim", [os.path.join(self.build, "platform-sim"), "--port", "0", "--port-file", pf,
                                    "--config", self.config])
        wait_for(lambda: os.path.exists(pf) and os.path.getsize(pf) > 0, 10, "platform-sim")
        self.platform_port, admin_port = map(int, open(pf).read().split())
        self.admin = Line(admin_port)

    def config_with(self, settings, name):
        """The workload's configuration with `settings` added to every device's, written to
        self.dir/NAME; its path."""
        models, _ = config_document(self.hosts, self.mb_port, self.devices_n, settings)
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(models, f)
        return path

    def serve_config(self, path):
        """platform-sim serves the configuration at `path` from now on."""
        answer = self.admin.cmd("config " + path)
        if not answer.startswith("ok"):
            raise RuntimeError("platform-sim refused the configuration: " + answer)

    def make_certs(self):
        """A CA and a server certificate for 127.0.0.1 signed by it."""
        d = self.dir
        with open(os.path.join(d, "server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run = lambda *argv: subprocess.run(argv, cwd=d, check=True, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=bench CA",
            "-keyout", "ca.key", "-out", "ca.pem")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
            "-out", "server.csr")
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
        self.ca = os.path.join(d, "ca.pem")

    def tls_env(self):
        """The driver's settings for MQTT over TLS to the chain's TLS listener."""
        return {"MQTT.PORT": str(self.mq_tls_port), "MQTT.TLS": "true", "MQTT.CAFILE": self.ca}

    def driver_settings(self, extra):
        text = ("host: 127.0.0.1\nport: %d\ncredentials:\n  ak: bench\n  sk: bench\n"
                "driver:\n  id: drv-bench\n  name: bench\n  distributed: \"false\"\n  timeout: 5\n"
                "mqtt:\n  host: 127.0.0.1\n  port: %d\n  username: bench\n  password: \"\"\n"
                "log:\n  level: info\n" % (self.platform_port, self.mq_port))
        return text

    def start_driver(self, cpu, env_extra=None, rabbit_port=None, build=None):
        """Starts modbus-driver of `build` (default: the chain's) and has the platform start it."""
        run = os.path.join(self.dir, "run")
        shutil.rmtree(run, ignore_errors=True)
        os.makedirs(os.path.join(run, "etc"))
        with open(os.path.join(run, "etc", "config.yaml"), "w") as f:
            f.write(self.driver_settings(None))
        env = dict(os.environ)
        if rabbit_port:
            env.update({"DRIVER.SENDMETHOD": "rabbit", "RABBIT.HOST": "127.0.0.1", "RABBIT.PORT": str(rabbit_port)})
        env.update(env_extra or {})
        argv = [os.path.join(os.path.abspath(build or self.build), "modbus-driver")]
        if cpu is not None:
            argv = ["taskset", "-c", str(cpu)] + argv
        # The platform's counter of control connections only grows: a restarted driver is the next one.
        stats = self.admin.cmd("stats")
        seen = json.loads(stats[stats.index("{"):])["connections"]
        p = self.spawn("driver", argv, cwd=run, log=os.path.join(self.dir, "driver.log"), env=env)
        answer = self.admin.cmd("wait connections %d 20" % (seen + 1))
        assert answer.startswith("ok"), "driver did not connect: " + answer
        # The previous driver's going may not have been noticed yet: ask until this one answers.
        until = time.time() + 20
        while True:
            reply = self.admin.cmd("start")
            if '"code":200' in reply:
                return p
            assert time.time() < until and p.poll() is None, reply
            time.sleep(0.1)

    def cleanup(self, keep=False):
        for name in list(self.procs):
            self.stop(name)
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)


def measure(pid, counter, seconds, devices):
    """Figures of one program over `seconds` of steady running."""
    c0, w0, t0 = proc_cpu(pid), proc_wait(pid), time.time()
    counter.start()
    time.sleep(seconds)
    records, others, late = counter.stop()
    c1, w1, t1 = proc_cpu(pid), proc_wait(pid), time.time()
    rss, threads = proc_status(pid)
    late.sort()
    due = devices * (t1 - t0)
    return {
        "cpu_s": c1 - c0,
        "cpu_share": (c1 - c0) / (t1 - t0),  # of one CPU
        "wait_share": (w1 - w0) / (t1 - t0),  # runnable, but the CPU was busy with others
        "cpu_per_mvalue": (c1 - c0) / (records * TAGS_PER_DEVICE) * 1e6 if records else float("inf"),
        "records": records,
        "due": due,
        "delivered": records / due if due else 0,
        "msgs_per_poll": (records + others) / records if records else 0,
        "rss_mb": rss,
        "threads": threads,
        "p99_late_ms": late[int(0.99 * (len(late) - 1))] if late else None,
    }


def fmt_row(name, r):
    late = "-" if r["p99_late_ms"] is None else "%d" % r["p99_late_ms"]
    return ("%-28s %8.3f %9.1f%% %8.1f %7d %6.2f %8s" %
            (name, r["cpu_per_mvalue"], 100 * r["delivered"], r["rss_mb"], r["threads"], r["msgs_per_poll"], late))


HEADER = "%-28s %8s %10s %8s %7s %6s %8s" % ("program", "CPU-s/Mv", "delivered", "RSS MB", "threads", "msg/p",
                                           "p99 ms")


def compare_tls(a, chain):
    """Plain TCP and TLS runs of the driver, alternating; medians and the CPU ratio."""
    import statistics
    base = dict(kv.split("=", 1) for kv in a.set)
    runs = {"plain": [], "tls": []}
    for r in range(a.rounds):
        for kind in (("plain", "tls") if r % 2 == 0 else ("tls", "plain")):
            env = dict(base)
            if kind == "tls":
                env.update(chain.tls_env())
            drv = chain.start_driver(a.cpu, env)
            time.sleep(a.warmup)
            runs[kind].append(measure(drv.pid, MqttCounter(chain.mq_port), a.seconds, len(chain.uids)))
            chain.stop("driver")
            print("round %d %-5s %.3f CPU-s/Mv, %.1f%% delivered" %
                  (r + 1, kind, runs[kind][-1]["cpu_per_mvalue"], 100 * runs[kind][-1]["delivered"]), flush=True)
    med = {k: {f: statistics.median(x[f] for x in v) if all(x[f] is not None for x in v) else None
               for f in v[0]} for k, v in runs.items()}
    print(HEADER)
    print(fmt_row("modbus-driver, plain TCP", med["plain"]))
    print(fmt_row("modbus-driver, mqtt.tls", med["tls"]))
    print("CPU per value, TLS / plain: %.2f" % (med["tls"]["cpu_per_mvalue"] / med["plain"]["cpu_per_mvalue"]))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--devices", type=int, default=1000)
    p.add_argument("--hosts", type=int, default=200)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--warmup", type=float, default=8)
    p.add_argument("--cpu", type=int, default=1)
    p.add_argument("--set", action="append", default=[], help="environment override KEY=VALUE for the driver")
    p.add_argument("--perf", help="record a perf profile (call graphs) of the measured seconds to FILE")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--tls", action="store_true", help="MQTT over TLS beside plain TCP, ratio of CPU per value")
    p.add_argument("--rounds", type=int, default=2, help="rounds of the --tls comparison")
    a = p.parse_args()
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    chain = Chain(a.build, a.devices, a.hosts, tls=a.tls)
    if a.tls:
        try:
            chain.start()
            compare_tls(a, chain)
        finally:
            chain.cleanup(a.keep)
        return
    try:
        chain.start()
        counter = MqttCounter(chain.mq_port)
        env = dict(kv.split("=", 1) for kv in a.set)
        drv = chain.start_driver(a.cpu, env)
        time.sleep(a.warmup)
        perf = None
        if a.perf:
            perf = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-g", "-p", str(drv.pid), "-o", a.perf],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = measure(drv.pid, counter, a.seconds, len(chain.uids))
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        print(HEADER)
        print(fmt_row("modbus-driver", r))
    finally:
        chain.cleanup(a.keep)


if __name__ == "__main__":
    main()
