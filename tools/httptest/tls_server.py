#!/usr/bin/env python3
"""HTTPS test server on 127.0.0.1 with an ephemeral port.

Usage: tls_server.py CERT KEY [CLIENT_CA]
With CLIENT_CA, every client must present a certificate that CLIENT_CA verifies. Prints the port on the first line of standard output, answers every GET, PUT and POST with 200 and
the body "secure", and ends when its standard input closes (so it never outlives the test).
A request whose query holds redirect=URL is answered with status=CODE (307 by default) and
Location URL instead.
"""
import http.server
import ssl
import sys
import threading
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if "redirect" in query:
            self.send_response(int(query.get("status", ["307"])[0]))
            self.send_header("Location", query["redirect"][0])
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            return
        body = b"secure"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    do_GET = _answer
    do_PUT = _answer
    do_POST = _answer

    def log_message(self, fmt, *args):
        pass


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print("usage: tls_server.py CERT KEY [CLIENT_CA]\n\n" + __doc__.strip())
        return
    if not 3 <= len(sys.argv) <= 4:
        sys.exit("usage: tls_server.py CERT KEY [CLIENT_CA]")
    cert, key = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if len(sys.argv) > 3:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(cafile=sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
