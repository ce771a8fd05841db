#!/usr/bin/python3
"""A UDP echo server on 127.0.0.1 and a port the system picks, which it prints first."""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    data, peer = s.recvfrom(65535); s.sendto(data, peer)
