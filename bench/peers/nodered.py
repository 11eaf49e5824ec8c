"""Node-RED as a peer: its installation from the npm registry and the flow for the workload.

The flow is what a Node-RED user would draw for the workload: one `modbus-client` per host
(node-red-contrib-modbus keeps a command queue per unit id, so one client serves all units of a
host), one `modbus-read` per read (three per device, every second, holding registers), one shared
`function` node that joins a device's three reads by the topic the read nodes set, decodes and
scales them like the driver's tags and builds the same JSON record, and one `mqtt out` (QoS 0)
through one `mqtt-broker`. The read nodes poll on their own timers (set when the client
connects), not on whole wall-clock seconds.
"""
import json
import os
import shutil
import subprocess

PACKAGES = ["node-red@4", "node-red-contrib-modbus@5.23.3"]

# Runs once per reply; `pending` and `meta` live in the node's memory context (references, not
# copies). A read that comes again before its device's other two started a new poll: the old
# one lost a reply and is dropped.
JOIN = r"""
const topic = msg.topic;
const cut = topic.lastIndexOf("/");
const uid = topic.slice(0, cut);
const group = topic.slice(cut + 1);
const pending = context.get("pending");
let p = pending[uid];
if (!p || p[group]) p = pending[uid] = {};
p[group] = msg.payload;
if (!p.i || !p.u || !p.f) return null;
delete pending[uid];
const fields = {};
const b = Buffer.allocUnsafe(4);
for (let k = 0; k < 10; k++) {
    b.writeUInt16BE(p.f[2 * k], 0);
    b.writeUInt16BE(p.f[2 * k + 1], 2);
    fields["f" + k] = Math.round(b.readFloatBE(0) * 100) / 100;
}
for (let k = 0; k < 10; k++) {
    const raw = p.i[k] >= 32768 ? p.i[k] - 65536 : p.i[k];
    fields["i" + k] = (raw - 0) * (100 - 0) / (1000 - 0) + 0;
}
for (let k = 0; k < 10; k++) fields["u" + k] = p.u[2 * k] * 65536 + p.u[2 * k + 1];
const m = context.get("meta")[uid];
return {topic: "data/" + uid,
        payload: JSON.stringify({uid: uid, modelId: m[0], nodeId: m[1], fields: fields, time: Date.now()})};
"""

SETTINGS = """// Headless: no HTTP server, no editor, no admin API; warnings and errors only.
module.exports = {
    httpAdminRoot: false,
    httpNodeRoot: false,
    credentialSecret: false,
    functionTimeout: 0,
    functionExternalModules: false,
    externalModules: { autoInstall: false, palette: { allowInstall: false }, modules: { allowInstall: false } },
    diagnostics: { enabled: false, ui: false },
    runtimeState: { enabled: false, ui: false },
    telemetry: { enabled: false },
    logging: { console: { level: "warn", metrics: false, audit: false } },
    editorTheme: { projects: { enabled: false } }
};
"""

GROUPS = (("i", 0, 10), ("u", 10, 20), ("f", 30, 20))


def red_js(node_dir):
    return os.path.join(node_dir, "node_modules", "node-red", "red.js")


def installed(node_dir):
    return (os.path.exists(red_js(node_dir)) and
            os.path.exists(os.path.join(node_dir, "node_modules", "node-red-contrib-modbus", "package.json")))


def ensure_installed(node_dir, log=print):
    """Installs Node-RED and the Modbus nodes into node_dir once; later runs reuse them."""
    if installed(node_dir):
        return
    if not shutil.which("npm") or not shutil.which("node"):
        raise RuntimeError("node and npm are needed for the Node-RED peer (scripts/setup installs them)")
    os.makedirs(node_dir, exist_ok=True)
    log("installing %s into %s (npm registry, about a minute)" % (" ".join(PACKAGES), node_dir))
    subprocess.run(["npm", "install", "--prefix", node_dir, "--no-audit", "--no-fund", "--loglevel", "error"] +
                   PACKAGES, check=True, stdout=subprocess.DEVNULL)
    if not installed(node_dir):
        raise RuntimeError("npm install left no Node-RED in " + node_dir)


def version(node_dir, package):
    with open(os.path.join(node_dir, "node_modules", package, "package.json")) as f:
        return json.load(f)["version"]


def flow(devices, mqtt_port):
    """devices: (uid, modelId, nodeId, host, port, unit) tuples."""
    # Flow nodes have a place on the canvas (x, y): without one, Node-RED takes them for config nodes.
    nodes = [{"id": "tab", "type": "tab", "label": "workload"},
             {"id": "broker", "type": "mqtt-broker", "name": "", "broker": "127.0.0.1", "port": str(mqtt_port),
              "clientid": "node-red-peer", "autoConnect": True, "usetls": False, "protocolVersion": "4",
              "keepalive": "60", "cleansession": True, "autoUnsubscribe": True,
              "birthTopic": "", "closeTopic": "", "willTopic": "", "sessionExpiry": ""},
             {"id": "out", "type": "mqtt out", "z": "tab", "name": "", "topic": "", "qos": "0", "retain": "false",
              "respTopic": "", "contentType": "", "userProps": "", "correl": "", "expiry": "", "broker": "broker",
              "x": 500, "y": 40, "wires": []}]
    meta = {uid: [model, node] for uid, model, node, _, _, _ in devices}
    init = 'context.set("pending", {});\ncontext.set("meta", %s);\n' % json.dumps(meta, separators=(",", ":"))
    nodes.append({"id": "join", "type": "function", "z": "tab", "name": "join", "func": JOIN, "outputs": 1,
                  "timeout": 0, "noerr": 0, "initialize": init, "finalize": "", "libs": [], "x": 300, "y": 40,
                  "wires": [["out"]]})
    clients = {}
    for uid, _, _, host, port, unit in devices:
        key = (host, int(port))
        if key not in clients:
            clients[key] = "c%d" % len(clients)
            nodes.append({"id": clients[key], "type": "modbus-client", "name": "", "clienttype": "tcp",
                          "bufferCommands": True, "stateLogEnabled": False, "queueLogEnabled": False,
                          "failureLogEnabled": False, "tcpHost": host, "tcpPort": str(port), "tcpType": "DEFAULT",
                          "serialPort": "/dev/ttyUSB", "serialType": "RTU-BUFFERD", "serialBaudrate": "9600",
                          "serialDatabits": "8", "serialStopbits": "1", "serialParity": "none",
                          "serialConnectionDelay": "100", "serialAsciiResponseStartDelimiter": "0x3A",
                          "unit_id": "1", "commandDelay": "1", "clientTimeout": "1000",
                          "reconnectOnTimeout": True, "reconnectTimeout": "2000", "parallelUnitIdsAllowed": True})
        for g, addr, qty in GROUPS:
            nodes.append({"id": "r-%s-%s" % (uid, g), "type": "modbus-read", "z": "tab", "name": "",
                          "topic": "%s/%s" % (uid, g), "showStatusActivities": False, "logIOActivities": False,
                          "showErrors": False, "unitid": str(unit), "dataType": "HoldingRegister", "adr": str(addr),
                          "quantity": str(qty), "rate": "1", "rateUnit": "s", "delayOnStart": False,
                          "startDelayTime": "", "server": clients[key], "useIOFile": False, "ioFile": "",
                          "useIOForPayload": False, "emptyMsgOnFail": False, "x": 100, "y": 40 + 40 * (len(nodes) % 1000),
                          "wires": [["join"], []]})
    return nodes


def prepare(user_dir, devices, mqtt_port):
    """Writes settings.js and flows.json into user_dir; returns their paths."""
    os.makedirs(user_dir, exist_ok=True)
    settings = os.path.join(user_dir, "settings.js")
    with open(settings, "w") as f:
        f.write(SETTINGS)
    flows = os.path.join(user_dir, "flows.json")
    with open(flows, "w") as f:
        json.dump(flow(devices, mqtt_port), f)
    return settings, flows
