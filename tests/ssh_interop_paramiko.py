"""An independent SSH server for kx's interoperability tests, built on paramiko.

Usage: ssh_interop_paramiko.py HOST_KEY_FILE CIPHER MAC
Reads the password it accepts from the environment variable KX_INTEROP_SECRET, listens on
127.0.0.1 with a port chosen by the system, prints "port N" and, once a client has
authenticated, "authenticated USER"; serves one connection and exits when it ends.
"""

import logging
import os
import socket
import sys
import threading

import paramiko


class Server(paramiko.ServerInterface):
    def __init__(self, password):
        self.password = password
        self.done = threading.Event()

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_none(self, username):
        return paramiko.AUTH_FAILED

    def check_auth_password(self, username, password):
        if password == self.password:
            print("authenticated " + username, flush=True)
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED


def main():
    # Diagnostics go to standard error, which the test keeps in a log shown on failure.
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
    key_file, cipher, mac = sys.argv[1:4]
    password = os.environ["KX_INTEROP_SECRET"]
    host_key = paramiko.RSAKey(filename=key_file)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("port %d" % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    listener.close()
    transport = paramiko.Transport(conn)
    options = transport.get_security_options()
    options.ciphers = (cipher,)
    options.digests = (mac,)
    transport.add_server_key(host_key)
    try:
        transport.start_server(server=Server(password))
    except (EOFError, paramiko.SSHException):
        return
    transport.join()


if __name__ == "__main__":
    main()
