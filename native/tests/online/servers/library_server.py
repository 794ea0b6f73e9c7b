#!/usr/bin/env python3
"""A local stand-in for the online sound library, for tests and benchmarks.

Listens on 127.0.0.1 on a port the OS picks and prints that port as the first line of stdout.
Every request is appended as one JSON line to <dir>/requests.jsonl before it is answered.

Canned answers: <dir>/routes/<hex of the request target>.json holds {"status": N, "headers": [[k, v], ...]}
and <dir>/routes/<hex>.body the body; with "close_delimited": true it is sent without a length and the
connection closed after it. Built-in paths (anything after the listed parts is ignored):
  /redirect/N             302 to /redirect/N-1; /redirect/0 answers 200 "arrived"
  /sized/N[/...]?enc=E    N bytes of a repeating pattern (fill=a: N letters "a"); E is length
                          (Content-Length), chunked, or gzip (compressed, Content-Encoding: gzip)
  /slow/N[/...]           N pattern bytes in 10 pieces, 50 ms apart
  /trickle/R/N[/...]      N pattern bytes (Content-Length) at R bytes per second, in pieces every 0.1 s
  /gzip-bomb/N[/...]      Content-Encoding: gzip over N zero bytes (about N/1000 bytes on the wire)
  /headers/N              a response whose header section is exactly N bytes
  /stall                  reads the request and never answers
  /stall-body             headers for 1000 bytes, sends 10, then nothing
  /truncated              headers for 1000 bytes, sends 10, closes
  /reset                  headers for 1000 bytes, sends 10, resets the connection
  /bad-gzip               Content-Encoding: gzip over bytes that are not gzip
With --silent the server accepts connections and never reads or writes (a host that hangs).
With --tls CERT KEY it speaks HTTPS.
"""

import argparse
import gzip
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATTERN = bytes((i * 7 + 3) % 251 for i in range(251 * 64))


def pattern_bytes(n):
    reps = n // len(PATTERN) + 1
    return (PATTERN * reps)[:n]


BOMBS = {}
BOMBS_LOCK = threading.Lock()


def gzip_bomb(n):
    """gzip of n zero bytes, compressed piece by piece so that the n bytes are never held."""
    with BOMBS_LOCK:
        if n not in BOMBS:
            packer = zlib.compressobj(6, zlib.DEFLATED, 31)
            zeros = bytes(1 << 20)
            out = []
            for i in range(0, n, len(zeros)):
                out.append(packer.compress(zeros[:min(len(zeros), n - i)]))
            out.append(packer.flush())
            BOMBS[n] = b"".join(out)
        return BOMBS[n]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LibraryStandIn/1"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        entry = {"method": self.command, "target": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
        with self.server.log_lock:
            with open(os.path.join(self.server.dir, "requests.jsonl"), "a") as log:
                log.write(json.dumps(entry) + "\n")

    def send_body(self, status, body, content_type="application/octet-stream", extra=()):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        target = self.path
        path, _, query = target.partition("?")
        params = dict(p.partition("=")[::2] for p in query.split("&") if p)
        parts = path.strip("/").split("/")
        route = os.path.join(self.server.dir, "routes", target.encode().hex())
        if os.path.exists(route + ".json"):
            with open(route + ".json") as f:
                meta = json.load(f)
            body = b""
            if os.path.exists(route + ".body"):
                with open(route + ".body", "rb") as f:
                    body = f.read()
            self.send_response(meta.get("status", 200))
            for k, v in meta.get("headers", []):
                self.send_header(k, v)
            if meta.get("close_delimited"):
                # No length: the body ends where the connection does.
                self.send_header("Connection", "close")
                self.close_connection = True
            elif meta.get("status", 200) not in (204, 304):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        kind = parts[0]
        if kind == "redirect":
            n = int(parts[1])
            if n == 0:
                return self.send_body(200, b"arrived", "text/plain")
            return self.send_body(302, b"moved " * 50, "text/plain", [("Location", "/redirect/%d" % (n - 1))])
        if kind == "sized":
            n = int(parts[1])
            body = b"a" * n if params.get("fill") == "a" else pattern_bytes(n)
            enc = params.get("enc", "length")
            ctype = params.get("type", "application/octet-stream").replace("%2F", "/")
            if enc == "gzip":
                return self.send_body(200, gzip.compress(body, 6), ctype, [("Content-Encoding", "gzip")])
            if enc == "chunked":
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                step = 65536
                for i in range(0, n, step):
                    piece = body[i:i + step]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
                return
            return self.send_body(200, body, ctype)
        if kind == "slow":
            n = int(parts[1])
            body = pattern_bytes(n)
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            step = max(1, n // 10)
            for i in range(0, n, step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(0.05)
            return
        if kind == "trickle":
            rate, n = int(parts[1]), int(parts[2])
            body = pattern_bytes(n)
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.flush()
            step = max(1, rate // 10)
            pause = step / rate
            start = time.monotonic()
            for i in range(0, n, step):
                # Paced from the start, so that a late wake-up does not slow the whole transfer.
                delay = start + (i // step) * pause - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                try:
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
                except OSError:
                    return
            return
        if kind == "gzip-bomb":
            return self.send_body(200, gzip_bomb(int(parts[1])), "text/html", [("Content-Encoding", "gzip")])
        if kind == "headers":
            total = int(parts[1])
            head = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n"
            filler = b""
            left = total - len(head) - 2  # the blank line ends the section
            while left > 0:
                # X-Fill-NNNNN: <value>\r\n, at most 1000 bytes a line
                size = min(left, 1000)
                if left - size and left - size < 16:
                    size = left - 16
                name = b"X-Fill-%05d: " % len(filler)
                filler += name + b"v" * (size - len(name) - 2) + b"\r\n"
                left -= size
            raw = head + filler + b"\r\n"
            assert len(raw) == total, (len(raw), total)
            self.wfile.write(raw + b"ok")
            self.close_connection = True
            return
        if kind == "stall":
            time.sleep(3600)
            return
        if kind in ("stall-body", "truncated", "reset"):
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            if kind == "stall-body":
                time.sleep(3600)
            elif kind == "reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        if kind == "bad-gzip":
            return self.send_body(200, b"this is not gzip at all" * 10, "text/plain", [("Content-Encoding", "gzip")])
        self.send_body(404, b"no such thing", "text/plain")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def silent(port_out):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port_out(listener.getsockname()[1])
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--silent", action="store_true")
    args = ap.parse_args()

    def announce(port):
        sys.stdout.write("%d\n" % port)
        sys.stdout.flush()

    if args.silent:
        return silent(announce)
    os.makedirs(os.path.join(args.dir, "routes"), exist_ok=True)
    server = Server(("127.0.0.1", 0), Handler)
    server.dir = args.dir
    server.log_lock = threading.Lock()
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    announce(server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
