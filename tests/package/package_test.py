#!/usr/bin/env python3
"""The Debian packages, built from the binaries of a build directory and checked as shipped.

cpack builds modbus-driver and modbus-driver-tools into a temporary directory (the binaries are
the build directory's own, stripped on the way). The checks read each package's file list and
control fields, unpack both into a temporary root, and run the unpacked driver, from the working
directory the systemd unit gives it, against the unpacked simulators and a private mosquitto on
loopback until a record arrives. The unit is checked with systemd-analyze verify on a copy whose
ExecStart points into the temporary root (the real path does not exist on a build machine).

Usage: package_test.py --build-dir DIR --version X.Y.Z [--with-config-check]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import paho.mqtt.client as mqtt

ARGS = None

DRIVER_PKG = "modbus-driver"
TOOLS_PKG = "modbus-driver-tools"
CONF = "/etc/modbus-driver/config.yaml"
UNIT = "/usr/lib/systemd/system/modbus-driver.service"
STATE = "/var/lib/modbus-driver"

# Settings keys that are also plain environment variable names on some machines.
SETTINGS_ENV = ("HOST", "PORT", "PPROF")


def run(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw)


def eventually(pred, timeout, step=0.05):
    until = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= until:
            return value
        time.sleep(step)


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(extra=None):
    """The environment without any settings override, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if "." not in k and k not in SETTINGS_ENV}
    env.update(extra or {})
    return env


class Child:
    """A process in a session of its own, output to a file; stopped with its whole group."""

    def __init__(self, argv, log, cwd=None, env=None):
        self.log = log
        with open(log, "wb") as out:
            self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)

    def output(self):
        return read_text(self.log)

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            if self.wait(5) is None:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class LineClient:
    """The simulators' command ports: one line out, one answer line back."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buf = b""

    def cmd(self, line):
        self.sock.sendall(line.encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError(f"command port closed after {line!r}")
            self.buf += chunk
        answer, self.buf = self.buf.split(b"\n", 1)
        return answer.decode()

    def close(self):
        self.sock.close()


class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="package-test-")
        out = os.path.join(cls.tmp, "out")
        cpack = run(["cpack", "-G", "DEB", "--config",
                     os.path.join(ARGS.build_dir, "CPackConfig.cmake"), "-B", out])
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        cls.debs = {}
        for name in (DRIVER_PKG, TOOLS_PKG):
            path = os.path.join(out, f"{name}_{ARGS.version}_{arch}.deb")
            assert os.path.isfile(path), f"{path} not built:\n{cpack.stdout}{cpack.stderr}"
            cls.debs[name] = path
        cls.arch = arch
        cls.root = os.path.join(cls.tmp, "root")
        for path in cls.debs.values():
            run(["dpkg-deb", "-x", path, cls.root])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ---- what the packages hold ----------------------------------------------------------------
    def files(self, name):
        """Paths of the package's entries that are not directories."""
        listing = run(["dpkg-deb", "-c", self.debs[name]]).stdout
        paths = set()
        for line in listing.splitlines():
            fields = line.split()
            if fields and not fields[0].startswith("d"):
                paths.add(fields[5].removeprefix("."))
        return paths

    def field(self, name, key):
        return run(["dpkg-deb", "-f", self.debs[name], key]).stdout.strip()

    def control_dir(self, name):
        d = os.path.join(self.tmp, "control-" + name)
        if not os.path.isdir(d):
            run(["dpkg-deb", "-e", self.debs[name], d])
        return d

    def test_file_lists(self):
        tools = {"/usr/bin/modbus-sim", "/usr/bin/platform-sim"}
        if ARGS.with_config_check:
            tools.add("/usr/bin/modbus-config-check")
        cases = [(DRIVER_PKG, {"/usr/bin/modbus-driver", UNIT, CONF}), (TOOLS_PKG, tools)]
        for name, expected in cases:
            with self.subTest(package=name):
                self.assertEqual(self.files(name), expected)
        for path in ("/usr/bin/modbus-driver", "/usr/bin/modbus-sim", "/usr/bin/platform-sim"):
            self.assertTrue(os.access(self.root + path, os.X_OK), path)

    def test_control_fields(self):
        for name in (DRIVER_PKG, TOOLS_PKG):
            with self.subTest(package=name):
                self.assertEqual(self.field(name, "Package"), name)
                self.assertEqual(self.field(name, "Version"), ARGS.version)
                self.assertEqual(self.field(name, "Architecture"), self.arch)
                self.assertNotEqual(self.field(name, "Maintainer"), "")
                self.assertIn("libc6", self.field(name, "Depends"))
        depends = self.field(DRIVER_PKG, "Depends")
        for needed in ("adduser", "libmosquitto1", "librabbitmq4", "libyaml-cpp"):
            self.assertIn(needed, depends)

    def test_driver_control_files(self):
        d = self.control_dir(DRIVER_PKG)
        self.assertEqual(read_text(os.path.join(d, "conffiles")).split(), [CONF])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(d, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            run(["sh", "-n", path])
        postinst = read_text(os.path.join(d, "postinst"))
        for needed in ("--system", f"ln -sfn \"$CONF\" \"$STATE/etc/config.yaml\"",
                       "/run/systemd/system"):
            self.assertIn(needed, postinst)
        # The tools are plain programs: no scripts, no conffiles.
        self.assertEqual(sorted(os.listdir(self.control_dir(TOOLS_PKG))), ["control", "md5sums"])

    # ---- the unit ------------------------------------------------------------------------------
    def unit_text(self):
        return read_text(self.root + UNIT)

    def test_unit_settings(self):
        lines = {line.strip() for line in self.unit_text().splitlines()}
        for setting in ("User=modbus-driver", "Group=modbus-driver",
                        f"WorkingDirectory={STATE}", "ExecStart=/usr/bin/modbus-driver",
                        "Restart=on-failure", "RestartSec=10", "RestartPreventExitStatus=2",
                        "KillSignal=SIGTERM", "LimitNOFILE=65536", "NoNewPrivileges=yes",
                        "ProtectSystem=strict", f"ReadWritePaths={STATE}",
                        "WantedBy=multi-user.target", "After=network-online.target",
                        "Wants=network-online.target"):
            self.assertIn(setting, lines)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze not installed")
    def test_unit_verifies(self):
        copy_dir = os.path.join(self.tmp, "unit")
        os.makedirs(copy_dir)
        copy = os.path.join(copy_dir, "modbus-driver.service")
        with open(copy, "w") as f:
            f.write(self.unit_text().replace("ExecStart=/usr/bin/",
                                             f"ExecStart={self.root}/usr/bin/"))
        r = subprocess.run(["systemd-analyze", "verify", copy], capture_output=True, text=True)
        # Unknown keys and bad values are only warnings (status 0): any line about the unit fails.
        about_unit = [l for l in (r.stdout + r.stderr).splitlines() if "modbus-driver" in l]
        self.assertEqual((r.returncode, about_unit), (0, []), r.stdout + r.stderr)

    # ---- the unpacked programs -----------------------------------------------------------------
    def working_dir(self):
        """The unit's working directory as postinst makes it, inside the temporary root."""
        state = self.root + STATE
        os.makedirs(state + "/etc", exist_ok=True)
        link = state + "/etc/config.yaml"
        if not os.path.islink(link):
            os.symlink(self.root + CONF, link)
        return state

    def test_shipped_settings_without_identity_end_with_status_2(self):
        # A fresh installation: the shipped file is read and names no driver, so the service
        # ends with the status that the unit does not restart on.
        d = Child([self.root + "/usr/bin/modbus-driver"], os.path.join(self.tmp, "fresh.log"),
                  cwd=self.working_dir(), env=clean_env())
        try:
            self.assertEqual(d.wait(20), 2, d.output())
            self.assertIn("驱动id或name不能为空", d.output())
        finally:
            d.stop()

    def test_unpacked_driver_publishes_a_record(self):
        run_dir = os.path.join(self.tmp, "run")
        os.makedirs(run_dir)
        children = []
        clients = []
        sub = None
        try:
            # mosquitto
            mq_port = free_port()
            mq_conf = os.path.join(run_dir, "mosquitto.conf")
            with open(mq_conf, "w") as f:
                f.write(f"listener {mq_port} 127.0.0.1\nallow_anonymous true\n"
                        "persistence false\n")
            mq = Child(["/usr/sbin/mosquitto", "-c", mq_conf], os.path.join(run_dir, "mq.log"))
            children.append(mq)

            # the device: unit 1, holding register 0 = 1234
            sim = Child([self.root + "/usr/bin/modbus-sim", "--hosts", "127.0.0.1", "--port", "0",
                         "--gen", "zero", "--size", "100"], os.path.join(run_dir, "sim.log"))
            children.append(sim)
            self.assertTrue(eventually(lambda: "ready" in sim.output(), 10), sim.output())
            words = sim.output().split()
            listen = words[words.index("listen") + 1]
            control = int(words[words.index("control") + 1].rsplit(":", 1)[1])
            sim_ctl = LineClient(control)
            clients.append(sim_ctl)
            self.assertTrue(sim_ctl.cmd(f"set {listen} 1 holding 0 1234").startswith("ok"))

            # the platform
            doc = [{"id": "m1",
                    "device": {"settings": {"ip": "127.0.0.1",
                                            "port": int(listen.rsplit(":", 1)[1]),
                                            "interval": 1},
                               "tags": [{"id": "level", "name": "level", "area": 3,
                                         "offset": 0, "dataType": "UInt16BE"}]},
                    "devices": [{"id": "n1", "uid": "pkg1",
                                 "device": {"settings": {"unit": 1}}}]}]
            doc_path = os.path.join(run_dir, "platform.json")
            with open(doc_path, "w") as f:
                json.dump(doc, f)
            port_file = os.path.join(run_dir, "platform.ports")
            plat = Child([self.root + "/usr/bin/platform-sim", "--port", "0", "--port-file",
                          port_file, "--config", doc_path, "--ak", "pkg-ak", "--sk", "pkg-sk"],
                         os.path.join(run_dir, "platform.log"))
            children.append(plat)
            self.assertTrue(eventually(lambda: os.path.exists(port_file)
                                       and read_text(port_file).endswith("\n"), 10),
                            plat.output())
            platform_port, admin_port = map(int, read_text(port_file).split())
            admin = LineClient(admin_port)
            clients.append(admin)

            # a subscriber to the records, in place before the driver starts
            received = []
            subscribed = threading.Event()
            lock = threading.Lock()
            if hasattr(mqtt, "CallbackAPIVersion"):
                sub = mqtt.Client(mqtt.CallbackAPIVersion.VERSION1)
            else:
                sub = mqtt.Client()

            def on_message(_c, _u, m):
                with lock:
                    received.append((m.topic, m.payload))

            sub.on_message = on_message
            sub.on_connect = lambda c, _u, _f, _rc: c.subscribe("data/#")
            sub.on_subscribe = lambda *_: subscribed.set()
            self.assertTrue(eventually(lambda: _connectable(mq_port), 10), mq.output())
            sub.connect("127.0.0.1", mq_port)
            sub.loop_start()
            self.assertTrue(subscribed.wait(10))

            # the driver: the shipped settings through the link, the site's values from the
            # environment
            env = clean_env({"HOST": "127.0.0.1", "PORT": str(platform_port),
                             "CREDENTIALS.AK": "pkg-ak", "CREDENTIALS.SK": "pkg-sk",
                             "DRIVER.ID": "drv-pkg", "DRIVER.NAME": "package test",
                             "MQTT.PORT": str(mq_port), "LOG.FRAMETRACE": "false"})
            drv = Child([self.root + "/usr/bin/modbus-driver"], os.path.join(run_dir, "drv.log"),
                        cwd=self.working_dir(), env=env)
            children.append(drv)
            logs = lambda: ("\n--- driver ---\n" + drv.output()[-4000:] +
                            "\n--- platform-sim ---\n" + plat.output()[-4000:])
            self.assertEqual(admin.cmd("wait connections 1 20"), "ok connections=1", logs())
            reply = admin.cmd("start")
            self.assertIn("驱动启动成功", reply, logs())

            def record():
                with lock:
                    for topic, payload in received:
                        if topic != "data/pkg1":
                            continue
                        body = json.loads(payload)
                        if body.get("fields", {}).get("level") == 1234:
                            return body
                return None

            body = eventually(record, 20)
            self.assertTrue(body, logs())
            self.assertEqual(body["uid"], "pkg1")

            drv.proc.send_signal(signal.SIGTERM)
            self.assertEqual(drv.wait(10), 0, logs())
        finally:
            if sub is not None:
                sub.loop_stop()
                sub.disconnect()
            for c in clients:
                c.close()
            for c in reversed(children):
                c.stop()


def _connectable(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--with-config-check", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
