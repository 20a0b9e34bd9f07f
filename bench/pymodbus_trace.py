#!/usr/bin/env python3
"""The trace of bench_trace made by an independent Modbus master (pymodbus), for comparison.

Reads COUNT registers from FIRST back to back for SECONDS and prints one line: reads per second,
the median and the 99th percentile of the spacing of the replies in milliseconds.
    pymodbus_trace.py DEVICE BAUD SECONDS [FIRST COUNT]
"""
import math
import statistics
import sys
import time


def main():
    try:
        from pymodbus.client import ModbusSerialClient
    except ImportError as e:
        print("unavailable (%s)" % e)
        return 0
    device, baud, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    first = int(sys.argv[4], 0) if len(sys.argv) > 4 else 0x1000
    count = int(sys.argv[5]) if len(sys.argv) > 5 else 9
    client = ModbusSerialClient(port=device, baudrate=baud, bytesize=8, parity="N", stopbits=2, timeout=1)
    if not client.connect():
        print("unavailable (cannot open %s)" % device)
        return 1
    client.read_holding_registers(first, count=count, slave=1)  # settles the client's own state
    stamps = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        reply = client.read_holding_registers(first, count=count, slave=1)
        if reply.isError() or len(reply.registers) != count:
            raise RuntimeError("read of %d registers from %d failed" % (count, first))
        stamps.append(time.perf_counter())
    client.close()
    gaps = sorted((b - a) * 1e3 for a, b in zip(stamps, stamps[1:]))
    rate = (len(stamps) - 1) / (stamps[-1] - stamps[0])
    p99 = gaps[max(1, math.ceil(0.99 * len(gaps))) - 1]
    print("%.2f %.3f %.3f" % (rate, statistics.median(gaps), p99))
    return 0


if __name__ == "__main__":
    sys.exit(main())
