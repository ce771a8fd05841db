"""An independent SSH server for kx's interoperability tests, built on paramiko.

Usage: ssh_interop_paramiko.py HOST_KEY_FILE CIPHER MAC
Reads the password it accepts from the environment variable KX_INTEROP_SECRET, listens on
127.0.0.1 with a port chosen by the system, prints "port N" and, once a client has
authenticated, "authenticated USER"; serves one connection and exits when it ends.
"""

import logging
import os
import sys
import threading

import paramiko
from paramiko_server import serve_one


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
    key_file, cipher, mac = sys.argv[1:4]
    password = os.environ["KX_INTEROP_SECRET"]

    def configure(transport):
        options = transport.get_security_options()
        options.ciphers = (cipher,)
        options.digests = (mac,)

    serve_one(
        paramiko.RSAKey(filename=key_file),
        Server(password),
        announce=lambda: None,
        configure=configure,
        log_level=logging.DEBUG,
    )


if __name__ == "__main__":
    main()
