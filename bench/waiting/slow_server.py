"""A local HTTP server for the fetch benchmark: every request is answered
after one second, many at once (one thread per connection)."""
import http.server
import socketserver
import sys
import time


class Slow(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(1)
        body = b"late\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 512


if __name__ == "__main__":
    server = Server(("127.1.0.1", int(sys.argv[1])), Slow)
    print(server.server_address[1], flush=True)
    server.serve_forever()
