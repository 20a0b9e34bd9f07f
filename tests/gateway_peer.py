#!/usr/bin/env python3
"""Peers on 127.0.0.1 for the gateway tests.

    gateway_peer.py server PORT      an independent Modbus TCP server (pymodbus): unit 1 holds
                                     registers 0 to 0x101B, register r at (r * 7) % 1000
    gateway_peer.py bridge PORT DEV  a transparent serial server: the bytes of one TCP client
                                     at a time go to the device DEV and back, unchanged
Runs until it is terminated.
"""
import os
import select
import socket
import sys


def server(port):
    from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                    ModbusSlaveContext)
    from pymodbus.server import StartTcpServer
    values = [(r * 7) % 1000 for r in range(0x101C)]
    block = ModbusSequentialDataBlock(0, values)
    context = ModbusServerContext(slaves={1: ModbusSlaveContext(hr=block, zero_mode=True)}, single=False)
    StartTcpServer(context=context, address=("127.0.0.1", port))


def bridge(port, device):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    line = os.open(device, os.O_RDWR | os.O_NOCTTY)
    client = None
    while True:
        watched = [listener, line] + ([client] if client else [])
        ready, _, _ = select.select(watched, [], [])
        if listener in ready:
            if client:
                client.close()
            client, _ = listener.accept()
        if line in ready:
            data = os.read(line, 256)
            if client:
                try:
                    client.sendall(data)
                except OSError:
                    # The client went away (a late or duplicated reply after its last request):
                    # the bytes are dropped, as a serial server drops them, and the next client
                    # is served.
                    client.close()
                    client = None
        if client and client in ready:
            try:
                data = client.recv(256)
            except OSError:
                data = b""
            if not data:
                client.close()
                client = None
            else:
                os.write(line, data)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        server(int(sys.argv[2]))
    else:
        bridge(int(sys.argv[2]), sys.argv[3])
