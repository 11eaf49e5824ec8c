#!/usr/bin/python3
"""The workload as a pymodbus user would write it: pymodbus's asyncio client, paho-mqtt.

    bench/peers/pymodbus_peer.py DEVICES_FILE MQTT_PORT

DEVICES_FILE has one device a line: "uid modelId nodeId host port unit". One connection per
host; every device is read on every whole second (three holding-register reads issued together
on its host's connection, matched by transaction id), decoded like the driver's tags (10 Int16
scaled 0..1000 to 0..100, 10 UInt32 from register pairs, 10 big-endian floats rounded to 2
places) and published as one JSON record on data/<uid>, QoS 0, through paho's network thread.
Runs until SIGTERM. Debian's python3-pymodbus (3.0) and python3-paho-mqtt (1.6).
"""
import asyncio
import json
import logging
import signal
import struct
import sys
import time

import paho.mqtt.client as mqtt
from pymodbus.client import AsyncModbusTcpClient

logging.basicConfig(level=logging.ERROR)

# (name prefix, first register, registers) of the three reads every device gets.
GROUPS = (("i", 0, 10), ("u", 10, 20), ("f", 30, 20))


def fields_of(regs_i, regs_u, regs_f):
    fields = {}
    for k in range(10):
        fields["f%d" % k] = round(struct.unpack(">f", struct.pack(">HH", regs_f[2 * k], regs_f[2 * k + 1]))[0], 2)
    for k in range(10):
        raw = regs_i[k] - 65536 if regs_i[k] >= 32768 else regs_i[k]
        fields["i%d" % k] = raw * 100 / 1000
    for k in range(10):
        fields["u%d" % k] = (regs_u[2 * k] << 16) | regs_u[2 * k + 1]
    return fields


async def poll_device(client, pub, uid, model, node, unit, stop):
    while not stop.is_set():
        now = time.time()
        await asyncio.sleep(int(now) + 1 - now)
        try:
            replies = await asyncio.gather(*(client.read_holding_registers(addr, n, slave=unit)
                                             for _, addr, n in GROUPS))
        except Exception as e:  # a timeout or a lost connection: this poll has no record
            logging.warning("%s: %s", uid, e)
            continue
        if any(r.isError() for r in replies):
            continue
        record = {"uid": uid, "modelId": model, "nodeId": node,
                  "fields": fields_of(*(r.registers for r in replies)),
                  "time": int(time.time() * 1000)}
        pub.publish("data/" + uid, json.dumps(record, separators=(",", ":")), qos=0)


async def main():
    devices_file, mqtt_port = sys.argv[1], int(sys.argv[2])
    devices = [line.split() for line in open(devices_file) if line.strip()]

    pub = mqtt.Client(client_id="pymodbus-peer", clean_session=True)
    pub.connect("127.0.0.1", mqtt_port, keepalive=60)
    pub.loop_start()

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)

    clients = {}
    for _, _, _, host, port, _ in devices:
        if (host, port) not in clients:
            c = AsyncModbusTcpClient(host, port=int(port), timeout=5)
            await c.connect()
            clients[(host, port)] = c
    tasks = [asyncio.create_task(poll_device(clients[(host, port)], pub, uid, model, node, int(unit), stop))
             for uid, model, node, host, port, unit in devices]
    print("ready", flush=True)
    await stop.wait()
    for t in tasks:
        t.cancel()
    for c in clients.values():
        await c.close()
    pub.loop_stop()
    pub.disconnect()


if __name__ == "__main__":
    asyncio.run(main())
