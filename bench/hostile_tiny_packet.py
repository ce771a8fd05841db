#!/usr/bin/python3
"""A hostile client of kxd: it attaches an anonymous TCP tunnel and confirms its visitors'
channels with a maximum packet of MAX_PACKET bytes; a visitor then sends MIB of data through
the tunnel. Prints what arrived, how long it took and the CPU time kxd spent.

usage: hostile_tiny_packet.py SSH_PORT KXD_PID [MAX_PACKET=1] [MIB=4]

Needs python3-paramiko (Debian's; run it with /usr/bin/python3) and a kxd on 127.0.0.1 with
anonymous sign-in, e.g. `kxd --http 127.0.0.1:0 --ssh 127.0.0.1:0` in an empty directory."""
import os, socket, sys, threading, time
import paramiko

port, pid = int(sys.argv[1]), int(sys.argv[2])
max_packet = int(sys.argv[3]) if len(sys.argv) > 3 else 1
mib = float(sys.argv[4]) if len(sys.argv) > 4 else 4

def cpu():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

sock = socket.create_connection(("127.0.0.1", port))
t = paramiko.Transport(sock, default_max_packet_size=max_packet, default_window_size=2**24)
t.default_max_packet_size = max_packet  # past paramiko's own floor
t.start_client()
t.auth_password("tcp", "")
got = [0]
done = threading.Event()
def handler(channel, origin, server):
    # Called on paramiko's transport thread, which must go on reading.
    threading.Thread(target=drain, args=(channel,), daemon=True).start()
def drain(channel):
    while True:
        data = channel.recv(1 << 20)
        if not data: break
        got[0] += len(data)
    done.set()
public = t.request_port_forward("", 0, handler)
print("public port", public, "max packet", max_packet, flush=True)
visitor = socket.create_connection(("127.0.0.1", public))
payload = b"z" * (1 << 16)
before, start = cpu(), time.time()
total = int(mib * 2**20)
sent = 0
try:
    while sent < total:
        visitor.sendall(payload); sent += len(payload)
    visitor.shutdown(socket.SHUT_WR)
except OSError as e:
    print("visitor send failed:", e)
done.wait(120)
elapsed = time.time() - start
print(f"client received {got[0]/2**20:.2f} MiB of {sent/2**20:.2f} in {elapsed:.1f} s; "
      f"kxd CPU {cpu()-before:.2f} s; connection active: {t.is_active()}", flush=True)
