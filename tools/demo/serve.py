#!/usr/bin/env python3
"""A release server for the demo, on loopback only.

Serves a directory on 127.0.0.1 at a free port, which it writes to a file
once it listens: over HTTPS with --cert and --key (a PEM certificate chain
and its private key), else over plain HTTP. Release archives (.zip) go out at
a limited rate so that a download lasts long enough to be watched; everything
else at once.

    serve.py --root DIR --port-file FILE [--cert PEM --key PEM] [--rate BYTES_PER_SECOND]
"""
import argparse
import functools
import http.server
import os
import ssl
import sys
import time

# How long a client has to finish its TLS handshake.
HANDSHAKE_TIMEOUT_S = 10


class Handler(http.server.SimpleHTTPRequestHandler):
    rate = 0

    def end_headers(self):
        # The manifest changes when a release is published; no cache may keep it.
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def copyfile(self, source, outputfile):
        if self.rate <= 0 or not self.path.endswith(".zip"):
            return super().copyfile(source, outputfile)
        # Twenty chunks a second: the bytes keep coming, so the launcher's
        # stall watchdog never fires.
        chunk = max(1, self.rate // 20)
        while True:
            data = source.read(chunk)
            if not data:
                return
            outputfile.write(data)
            outputfile.flush()
            time.sleep(len(data) / self.rate)

    def log_message(self, format, *args):
        sys.stderr.write("serve: %s %s\n" % (self.address_string(), format % args))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls = None  # an ssl.SSLContext, or None for plain HTTP

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # connects and stays silent holds up no other.
        if self.tls is not None:
            request.settimeout(HANDSHAKE_TIMEOUT_S)
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                sys.stderr.write("serve: %s TLS handshake failed: %s\n" % (client_address[0], e))
                return
            request.settimeout(None)
            # The plain socket handed its descriptor to the TLS one, which
            # the caller does not know of: it is closed here.
            try:
                super().finish_request(request, client_address)
            finally:
                self.shutdown_request(request)
            return
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="directory to serve")
    parser.add_argument("--port-file", required=True, help="where the port is written once listening")
    parser.add_argument("--cert", help="PEM file of the server's certificate chain: serve HTTPS")
    parser.add_argument("--key", help="PEM file of the certificate's private key")
    parser.add_argument("--rate", type=int, default=0, help="bytes per second for .zip files (0: unlimited)")
    args = parser.parse_args()
    if (args.cert is None) != (args.key is None):
        parser.error("--cert and --key go together")

    Handler.rate = args.rate
    handler = functools.partial(Handler, directory=args.root)
    server = Server(("127.0.0.1", 0), handler)
    if args.cert is not None:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.minimum_version = ssl.TLSVersion.TLSv1_2
        tls.load_cert_chain(args.cert, args.key)
        server.tls = tls
    # Written whole under a temporary name, so a reader never sees half a port.
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
