#!/usr/bin/python3
"""A client that attaches an anonymous TCP tunnel, answers keep-alives and never answers a
visitor's channel offer; then VISITORS connections to the tunnel's port from SOURCES addresses.
Checks, while they are held, that the metadata endpoint answers and the SSH endpoint greets.
usage: hostile_unanswered_offers.py SSH_PORT METADATA_ORIGIN KXD_PID [VISITORS] [SOURCES]"""
import os, socket, sys, time, urllib.request
import paramiko
from paramiko.common import MSG_CHANNEL_OPEN

port, origin, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
visitors = int(sys.argv[4]) if len(sys.argv) > 4 else 170
sources = int(sys.argv[5]) if len(sys.argv) > 5 else 1

def fds():
    return len(os.listdir(f"/proc/{pid}/fd"))

t = paramiko.Transport(socket.create_connection(("127.0.0.1", port)))
t.start_client()
t.auth_password("tcp", "")
table = dict(t._handler_table)
table[MSG_CHANNEL_OPEN] = lambda self, m: None  # never answered
t._handler_table = table
public = t.request_port_forward("", 0, lambda *a: None)
held = []
for i in range(visitors):
    s = socket.socket()
    s.bind((f"127.0.3.{1 + i % sources}", 0))
    try:
        s.settimeout(2); s.connect(("127.0.0.1", public)); held.append(s)
    except OSError as e:
        print("visitor", i, "failed:", e); break
time.sleep(1)
print(f"{len(held)} visitors connected; kxd holds {fds()} descriptors", flush=True)
start = time.time()
try:
    body = urllib.request.urlopen(origin + "/api/connection", timeout=5).read()
    print(f"metadata answered in {time.time()-start:.2f} s ({len(body)} bytes)")
except Exception as e:
    print(f"metadata failed after {time.time()-start:.2f} s: {e}")
start = time.time()
try:
    c = socket.create_connection(("127.0.0.1", port), timeout=5); c.settimeout(5)
    banner = c.recv(64)
    print(f"SSH greeted in {time.time()-start:.2f} s: {banner[:20]!r}")
except Exception as e:
    print(f"SSH failed after {time.time()-start:.2f} s: {e}")
print("tunnel connection active:", t.is_active())
