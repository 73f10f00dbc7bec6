"""Fake cloud APIs on 127.0.0.1 for the sync tests (integration and desktop)."""
import http.server
import json
import socket
import threading


class FakeCloud:
    """An HTTP server on 127.0.0.1 that records every request and answers with `reply`."""

    def __init__(self):
        self.requests = []
        self.reply = {"status": 200, "body": b'{"data": []}'}
        cloud = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                cloud.requests.append({"line": self.requestline, "path": self.path,
                                       "headers": list(self.headers.items())})
                reply = cloud.reply
                body = reply["body"] if isinstance(reply["body"], bytes) else json.dumps(reply["body"]).encode()
                self.send_response(reply["status"], reply.get("reason"))
                self.send_header("Content-Type", reply.get("type", "application/json"))
                self.send_header("Content-Length", str(len(body)))
                for name, value in reply.get("headers", {}).items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/v1"):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def answer(self, body, status=200, **extra):
        self.reply = {"status": status, "body": body, **extra}

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class RawCloud:
    """Answers every request with fixed bytes, then closes or holds the connection open."""

    def __init__(self, reply: bytes, hold: bool):
        self.reply, self.hold = reply, hold
        self.stop = threading.Event()
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                conn.sendall(self.reply)
                if self.hold:
                    self.stop.wait(30)

    def url(self):
        return f"http://127.0.0.1:{self.sock.getsockname()[1]}/v1"

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()
