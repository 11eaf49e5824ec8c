"""A pymodbus TCP server whose register map has holes: python3 pymodbus_sparse_server.py PORT

Unit 1 (address 0 is the first). Holding registers 0, 1, 3, 4, 5 hold 100 + their address;
register 2 is missing. Coil 0 is on and coil 5 off; coils 1 to 4 are missing. A read that touches
a missing address is answered with exception 02 (illegal data address). Runs until killed.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import (ModbusServerContext, ModbusSlaveContext,
                                ModbusSparseDataBlock)
from pymodbus.server import StartAsyncTcpServer


async def main(port):
    unit = ModbusSlaveContext(
        co=ModbusSparseDataBlock({0: True, 5: False}),
        di=ModbusSparseDataBlock({0: False}),
        hr=ModbusSparseDataBlock({a: 100 + a for a in (0, 1, 3, 4, 5)}),
        ir=ModbusSparseDataBlock({0: 0}),
        zero_mode=True)
    context = ModbusServerContext(slaves={1: unit}, single=False)
    await StartAsyncTcpServer(context=context, address=("127.0.0.1", port))


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    asyncio.run(main(int(sys.argv[1])))
