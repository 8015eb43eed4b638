"""Loopback peers for the network end-to-end cases.

Every peer listens or connects on a loopback address only. HTTP(S) peers bind
127.1.0.1: the URL rules refuse 127.0.0.x, and any other 127/8 address reaches
a local server just the same. All waits are bounded.
"""
import http.server
import os
import socket
import ssl
import subprocess
import threading
import time

HTTP_HOST = "127.1.0.1"


def free_port(host="127.0.0.1"):
    """A port that was free a moment ago (the script binds it itself)."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Handler(http.server.BaseHTTPRequestHandler):
    """Fixed answers by path; /echo answers with what the request carried."""

    protocol_version = "HTTP/1.1"
    ANSWERS = {
        "/hello": (200, b"hello from peer"),
        "/missing": (404, b"not here"),
        "/xss": (200, b"<script>alert(1)</script>"),
        "/latin1": (200, b"caf\xe9"),
        "/empty": (200, b""),
    }

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    seen = []  # request lines received, and the injected header when one came

    def do_GET(self):
        Handler.seen.append(self.requestline + (" + X-Injected" if "X-Injected" in self.headers else ""))
        if self.path == "/seen":
            return self.answer(200, " | ".join(Handler.seen).encode())
        if self.path.startswith("/query"):
            return self.answer(200, ("path was " + self.path).encode())
        status, body = self.ANSWERS.get(self.path, (404, b"unknown path"))
        self.answer(status, body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        fields = [self.requestline] + [
            f"{k}: {self.headers[k]}" for k in ("Host", "Connection", "Content-Length", "Content-Type", "User-Agent")
        ]
        self.answer(200, (" | ".join(fields) + " | " + body.decode()).encode())


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that abort the TLS handshake are expected


def start_http(context=None):
    server = QuietServer((HTTP_HOST, 0), Handler)
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    return server


def make_pki(folder):
    """A test CA and two server certificates it signs: one for 127.1.0.1 and
    one for 127.1.0.2 (the wrong address for a server at 127.1.0.1)."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=60)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Vorlu Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, ip in (("good", "127.1.0.1"), ("wrong_ip", "127.1.0.2")):
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write(f"subjectAltName=IP:{ip}\nbasicConstraints=critical,CA:FALSE\n")
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=peer")
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")
    return os.path.join(folder, "ca.pem")


def tls_context(folder, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))
    return ctx


def tcp_client(port, conversations, deadline=20.0):
    """Connects to a script's listener on 127.0.0.1:port once per
    conversation, sends its bytes and closes. Retries the connection until
    the listener is up. The bytes wait in the connection until the script
    reads them, and its next read sees the close: nothing depends on when
    the script gets to them."""
    def run():
        end = time.monotonic() + deadline
        for data in conversations:
            while time.monotonic() < end:
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=2)
                    break
                except OSError:
                    time.sleep(0.05)
            else:
                return
            with s:
                s.sendall(data)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t
