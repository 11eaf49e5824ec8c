"""pymodbus as the client judging modbus-sim: python3 pymodbus_client.py HOST PORT [rtu]

With "rtu" the client frames as RTU over TCP (modbus-sim --framing rtuovertcp).

The simulator serves units 1-2 with the "pattern" tables and --size 2000. Prints one line per
check ("ok NAME" or "fail NAME: detail") and exits 1 if any check failed.
"""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

host, port = sys.argv[1], int(sys.argv[2])
rtu = len(sys.argv) > 3 and sys.argv[3] == "rtu"
client = ModbusTcpClient(host, port=port, timeout=3, retries=0,
                         framer=ModbusRtuFramer if rtu else ModbusSocketFramer)
if not client.connect():
    print("fail connect")
    sys.exit(1)
failed = False


def check(name, cond, detail=""):
    global failed
    print(("ok " if cond else "fail ") + name + ("" if cond else ": " + str(detail)))
    failed = failed or not cond


r = client.read_coils(0, 2000, slave=1)
check("read coils 2000", not r.isError() and r.bits[:2000] == [i % 3 == 0 for i in range(2000)], r)
r = client.read_coils(10, 9, slave=1)
check("read coils", not r.isError() and r.bits[:9] == [(10 + i) % 3 == 0 for i in range(9)], r)
r = client.read_discrete_inputs(1, 17, slave=2)
check("read discrete inputs", not r.isError() and r.bits[:17] == [(1 + i) % 3 == 0 for i in range(17)], r)
r = client.read_holding_registers(1875, 125, slave=1)
check("read holding registers 125", not r.isError() and r.registers == list(range(1875, 2000)), r)
r = client.read_input_registers(7, 3, slave=2)
check("read input registers", not r.isError() and r.registers == [0x1007, 0x1008, 0x1009], r)

values = [True, False, True, True, False, False, True, False, True, True]
r = client.write_coils(100, values, slave=1)
check("write coils", not r.isError() and r.address == 100 and r.count == 10, r)
r = client.read_coils(100, 10, slave=1)
check("coils read back", not r.isError() and r.bits[:10] == values, r)
r = client.write_registers(200, [0x1234, 0xFFFF, 0], slave=2)
check("write registers", not r.isError() and r.address == 200 and r.count == 3, r)
r = client.read_holding_registers(200, 3, slave=2)
check("registers read back", not r.isError() and r.registers == [0x1234, 0xFFFF, 0], r)
r = client.read_holding_registers(200, 3, slave=1)
check("units are separate", not r.isError() and r.registers == [200, 201, 202], r)

r = client.read_holding_registers(1999, 2, slave=1)
check("illegal data address", r.isError() and getattr(r, "exception_code", None) == 2, r)
r = client.read_holding_registers(0, 1, slave=9)
check("unit not served", r.isError() and getattr(r, "exception_code", None) == 11, r)
client.close()
sys.exit(1 if failed else 0)
