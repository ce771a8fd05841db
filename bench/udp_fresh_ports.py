#!/usr/bin/python3
"""Queries through a UDP tunnel, each from a fresh source port, as a resolver sends them: first
COUNT one after another, then RATE_COUNT at about RATE per second from SOURCES addresses, while
one flow from another address exchanges a datagram a second. Prints how many were answered.
usage: udp_fresh_ports.py PUBLIC_PORT [COUNT=200] [RATE_COUNT=2000] [RATE=100] [SOURCES=4]"""
import socket, sys, threading, time
port = int(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
rate_count = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
rate = float(sys.argv[4]) if len(sys.argv) > 4 else 100
sources = int(sys.argv[5]) if len(sys.argv) > 5 else 4

def ask(source, payload, timeout=2.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0)); s.settimeout(timeout)
    try:
        s.sendto(payload, ("127.0.0.1", port))
        data, _ = s.recvfrom(2048)
        return data == payload
    except OSError:
        return False
    finally:
        s.close()

answered = sum(ask("127.0.4.1", b"q%d" % i) for i in range(count))
print(f"{answered} of {count} sequential queries from fresh ports answered", flush=True)

stop = threading.Event(); steady = {"sent": 0, "back": 0}
def keep():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.5.1", 0)); s.settimeout(1.5)
    while not stop.is_set():
        steady["sent"] += 1
        s.sendto(b"steady", ("127.0.0.1", port))
        try:
            if s.recvfrom(64)[0] == b"steady": steady["back"] += 1
        except OSError: pass
        time.sleep(max(0, 1 - 0.0))
threading.Thread(target=keep, daemon=True).start()
results = []; lock = threading.Lock()
def one(i):
    ok = ask(f"127.0.6.{1 + i % sources}", b"r%d" % i)
    with lock: results.append(ok)
threads = []
start = time.time()
for i in range(rate_count):
    th = threading.Thread(target=one, args=(i,)); th.start(); threads.append(th)
    time.sleep(max(0, start + (i + 1) / rate - time.time()))
for th in threads: th.join()
stop.set(); time.sleep(1.2)
print(f"{sum(results)} of {rate_count} queries at {rate:.0f}/s from {sources} addresses answered "
      f"({100*sum(results)/rate_count:.2f} %); steady flow {steady['back']} of {steady['sent']} answered")
