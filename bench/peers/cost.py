#!/usr/bin/python3
"""Where the driver's cost per device poll goes, on the polling workload of workload.py.

    bench/peers/cost.py [--devices N] [--hosts N] [--seconds S] [--warmup S] [--cpu C]
                        [--driver DIR ...] [--rounds R] [--top N] [--set KEY=VALUE ...]
                        [--build DIR] [--no-perf] [--no-strace] [--pipeline N]

Starts modbus-driver of each DIR (default: --build; several --driver give a paired comparison,
the drivers taking turns for R rounds on the same chain) with the allocation counter preloaded
(BUILD/bench/peers/alloc_count/libbench_alloc_count.so, see alloc_count.c), and takes three
windows of S seconds one after the other on the running driver:
  1. CPU and allocations: CPU time from /proc, the counter's allocations, frees and reallocs;
  2. a perf profile (perf record --call-graph dwarf): samples in the kernel against user space,
     the top functions by self samples, and areas: a sample goes to the first area its stack
     names, walked from the leaf (so an area holds the allocations and system calls it makes);
  3. system calls (strace -f on every thread): by name, futex wakes and eventfd writes (the
     thread hand-offs), and by thread. strace slows the driver: only ratios per poll count.
A device poll is a record delivered (the broker's subscriber counts them in each window), so
every figure is per poll of that window. The machine is shared: compare drivers of one run.
Output: one block per driver with the medians over rounds, then a table side by side.
"""
import argparse
import collections
import os
import re
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import workload  # noqa: E402

# Areas of the profile, by the first frame (leaf upward) whose symbol or library matches.
# Order matters only among patterns of one frame.
AREAS = [
    ("logging", r"logger::|spdlog|PlatformLog|platform_log|LogRecord|FrameTrace|TraceLog|HexDump"),
    ("JSON encoding", r"json::|Json|Render|AppendResult|TagResultPrefix|PutValue|api::Encode"),
    ("decoding", r"Decode|conditioning::|convert|Decimal|publish::"),
    ("MQTT send", r"mqtt::|mosquitto|outbound::|Publisher|App::Flush|Outbox|Sink|Forwarder"),
    ("Modbus read path", r"services::client|ModbusHandler|Transport|TakeRead|RunHost|Frame|Handler|Poll"),
    ("scheduler", r"services::Schedul|services::.*Due|Tick"),
]
# When no frame names one of those: the event loop's own work, the allocator, the rest.
GENERIC = [
    ("asio loop (reactor, timers, handlers)", r"boost::asio::"),
    ("allocator", r"tcmalloc|malloc|operator new|operator delete|^free$|cfree"),
]
AREA_RE = [(name, re.compile(p)) for name, p in AREAS]
GENERIC_RE = [(name, re.compile(p)) for name, p in GENERIC]


def counts_of(path):
    """The allocation counter's file: allocs, frees, reallocs, bytes, news, deletes, mallocs."""
    with open(path, "rb") as f:
        data = f.read(64)
    if len(data) < 64 or data[:8] != b"ALLOCCNT":
        raise RuntimeError("no allocation counts in %s (is the counter preloaded?)" % path)
    v = struct.unpack("<8Q", data)
    return {"allocs": v[1], "frees": v[2], "reallocs": v[3], "bytes": v[4]}


def window(chain, pid, counter, seconds, devices):
    """Records (polls) and CPU over one window."""
    return workload.measure(pid, counter, seconds, devices)


def perf_window(pid, seconds, out):
    data = os.path.join(out, "perf.data")
    p = subprocess.Popen(["perf", "record", "-q", "-F", "997", "--call-graph", "dwarf,16384", "-p", str(pid),
                          "-o", data], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return p, data


def short(sym):
    """A symbol without its offset, template arguments and parameters, for listing."""
    sym = re.sub(r"\+0x[0-9a-f]+$", "", sym)
    out, depth = [], 0
    for ch in sym:
        if ch in "<(":
            depth += 1
        elif ch in ">)" and depth:
            depth -= 1
            continue
        if depth == 0:
            out.append(ch)
    return "".join(out).replace(" (inlined)", "").strip()[:100]


def ranked(counter):
    """Threads have no names of their own: by rank, busiest first ("t1", "t2", ...)."""
    return collections.Counter({"t%d" % (i + 1): n for i, (_, n) in enumerate(counter.most_common())})


def first_area(frames, patterns):
    for name in frames:
        for a, rx in patterns:
            if rx.search(name):
                return a
    return None


def read_perf(data, top):
    """Kernel/user split, top self symbols and areas of the samples in `data`."""
    text = subprocess.run(["perf", "script", "-i", data, "-F", "comm,tid,ip,sym,dso", "--no-inline"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, errors="replace").stdout
    samples = 0
    kernel = 0
    self_sym = collections.Counter()
    inclusive = collections.Counter()
    areas = collections.Counter()
    threads = collections.Counter()
    for block in text.split("\n\n"):
        lines = [x for x in block.split("\n") if x.strip()]
        if not lines:
            continue
        head, frames = lines[0], lines[1:]
        parsed = []
        for fr in frames:
            m = re.match(r"\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$", fr)
            if m:
                parsed.append((m.group(1), m.group(2)))
        if not parsed:
            continue
        samples += 1
        threads[head.split()[1] if len(head.split()) > 1 else "?"] += 1
        sym, dso = parsed[0]
        in_kernel = dso.startswith("[kernel") or dso == "[unknown]" and sym.startswith("[")
        if in_kernel:
            kernel += 1
        leaf = re.sub(r"\+0x[0-9a-f]+$", "", sym)
        self_sym[("[k] " if in_kernel else "") + leaf[:110]] += 1
        user = [s + " " + os.path.basename(d) for s, d in parsed if not d.startswith("[kernel")]
        inclusive.update({short(s) for s, d in parsed if not d.startswith("[kernel") and not PLUMBING.search(s)
                          and not PLUMBING.search(os.path.basename(d))})
        area = first_area(user, AREA_RE) or first_area(user, GENERIC_RE)
        areas[area or ("kernel, no user frame" if not user else "other")] += 1
    return {"samples": samples, "kernel": kernel, "self": self_sym.most_common(top), "areas": areas,
            "inclusive": inclusive.most_common(top),
            "threads": ranked(threads)}


def alloc_probes(pid):
    """perf events on the allocator's entry points the driver uses (made once, kept)."""
    lib = None
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            if "tcmalloc" in line:
                lib = line.split()[-1]
                break
    funcs = ["tc_new", "tc_malloc"] if lib else ["malloc"]
    if not lib:
        lib = next(line.split()[-1] for line in open("/proc/%d/maps" % pid) if "/libc.so" in line)
    events = []
    for fn in funcs:
        subprocess.run(["perf", "probe", "-q", "-x", lib, "-a", fn], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        listed = subprocess.run(["perf", "probe", "-l"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True).stdout
        m = re.search(r"(probe_[A-Za-z0-9_]+:%s)\s" % fn, listed)
        if m:
            events.append(m.group(1))
    return events


# Frames that say nothing of who allocates: the allocator, the standard library, asio's plumbing.
PLUMBING = re.compile(r"^(tc_|operator new|malloc|std::|__gnu_cxx::|void std::|boost::asio::|fmt::|"
                      r"boost_asio_handler_alloc_helpers::|allocate|initiate<|operator\(\)<|"
                      r"\[unknown\])|libstdc\+\+|libc\.so")


def read_alloc_sites(data, top):
    """Allocation events by the first frame (leaf upward) outside the allocator and std."""
    text = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym,dso"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, errors="replace").stdout
    sites = collections.Counter()
    n = 0
    for block in text.split("\n\n"):
        frames = []
        for fr in block.split("\n"):
            m = re.match(r"\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$", fr)
            if m:
                frames.append((re.sub(r"\+0x[0-9a-f]+$", "", m.group(1)), os.path.basename(m.group(2))))
        if not frames:
            continue
        n += 1
        own = [short(s) for s, d in frames if not PLUMBING.search(s) and not PLUMBING.search(d)]
        # The first two frames of the driver's own: the site and who called it.
        site = " < ".join(own[:2]) if own else short(frames[-1][0])
        sites[site[:160]] += 1
    return n, sites.most_common(top)


def strace_window(pid, seconds, out):
    path = os.path.join(out, "strace.txt")
    p = subprocess.Popen(["strace", "-f", "-qq", "-y", "-o", path, "-p", str(pid)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return p, path


CALL_RE = re.compile(r"^(\d+)\s+([a-z_0-9]+)\((.*)")


def read_strace(path, names):
    by_name = collections.Counter()
    by_thread = collections.Counter()
    futex_wakes = 0
    eventfd_writes = 0
    with open(path, errors="replace") as f:
        for line in f:
            m = CALL_RE.match(line)
            if not m:
                continue  # "<... resumed>", signals, exits
            tid, name, rest = m.groups()
            by_name[name] += 1
            by_thread[tid] += 1
            if name == "futex" and "FUTEX_WAKE" in rest:
                futex_wakes += 1
            if name in ("write", "eventfd_write") and "eventfd" in rest.split(",", 1)[0]:
                eventfd_writes += 1
    return {"by_name": by_name, "by_thread": ranked(by_thread), "futex_wakes": futex_wakes,
            "eventfd_writes": eventfd_writes}


def thread_names(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                out[tid] = f.read().strip()
        except OSError:
            pass
    return out


def stop(p):
    p.send_signal(signal.SIGINT)
    try:
        p.wait(120)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def run_once(a, chain, counter, build, preload, out):
    counts_file = os.path.join(out, "alloc.counts")
    env = dict(kv.split("=", 1) for kv in a.set)
    env.update({"LD_PRELOAD": preload, "ALLOC_COUNT_FILE": counts_file})
    drv = chain.start_driver(a.cpu, env, build=build)
    try:
        time.sleep(a.warmup)
        time.sleep((0.5 - time.time()) % 1.0)  # whole bursts of polls: mid-second to mid-second
        c0 = counts_of(counts_file)
        r = window(chain, drv.pid, counter, a.seconds, len(chain.uids))
        c1 = counts_of(counts_file)
        polls = max(r["records"], 1)
        res = {"cpu": r, "polls": r["records"],
               "alloc": {k: (c1[k] - c0[k]) / polls for k in c0}}
        if not a.no_perf:
            p, data = perf_window(drv.pid, a.seconds, out)
            time.sleep(1)  # perf attaches
            rp = window(chain, drv.pid, counter, a.seconds, len(chain.uids))
            stop(p)
            prof = read_perf(data, a.top)
            prof["polls"] = rp["records"]
            res["perf"] = prof
        if a.alloc_sites:
            events = alloc_probes(drv.pid)
            data = os.path.join(out, "alloc.data")
            argv = ["perf", "record", "-q", "--call-graph", "dwarf,16384", "-p", str(drv.pid), "-o", data]
            for e in events:
                argv += ["-e", e]
            p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
            ra = window(chain, drv.pid, counter, a.alloc_sites, len(chain.uids))
            stop(p)
            n, sites = read_alloc_sites(data, a.top)
            res["alloc_sites"] = {"polls": ra["records"], "events": n, "sites": sites}
        if not a.no_strace:
            names = thread_names(drv.pid)
            p, path = strace_window(drv.pid, a.seconds, out)
            time.sleep(1)
            rs = window(chain, drv.pid, counter, a.seconds, len(chain.uids))
            stop(p)
            st = read_strace(path, names)
            # strace's window opens before and closes after the counted one: scale by its length.
            st["polls"] = rs["records"]
            st["span"] = rs
            res["strace"] = st
        if drv.poll() is not None:
            raise RuntimeError("the driver ended while measured")
        return res
    finally:
        chain.stop("driver")
        time.sleep(1)


def summarise(runs, a):
    """Medians over rounds of the figures per poll."""
    med = lambda xs: statistics.median(xs) if xs else float("nan")  # noqa: E731
    s = {"cpu_per_mvalue": med([r["cpu"]["cpu_per_mvalue"] for r in runs]),
         "delivered": med([r["cpu"]["delivered"] for r in runs]),
         "cpu_share": med([r["cpu"]["cpu_share"] for r in runs]),
         "cpu_ms_per_poll": med([1000 * r["cpu"]["cpu_s"] / max(r["polls"], 1) for r in runs])}
    for k in ("allocs", "frees", "reallocs", "bytes"):
        s["alloc_" + k] = med([r["alloc"][k] for r in runs])
    if all("strace" in r for r in runs):
        # strace runs from before the counted window to after it: its calls over the polls the
        # driver made in that time, estimated from the window's rate.
        def per_poll(r, n):
            st = r["strace"]
            return n / max(st["polls"], 1)
        names = collections.Counter()
        for r in runs:
            names.update(r["strace"]["by_name"].keys())
        s["sys_total"] = med([per_poll(r, sum(r["strace"]["by_name"].values())) for r in runs])
        s["sys_by_name"] = {n: med([per_poll(r, r["strace"]["by_name"].get(n, 0)) for r in runs]) for n in names}
        threads = set()
        for r in runs:
            threads.update(r["strace"]["by_thread"].keys())
        s["sys_by_thread"] = {t: med([per_poll(r, r["strace"]["by_thread"].get(t, 0)) for r in runs])
                              for t in threads}
        s["futex_wakes"] = med([per_poll(r, r["strace"]["futex_wakes"]) for r in runs])
        s["eventfd_writes"] = med([per_poll(r, r["strace"]["eventfd_writes"]) for r in runs])
    if all("alloc_sites" in r for r in runs):
        # Probe events are as many as the allocations, whatever the window: per poll of the window.
        sites = collections.Counter()
        polls = 0
        for r in runs:
            sites.update(dict(r["alloc_sites"]["sites"]))
            polls += max(r["alloc_sites"]["polls"], 1)
        s["alloc_sites"] = [(k, v / polls) for k, v in sites.most_common(a.top)]
    if all("perf" in r for r in runs):
        tot = collections.Counter()
        areas = collections.Counter()
        selfs = collections.Counter()
        incl = collections.Counter()
        threads = collections.Counter()
        kernel = 0
        for r in runs:
            p = r["perf"]
            tot["samples"] += p["samples"]
            kernel += p["kernel"]
            areas.update(p["areas"])
            selfs.update(dict(p["self"]))
            incl.update(dict(p["inclusive"]))
            threads.update(p["threads"])
        n = max(tot["samples"], 1)
        s["perf_samples"] = tot["samples"]
        s["kernel_share"] = kernel / n
        s["areas"] = {k: v / n for k, v in areas.items()}
        s["self"] = [(k, v / n) for k, v in selfs.most_common(a.top)]
        s["inclusive"] = [(k, v / n) for k, v in incl.most_common(a.top)]
        s["perf_threads"] = {k: v / n for k, v in threads.items()}
    return s


def print_block(label, s):
    print("== %s" % label)
    print("  CPU-s per million values %.3f   CPU ms per poll %.4f   delivered %.1f%%   busy %.0f%% of a core" %
          (s["cpu_per_mvalue"], s["cpu_ms_per_poll"], 100 * s["delivered"], 100 * s["cpu_share"]))
    print("  allocations per poll %.1f   frees %.1f   reallocs %.1f   bytes asked %.0f" %
          (s["alloc_allocs"], s["alloc_frees"], s["alloc_reallocs"], s["alloc_bytes"]))
    if "alloc_sites" in s:
        print("    allocation sites per poll (first frame outside the allocator, std and asio's plumbing):")
        for k, v in s["alloc_sites"]:
            print("      %6.2f  %s" % (v, k))
    if "sys_total" in s:
        print("  system calls per poll %.2f   futex wakes %.3f   eventfd writes %.3f" %
              (s["sys_total"], s["futex_wakes"], s["eventfd_writes"]))
        print("    by name:   " + "  ".join("%s %.3f" % (k, v) for k, v in
                                           sorted(s["sys_by_name"].items(), key=lambda kv: -kv[1]) if v >= 0.001))
        print("    by thread: " + "  ".join("%s %.3f" % (k, v) for k, v in
                                           sorted(s["sys_by_thread"].items(), key=lambda kv: -kv[1]) if v >= 0.001))
    if "kernel_share" in s:
        print("  profile: %d samples, %.1f%% in the kernel" % (s["perf_samples"], 100 * s["kernel_share"]))
        print("    threads: " + "  ".join("%s %.1f%%" % (k, 100 * v) for k, v in
                                         sorted(s["perf_threads"].items(), key=lambda kv: -kv[1])))
        print("    areas (stack walked from the leaf; allocations and system calls go to their caller's area):")
        for k, v in sorted(s["areas"].items(), key=lambda kv: -kv[1]):
            print("      %-28s %5.1f%%" % (k, 100 * v))
        print("    the driver's functions by samples in them or below (inclusive; std and asio left out):")
        for k, v in s["inclusive"]:
            print("      %5.1f%%  %s" % (100 * v, k))
        print("    top functions by self samples:")
        for k, v in s["self"]:
            print("      %5.1f%%  %s" % (100 * v, k))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(workload.ROOT, "build"))
    p.add_argument("--driver", action="append", default=[],
                   help="a directory holding the modbus-driver to measure; several: paired comparison")
    p.add_argument("--devices", type=int, default=200)
    p.add_argument("--hosts", type=int, default=40)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--warmup", type=float, default=8)
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--cpu", type=int, default=1)
    p.add_argument("--top", type=int, default=25)
    p.add_argument("--set", action="append", default=[], help="environment override KEY=VALUE for the driver")
    p.add_argument("--no-perf", action="store_true")
    p.add_argument("--no-strace", action="store_true")
    p.add_argument("--alloc-sites", type=float, default=0, metavar="S",
                   help="also an S-second window of allocation sites (perf probes on the allocator)")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--pipeline", type=int, default=1,
                   help="requests in flight per host connection (every device's \"pipeline\" setting)")
    a = p.parse_args()
    drivers = [os.path.abspath(d) for d in (a.driver or [a.build])]
    preload = os.path.join(os.path.abspath(a.build), "bench", "peers", "alloc_count", "libbench_alloc_count.so")
    if not os.access(preload, os.R_OK):
        sys.exit("cost: %s is missing; build the target bench_alloc_count first" % preload)
    for d in drivers:
        if not os.access(os.path.join(d, "modbus-driver"), os.X_OK):
            sys.exit("cost: %s/modbus-driver is missing" % d)
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    others = os.sched_getaffinity(0) - {a.cpu}
    if others:
        os.sched_setaffinity(0, others)

    chain = workload.Chain(a.build, a.devices, a.hosts)
    out = tempfile.mkdtemp(prefix="cost-")
    runs = {d: [] for d in drivers}
    try:
        chain.start()
        if a.pipeline > 1:
            chain.serve_config(chain.config_with({"pipeline": a.pipeline}, "config-pipeline.json"))
        counter = workload.MqttCounter(chain.mq_port)
        print("%d devices on %d hosts, windows of %g s (warm-up %g s), %d rounds, CPU %d; the machine is "
              "shared: compare drivers of this run, not absolutes" %
              (a.devices, a.hosts, a.seconds, a.warmup, a.rounds, a.cpu), flush=True)
        for r in range(a.rounds):
            order = drivers if r % 2 == 0 else list(reversed(drivers))
            for d in order:
                res = run_once(a, chain, counter, d, preload, out)
                runs[d].append(res)
                print("  round %d  %-40s %.3f CPU-s/Mv  %.1f allocs/poll  %s" %
                      (r + 1, d, res["cpu"]["cpu_per_mvalue"], res["alloc"]["allocs"],
                       ("%.2f syscalls/poll" % (sum(res["strace"]["by_name"].values()) /
                                               max(res["strace"]["polls"], 1))) if "strace" in res else ""),
                      flush=True)
    finally:
        chain.cleanup(a.keep)
    sums = {d: summarise(runs[d], a) for d in drivers}
    print()
    for d in drivers:
        print_block(d, sums[d])
        print()
    if len(drivers) > 1:
        print("side by side (per poll; medians over %d rounds)" % a.rounds)
        rows = [("CPU-s per million values", "cpu_per_mvalue", "%.3f"), ("CPU ms per poll", "cpu_ms_per_poll", "%.4f"),
                ("allocations", "alloc_allocs", "%.1f"), ("bytes asked", "alloc_bytes", "%.0f"),
                ("system calls", "sys_total", "%.2f"), ("futex wakes", "futex_wakes", "%.3f"),
                ("eventfd writes", "eventfd_writes", "%.3f"), ("kernel share of samples", "kernel_share", "%.3f")]
        print("  %-26s" % "" + "".join("%16s" % os.path.basename(d.rstrip("/")) for d in drivers) + "   last/first")
        for name, key, fmt in rows:
            vals = [sums[d].get(key) for d in drivers]
            if any(v is None for v in vals):
                continue
            ratio = vals[-1] / vals[0] if vals[0] else float("nan")
            print("  %-26s" % name + "".join("%16s" % (fmt % v) for v in vals) + "   %.2f" % ratio)


if __name__ == "__main__":
    main()
