#!/usr/bin/env python3
"""A stand-in for the log-upload server, for tests. Listens on 127.0.0.1 only.

Checks every PUT the way the real service does, independently of the client's code: the path
/<app>/<pool>/<phone>/<name> (the automatic crash upload puts "com.zentrok.pcloghaul" in place of
the phone number), the query order mode, timestamp, accessKeyId, signature, the MD5 signature
over "a=..&b=..&k=..&o=..&t=.." plus the secret, Content-Type and Content-MD5, and the body
("f_v0001", then a gzip stream whose first 16 bytes are XORed with the key). A good upload is
stored decoded under <store>/<pool>/<phone>/<name>; every request adds one JSON line to
<store>/requests.jsonl.

How it answers is chosen per file name: --rule SUBSTRING=MODE (first match wins), else --default.
Modes: ok, ok500 (confirmation with status 500), split (confirmation sent in small chunks),
repeat (the confirmation twice), hold (confirm once <store>/release exists), reject (a
non-confirming answer), hang (no answer until the client goes), close (close without a reply),
moved301, moved302, moved303, moved307, moved308 (that redirect to the same request under
/moved; there a careless server confirms whatever arrives and stores only what passes the
checks), moveloop (redirects without end).
A request that fails the checks gets 403 and a non-confirming body.

Prints "PORT <n>" on standard output once listening.
"""

import argparse
import gzip
import hashlib
import json
import os
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONFIRM = b"202612170000000,ok"
REJECT = b"202612170000001,rejected"
HANG_LIMIT_S = 60.0
MOVED = "/moved"
AUTO_PREFIX = "com.zentrok.pcloghaul"
REDIRECTS = {"moved301": 301, "moved302": 302, "moved303": 303, "moved307": 307, "moved308": 308,
             "moveloop": 307}


class Config:
    pass


cfg = Config()
log_lock = threading.Lock()


def record(entry):
    with log_lock:
        with open(os.path.join(cfg.store, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def mode_for(name):
    for substring, mode in cfg.rules:
        if substring in name:
            return mode
    return cfg.default


def check(handler, target, body):
    """Returns (pool, phone, name, decoded bytes) or raises ValueError with the reason."""
    if handler.command != "PUT":
        raise ValueError("method %s" % handler.command)
    raw_path, _, raw_query = target.partition("?")
    segments = raw_path.split("/")
    if len(segments) != 5 or segments[0] != "":
        raise ValueError("path must have four segments: %r" % raw_path)
    _, app, pool, phone, name = segments
    if app != cfg.app_id:
        raise ValueError("wrong app id")
    if pool not in (cfg.log_pool, cfg.crash_pool):
        raise ValueError("unknown pool %r" % pool)
    # A phone number, or the fixed prefix of the library's automatic crash uploads.
    if (not phone.isdigit() or not phone.isascii()) and phone != AUTO_PREFIX:
        raise ValueError("phone not digits")
    pairs = [p.split("=", 1) for p in raw_query.split("&")]
    keys = [p[0] for p in pairs]
    if keys != ["mode", "timestamp", "accessKeyId", "signature"] or any(len(p) != 2 for p in pairs):
        raise ValueError("query order %r" % keys)
    query = dict(pairs)
    if query["mode"] != "0":
        raise ValueError("mode")
    ts = query["timestamp"]
    if not ts.isdigit() or abs(int(ts) - time.time()) > 300:
        raise ValueError("timestamp")
    if query["accessKeyId"] != cfg.access_key_id:
        raise ValueError("access key id")
    signed = "a=%s&b=%s&k=%s&o=%s&t=%s%s" % (app, pool, cfg.access_key_id, phone + "/" + name, ts, cfg.secret)
    if hashlib.md5(signed.encode("utf-8")).hexdigest() != query["signature"]:
        raise ValueError("signature")
    if handler.headers.get("Content-Type") != "application/octet-stream":
        raise ValueError("content type")
    if handler.headers.get("Content-MD5") != hashlib.md5(body).hexdigest():
        raise ValueError("content md5")
    if body[:7] != b"f_v0001":
        raise ValueError("version tag")
    stream = bytearray(body[7:])
    for i in range(min(16, len(stream))):
        stream[i] ^= cfg.key[i]
    try:
        decoded = gzip.decompress(bytes(stream))
    except Exception as e:  # any damage to the stream
        raise ValueError("gzip: %s" % e)
    return pool, phone, name, decoded


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def answer_chunked(self, status, pieces):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        for piece in pieces:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
            time.sleep(0.03)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def redirect(self, status, location):
        self.send_response(status)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()
        self.wfile.flush()

    def store(self, target, body, entry):
        """Checks and stores one upload; False (with the reason in entry) when it fails a check."""
        try:
            pool, phone, name, decoded = check(self, target, body)
        except ValueError as e:
            entry.update(ok=False, error=str(e))
            record(entry)
            return False
        folder = os.path.join(cfg.store, pool, phone)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(decoded)
        entry.update(ok=True, pool=pool, phone=phone, name=name, size=len(decoded))
        record(entry)
        return True

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        path = self.path.partition("?")[0]
        moved = path.startswith(MOVED + "/")
        target = self.path[len(MOVED):] if moved else self.path
        name = path.rsplit("/", 1)[-1]
        mode = mode_for(name)
        entry = {"path": path, "mode": mode, "method": self.command, "bodyLength": len(body)}
        if mode in REDIRECTS:
            if mode == "moveloop" or not moved:
                entry.update(redirect=REDIRECTS[mode])
                record(entry)
                self.redirect(REDIRECTS[mode], MOVED + target)
                return
            # The redirect target: confirms whatever reached it.
            entry.update(moved=True)
            self.store(target, body, entry)
            self.answer(200, CONFIRM)
            return
        if not self.store(target, body, entry):
            self.answer(403, REJECT)
            return

        if mode == "ok":
            self.answer(200, CONFIRM)
        elif mode == "ok500":
            self.answer(500, CONFIRM)
        elif mode == "reject":
            self.answer(200, REJECT)
        elif mode == "split":
            self.answer_chunked(200, [CONFIRM[:5], CONFIRM[5:12], CONFIRM[12:]])
        elif mode == "repeat":
            self.answer_chunked(200, [CONFIRM + b",", CONFIRM])
        elif mode == "hold":
            # Confirms once the test creates <store>/release (bounded wait).
            deadline = time.time() + HANG_LIMIT_S
            while time.time() < deadline and not os.path.exists(os.path.join(cfg.store, "release")):
                time.sleep(0.02)
            self.answer(200, CONFIRM)
        elif mode == "hang":
            # Wait, bounded, until the client gives up and closes.
            deadline = time.time() + HANG_LIMIT_S
            while time.time() < deadline:
                readable, _, _ = select.select([self.connection], [], [], 0.2)
                if readable and not self.connection.recv(1, socket.MSG_PEEK):
                    break
            self.close_connection = True
        elif mode == "close":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        else:
            self.answer(500, b"unknown mode")

    # A redirect may turn the upload into another method; the checks refuse it.
    do_GET = do_PUT
    do_POST = do_PUT


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--store", required=True)
    p.add_argument("--key", required=True, help="32 hexadecimal digits")
    p.add_argument("--secret", required=True)
    p.add_argument("--app-id", default="ZWKYSPE7")
    p.add_argument("--access-key-id", default="ZWKYSPE7")
    p.add_argument("--log-pool", default="pc_console_log")
    p.add_argument("--crash-pool", default="pc_ts_dump")
    p.add_argument("--default", default="ok")
    p.add_argument("--rule", action="append", default=[])
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    cfg.store = a.store
    cfg.key = bytes.fromhex(a.key)
    if len(cfg.key) != 16:
        sys.exit("key must be 16 bytes")
    cfg.secret = a.secret
    cfg.app_id = a.app_id
    cfg.access_key_id = a.access_key_id
    cfg.log_pool = a.log_pool
    cfg.crash_pool = a.crash_pool
    cfg.default = a.default
    cfg.rules = [tuple(r.split("=", 1)) for r in a.rule]
    os.makedirs(cfg.store, exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
