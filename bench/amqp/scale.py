#!/usr/bin/python3
"""The AMQP scale run: the whole driver publishing its records to RabbitMQ, beside the MQTT path.

    bench/amqp/scale.py [--devices 3000,10000] [--hosts 600,2000] [--seconds S] [--warmup S]
                        [--rounds R] [--cpu C] [--variants V,...] [--build DIR] [--pipeline N]
                        [--set KEY=VALUE ...]

Runs modbus-driver on the polling workload of bench/peers/workload.py (DEVICES devices on HOSTS
loopback hosts, 30 tags in 3 reads each, polled every second; with --pipeline N every device has
"pipeline": N, up to N requests in flight per host connection). Each variant is a way out:
  amqp             driver.sendMethod "rabbit" to a private RabbitMQ (user and password "bench"),
                   publisher confirms on (the default);
  amqp-unconfirmed the same with rabbit.confirm false;
  mqtt             the chain's mosquitto, QoS 0 (the default way out), counted by a raw
                   subscriber on "#".
A variant may name the build directory of its driver: "amqp@build-before" (default: --build).
For AMQP a consumer (bench_amqp_count) declares the topic exchange "data" before the driver
starts, binds a queue with "data.#" and counts the records as they arrive. The variants take
turns on the same chain, interleaved for R rounds. The driver is pinned to CPU C (default 1);
its CPU time, RSS and threads come from /proc.

Figures per run and medians per variant: CPU-seconds per million values (values = records
delivered x 30), records delivered against due (devices x seconds measured), RSS, threads, and
the p99 of how late a record's "time" stamp is within its second; beside them the records
delivered per second and, side by side, the cores each process of the run used meanwhile: the
driver, the broker (mosquitto or RabbitMQ's Erlang VM), the simulators (modbus-sim), the
platform (platform-sim) and the counting subscriber, and the machine's busy cores of all it has,
so that a shortfall is placed where it belongs: a driver short of its records below a core with
the broker or the simulators at theirs is not the one to blame. Standard library only.
"""
import argparse
import filecmp
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "peers"))
import workload  # noqa: E402  (shared with the peer comparison; not ours to edit)

RABBIT_USER = RABBIT_PASS = "bench"


class RabbitBroker:
    """A private RabbitMQ with an epmd of its own, started as the test peers are."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="amqp-scale-")
        self.port = workload.free_port()
        epmd_port = workload.free_port()
        dist_port = workload.free_port()
        os.makedirs(os.path.join(self.dir, "mnesia"))
        os.makedirs(os.path.join(self.dir, "log"))
        with open(os.path.join(self.dir, "enabled_plugins"), "w") as f:
            f.write("[].\n")
        with open(os.path.join(self.dir, "rabbitmq.conf"), "w") as f:
            f.write("loopback_users = none\ndefault_user = %s\ndefault_pass = %s\nlog.console = false\n"
                    % (RABBIT_USER, RABBIT_PASS))
        self.node = "scale%d@localhost" % os.getpid()
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.dir,
            "ERL_EPMD_PORT": str(epmd_port),
            "RABBITMQ_NODENAME": self.node,
            "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1",
            "RABBITMQ_NODE_PORT": str(self.port),
            "RABBITMQ_DIST_PORT": str(dist_port),
            "RABBITMQ_MNESIA_BASE": os.path.join(self.dir, "mnesia"),
            "RABBITMQ_LOG_BASE": os.path.join(self.dir, "log"),
            "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(self.dir, "enabled_plugins"),
            "RABBITMQ_CONFIG_FILE": os.path.join(self.dir, "rabbitmq"),
        })
        self.procs = []
        log = open(os.path.join(self.dir, "epmd.log"), "wb")
        self.procs.append(subprocess.Popen(["/usr/bin/epmd", "-port", str(epmd_port), "-address", "127.0.0.1"],
                                           env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                           start_new_session=True))
        workload.wait_for(lambda: workload.can_connect(epmd_port), 10, "epmd")
        log = open(os.path.join(self.dir, "server.log"), "wb")
        self.procs.append(subprocess.Popen(["/usr/lib/rabbitmq/bin/rabbitmq-server"], env=self.env, stdout=log,
                                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                           start_new_session=True))
        workload.wait_for(lambda: workload.can_connect(self.port), 120, "rabbitmq-server")

    def beam_pid(self):
        """The Erlang VM of the broker: the beam.smp process in the server's session."""
        sid = self.procs[1].pid
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % d) as f:
                    head, rest = f.read().rsplit(")", 1)
            except OSError:
                continue
            if head.endswith("(beam.smp") and int(rest.split()[3]) == sid:
                return int(d)
        return None

    def restart(self):
        """Stops the server with SIGTERM (it shuts down in order) and starts it again on the same
        node, port and data: durable queues come back."""
        p = self.procs[1]
        os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        workload.wait_for(lambda: not workload.can_connect(self.port), 30, "rabbitmq-server to go")
        log = open(os.path.join(self.dir, "server.log"), "ab")
        self.procs[1] = subprocess.Popen(["/usr/lib/rabbitmq/bin/rabbitmq-server"], env=self.env, stdout=log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         start_new_session=True)
        workload.wait_for(lambda: workload.can_connect(self.port), 120, "rabbitmq-server")

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class RabbitCounter:
    """bench_amqp_count as a subprocess, with the start/stop interface workload.measure uses."""

    def __init__(self, program, port):
        self.proc = subprocess.Popen([program, "--port", str(port), "--user", RABBIT_USER, "--password",
                                      RABBIT_PASS, "--exchange", "data", "--key", "data.#"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("bench_amqp_count did not start")
        self.lock = threading.Lock()
        self.total = 0
        self.counting = False
        self.base = 0
        self.late = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        for line in self.proc.stdout:
            parts = line.split()
            if not parts or parts[0] != "c":
                continue
            with self.lock:
                self.total = int(parts[1])
                if self.counting and len(parts) > 2:
                    for pair in parts[2].rstrip(",").split(","):
                        ms, n = pair.split(":")
                        self.late.extend([int(ms)] * int(n))

    def start(self):
        with self.lock:
            self.base, self.late, self.counting = self.total, [], True

    def stop(self):
        with self.lock:
            self.counting = False
            return self.total - self.base, 0, list(self.late)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def machine_busy():
    """(busy, total) jiffies of all CPUs from /proc/stat."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]  # idle + iowait
    return sum(v) - idle, sum(v)


def cpu_of(pids):
    """CPU seconds by name of the processes still there."""
    out = {}
    for name, pid in pids.items():
        try:
            out[name] = workload.proc_cpu(pid)
        except (OSError, TypeError):
            out[name] = None
    return out


# The processes of a run besides the driver, in the order printed.
OTHERS = ["broker", "modbus-sim", "platform-sim", "counter"]


def cores_text(res):
    return "driver %.2f, %s; machine %.2f of %d cores busy" % (
        res["cpu_share"], ", ".join("%s %.2f" % (n, res["cores_" + n]) for n in OTHERS),
        res["machine_cores"], os.cpu_count())


class RabbitChain(workload.Chain):
    """The workload's chain, with drivers from several build directories taking turns on it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, rabbit=True, **kwargs)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="modbus-sim, platform-sim, bench_amqp_count")
    p.add_argument("--variants", default="mqtt,amqp,amqp-unconfirmed")
    p.add_argument("--devices", default="3000,10000")
    p.add_argument("--hosts", default="600,2000")
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--warmup", type=float, default=10)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--cpu", type=int, default=1)
    p.add_argument("--keep", action="store_true")
    p.add_argument("--set", action="append", default=[],
                   help="environment override KEY=VALUE for the driver (LOG.PLATFORMLEVEL=info: no debug log records)")
    p.add_argument("--pipeline", type=int, default=1,
                   help="requests in flight per host connection (every device's \"pipeline\" setting)")
    a = p.parse_args()
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    counter_program = os.path.join(a.build, "bench", "amqp", "bench_amqp_count")
    variants = []
    for v in a.variants.split(","):
        name, _, d = v.partition("@")
        mode = name.split("-")[0] if name.startswith(("amqp", "mqtt")) else None
        if mode is None or name not in ("mqtt", "amqp", "amqp-unconfirmed"):
            sys.exit("scale: unknown variant %r (mqtt, amqp, amqp-unconfirmed, each with an optional @DIR)" % name)
        d = os.path.abspath(d or a.build)
        if not os.access(os.path.join(d, "modbus-driver"), os.X_OK):
            sys.exit("scale: %s/modbus-driver is missing" % d)
        variants.append((v, name, d))
    # Two builds of one way out compared: a driver not rebuilt would be compared with itself.
    for i, (v1, n1, d1) in enumerate(variants):
        for v2, n2, d2 in variants[i + 1:]:
            if n1 == n2 and filecmp.cmp(os.path.join(d1, "modbus-driver"), os.path.join(d2, "modbus-driver"),
                                        shallow=False):
                sys.exit("scale: %s and %s run identical binaries; build the driver first" % (v1, v2))

    summary = []
    for devices, hosts in zip(map(int, a.devices.split(",")), map(int, a.hosts.split(","))):
        broker = RabbitBroker()
        chain = RabbitChain(a.build, devices, hosts)
        counter = mqtt_counter = None
        try:
            chain.start()
            if a.pipeline > 1:
                chain.serve_config(chain.config_with({"pipeline": a.pipeline}, "config-pipeline.json"))
            counter = RabbitCounter(counter_program, broker.port)
            mqtt_counter = workload.MqttCounter(chain.mq_port)
            results = {v: [] for v, _, _ in variants}
            print("\n%d devices on %d hosts, %g s measured after %g s, driver on CPU %d, pipeline %d" %
                  (devices, hosts, a.seconds, a.warmup, a.cpu, a.pipeline))
            print(workload.HEADER)
            for r in range(a.rounds):
                for v, name, build in variants:
                    env = dict(kv.split("=", 1) for kv in a.set)
                    if name == "amqp-unconfirmed":
                        env["RABBIT.CONFIRM"] = "false"
                    port = broker.port if name.startswith("amqp") else None
                    drv = chain.start_driver(a.cpu, env_extra=env, rabbit_port=port, build=build)
                    time.sleep(a.warmup)
                    if drv.poll() is not None:
                        sys.exit("scale: the %s driver ended; see %s/driver.log" % (v, chain.dir))
                    beam = broker.beam_pid() if port else chain.procs["mosquitto"].pid
                    # The MQTT counter is a thread of this script, the AMQP one a process.
                    pids = {"broker": beam, "modbus-sim": chain.procs["modbus-sim"].pid,
                            "platform-sim": chain.procs["platform-sim"].pid,
                            "counter": counter.proc.pid if port else os.getpid()}
                    c0, m0, t0 = cpu_of(pids), machine_busy(), time.time()
                    res = workload.measure(drv.pid, counter if port else mqtt_counter, a.seconds, len(chain.uids))
                    c1, m1, t1 = cpu_of(pids), machine_busy(), time.time()
                    for n in OTHERS:
                        ok = c0[n] is not None and c1[n] is not None
                        res["cores_" + n] = (c1[n] - c0[n]) / (t1 - t0) if ok else 0
                    res["broker_cores"] = res["cores_broker"]
                    res["machine_cores"] = (m1[0] - m0[0]) / (m1[1] - m0[1]) * os.cpu_count()
                    res["records_per_s"] = res["records"] / a.seconds
                    chain.stop("driver")
                    results[v].append(res)
                    print(workload.fmt_row("%s, round %d" % (v, r + 1), res) +
                          "   %6.0f rec/s; cores: %s; the driver waited %.2f of a core for a CPU" %
                          (res["records_per_s"], cores_text(res), res["wait_share"]))
                    sys.stdout.flush()
                    time.sleep(3)  # what the broker still holds drains before the next run
            for v, _, _ in variants:
                rs = results[v]
                med = {k: statistics.median(x[k] for x in rs) for k in rs[0] if k != "p99_late_ms"}
                lates = [x["p99_late_ms"] for x in rs if x["p99_late_ms"] is not None]
                med["p99_late_ms"] = statistics.median(lates) if lates else None
                summary.append((devices, v, med))
        finally:
            if counter:
                counter.close()
            chain.cleanup(a.keep)
            broker.stop()

    print("\nmedians")
    print("%-8s " % "devices" + workload.HEADER)
    for devices, v, med in summary:
        print("%-8d " % devices + workload.fmt_row(v, med) + "   %6.0f rec/s" % med["records_per_s"])
    print("\ncores used while measured (medians; a process at a whole core, or the machine at all of its "
          "cores, is where a shortfall comes from)")
    print("%-8s %-24s %7s %7s %10s %12s %8s %8s" % ("devices", "variant", "driver", "broker", "modbus-sim",
                                                  "platform-sim", "counter", "machine"))
    for devices, v, med in summary:
        print("%-8d %-24s %7.2f %7.2f %10.2f %12.2f %8.2f %5.2f/%d" %
              (devices, v, med["cpu_share"], med["cores_broker"], med["cores_modbus-sim"],
               med["cores_platform-sim"], med["cores_counter"], med["machine_cores"], os.cpu_count()))
    by = {(d, n): m for d, n, m in summary}
    base = variants[0][0]
    for devices in sorted({d for d, _, _ in summary}):
        b = by.get((devices, base))
        for v, _, _ in variants[1:]:
            af = by.get((devices, v))
            if b and af and b["cpu_per_mvalue"] and af["delivered"]:
                print("%d devices: %s/%s CPU per value %.2f, delivered %.1f%% vs %.1f%%" %
                      (devices, v, base, af["cpu_per_mvalue"] / b["cpu_per_mvalue"], 100 * af["delivered"],
                       100 * b["delivered"]))


if __name__ == "__main__":
    main()
