#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 for end-to-end tests and benchmarks.

Routes:
  /clip.mp4            a generated file (any name ending in clip.mp4) of --size bytes, sent at about --rate bytes per second
  /missing.mp4         404
  /forbidden.mp4       403
  /gone.mp4            410
  /page.html           an HTML page without any video
  /escape.mp4          404 whose reason phrase carries terminal control sequences
  /hls/NAME.m3u8       an HLS playlist of 4 segments, /hls/segN.ts, of --size / 4 bytes each
  /reset/NAME.mp4      the file, but every connection is reset halfway through what it asked for
  /short/NAME.mp4      the file, but no answer sends anything past the middle of the file, whatever
                       its Content-Length says
  /stall/NAME.mp4      the file, but no answer sends anything past the middle of the file, and
                       each keeps its connection open for --stall seconds after that
  /feed.xml            an RSS feed without items
The chosen port is written to --port-file once the server listens. With --request-log, the path
of every request is appended to that file, one a line.
"""
import argparse
import http.server
import os
import socket
import socketserver
import struct
import threading
import time


def make_handler(size, rate, stall, request_log):
    log_lock = threading.Lock()
    block = bytes(range(256)) * 256  # 64 KiB

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _send(self, code, content_type, body, reason=None):
            self.send_response(code, reason)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def _status(self, code, reason):
            self._send(code, "text/html", f"<html><body>{code} {reason}</body></html>".encode(),
                       reason)

        def do_HEAD(self):
            self.do_GET()

        def do_GET(self):
            path = self.path.split("?")[0]
            if request_log:
                with log_lock, open(request_log, "a") as log:
                    log.write(path + "\n")
            if path.endswith("clip.mp4") and "/" not in path[1:]:
                return self._clip()
            for fault in ("reset", "short", "stall"):
                if path.startswith(f"/{fault}/") and path.endswith(".mp4"):
                    return self._clip(fault)
            if path == "/feed.xml":
                return self._feed()
            if path == "/missing.mp4":
                return self._status(404, "Not Found")
            if path == "/forbidden.mp4":
                return self._status(403, "Forbidden")
            if path == "/gone.mp4":
                return self._status(410, "Gone")
            if path == "/escape.mp4":
                return self._status(404, "Not\x1b]0;pwned\x07 Found\x1b[2J")
            if path.startswith("/hls/") and path.endswith(".m3u8"):
                return self._playlist()
            if path.startswith("/hls/seg") and path.endswith(".ts"):
                return self._segment()
            if path == "/page.html":
                return self._send(200, "text/html; charset=utf-8",
                                  b"<!doctype html><html><head><title>No video here</title></head>"
                                  b"<body><p>Just text.</p></body></html>")
            return self._status(404, "Not Found")

        def _playlist(self):
            body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
            for i in range(4):
                body += f"#EXTINF:2.0,\nseg{i}.ts\n"
            self._send(200, "application/vnd.apple.mpegurl", (body + "#EXT-X-ENDLIST\n").encode())

        def _segment(self):
            length = max(size // 4, 188)
            self.send_response(200)
            self.send_header("Content-Type", "video/mp2t")
            self.send_header("Content-Length", str(length))
            self.end_headers()
            if self.command == "HEAD":
                return
            remaining = length
            while remaining > 0:
                chunk = block[: min(len(block), remaining)]
                self.wfile.write(chunk)
                remaining -= len(chunk)

        def _feed(self):
            self._send(200, "application/rss+xml",
                       b'<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0"><channel>'
                       b"<title>Empty feed</title><link>http://127.0.0.1/</link>"
                       b"<description>Nothing yet</description></channel></rss>\n")

        def _clip(self, fault=None):
            start, end = 0, size - 1
            header = self.headers.get("Range")
            if header and header.startswith("bytes="):
                first, _, last = header[6:].partition("-")
                start = int(first) if first else 0
                end = min(int(last), size - 1) if last else size - 1
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
            else:
                self.send_response(200)
            self.send_header("Content-Type", "video/mp4")
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(end - start + 1))
            self.end_headers()
            if self.command == "HEAD":
                return
            sent, began = 0, time.monotonic()
            remaining = end - start + 1
            if fault in ("short", "stall"):
                # Nothing past the middle of the file, whatever was asked.
                remaining = max(0, min(end, size // 2 - 1) - start + 1)
            elif fault:
                remaining //= 2
            try:
                while remaining > 0:
                    chunk = block[: min(len(block), remaining)]
                    self.wfile.write(chunk)
                    remaining -= len(chunk)
                    sent += len(chunk)
                    if rate > 0:
                        ahead = sent / rate - (time.monotonic() - began)
                        if ahead > 0:
                            time.sleep(ahead)
                if fault == "reset":
                    # SO_LINGER with a zero time: close sends a reset instead of an orderly end.
                    self.wfile.flush()
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                               struct.pack("ii", 1, 0))
                    self.connection.close()
                elif fault == "short":
                    self.wfile.flush()
                    self.close_connection = True
                elif fault == "stall":
                    self.wfile.flush()
                    time.sleep(stall)
                    self.close_connection = True
            except (BrokenPipeError, ConnectionResetError, OSError):
                pass

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--size", type=int, default=4 * 1024 * 1024)
    parser.add_argument("--rate", type=float, default=1.5 * 1024 * 1024)
    parser.add_argument("--lifetime", type=float, default=600, help="stop after this many seconds")
    parser.add_argument("--stall", type=float, default=300,
                        help="how long /stall/ keeps a connection open without sending")
    parser.add_argument("--request-log")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0),
                    make_handler(args.size, args.rate, args.stall, args.request_log))
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    deadline = time.monotonic() + args.lifetime
    server.timeout = 0.5
    while time.monotonic() < deadline:
        server.handle_request()


if __name__ == "__main__":
    main()
