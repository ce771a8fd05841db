"""What kx's paramiko test peers share: one SSH connection served on 127.0.0.1.

Imported by ssh_interop_paramiko.py and attempt_paramiko_peer.py, which sit beside it.
"""

import logging
import socket
import sys

import paramiko


def serve_one(host_key, server, announce, configure=None, log_level=logging.WARNING):
    """Listens on 127.0.0.1 with a port chosen by the system and prints "port N"; then calls
    announce() for the script's own first lines, serves one connection with `host_key` and
    `server` (a paramiko.ServerInterface), and returns when the connection ends. configure(),
    when given, sets the transport's options before the handshake. Diagnostics go to standard
    error, which the tests keep apart from the lines they read."""
    logging.basicConfig(level=log_level, stream=sys.stderr)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("port %d" % listener.getsockname()[1], flush=True)
    announce()
    conn, _ = listener.accept()
    listener.close()
    transport = paramiko.Transport(conn)
    if configure:
        configure(transport)
    transport.add_server_key(host_key)
    try:
        transport.start_server(server=server)
    except (EOFError, paramiko.SSHException):
        return
    transport.join()
