"""The SSH side of a tunnel service, written with paramiko, for kx's attempt tests.

Usage: attempt_paramiko_peer.py
Accepts the password in the environment variable KX_PEER_SECRET (any other password is
refused), listens on 127.0.0.1 with a port chosen by the system and prints, one per line:
  port N
  hostkey BASE64        (its ECDSA host key in SSH wire form, standard Base64)
then, as they happen, what the client sends:
  auth none USER
  auth password USER ok|refused     (never the password itself)
  request HEX           (every global request message whole, from its message number on)
Answers "tcpip-forward" with port 4242, the UDP attach with success, the address request with
success and the data "peer.example:4242", and every other global request (the keep-alive
among them) with failure, as paramiko does by default. Serves one connection and exits when
it ends.
"""

import os

import paramiko
from paramiko.common import MSG_GLOBAL_REQUEST, cMSG_REQUEST_SUCCESS
from paramiko.message import Message
from paramiko_server import serve_one

ADDRESS = b"peer.example:4242"


def say(line):
    print(line, flush=True)


class Server(paramiko.ServerInterface):
    def __init__(self, password):
        self.password = password

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_none(self, username):
        say("auth none " + username)
        return paramiko.AUTH_FAILED

    def check_auth_password(self, username, password):
        ok = password == self.password
        say("auth password %s %s" % (username, "ok" if ok else "refused"))
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_port_forward_request(self, address, port):
        return 4242


original_global_request = paramiko.Transport._handler_table[MSG_GLOBAL_REQUEST]


def global_request(transport, m):
    """Records the request exactly as it came, then answers the service's own requests with
    raw reply data (paramiko would prefix a length) and leaves the others to paramiko."""
    say("request " + (bytes([MSG_GLOBAL_REQUEST]) + m.asbytes()).hex())
    kind = m.get_text()
    m.get_boolean()
    replies = {"tunnel-info@kxtunnel.dev": ADDRESS, "udp-forward@kxtunnel.dev": b""}
    if kind in replies:
        reply = Message()
        reply.add_byte(cMSG_REQUEST_SUCCESS)
        reply.add_bytes(replies[kind])
        transport._send_message(reply)
        return
    m.rewind()
    original_global_request(transport, m)


def main():
    paramiko.Transport._handler_table[MSG_GLOBAL_REQUEST] = global_request
    password = os.environ["KX_PEER_SECRET"]
    host_key = paramiko.ECDSAKey.generate()
    serve_one(
        host_key, Server(password), announce=lambda: say("hostkey " + host_key.get_base64())
    )


if __name__ == "__main__":
    main()
