#!/usr/bin/env python3
"""The reads of bench_link made by an independent Modbus master (pymodbus), for comparison.

Prints one line: the median time in milliseconds of the read of all twelve parameter blocks and
of one monitor read (28 registers from 0x1000), each checked for its register count.
    pymodbus_reads.py DEVICE BAUD [RUNS]
RUNS 0: one read of all blocks and nothing else (a whole process, timed from outside).
    pymodbus_reads.py DEVICE BAUD scan TIMEOUT_MS
reads register 0 at addresses 1..247, each given TIMEOUT_MS to answer and asked once, and prints
the time in milliseconds and the addresses that answered.
"""
import statistics
import sys
import time

BLOCKS = [(0, 10), (11, 40), (53, 3), (57, 11), (71, 22), (94, 4), (99, 4),
          (0x100, 6), (0x10D, 11), (0x11E, 16), (0x200, 26), (0x220, 8)]


def main():
    try:
        from pymodbus.client import ModbusSerialClient
    except ImportError:
        print("unavailable")
        return 0
    device, baud = sys.argv[1], int(sys.argv[2])
    if len(sys.argv) > 4 and sys.argv[3] == "scan":
        return scan(ModbusSerialClient, device, baud, int(sys.argv[4]))
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    client = ModbusSerialClient(port=device, baudrate=baud, bytesize=8, parity="N", stopbits=2, timeout=1)
    if not client.connect():
        print("unavailable")
        return 1

    def read(first, count):
        reply = client.read_holding_registers(first, count, slave=1)
        if reply.isError() or len(reply.registers) != count:
            raise RuntimeError("read of %d registers from %d failed" % (count, first))

    def timed(action, times):
        samples = []
        for _ in range(times):
            start = time.perf_counter()
            action()
            samples.append(time.perf_counter() - start)
        return statistics.median(samples) * 1e3

    if runs == 0:
        for first, count in BLOCKS:
            read(first, count)
        client.close()
        return 0
    read(0, 1)  # the first exchange settles the client's own state
    read_all = timed(lambda: [read(first, count) for first, count in BLOCKS], runs)
    monitor = timed(lambda: read(0x1000, 28), 3 * runs)
    client.close()
    print("%.2f %.2f" % (read_all, monitor))
    return 0


def scan(client_class, device, baud, timeout_ms):
    client = client_class(port=device, baudrate=baud, bytesize=8, parity="N", stopbits=2,
                          timeout=timeout_ms / 1000.0, retries=0)
    if not client.connect():
        print("unavailable")
        return 1
    found = []
    start = time.perf_counter()
    for slave in range(1, 248):
        try:
            reply = client.read_holding_registers(0, 1, slave=slave)
            if not reply.isError():
                found.append(str(slave))
        except Exception:  # pymodbus raises on a silent address in some versions
            pass
    elapsed = (time.perf_counter() - start) * 1e3
    client.close()
    print("%.1f %s" % (elapsed, " ".join(found)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
