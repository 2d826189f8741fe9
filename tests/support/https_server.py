#!/usr/bin/env python3
"""A release server for the update tests: serves a directory over HTTPS on
127.0.0.1 with the given certificate, prints its port, and runs until killed.
Paths under /hang/ never answer, for time-out and cancellation tests; each
such request creates the file "hanging" beside the served directory."""
import http.server
import os
import ssl
import sys
import time
from functools import partial


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/hang/"):
            open(os.path.join(self.directory, "..", "hanging"), "w").close()
            time.sleep(3600)
            return
        super().do_GET()

    def log_message(self, *args):
        pass


def main():
    directory, cert, key = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), partial(Handler, directory=directory))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()
