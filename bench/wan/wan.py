#!/usr/bin/python3
"""The way out across a slow uplink: the whole driver publishing through a link with latency.

    bench/wan/wan.py [--devices 5000] [--hosts 1000] [--rtt-ms 100] [--seconds 60] [--warmup 20]
                     [--variants mqtt-qos1,amqp,amqp-buffered] [--cpu C] [--build DIR] [--keep]

Runs modbus-driver on the polling workload of bench/peers/workload.py (DEVICES devices on HOSTS
loopback hosts, 30 tags in 3 reads, every second) with the impairment proxy (build/impair-proxy)
between the driver and its broker, adding half the round trip each way. Variants:
  mqtt-qos1      store-and-forward on (buffer.memoryMB 64), so records go at QoS 1 and leave
                 the buffer on their PUBACK; mosquitto behind the proxy
  amqp           driver.sendMethod "rabbit" with publisher confirms, no buffering: a batch
                 counts as sent once RabbitMQ (behind the proxy) has acked it
  amqp-buffered  the same with store-and-forward on
A variant may name the build directory of its driver ("amqp@build-before"), to compare builds.
Records are counted on the broker side, straight from the broker (not through the proxy).

Per variant: records delivered against due over the measured window, the driver's CPU-s per
million values, its RSS sampled every 5 s over the window (first, largest, last: a flat line
means nothing piles up), threads, and the store-and-forward buffer's records at the start and
end of the window (from the driver's metrics). Standard library only.
"""
import argparse
import os
import re
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "peers"))
sys.path.insert(0, os.path.join(ROOT, "bench", "amqp"))
import workload  # noqa: E402
import scale  # noqa: E402  (the private RabbitMQ and its counting consumer)


class Proxy:
    """build/impair-proxy in front of a broker port; `cmd` sends one control line."""

    def __init__(self, build, target_port):
        self.proc = subprocess.Popen([os.path.join(build, "impair-proxy"), "--target", "127.0.0.1:%d" % target_port],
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
        if answer != "ok" and not line.startswith("stats"):
            raise RuntimeError("impair-proxy: %s: %s" % (line, answer))
        return answer

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()


def buffered_records(port):
    try:
        text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5).read().decode()
    except OSError:
        return None
    m = re.search(r"^modbus_driver_buffer_records(?:\{[^}]*\})? (\S+)$", text, re.M)
    return int(float(m.group(1))) if m else None


def run_variant(a, chain, broker, proxies, counters, variant, build):
    name = variant.split("@")[0]
    amqp = name.startswith("amqp")
    metrics_port = workload.free_port()
    env = {"METRICS.LISTEN": "127.0.0.1:%d" % metrics_port}
    if name in ("mqtt-qos1", "amqp-buffered"):
        env.update({"BUFFER.MEMORYMB": "64"})
    if not amqp:
        env["MQTT.PORT"] = str(proxies["mqtt"].port)
    drv = chain.start_driver(a.cpu, env_extra=env, rabbit_port=proxies["amqp"].port if amqp else None, build=build)
    time.sleep(a.warmup)
    if drv.poll() is not None:
        sys.exit("wan: the %s driver ended; see %s/driver.log" % (variant, chain.dir))
    rss, stop = [], threading.Event()

    def sample():
        while not stop.wait(5):
            rss.append(workload.proc_status(drv.pid)[0])

    b0 = buffered_records(metrics_port)
    t = threading.Thread(target=sample, daemon=True)
    t.start()
    res = workload.measure(drv.pid, counters["amqp" if amqp else "mqtt"], a.seconds, len(chain.uids))
    stop.set()
    t.join()
    b1 = buffered_records(metrics_port)
    chain.stop("driver", grace=30)
    res.update({"rss_first": rss[0] if rss else res["rss_mb"], "rss_max": max(rss or [res["rss_mb"]]),
                "rss_last": rss[-1] if rss else res["rss_mb"], "buf0": b0, "buf1": b1})
    return res


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--devices", type=int, default=5000)
    p.add_argument("--hosts", type=int, default=1000)
    p.add_argument("--rtt-ms", type=int, default=100)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--warmup", type=float, default=20)
    p.add_argument("--variants", default="mqtt-qos1,amqp,amqp-buffered")
    p.add_argument("--cpu", type=int, default=1)
    p.add_argument("--keep", action="store_true")
    a = p.parse_args()
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    build = os.path.abspath(a.build)
    variants = []
    for v in a.variants.split(","):
        name, _, d = v.partition("@")
        if name not in ("mqtt-qos1", "amqp", "amqp-buffered"):
            sys.exit("wan: unknown variant %r" % name)
        d = os.path.abspath(d or build)
        if not os.access(os.path.join(d, "modbus-driver"), os.X_OK):
            sys.exit("wan: %s/modbus-driver is missing" % d)
        variants.append((v, d))
    need_amqp = any(v.startswith("amqp") for v, _ in variants)

    broker = scale.RabbitBroker() if need_amqp else None
    chain = scale.RabbitChain(build, a.devices, a.hosts)
    proxies, counters = {}, {}
    try:
        chain.start()
        proxies["mqtt"] = Proxy(build, chain.mq_port)
        counters["mqtt"] = workload.MqttCounter(chain.mq_port)
        if broker:
            proxies["amqp"] = Proxy(build, broker.port)
            counters["amqp"] = scale.RabbitCounter(os.path.join(build, "bench", "amqp", "bench_amqp_count"),
                                                   broker.port)
        for px in proxies.values():
            px.cmd("delay both %d" % (a.rtt_ms // 2))
        print("%d devices on %d hosts, %d ms round trip to the broker, %g s measured after %g s, driver on CPU %d"
              % (a.devices, a.hosts, a.rtt_ms, a.seconds, a.warmup, a.cpu))
        print("%-26s %9s %10s %8s %25s %7s %17s" % ("variant", "CPU-s/Mv", "delivered", "rec/s", "RSS MB first/max/last",
                                                 "threads", "buffered start/end"))
        for v, d in variants:
            r = run_variant(a, chain, broker, proxies, counters, v, d)
            print("%-26s %9.3f %9.1f%% %8.0f %25s %7d %17s" % (
                v, r["cpu_per_mvalue"], 100 * r["delivered"], r["records"] / a.seconds,
                "%.1f / %.1f / %.1f" % (r["rss_first"], r["rss_max"], r["rss_last"]), r["threads"],
                "%s / %s" % (r["buf0"], r["buf1"])))
            sys.stdout.flush()
            time.sleep(3)
    finally:
        for c in counters.values():
            if hasattr(c, "close"):
                c.close()
        for px in proxies.values():
            px.close()
        chain.cleanup(a.keep)
        if broker:
            broker.stop()


if __name__ == "__main__":
    main()
