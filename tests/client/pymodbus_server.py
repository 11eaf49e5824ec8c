"""A pymodbus TCP server for conformance tests: python3 pymodbus_server.py PORT [rtu]

With "rtu" it speaks RTU framing over TCP (unit, PDU, CRC; no MBAP header), as a serial
gateway does.

Units 1 and 2, 200 addresses in every area (address 0 is the first), initial contents:
coil/discrete input i on when i % 3 == 0, holding register i = i, input register i = 0x1000 + i.
Runs until killed.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer

SIZE = 200


def unit_context():
    bits = [i % 3 == 0 for i in range(SIZE)]
    return ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, list(bits)),
        di=ModbusSequentialDataBlock(0, list(bits)),
        hr=ModbusSequentialDataBlock(0, list(range(SIZE))),
        ir=ModbusSequentialDataBlock(0, [0x1000 + i for i in range(SIZE)]),
        zero_mode=True)


async def main(port, rtu):
    context = ModbusServerContext(slaves={1: unit_context(), 2: unit_context()}, single=False)
    if rtu:
        await StartAsyncTcpServer(context=context, address=("127.0.0.1", port),
                                  framer=ModbusRtuFramer)
    else:
        await StartAsyncTcpServer(context=context, address=("127.0.0.1", port))


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    asyncio.run(main(int(sys.argv[1]), len(sys.argv) > 2 and sys.argv[2] == "rtu"))
