#!/usr/bin/env python3
"""Local stand-in for the file-upload web service, for tests and hand runs of the uploader.

Usage: upload_service.py [--dir DIR] [--port PORT] [--host NAME]

Mints a CA and a "localhost" leaf (also naming NAME) with the openssl command, starts nginx
(TLS 1.2 only) on a free loopback port of 127.0.0.1 (or PORT) and stops it again, by its pid,
when this script gets SIGTERM or SIGINT, or when its parent process goes away. NAME is for a
service reached by a name only a proxy knows: a request whose Host header names NAME gets upload
URLs on NAME.

nginx serves:
  POST /fileupload/tenants/{yem,yemdev}/public/path/endpoint-legacy?url
      passed to this script, which checks the request (the query is exactly "url", the headers
      "Content-type: application/json" and "User-Agent: Quorvane/8.36.2.10982 (MacOSX)", a body
      that is a JSON object of exactly "contentType" then "filename", both strings, the file name
      without folders), appends one JSON line to the records file and answers 200
      {"uploadUrl": "https://localhost:PORT/put/<n>-<filename>?sig=<random>"}; a request that
      fails the checks gets 400 {"error": ...} (and is recorded with its problems).
  PUT /put/<name>?sig=...   stored as STORE/<name> (WebDAV, 201 new, 204 replaced); GET reads it
                            back; without a "sig" argument 403.
  /redirect/<name>?...      307 to /put/<name> with the same arguments.
  /fail/<code>/...          answers <code> (400, 403, 404, 500, 503).
nginx also listens on 127.0.0.2 (same port): its certificate names another host there.

A small TLS server of this script (same certificate, its own port) plays the services that
nginx will not:
  /early/<status>/[continue/|http10/]<name>   answers as soon as the request head is in, without
      reading the body, and resets the connection: a service that answers an upload before it
      took it (after a "100 Continue", or as HTTP/1.0, when named)
  /slow/<name>      reads the body in small, spaced reads, stores it, answers 201 and closes
  /hold/<name>      reads the head and the body's first bytes, creates FOLDER/held, waits until
                    FOLDER/release exists (then removes both), reads the rest, stores, answers 201
  /answerfirst/<name>   answers 200 as soon as the head is in, then holds as /hold/ does, then
                    reads and stores the body and keeps the connection: a success sent before
                    the body, from a service that reads on
  /status/<code>/<name>   reads the body, then answers <code>: 101 (an upgrade), 301, 302, 303,
                    307 or 308 to /store/<name> (302 and 303 to /ok/<name>, which answers any
                    method 200)
  /store/<name>     reads the body, stores it, answers 201 (connections are kept alive)

The control file (JSON object, read at each POST; absent or empty: answer normally) scripts the
failure cases:
  {"delayMs": 2000}          wait before answering
  {"status": 500}            answer with that status and {"error": "scripted"} (or "body")
  {"body": "not json"}       answer 200 with that text as it is
  {"noUploadUrl": true}      answer 200 {"message": "no upload url"}
  {"upload": "fail", "failStatus": 500}   an upload URL that answers failStatus
  {"upload": "redirect"}     an upload URL that answers 307 to the real one
  {"upload": "early", "earlyStatus": 200, "earlyForm": "continue"}   an upload URL that answers
                             earlyStatus early (above; earlyForm: "continue", "http10" or none)
  {"upload": "script", "route": "status/302"}   an upload URL on the small server's route
  {"upload": "otherhost"}    an upload URL on 127.0.0.2, whose certificate names another host
  {"once": true, ...}        the control file is removed after this request
Members combine: a delay then any of the others.

On standard output, once nginx accepts connections, one "name=value" line each: port, ca (the
CA certificate, for SSL_CERT_FILE), control, records, store, pid (nginx's), access (nginx's
access log: method, path without its arguments, status, request length and the quoted
Content-Type, one request a line); then "ready".
Without --dir everything lives in a temporary folder removed at the end; the private keys never
leave that folder.
"""
import argparse
import json
import os
import secrets
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from collections import OrderedDict
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USER_AGENT = "Quorvane/8.36.2.10982 (MacOSX)"
TENANTS = ("yem", "yemdev")
ENDPOINT = "/fileupload/tenants/%s/public/path/endpoint-legacy"
FAIL_STATUSES = (400, 403, 404, 500, 503)
MAX_POST_BODY = 64 * 1024
NGINX_PATHS = ("/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx")


def run(argv):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (argv[0], done.stdout.decode(errors="replace")))


def mint_certificates(folder, host=None):
    """ca.pem/ca.key and leaf.pem/leaf.key (CN and SAN localhost, SAN 127.0.0.1, SAN host) in folder."""
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    leaf_key, leaf_csr = os.path.join(folder, "leaf.key"), os.path.join(folder, "leaf.csr")
    leaf_pem, ext = os.path.join(folder, "leaf.pem"), os.path.join(folder, "leaf.ext")
    # RSA: the client's cipher list has RSA key exchanges and signatures.
    keyopts = ["-newkey", "rsa:2048", "-nodes"]
    run(["openssl", "req", "-x509"] + keyopts + ["-keyout", ca_key, "-out", ca_pem, "-days", "30",
         "-subj", "/CN=Upload Service Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", "-new"] + keyopts + ["-keyout", leaf_key, "-out", leaf_csr, "-subj", "/CN=localhost"])
    with open(ext, "w") as out:
        out.write("basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=DNS:localhost,IP:127.0.0.1%s\n" % (",DNS:" + host if host else ""))
    run(["openssl", "x509", "-req", "-in", leaf_csr, "-CA", ca_pem, "-CAkey", ca_key, "-set_serial",
         str(secrets.randbits(63)), "-days", "30", "-sha256", "-extfile", ext, "-out", leaf_pem])
    for key in (ca_key, leaf_key):
        os.chmod(key, 0o600)
    return ca_pem, leaf_pem, leaf_key


def reserve_port(port):
    """A 127.0.0.1 port held bound (not listening) so no other port-0 bind takes it; nginx binds
    it too, as it sets SO_REUSEADDR on its listening sockets."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", port))
    return holder, holder.getsockname()[1]


def nginx_config(folder, port, backend_port, leaf_pem, leaf_key, store):
    prefix = os.path.join(folder, "nginx")
    for sub in ("", "/logs", "/tmp"):
        os.makedirs(prefix + sub, mode=0o700, exist_ok=True)
    endpoints = "|".join(TENANTS)
    lines = [
        "daemon off;", "master_process off;", "worker_processes 1;",
        "pid %s/nginx.pid;" % prefix,
        "error_log %s/logs/error.log warn;" % prefix,
        "events { worker_connections 256; }",
        "http {",
        # Method, path without arguments (no signature), status, request bytes, content type.
        "  log_format upload '$request_method $uri $status $request_length \"$content_type\"';",
        "  access_log %s/logs/access.log upload;" % prefix,
        "  client_body_temp_path %s/tmp/body;" % prefix,
        "  proxy_temp_path %s/tmp/proxy;" % prefix,
        "  fastcgi_temp_path %s/tmp/fastcgi;" % prefix,
        "  uwsgi_temp_path %s/tmp/uwsgi;" % prefix,
        "  scgi_temp_path %s/tmp/scgi;" % prefix,
        "  default_type application/octet-stream;",
        "  server {",
        "    listen 127.0.0.1:%d ssl;" % port,
        "    listen 127.0.0.2:%d ssl;" % port,
        "    server_name localhost;",
        "    ssl_certificate %s;" % leaf_pem,
        "    ssl_certificate_key %s;" % leaf_key,
        "    ssl_protocols TLSv1.2;",
        "    root %s;" % os.path.dirname(store),
        "    location ~ ^/fileupload/tenants/(%s)/public/path/endpoint-legacy$ {" % endpoints,
        "      client_max_body_size %d;" % MAX_POST_BODY,
        "      proxy_pass http://127.0.0.1:%d;" % backend_port,
        "      proxy_set_header Host $http_host;",
        "      proxy_read_timeout 600s;",
        "    }",
        "    location ^~ /put/ {",
        "      client_max_body_size 0;",
        "      if ($arg_sig = \"\") { return 403; }",
        "      dav_methods PUT;",
        "      dav_access user:rw;",
        "    }",
        "    location ~ ^/redirect/(.*)$ {",
        "      return 307 https://localhost:$server_port/put/$1$is_args$args;",
        "    }",
    ]
    for status in FAIL_STATUSES:
        lines.append("    location ^~ /fail/%d/ { client_max_body_size 0; return %d; }" % (status, status))
    lines += ["    location / { return 404; }", "  }", "}"]
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as out:
        out.write("\n".join(lines) + "\n")
    return prefix, conf


class Service:
    def __init__(self, folder, public_port, host=None):
        self.folder = folder
        self.port = public_port
        self.host = host
        self.early_port = 0
        self.control = os.path.join(folder, "control.json")
        self.records = os.path.join(folder, "records.jsonl")
        self.lock = threading.Lock()
        self.count = 0

    def next_number(self):
        with self.lock:
            self.count += 1
            return self.count

    def record(self, entry):
        with self.lock:
            with open(self.records, "a") as out:
                out.write(json.dumps(entry) + "\n")

    def take_control(self):
        with self.lock:
            try:
                with open(self.control) as f:
                    text = f.read()
            except FileNotFoundError:
                return {}
            if not text.strip():
                return {}
            control = json.loads(text)
            if not isinstance(control, dict):
                raise ValueError("control file is not a JSON object")
            if control.get("once"):
                os.remove(self.control)
            return control


def check_request(handler, body):
    """The problems of an upload-URL request (empty when it is right) and its fields."""
    problems = []
    parsed = urllib.parse.urlsplit(handler.path)
    tenant = parsed.path.split("/")[3] if parsed.path.count("/") >= 3 else ""
    if tenant not in TENANTS or parsed.path != ENDPOINT % tenant:
        problems.append("path %r is no endpoint" % parsed.path)
    if parsed.query != "url":
        problems.append("query %r is not \"url\"" % parsed.query)
    content_type = handler.headers.get("Content-Type")
    if content_type != "application/json":
        problems.append("Content-type %r" % content_type)
    agent = handler.headers.get("User-Agent")
    if agent != USER_AGENT:
        problems.append("User-Agent %r" % agent)
    fields = {}
    try:
        document = json.loads(body.decode("utf-8"), object_pairs_hook=OrderedDict)
    except (UnicodeDecodeError, ValueError):
        document = None
    if not isinstance(document, dict):
        problems.append("body is no JSON object")
    else:
        keys = list(document.keys())
        if keys != ["contentType", "filename"]:
            problems.append("body members %r, not contentType then filename" % keys)
        for key in ("contentType", "filename"):
            value = document.get(key)
            if not isinstance(value, str) or not value:
                problems.append("%s is no text" % key)
            else:
                fields[key] = value
        name = fields.get("filename", "")
        if name in (".", "..") or any(c in name for c in "/\\") or any(ord(c) < 0x20 for c in name):
            problems.append("filename %r is no plain file name" % name)
            fields.pop("filename", None)
    return problems, tenant, fields


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "UploadService"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        service = self.server.service
        number = service.next_number()
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_POST_BODY:
            self.close_connection = True
            self.answer(413, json.dumps({"error": "body too large"}))
            return
        body = self.rfile.read(length)
        problems, tenant, fields = check_request(self, body)
        entry = {"n": number, "method": "POST", "tenant": tenant, "target": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", errors="replace"), "problems": problems}
        entry.update(fields)
        try:
            control = service.take_control()
        except (OSError, ValueError) as e:
            control = {}
            problems.append("control file: %s" % e)
        if problems:
            entry["status"] = 400
            service.record(entry)
            self.answer(400, json.dumps({"error": "; ".join(problems)}))
            return
        delay = control.get("delayMs", 0)
        if delay:
            time.sleep(delay / 1000.0)
        status = control.get("status")
        if status:
            entry["status"] = status
            service.record(entry)
            self.answer(int(status), control.get("body", json.dumps({"error": "scripted"})))
            return
        if "body" in control:
            entry["status"] = 200
            service.record(entry)
            self.answer(200, control["body"], "text/plain")
            return
        if control.get("noUploadUrl"):
            entry["status"] = 200
            service.record(entry)
            self.answer(200, json.dumps({"message": "no upload url"}))
            return
        name = "%d-%s" % (number, fields["filename"])
        route = "put"
        host, port = "localhost", service.port
        if service.host and self.headers.get("Host", "").split(":")[0].lower() == service.host.lower():
            host = service.host
        if control.get("upload") == "fail":
            fail = int(control.get("failStatus", 500))
            route = "fail/%d" % (fail if fail in FAIL_STATUSES else 500)
        elif control.get("upload") == "redirect":
            route = "redirect"
        elif control.get("upload") == "early":
            route = "early/%d" % int(control.get("earlyStatus", 200))
            if control.get("earlyForm") in ("continue", "http10"):
                route += "/" + control["earlyForm"]
            port = service.early_port
        elif control.get("upload") == "script":
            route = str(control.get("route", "store")).strip("/")
            port = service.early_port
        elif control.get("upload") == "otherhost":
            host = "127.0.0.2"
        url = "https://%s:%d/%s/%s?sig=%s" % (host, port, route, urllib.parse.quote(name), secrets.token_hex(16))
        entry.update({"status": 200, "uploadName": name, "uploadUrl": url})
        service.record(entry)
        self.answer(200, json.dumps({"uploadUrl": url}))

    def refuse(self):
        self.close_connection = True
        self.answer(405, json.dumps({"error": "method not allowed"}))

    do_GET = do_PUT = do_DELETE = do_HEAD = do_PATCH = refuse


class Scripted:
    """One connection of the small TLS server: requests read one after the other."""

    def __init__(self, tls, service):
        self.tls = tls
        self.service = service
        # Grown in place: bodies run to tens of MiB.
        self.buf = bytearray()

    def fill(self, size=65536):
        data = self.tls.recv(size)
        if not data:
            raise EOFError()
        self.buf += data

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > 65536:
                raise ValueError("head too long")
            self.fill()
        i = self.buf.index(b"\r\n\r\n") + 4
        head = bytes(self.buf[:i])
        del self.buf[:i]
        lines = head.decode("latin-1").split("\r\n")
        method, target = lines[0].split(" ")[:2]
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        return method, target, length

    def body(self, length, size=65536, pause=0.0, first=None):
        """The body; first() is called once its first bytes are in."""
        if first is not None and self.buf:
            first()
            first = None
        while len(self.buf) < length:
            if pause:
                time.sleep(pause)
            self.fill(min(size, length - len(self.buf)))
            if first is not None:
                first()
                first = None
        out = bytes(self.buf[:length])
        del self.buf[:length]
        return out

    def store(self, name, data):
        path = os.path.join(self.service.folder, "www", "put", os.path.basename(name))
        with open(path, "wb") as out:
            out.write(data)

    def send(self, text):
        self.tls.sendall(text.encode("latin-1"))


def hold_until_released(folder):
    held, release = os.path.join(folder, "held"), os.path.join(folder, "release")
    open(held, "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists(release) and time.monotonic() < deadline:
        time.sleep(0.01)
    for path in (held, release):
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def serve_scripted(listener, context, service, stop):
    """The small TLS server's routes (see above)."""
    closing = "Content-Length: 0\r\nConnection: close\r\n\r\n"

    def reset(conn):
        # Abortive: a reset whatever was read, as a close with request bytes unread gives.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def answer(conn):
        try:
            conn.settimeout(60)
            c = Scripted(context.wrap_socket(conn, server_side=True), service)
            while True:
                method, target, length = c.head()
                parts = urllib.parse.unquote(target.split("?")[0]).strip("/").split("/")
                route, name = parts[0], parts[-1]
                if route == "early":
                    status = int(parts[1]) if len(parts) > 2 else 200
                    form = parts[2] if len(parts) > 3 else ""
                    if form == "continue":
                        c.send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 %d Early\r\n%s" % (status, closing))
                    elif form == "http10":
                        c.send("HTTP/1.0 %d Early\r\nContent-Length: 0\r\n\r\n" % status)
                    else:
                        c.send("HTTP/1.1 %d Early\r\n%s" % (status, closing))
                    time.sleep(0.05)
                    reset(conn)
                    return
                if route == "slow":
                    c.store(name, c.body(length, size=16384, pause=0.002))
                    c.send("HTTP/1.1 201 Created\r\n" + closing)
                    return
                if route == "hold":
                    c.store(name, c.body(length, first=lambda: hold_until_released(service.folder)))
                    c.send("HTTP/1.1 201 Created\r\n" + closing)
                    return
                if route == "answerfirst":
                    c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                    hold_until_released(service.folder)
                    c.store(name, c.body(length))
                    continue
                data = c.body(length)
                if route == "status":
                    code = int(parts[1])
                    if code == 101:
                        c.send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\n")
                        time.sleep(0.05)
                        return
                    where = "ok" if code in (302, 303) else "store"
                    c.send("HTTP/1.1 %d Moved\r\nLocation: https://localhost:%d/%s/%s?%s\r\nContent-Length: 0\r\n\r\n"
                           % (code, service.early_port, where, urllib.parse.quote(name), target.partition("?")[2]))
                elif route == "store":
                    c.store(name, data)
                    c.send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")
                else:
                    c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        except (OSError, ValueError, EOFError, ssl.SSLError):
            pass
        finally:
            conn.close()

    listener.settimeout(0.2)
    while not stop.is_set():
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        threading.Thread(target=answer, args=(conn,), daemon=True).start()


def wait_for_port(port, process, bound):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_process(process):
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()


def main():
    parser = argparse.ArgumentParser(description="local TLS upload service")
    parser.add_argument("--dir", help="working folder, kept afterwards (default: a temporary one)")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    parser.add_argument("--host", help="a further name of the service (its certificate and upload URLs)")
    args = parser.parse_args()

    nginx = next((p for p in NGINX_PATHS if os.access(p, os.X_OK)), None)
    if nginx is None:
        print("nginx not installed", file=sys.stderr)
        return 2
    own_folder = args.dir is None
    folder = tempfile.mkdtemp(prefix="upload-service-") if own_folder else os.path.abspath(args.dir)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    process = None
    backend = None
    stop = threading.Event()
    parent = os.getppid()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    try:
        ca_pem, leaf_pem, leaf_key = mint_certificates(folder, args.host)
        store = os.path.join(folder, "www", "put")
        os.makedirs(store, mode=0o700, exist_ok=True)
        holder, port = reserve_port(args.port)
        service = Service(folder, port, args.host)
        backend = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        backend.daemon_threads = True
        backend.service = service
        threading.Thread(target=backend.serve_forever, daemon=True).start()
        early = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        early.bind(("127.0.0.1", 0))
        early.listen(16)
        service.early_port = early.getsockname()[1]
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(leaf_pem, leaf_key)
        threading.Thread(target=serve_scripted, args=(early, context, service, stop), daemon=True).start()
        prefix, conf = nginx_config(folder, port, backend.server_address[1], leaf_pem, leaf_key, store)
        log = open(os.path.join(prefix, "logs", "stderr.log"), "w")
        process = subprocess.Popen([nginx, "-p", prefix + "/", "-c", conf, "-e", prefix + "/logs/stderr.log"],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        if not wait_for_port(port, process, 15):
            with open(os.path.join(prefix, "logs", "error.log")) as f:
                print("nginx did not come up: " + f.read(), file=sys.stderr)
            return 1
        for name, value in (("port", port), ("ca", ca_pem), ("control", service.control),
                            ("records", service.records), ("store", store), ("pid", process.pid),
                            ("access", os.path.join(prefix, "logs", "access.log"))):
            print("%s=%s" % (name, value))
        print("ready", flush=True)
        # Ends on a signal, when nginx dies or when whoever started this script is gone.
        while not stop.wait(0.2):
            if process.poll() is not None or os.getppid() != parent:
                break
        return 0 if process.poll() is None else 1
    except (OSError, RuntimeError) as e:
        print("upload service: %s" % e, file=sys.stderr)
        return 1
    finally:
        if process is not None:
            stop_process(process)
        if backend is not None:
            backend.shutdown()
            backend.server_close()
        if own_folder:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
