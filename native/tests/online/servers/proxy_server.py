#!/usr/bin/env python3
"""A small HTTP proxy on 127.0.0.1 for tests: CONNECT tunnels and absolute-form GET forwarding.

Prints its OS-chosen port as the first line of stdout and appends every request line it receives
as one JSON line ({"method": ..., "target": ...}) to --log. With --deny it answers every request
with 403, so tunnels through it fail. With --trickle it answers every request itself, one byte every
half second, and never finishes: whatever address a request names (a library host built into the
program, say), it trickles.
"""

import argparse
import json
import socket
import socketserver
import sys
import threading
import time
from urllib.parse import urlsplit


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        request_line = self.rfile.readline(65536).decode("latin-1").rstrip("\r\n")
        if not request_line:
            return
        headers = []
        while True:
            line = self.rfile.readline(65536)
            if line in (b"\r\n", b"\n", b""):
                break
            headers.append(line)
        method, target, _version = request_line.split(" ", 2)
        with self.server.log_lock:
            with open(self.server.log, "a") as log:
                log.write(json.dumps({"method": method, "target": target}) + "\n")
        if self.server.deny:
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        if self.server.trickle:
            # A header line that never ends: the same for a plain request and for a tunnel.
            answer = b"HTTP/1.1 200 OK\r\nX-Trickle: "
            try:
                for byte in answer:
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(0.5)
                while True:
                    self.wfile.write(b"a")
                    self.wfile.flush()
                    time.sleep(0.5)
            except OSError:
                return
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            upstream = socket.create_connection((host, int(port)))
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
        else:
            url = urlsplit(target)
            upstream = socket.create_connection((url.hostname, url.port or 80))
            path = url.path or "/"
            if url.query:
                path += "?" + url.query
            kept = [h for h in headers if not h.lower().startswith((b"proxy-connection:", b"connection:"))]
            upstream.sendall(("%s %s HTTP/1.1\r\n" % (method, path)).encode("latin-1") + b"".join(kept) +
                             b"Connection: close\r\n\r\n")
        # A GET has no body and a tunnel client waits for our answer, so nothing past the head
        # is buffered in rfile: the raw socket carries the rest.
        back = threading.Thread(target=pipe, args=(upstream, self.connection), daemon=True)
        back.start()
        pipe(self.connection, upstream)
        back.join()
        upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--deny", action="store_true")
    ap.add_argument("--trickle", action="store_true")
    args = ap.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.log = args.log
    server.deny = args.deny
    server.trickle = args.trickle
    server.log_lock = threading.Lock()
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
