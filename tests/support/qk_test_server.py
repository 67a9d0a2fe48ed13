#!/usr/bin/env python3
"""Loopback HTTP and HTTPS servers and a CONNECT proxy for the tests of the HTTPS client and of
everything built on it. Standard library only.

Started as a program by the C++ fixture (tests/support/TestServer.h):

    qk_test_server.py [--plain] [--cert PEM --key PEM] [--fault NAME] [--record FILE]
    qk_test_server.py --proxy [--connect-status N] [--connect-reason TEXT] [--overlong-header]
                      [--record FILE]

It listens on 127.0.0.1, port 0, and prints "PORT <n>" on one line once it accepts connections.
It runs until it is killed (the fixture sends SIGTERM, then SIGKILL).

Servers speak TLS 1.2 only (lowest and highest version), with every key size accepted, so that
the client alone decides what it refuses. --plain speaks plain HTTP instead.

Faults (--fault), each for a failure of one phase of the client:
    normal          answers every request (see Handler for the paths)
    silent          accepts and then neither reads nor writes
    stall-handshake reads the TLS client hello and never answers it
    no-answer       completes the handshake, reads the request, never answers
    big-header      answers with a header section of more than 8192 bytes
    big-body        answers with a body of 8 MiB + 1 bytes
    drip            answers a normal response at one byte per second
    reset-body      announces 4 MiB of body, sends 1 MiB and resets the connection
    never-reads     completes the handshake and then never reads (tiny receive buffer)
    reset-early     completes the handshake and resets the connection at once
    chunk-extension answers a chunked body whose first chunk extension never ends
    chunk-trailer   answers a chunked body whose trailer section never ends
    chunk-size      answers a chunked body whose chunk-size line is "0" digits that never end
                    (each of the three sends --flood-bytes bytes of it, then holds the connection)
    full-backlog    a listening socket whose accept queue is full: connects are not answered
    closed          a bound port that does not listen: connects are refused

Every request that reaches a handler is appended to the --record file as one JSON object per
line, before the answer is sent: {"peer":..., "raw": head bytes as Latin-1 text, "method",
"target", "headers": [[name, value], ...], "body": Latin-1 text, "sni": the TLS server name the
client sent, or ""}. The proxy records each request
head it reads the same way, the tunnel request included, and after a refused tunnel one entry
with the method "AFTER" whose body is everything the client sent afterwards.

Extension point (the identity provider's mock builds on it):

    import qk_test_server as qs

    class IdpHandler(qs.Handler):
        def handle_request(self, body):        # body: the request's bytes
            if self.path.startswith("/api/"):
                self.send_answer(200, b'{"status":"ok"}',
                                 headers=[("Content-Type", "application/json")])
            else:
                super().handle_request(body)   # the default paths

    if __name__ == "__main__":
        qs.main(handler_class=IdpHandler, extra_arguments=lambda parser: ...)

`main` parses the common options (and any the caller adds through `extra_arguments`, whose
values the handler finds in `self.server.options`), applies the fault, prints the port and
serves. Faults other than "normal" never reach the handler.
"""

import argparse
import json
import os
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import http.server
from http import HTTPStatus

MAX_HEAD = 65536


def _hold(seconds=3600):
    """Keeps a connection open without touching it, until the process is killed."""
    time.sleep(seconds)


# Chunked-body faults: what follows the response head, and the byte repeated after it.
CHUNK_FLOODS = {
    "chunk-extension": (b"1;", b"e"),
    "chunk-trailer": (b"0\r\nX-Trailer: ", b"t"),
    "chunk-size": (b"", b"0"),
}


def _flood(conn, byte, total):
    """Sends `total` copies of `byte`; stops early once the client has gone."""
    piece = byte * 65536
    sent = 0
    try:
        while sent < total:
            n = min(len(piece), total - sent)
            conn.sendall(piece[:n])
            sent += n
    except OSError:
        pass


class Recorder:
    """Appends one JSON object per line to a file, shared by every connection's thread."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def record(self, entry):
        if not self.path:
            return
        line = json.dumps(entry) + "\n"
        with self.lock:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()


def read_head(conn, limit=MAX_HEAD):
    """Reads up to and including the blank line that ends a request head; returns (head, rest)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
        if len(data) > limit:
            break
    head, sep, rest = data.partition(b"\r\n\r\n")
    return head + sep, rest


def parse_head(head):
    text = head.decode("latin-1")
    lines = text.split("\r\n")
    parts = lines[0].split(" ")
    method = parts[0] if parts else ""
    target = parts[1] if len(parts) > 1 else ""
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers.append([name, value.strip()])
    return method, target, headers


class Handler(http.server.BaseHTTPRequestHandler):
    """The answers of a normal server, chosen by the request path:

        /status/<code>          that status, body "status <code>"
        /reason/<code>/<text>   that status with the reason <text> ("-" for an empty reason)
        /echo                   JSON of method, target, headers and body
        /bytes/<n>              a body of n bytes "x"
        /close-delimited        a body without Content-Length, ended by closing the connection
                                (over TLS after the closure alert; /close-delimited-cut without)
        /chunked                a chunked body "hello world"
        /repeated               Set-Cookie a=1, X-Mid m, Set-Cookie b=2, in this order
        /head-length/<n>        Content-Length n; the body only for methods other than HEAD
        /head-hold/<n>          Content-Length n, no body, and the connection kept open
        anything else           200 "OK", body "hello"

    Override handle_request to answer other paths; call send_answer to answer."""

    protocol_version = "HTTP/1.1"
    server_version = "qk-test"
    sys_version = ""

    def log_message(self, fmt, *args):  # quiet: the tests read the record file
        pass

    def _dispatch(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        raw = self.requestline + "\r\n" + "".join(
            "%s: %s\r\n" % (k, v) for k, v in self.headers.items()) + "\r\n"
        self.server.recorder.record({
            "peer": "%s:%d" % self.client_address[:2],
            "raw": raw,
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "sni": getattr(self.connection, "qk_server_name", None) or "",
        })
        self.close_connection = True
        self.handle_request(body)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_OPTIONS = _dispatch

    def send_answer(self, status, body=b"", headers=(), reason=None, content_length=True):
        """Writes a whole answer: status line (reason as given, may be empty), the headers, a
        Content-Length unless content_length is False, and the body (never for HEAD)."""
        if reason is None:
            try:
                reason = HTTPStatus(status).phrase
            except ValueError:
                reason = ""
        out = ("HTTP/1.1 %d %s\r\n" % (status, reason)).encode("latin-1")
        for name, value in headers:
            out += ("%s: %s\r\n" % (name, value)).encode("latin-1")
        if content_length:
            out += ("Content-Length: %d\r\n" % len(body)).encode("latin-1")
        out += b"Connection: close\r\n\r\n"
        if self.command != "HEAD":
            out += body
        self.wfile.write(out)
        self.wfile.flush()

    def handle_request(self, body):
        parts = self.path.split("?")[0].split("/")
        if len(parts) >= 3 and parts[1] == "status":
            code = int(parts[2])
            self.send_answer(code, ("status %d" % code).encode())
        elif len(parts) >= 4 and parts[1] == "reason":
            self.send_answer(int(parts[2]), b"reason", reason="" if parts[3] == "-" else parts[3])
        elif self.path.startswith("/echo"):
            answer = json.dumps({
                "method": self.command,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
            }).encode()
            self.send_answer(200, answer, headers=[("Content-Type", "application/json")])
        elif len(parts) >= 3 and parts[1] == "bytes":
            self.send_answer(200, b"x" * int(parts[2]))
        elif self.path.startswith("/close-delimited"):
            self.send_answer(200, b"until the end", content_length=False)
            if isinstance(self.connection, ssl.SSLSocket) and "cut" not in self.path:
                try:  # the closure alert marks the end of the body (without it: truncation)
                    self.connection.unwrap()
                except (OSError, ValueError):
                    pass
        elif self.path.startswith("/repeated"):
            self.send_answer(200, b"", headers=[("Set-Cookie", "a=1"), ("X-Mid", "m"), ("Set-Cookie", "b=2")])
        elif self.path.startswith("/chunked"):
            out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            out += b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
            self.wfile.write(out)
        elif len(parts) >= 3 and parts[1] == "head-hold":
            n = int(parts[2])
            self.wfile.write(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n).encode())
            self.wfile.flush()
            _hold(30)
        elif len(parts) >= 3 and parts[1] == "head-length":
            n = int(parts[2])
            out = ("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % n).encode()
            if self.command != "HEAD":
                out += b"y" * n
            self.wfile.write(out)
        else:
            self.send_answer(200, b"hello")


def _remember_server_name(ssl_socket, server_name, context):
    ssl_socket.qk_server_name = server_name
    return None


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, options, handler_class):
        self.options = options
        self.recorder = Recorder(options.record)
        self.handler_class = handler_class
        self.tls = None
        if not options.plain and not options.proxy:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.minimum_version = ssl.TLSVersion.TLSv1_2
            self.tls.maximum_version = ssl.TLSVersion.TLSv1_2
            self.tls.set_ciphers("DEFAULT:@SECLEVEL=0")
            self.tls.load_cert_chain(options.cert, options.key)
            self.tls.sni_callback = _remember_server_name
        super().__init__(("127.0.0.1", 0), None, bind_and_activate=False)
        if options.fault == "never-reads":
            # Accepted sockets inherit it: the client's writes soon find no room.
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.server_bind()
        self.server_activate()

    def finish_request(self, request, client_address):
        fault = self.options.fault
        if self.options.proxy:
            run_proxy_connection(self, request)
            return
        if fault == "silent":
            _hold()
            return
        if fault == "stall-handshake":
            request.recv(16384)
            _hold()
            return
        conn = request
        if self.tls is not None:
            conn = self.tls.wrap_socket(request, server_side=True)
        if fault == "never-reads":
            _hold()
            return
        if fault == "reset-early":
            request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            request.close()
            return
        if fault == "normal":
            self.handler_class(conn, client_address, self)
            return
        head, _ = read_head(conn)
        method, target, headers = parse_head(head)
        self.recorder.record({"peer": "%s:%d" % client_address[:2], "raw": head.decode("latin-1"),
                              "method": method, "target": target, "headers": headers, "body": ""})
        if fault == "no-answer":
            _hold()
        elif fault == "big-header":
            conn.sendall(b"HTTP/1.1 200 OK\r\nX-Filler: " + b"a" * 9000 +
                         b"\r\nContent-Length: 0\r\n\r\n")
            _hold(30)
        elif fault == "big-body":
            size = 8 * 1024 * 1024 + 1
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
            chunk = b"z" * 65536
            sent = 0
            while sent < size:
                piece = chunk[:min(len(chunk), size - sent)]
                conn.sendall(piece)
                sent += len(piece)
            _hold(30)
        elif fault == "drip":
            for byte in b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello":
                conn.sendall(bytes([byte]))
                time.sleep(1)
        elif fault in CHUNK_FLOODS:
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + CHUNK_FLOODS[fault][0])
            _flood(conn, CHUNK_FLOODS[fault][1], self.options.flood_bytes)
            _hold(60)
        elif fault == "reset-body":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (4 * 1024 * 1024))
            conn.sendall(b"r" * (1024 * 1024))
            time.sleep(0.2)
            request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            request.close()

    def handle_error(self, request, client_address):
        pass  # a client that gave up mid-answer is what most faults are about

    def shutdown_request(self, request):
        try:
            request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        request.close()


def run_proxy_connection(server, conn):
    """One client of the proxy: reads and records its request head, then answers the tunnel
    request with the configured status, tunnelling to a loopback target on 200. Any other
    request is answered 200 "proxied" without being forwarded."""
    options = server.options
    head, rest = read_head(conn)
    method, target, headers = parse_head(head)
    server.recorder.record({"raw": head.decode("latin-1"), "method": method, "target": target,
                            "headers": headers, "body": ""})
    if method != "CONNECT":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied")
        return
    upstream = None
    if options.connect_status == 200 and not options.overlong_header:
        # Like a real proxy: the target first, then the answer (502 when it cannot be reached).
        host, _, port = target.rpartition(":")
        if host not in ("127.0.0.1", "localhost") and not host.endswith(".qk-test"):
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\n\r\n")  # nothing beyond loopback
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
        except (OSError, ValueError):
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\n\r\n")
            return
    answer = "HTTP/1.1 %d %s\r\n" % (options.connect_status, options.connect_reason)
    if options.overlong_header:
        answer += "X-Filler: " + "b" * 9000 + "\r\n"
    answer += "\r\n"
    conn.sendall(answer.encode("latin-1"))
    if upstream is None:
        # Whatever the client still sends on a refused tunnel (a TLS hello would show here),
        # recorded once it closes.
        after = b""
        conn.settimeout(30)
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                after += data
        except OSError:
            pass
        server.recorder.record({"raw": "", "method": "AFTER", "target": "", "headers": [],
                                "body": after.decode("latin-1")})
        return
    if rest:
        upstream.sendall(rest)

    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    back = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
    back.start()
    pump(conn, upstream)
    back.join(30)
    upstream.close()


def parse_options(argv, extra_arguments=None):
    parser = argparse.ArgumentParser(description="loopback test server")
    parser.add_argument("--plain", action="store_true", help="plain HTTP instead of TLS")
    parser.add_argument("--cert", help="server certificate (PEM)")
    parser.add_argument("--key", help="server key (PEM)")
    parser.add_argument("--fault", default="normal")
    parser.add_argument("--record", default="", help="file of recorded request heads")
    parser.add_argument("--proxy", action="store_true", help="be a CONNECT proxy")
    parser.add_argument("--connect-status", type=int, default=200)
    parser.add_argument("--connect-reason", default="Connection established")
    parser.add_argument("--overlong-header", action="store_true")
    parser.add_argument("--flood-bytes", type=int, default=64 * 1024 * 1024,
                        help="how much of a chunk-* fault's endless part is sent")
    if extra_arguments is not None:
        extra_arguments(parser)
    options = parser.parse_args(argv)
    if not options.plain and not options.proxy and (not options.cert or not options.key):
        parser.error("--cert and --key are needed unless --plain or --proxy")
    return options


def announce(port):
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()


def serve_full_backlog():
    """A listener that never accepts, with its accept queue filled by connections of its own:
    the kernel then drops further connection requests, so a client's connect never ends."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(16):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(0.3)
        try:
            s.connect(("127.0.0.1", port))
            fillers.append(s)
        except (socket.timeout, OSError):
            s.close()
            break  # this one was dropped: the queue is full
    announce(port)
    _hold()


def serve_closed():
    """A port that is bound (so nobody else takes it) but not listening: connects are refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    announce(s.getsockname()[1])
    _hold()


def main(argv=None, handler_class=Handler, extra_arguments=None):
    options = parse_options(sys.argv[1:] if argv is None else argv, extra_arguments)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if options.fault == "full-backlog":
        serve_full_backlog()
        return
    if options.fault == "closed":
        serve_closed()
        return
    server = Server(options, handler_class)
    announce(server.server_address[1])
    server.serve_forever(poll_interval=0.5)


if __name__ == "__main__":
    main()
