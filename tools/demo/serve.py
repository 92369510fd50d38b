#!/usr/bin/env python3
"""A release server for the demo, on loopback only.

Serves a directory over HTTP on 127.0.0.1 at a free port, which it writes to
a file once it listens. Release archives (.zip) go out at a limited rate so
that a download lasts long enough to be watched; everything else at once.

    serve.py --root DIR --port-file FILE [--rate BYTES_PER_SECOND]
"""
import argparse
import functools
import http.server
import os
import sys
import time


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="directory to serve")
    parser.add_argument("--port-file", required=True, help="where the port is written once listening")
    parser.add_argument("--rate", type=int, default=0, help="bytes per second for .zip files (0: unlimited)")
    args = parser.parse_args()

    Handler.rate = args.rate
    handler = functools.partial(Handler, directory=args.root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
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
