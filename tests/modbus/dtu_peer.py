#!/usr/bin/env python3
"""A cellular DTU stand-in for the driver's tests: dials in, registers, answers Modbus RTU.

    dtu_peer.py HOST PORT ID [options]

ID is the registration packet (text, or hex: + hex digits). Holding/input register i of unit u
reads u * 100 + i. Options change how the DTU behaves, the way real ones (and hostile peers) do:

    --heartbeat P      heartbeat packet (text or hex:..)
    --every S          send the heartbeat every S seconds (default: never on a timer)
    --hb-before-reply  send the heartbeat just before every reply, in the same segment
    --both             put the registration packet in front of every reply ("data with")
    --split            send each reply in single-byte segments
    --junk             send junk bytes in front of every reply
    --silent UNITS     comma list of units that never answer
    --no-register      connect and send nothing (registration time-out)
    --flood N          after registering, send N bytes of junk at once
    --redial           dial again 0.2 s after the connection ends
    --once-silent-then-redial  the first connection never answers; when the first request
                       arrives, a second connection with the same id is opened (a redial
                       mid-read) and serves normally

Prints "registered" after sending the registration, "closed" when the driver closes the link.
"""
import socket
import struct
import sys
import threading
import time


def packet(text):
    if text.startswith("hex:"):
        return bytes.fromhex(text[4:])
    return text.encode()


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def request_size(buf):
    if len(buf) < 2:
        return 0
    if buf[1] in (1, 2, 3, 4):
        return 8
    if buf[1] in (15, 16):
        return 9 + buf[6] if len(buf) >= 7 else 0
    return -1


class Peer:
    def __init__(self, args):
        self.host, self.port, self.id = args[0], int(args[1]), packet(args[2])
        opts = args[3:]
        self.heartbeat = b""
        self.every = 0.0
        self.flags = set()
        self.silent = set()
        self.flood = 0
        self.holding = {}
        i = 0
        while i < len(opts):
            o = opts[i]
            if o == "--heartbeat":
                self.heartbeat = packet(opts[i + 1]); i += 1
            elif o == "--every":
                self.every = float(opts[i + 1]); i += 1
            elif o == "--silent":
                self.silent = {int(u) for u in opts[i + 1].split(",")}; i += 1
            elif o == "--flood":
                self.flood = int(opts[i + 1]); i += 1
            else:
                self.flags.add(o)
            i += 1

    def reply(self, req):
        unit, fc = req[0], req[1]
        if unit in self.silent:
            return b""
        addr, qty = struct.unpack(">HH", req[2:6])
        if fc in (3, 4):
            data = b"".join(struct.pack(">H", self.holding.get((unit, addr + k), unit * 100 + addr + k) & 0xFFFF)
                            for k in range(qty))
            pdu = bytes([unit, fc, len(data)]) + data
        elif fc in (1, 2):
            n = (qty + 7) // 8
            pdu = bytes([unit, fc, n]) + bytes(n)
        elif fc == 16:
            for k in range(qty):
                self.holding[(unit, addr + k)] = struct.unpack(">H", req[7 + 2 * k:9 + 2 * k])[0]
            pdu = req[:6]
        elif fc == 15:
            pdu = req[:6]
        else:
            pdu = bytes([unit, fc | 0x80, 1])
        return pdu + crc16(pdu)

    def serve(self, sock, silent_all=False, on_request=None):
        buf = b""
        lock = threading.Lock()
        alive = [True]

        def beat():
            while alive[0]:
                time.sleep(self.every)
                with lock:
                    try:
                        sock.sendall(self.heartbeat)
                    except OSError:
                        return

        if self.heartbeat and self.every > 0:
            threading.Thread(target=beat, daemon=True).start()
        try:
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                buf += chunk
                while True:
                    n = request_size(buf)
                    if n < 0:
                        buf = b""
                        break
                    if n == 0 or len(buf) < n:
                        break
                    req, buf = buf[:n], buf[n:]
                    if on_request:
                        on_request()
                    if silent_all:
                        continue
                    rep = self.reply(req)
                    if not rep:
                        continue
                    out = b""
                    if "--junk" in self.flags:
                        out += b"\x00\x13\x37" + bytes([req[0], 0x03, 0xFA])
                    if "--both" in self.flags:
                        out += self.id
                    if "--hb-before-reply" in self.flags:
                        out += self.heartbeat
                    out += rep
                    with lock:
                        if "--split" in self.flags:
                            for b in out:
                                sock.sendall(bytes([b]))
                                time.sleep(0.001)
                        else:
                            sock.sendall(out)
        except OSError:
            pass
        alive[0] = False
        print("closed", flush=True)

    def dial(self):
        s = socket.create_connection((self.host, self.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def run(self):
        if "--no-register" in self.flags:
            s = self.dial()
            print("connected", flush=True)
            try:
                while s.recv(4096):
                    pass
            except OSError:
                pass
            print("closed", flush=True)
            return
        if "--once-silent-then-redial" in self.flags:
            first = self.dial()
            first.sendall(self.id)
            print("registered", flush=True)
            started = threading.Event()

            def redial():
                s = self.dial()
                s.sendall(self.id)
                print("redialled", flush=True)
                self.serve(s)

            def on_request():
                if not started.is_set():
                    started.set()
                    threading.Thread(target=redial, daemon=True).start()

            self.serve(first, silent_all=True, on_request=on_request)
            while True:
                time.sleep(1)
        while True:
            try:
                s = self.dial()
            except OSError:
                time.sleep(0.2)
                continue
            s.sendall(self.id)
            print("registered", flush=True)
            if self.flood:
                try:
                    s.sendall(bytes([0x55]) * self.flood)
                    self.flood = 0
                except OSError:
                    pass
            self.serve(s)
            if "--redial" not in self.flags:
                return
            time.sleep(0.2)


if __name__ == "__main__":
    Peer(sys.argv[1:]).run()
