#!/usr/bin/env python3
"""An HTTP proxy on 127.0.0.1 for end-to-end tests that wants a user name and password.

A request without the right Proxy-Authorization gets 407; one with it is passed on to the
absolute address it names (plain http only) and the answer streamed back. Every set of credentials
a request brought is appended to --auth-log as "user:password", one a line. The chosen port is
written to --port-file once the proxy listens.

    loopback_proxy.py --port-file F --user U --password-file P --auth-log L

The password comes in a file, so that it is on no command line: the test looks for it in them.
"""
import argparse
import base64
import http.client
import http.server
import os
import socketserver
import threading
import urllib.parse


def make_handler(user, password, auth_log):
    lock = threading.Lock()
    wanted = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _refuse(self):
            self.send_response(407)
            self.send_header("Proxy-Authenticate", 'Basic realm="kadron-test"')
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_HEAD(self):
            self._forward()

        def do_GET(self):
            self._forward()

        def _forward(self):
            given = self.headers.get("Proxy-Authorization")
            if given and given.startswith("Basic "):
                try:
                    decoded = base64.b64decode(given[6:]).decode("utf-8", "replace")
                except ValueError:
                    decoded = "(undecodable)"
                with lock, open(auth_log, "a") as log:
                    log.write(decoded + "\n")
            if given != wanted:
                return self._refuse()
            target = urllib.parse.urlsplit(self.path)
            if target.scheme != "http" or not target.hostname:
                self.send_response(400)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            upstream = http.client.HTTPConnection(target.hostname, target.port or 80, timeout=60)
            path = target.path or "/"
            if target.query:
                path += "?" + target.query
            headers = {k: v for k, v in self.headers.items()
                       if k.lower() not in ("proxy-authorization", "proxy-connection", "connection")}
            upstream.request(self.command, path, headers=headers)
            answer = upstream.getresponse()
            self.send_response(answer.status, answer.reason)
            for key, value in answer.getheaders():
                if key.lower() not in ("connection", "transfer-encoding"):
                    self.send_header(key, value)
            self.end_headers()
            if self.command != "HEAD":
                while True:
                    chunk = answer.read(64 * 1024)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
            upstream.close()

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--auth-log", required=True)
    options = parser.parse_args()
    with open(options.password_file) as text:
        password = text.read()
    server = Server(("127.0.0.1", 0), make_handler(options.user, password, options.auth_log))
    partial = options.port_file + ".partial"
    with open(partial, "w") as out:
        out.write(str(server.server_address[1]))
    os.replace(partial, options.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
