#!/usr/bin/env python3
"""A named HTTPS tunnel in a real browser: headless chromium, trusting a certificate authority
made for the test and resolving *.tunnel.test to 127.0.0.1, loads a page from a local web server
behind kx through https://NAME.tunnel.test:PORT/, and a WebSocket on that page echoes a message.

usage: kxd_browser_test.py KXD KX OUTPUT_DIR

Exits 0 when the page and the echo arrived, 1 on a fault (with what was seen), and 77 (skipped)
when chromium or certutil is missing. Leaves the page's DOM and a screenshot in OUTPUT_DIR.
Every process it starts is stopped by its pid; every file is in a temporary directory.
"""
import base64
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import urllib.parse

DOMAIN = "tunnel.test"
ECHO = "hello from the browser"

PAGE = b"""<!doctype html>
<html><head><title>kx named tunnel</title></head>
<body><h1 id="page">served through the tunnel</h1><p id="echo">waiting</p>
<script>
const ws = new WebSocket("wss://" + location.host + "/echo");
ws.onopen = () => ws.send("%s");
ws.onmessage = (event) => {
  document.getElementById("echo").textContent = "echo: " + event.data;
  fetch("/result?echo=" + encodeURIComponent(event.data));
};
ws.onerror = () => { document.getElementById("echo").textContent = "websocket failed"; };
</script></body></html>
""" % ECHO.encode()


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, **kwargs)


def make_certificates(directory):
    """A CA and a certificate for *.DOMAIN that it signed."""
    ca_key, ca_cert = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, cert = os.path.join(directory, "wild.key"), os.path.join(directory, "wild.pem")
    csr, ext = os.path.join(directory, "wild.csr"), os.path.join(directory, "wild.ext")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "2", "-subj", "/CN=kx browser test CA", "-keyout", ca_key,
         "-out", ca_cert, "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign"])
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-subj", "/CN=*." + DOMAIN, "-keyout", key, "-out", csr])
    with open(ext, "w") as out:
        out.write("subjectAltName=DNS:*.%s\nextendedKeyUsage=serverAuth\n" % DOMAIN)
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
         "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert])
    for path in (ca_key, key):
        os.chmod(path, 0o600)
    return ca_cert, cert, key


class Site:
    """The local web server behind kx: the page, and a WebSocket echo at /echo."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.requests = []
        self.echoed = None  # what the page reported back after its WebSocket's echo
        self.reported = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(connection,), daemon=True).start()

    def answer(self, connection):
        with connection:
            connection.settimeout(30)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                data = connection.recv(4096)
                if not data:
                    return
                head += data
            text = head.split(b"\r\n\r\n", 1)[0].decode("latin-1")
            self.requests.append(text)
            headers = {}
            for line in text.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            if text.startswith("GET /echo ") and "sec-websocket-key" in headers:
                self.echo(connection, headers["sec-websocket-key"])
                return
            if text.startswith("GET /result?echo="):
                target = text.split(" ", 2)[1]
                self.echoed = urllib.parse.unquote(target.split("=", 1)[1])
                self.reported.set()
                connection.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
                return
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                               b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(PAGE)
                               + PAGE)

    @staticmethod
    def echo(connection, key):
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        connection.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                            % accept).encode())

        def read(n):
            data = b""
            while len(data) < n:
                more = connection.recv(n - len(data))
                if not more:
                    raise EOFError
                data += more
            return data

        first, second = read(2)
        length = second & 0x7F
        if length == 126:
            length = int.from_bytes(read(2), "big")
        elif length == 127:
            length = int.from_bytes(read(8), "big")
        mask = read(4) if second & 0x80 else b"\0\0\0\0"
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(read(length)))
        if first & 0x0F == 1 and length < 126:  # a short text frame, sent back unmasked
            connection.sendall(bytes([0x81, length]) + payload)
        connection.recv(64)  # until the browser closes


def line_with(process, pattern, lines):
    """Reads `process`'s output until a line matches `pattern`; returns the match."""
    for raw in process.stdout:
        line = raw.rstrip("\n")
        lines.append(line)
        match = re.search(pattern, line)
        if match:
            return match
    return None


def main():
    kxd_binary, kx_binary, output = sys.argv[1], sys.argv[2], sys.argv[3]
    chromium = shutil.which("chromium")
    if not chromium or not shutil.which("certutil"):
        print("skipped: chromium or certutil (libnss3-tools) is missing")
        return 77
    os.makedirs(output, exist_ok=True)
    processes = []
    work = tempfile.mkdtemp(prefix="kx-browser-")
    try:
        ca, cert, key = make_certificates(work)
        settings = os.path.join(work, "kxd.toml")
        with open(settings, "w") as out:
            out.write('http = "127.0.0.1:0"\nssh = "127.0.0.1:0"\n'
                      'host_key = "%s"\ncodes = "%s"\n'
                      'http_domain = "%s"\nhttps_listen = "127.0.0.1:0"\n'
                      'http_tls_cert = "%s"\nhttp_tls_key = "%s"\n'
                      % (os.path.join(work, "host_key"), os.path.join(work, "codes"),
                         DOMAIN, cert, key))
        kxd = subprocess.Popen([kxd_binary, "--config", settings], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        processes.append(kxd)
        kxd_lines = []
        origin = line_with(kxd, r"^metadata: (\S+)$", kxd_lines)
        if not origin:
            print("kxd did not start:", *kxd_lines, sep="\n  ")
            return 1
        site = Site()
        env = dict(os.environ, KX_CODE="")
        kx = subprocess.Popen([kx_binary, "--server", origin.group(1), "http",
                               "127.0.0.1:%d" % site.port], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, env=env)
        processes.append(kx)
        kx_lines = []
        connected = line_with(kx, r"^Connected: (https://([a-z0-9-]+)\.%s:(\d+))/?$"
                              % re.escape(DOMAIN), kx_lines)
        if not connected:
            print("kx printed no named https address:", *kx_lines, sep="\n  ")
            return 1
        address = connected.group(1)

        # The browser's own profile, which trusts the test's CA and nothing else of ours.
        home = os.path.join(work, "home")
        nssdb = os.path.join(home, ".pki", "nssdb")
        os.makedirs(nssdb)
        run(["certutil", "-d", "sql:" + nssdb, "-N", "--empty-password"])
        run(["certutil", "-d", "sql:" + nssdb, "-A", "-t", "C,,", "-n", "kx test CA", "-i", ca])
        browser = [chromium, "--headless", "--no-sandbox", "--disable-gpu",
                   "--no-first-run", "--user-data-dir=" + os.path.join(work, "profile"),
                   "--host-resolver-rules=MAP *.%s 127.0.0.1" % DOMAIN]
        benv = dict(os.environ, HOME=home)
        # The browser stays on the page until stopped: the page reports the echo back to the
        # site, which is the event waited for.
        viewer = subprocess.Popen(browser + [address + "/"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=benv)
        processes.append(viewer)
        reported = site.reported.wait(90)
        viewer.terminate()
        viewer.wait()
        # For whoever debugs a failure: the page as the browser shows it.
        dom = subprocess.run(browser + ["--virtual-time-budget=5000", "--dump-dom",
                                        address + "/"],
                             capture_output=True, text=True, env=benv, timeout=120).stdout
        with open(os.path.join(output, "browser_dom.html"), "w") as out:
            out.write(dom)
        subprocess.run(browser + ["--screenshot=" + os.path.join(output, "browser.png"),
                                  "--window-size=800,400", address + "/"],
                       capture_output=True, env=benv, timeout=120)
        faults = []
        if not any(r.startswith("GET / ") for r in site.requests):
            faults.append("the page was never asked for")
        if "served through the tunnel" not in dom:
            faults.append("the page did not arrive")
        if not reported or site.echoed != ECHO:
            faults.append("the WebSocket did not echo (the page reported %r)" % site.echoed)
        if faults:
            print("; ".join(faults))
            print("DOM:", dom[:2000])
            print("site saw:", *site.requests, sep="\n  ")
            return 1
        print("page and echo through", address)
        return 0
    finally:
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
