#!/usr/bin/python3
"""End-to-end checks of the local web services over real HTTPS.

The client side is Python's own ssl and http.client, trusting only the CA the service made.
"""

import base64
import configparser
import hashlib
import http.client
import io
import json
import os
import socket
import ssl
import stat
import sys
import tempfile
import unittest
import zipfile

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER = os.path.join(SOURCE, "devserver", "webserver.py")
IP_HEADERS = {"User-Agent": "curl/7.54.0", "accept-language": "zh-CN,zh;q=0.9"}
DEMO_TOKEN = "devserver-upload-token-10001"

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "devserver"))
from serviceprocess import IO_TIMEOUT, ServiceProcess  # noqa: E402
from vesk import deployini, state as chatstate  # noqa: E402


class Server(ServiceProcess):
    def __init__(self, state_dir):
        super().__init__(SERVER, state_dir)


def multipart(fields, boundary="----vesk-boundary-7d3"):
    """fields: (name, value bytes, filename or None) in order."""
    out = io.BytesIO()
    for name, value, filename in fields:
        out.write(b"--%s\r\n" % boundary.encode())
        disposition = 'form-data; name="%s"' % name
        if filename is not None:
            disposition += '; filename="%s"' % filename
        out.write(b"Content-Disposition: %s\r\n" % disposition.encode())
        if filename is not None:
            out.write(b"Content-Type: application/octet-stream\r\n")
        out.write(b"\r\n" + value + b"\r\n")
    out.write(b"--%s--\r\n" % boundary.encode())
    return out.getvalue(), "multipart/form-data; boundary=" + boundary


def make_zip(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return out.getvalue()


class WebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vesk-webserver-")
        cls.server = Server(os.path.join(cls.tmp.name, "state"))
        cls.context = ssl.create_default_context(cafile=cls.server.info["ca_file"])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def setUp(self):
        self.assertTrue(self.server.control(op="reset")["ok"])
        self.connections = []

    def tearDown(self):
        for c in self.connections:
            c.close()

    def control(self, **req):
        reply = self.server.control(**req)
        self.assertTrue(reply["ok"], reply)
        return reply

    def connection(self, host="127.0.0.1", timeout=IO_TIMEOUT):
        c = http.client.HTTPSConnection(host, self.server.port, context=self.context, timeout=timeout)
        self.connections.append(c)
        return c

    def request(self, method, path, body=None, headers=None, conn=None, **kw):
        """(status, headers, body) of one request."""
        c = conn or self.connection()
        c.request(method, path, body=body, headers=headers or {}, **kw)
        r = c.getresponse()
        return r.status, r, r.read()

    def get(self, path, headers=None):
        return self.request("GET", path, headers=headers)

    def upload(self, fields):
        body, ctype = multipart(fields)
        status, _, data = self.request("POST", "/", body, {"Content-Type": ctype})
        return status, json.loads(data)


class TlsAndDeployTest(WebTest):
    def test_certificate_is_valid_for_loopback_names_only_with_the_ca(self):
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host):
                status, _, _ = self.request("GET", "/static/pcupdate.json", conn=self.connection(host))
                self.assertEqual(status, 200)
        bare = ssl.create_default_context()
        with self.assertRaises(ssl.SSLCertVerificationError):
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=IO_TIMEOUT) as s:
                bare.wrap_socket(s, server_hostname="127.0.0.1")
        with self.assertRaises(ssl.SSLCertVerificationError):
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=IO_TIMEOUT) as s:
                self.context.wrap_socket(s, server_hostname="example.com")

    def test_deploy_ini_and_key_files(self):
        ini = configparser.ConfigParser(interpolation=None)
        ini.read(self.server.info["deploy_ini"])
        base = "https://127.0.0.1:%d" % self.server.port
        self.assertEqual(ini["api"]["base_url"], base)
        self.assertEqual(ini["ipecho"]["url"], base + "/ip")
        self.assertEqual(ini["upload"]["host"], base)
        self.assertEqual(ini["tls"]["ca_file"], os.path.join(self.server.state_dir, "ca.pem"))
        for name in ("ca-key.pem", "server-key.pem"):
            mode = stat.S_IMODE(os.stat(os.path.join(self.server.state_dir, name)).st_mode)
            self.assertEqual(mode, 0o600, name)
        with open(os.path.join(self.server.state_dir, "web-ready.json")) as f:
            self.assertEqual(json.load(f)["control_port"], self.server.info["control_port"])

    def test_second_start_reuses_the_ca_and_keeps_other_keys(self):
        with tempfile.TemporaryDirectory(prefix="vesk-webserver-") as tmp:
            with open(os.path.join(tmp, "deploy.ini"), "w") as f:
                f.write("; local settings\n[chat]\nhost=127.0.0.1\nport=8080\n\n[api]\nbase_url=old\nextra=kept\n")
            first = Server(tmp)
            first.stop()
            with open(os.path.join(tmp, "ca.pem"), "rb") as f:
                ca = f.read()
            second = Server(tmp)
            try:
                with open(os.path.join(tmp, "ca.pem"), "rb") as f:
                    self.assertEqual(f.read(), ca)
                with open(os.path.join(tmp, "deploy.ini")) as f:
                    text = f.read()
                self.assertIn("; local settings\n[chat]\nhost=127.0.0.1\nport=8080\n", text)
                self.assertIn("extra=kept", text)
                self.assertIn("base_url=https://127.0.0.1:%d\n" % second.port, text)
                self.assertEqual(text.count("base_url="), 1)
            finally:
                second.stop()

    def test_chat_and_web_writers_keep_each_others_keys(self):
        from cryptography.hazmat.primitives.asymmetric import rsa
        key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        with tempfile.TemporaryDirectory(prefix="vesk-webserver-") as tmp:
            deployini.merge(tmp, {"api/base_url": "https://127.0.0.1:1", "tls/ca_file": "/ca.pem"})
            chatstate.write_deploy_ini(tmp, "127.0.0.1", 8080, key)
            deployini.merge(tmp, {"api/base_url": "https://127.0.0.1:2"})
            ini = configparser.ConfigParser(interpolation=None)
            ini.read(os.path.join(tmp, "deploy.ini"))
            self.assertEqual(ini["chat"]["port"], "8080")
            self.assertEqual(ini["chat"]["rsa_exponent"], "010001")
            self.assertEqual(ini["api"]["base_url"], "https://127.0.0.1:2")
            self.assertEqual(ini["tls"]["ca_file"], "/ca.pem")


    def test_concurrent_merges_keep_every_key(self):
        import threading
        with tempfile.TemporaryDirectory(prefix="vesk-webserver-") as tmp:
            def writer(n):
                for i in range(30):
                    deployini.merge(tmp, {"s%d/k" % (n % 3): "v", "s%d/k%d" % (n % 3, n): str(i)})
            threads = [threading.Thread(target=writer, args=(n,)) for n in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            ini = configparser.ConfigParser(interpolation=None)
            ini.read(os.path.join(tmp, "deploy.ini"))
            for n in range(6):
                self.assertEqual(ini["s%d" % (n % 3)]["k%d" % n], "29")


class UpdateTest(WebTest):
    def test_default_configuration_names_the_served_patch(self):
        status, r, body = self.get("/static/pcupdate.json")
        self.assertEqual(status, 200)
        self.assertEqual(r.getheader("Content-Type"), "application/json")
        config = json.loads(body)
        self.assertRegex(config["newest"], r"^\d+\.\d+\.\d+$")
        url = "https://127.0.0.1:%d/" % self.server.port
        self.assertTrue(config["url"].startswith(url))
        status, _, patch = self.get("/" + config["url"][len(url):])
        self.assertEqual(status, 200)
        self.assertEqual(hashlib.md5(patch).hexdigest(), config["md5"])
        self.assertTrue(zipfile.ZipFile(io.BytesIO(patch)).namelist())

    def test_configuration_and_files_set_by_control(self):
        self.control(op="set_update_config", config={"newest": "9.0.0", "url": "x", "md5": ""})
        self.assertEqual(json.loads(self.get("/static/pcupdate.json")[2])["newest"], "9.0.0")
        self.control(op="set_update_config", body='{"newest": "9.0')
        self.assertEqual(self.get("/static/pcupdate.json")[2], b'{"newest": "9.0')
        self.assertIsNone(self.control(op="update_config")["config"])
        self.control(op="set_update_config", body_hex="00ff")
        self.assertEqual(self.get("/static/pcupdate.json")[2], b"\x00\xff")

        data = os.urandom(300000)
        info = self.control(op="put_file", path="/dl/v2.zip", body_base64=base64.b64encode(data).decode())["file"]
        self.assertEqual(info["md5"], hashlib.md5(data).hexdigest())
        status, r, body = self.get("/dl/v2.zip")
        self.assertEqual((status, body, r.getheader("Content-Type")), (200, data, "application/zip"))
        self.assertTrue(self.control(op="remove_file", path="/dl/v2.zip")["removed"])
        self.assertEqual(self.get("/dl/v2.zip")[0], 404)

    def test_wrong_methods_and_reserved_paths(self):
        self.assertEqual(self.request("POST", "/static/pcupdate.json", b"{}")[0], 405)
        self.assertEqual(self.get("/p/diagnostic/feedback.do")[0], 405)
        self.assertEqual(self.get("/")[0], 405)
        self.assertFalse(self.server.control(op="put_file", path="/ip", body="x")["ok"])
        self.assertFalse(self.server.control(op="put_file", path="relative", body="x")["ok"])


class IpEchoTest(WebTest):
    def test_headers_decide(self):
        self.control(op="set_ip_text", text="198.51.100.23")
        status, r, body = self.get("/ip", IP_HEADERS)
        self.assertEqual((status, body), (200, b"198.51.100.23"))
        self.assertTrue(r.getheader("Content-Type").startswith("text/plain"))
        cases = [
            ("other agent", {"User-Agent": "Mozilla/5.0", "accept-language": IP_HEADERS["accept-language"]}),
            ("other language", {"User-Agent": "curl/7.54.0", "accept-language": "en"}),
            ("no language", {"User-Agent": "curl/7.54.0"}),
        ]
        for name, headers in cases:
            with self.subTest(name):
                self.assertEqual(self.get("/ip", headers)[0], 403)


class UploadTest(WebTest):
    def test_accepted_upload_is_kept_and_described(self):
        archive = make_zip({"2024010509.log": b"line\r\n" * 100, "dump.dmp": os.urandom(5000)})
        status, answer = self.upload([("token", DEMO_TOKEN.encode(), None),
                                      ("file", archive, "20240105093000.zip")])
        self.assertEqual(status, 200, answer)
        self.assertRegex(answer["key"], r"^feedback/[0-9a-f]+\.zip$")
        self.assertTrue(answer["hash"])
        (up,) = self.control(op="uploads")["uploads"]
        self.assertEqual((up["token"], up["key"], up["file_name"]), (DEMO_TOKEN, answer["key"], "20240105093000.zip"))
        self.assertEqual((up["size"], up["sha256"]), (len(archive), hashlib.sha256(archive).hexdigest()))
        entries = {e["name"]: e for e in up["zip"]}
        self.assertEqual(entries["2024010509.log"]["sha256"], hashlib.sha256(b"line\r\n" * 100).hexdigest())
        self.assertEqual(entries["dump.dmp"]["size"], 5000)
        with open(up["path"], "rb") as f:
            self.assertEqual(f.read(), archive)
        self.assertTrue(up["path"].startswith(self.server.info["uploads_dir"] + os.sep))

    def test_zip_entries_are_read_within_bounds(self):
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            with z.open("bomb.bin", "w", force_zip64=True) as f:
                block = bytes(1 << 20)
                for _ in range(65):
                    f.write(block)
            z.writestr("small.txt", b"ok")
        status, _ = self.upload([("token", DEMO_TOKEN.encode(), None), ("file", out.getvalue(), "b.zip")])
        self.assertEqual(status, 200)
        entries = {e["name"]: e for e in self.control(op="uploads")["uploads"][0]["zip"]}
        self.assertEqual(entries["bomb.bin"]["size"], 65 << 20)
        self.assertIn("error", entries["bomb.bin"])
        self.assertNotIn("sha256", entries["bomb.bin"])
        self.assertEqual(entries["small.txt"]["sha256"], hashlib.sha256(b"ok").hexdigest())

    def test_given_key_and_path_like_file_names(self):
        status, answer = self.upload([("token", DEMO_TOKEN.encode(), None), ("key", b"logs/a.zip", None),
                                      ("file", b"plain", "../../etc/evil")])
        self.assertEqual((status, answer["key"]), (200, "logs/a.zip"))
        (up,) = self.control(op="uploads")["uploads"]
        self.assertEqual(os.path.dirname(up["path"]), self.server.info["uploads_dir"])
        self.assertNotIn("zip", up)

    def test_refused_and_malformed_uploads(self):
        cases = [
            ("unknown token", [("token", b"nope", None), ("file", b"x", "a.zip")], 401),
            ("no token", [("file", b"x", "a.zip")], 401),
            ("no file", [("token", DEMO_TOKEN.encode(), None)], 400),
        ]
        for name, fields, expected in cases:
            with self.subTest(name):
                status, answer = self.upload(fields)
                self.assertEqual(status, expected)
                self.assertIsInstance(answer["error"], str)
        form = "multipart/form-data; boundary=b"
        raw = [
            ("not multipart", b"token=x", "application/x-www-form-urlencoded"),
            ("no boundary", b"--x\r\n", "multipart/form-data"),
            ("unterminated", b"--b\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nabc", form),
            ("part without name", b"--b\r\nContent-Type: text/plain\r\n\r\nabc\r\n--b--\r\n", form),
            ("no header block", b"--b\r\nContent-Disposition: form-data; name=\"token\"\r\n--b--\r\n", form),
        ]
        for name, body, ctype in raw:
            with self.subTest(name):
                status, _, data = self.request("POST", "/", body, {"Content-Type": ctype})
                self.assertEqual(status, 400)
                self.assertIn("error", json.loads(data))
        self.assertEqual(self.control(op="uploads")["uploads"], [])

    def test_tokens_can_be_replaced_and_added(self):
        self.assertIn(DEMO_TOKEN, self.control(op="tokens")["tokens"])
        self.control(op="set_tokens", tokens=["fresh"])
        self.assertEqual(self.upload([("token", DEMO_TOKEN.encode(), None), ("file", b"x", "a")])[0], 401)
        self.assertEqual(self.upload([("token", b"fresh", None), ("file", b"x", "a")])[0], 200)
        self.control(op="add_token", token="second")
        self.assertEqual(self.upload([("token", b"second", None), ("file", b"x", "a")])[0], 200)

    def test_oversized_body_is_refused_before_it_is_read(self):
        c = self.connection()
        c.putrequest("POST", "/")
        c.putheader("Content-Type", "multipart/form-data; boundary=b")
        c.putheader("Content-Length", str(1 << 40))
        c.endheaders()
        r = c.getresponse()
        self.assertEqual(r.status, 413)
        self.assertEqual(r.getheader("Connection"), "close")

    def test_chunked_upload(self):
        body, ctype = multipart([("token", DEMO_TOKEN.encode(), None), ("file", b"abc" * 5000, "c.bin")])
        chunks = (body[i:i + 1000] for i in range(0, len(body), 1000))
        status, _, data = self.request("POST", "/", chunks, {"Content-Type": ctype}, encode_chunked=True)
        self.assertEqual(status, 200, data)
        self.assertEqual(self.control(op="uploads")["uploads"][0]["size"], 15000)
        status, _, data = self.request("POST", "/", b"zz\r\n" + body, {"Content-Type": ctype,
                                                                       "Transfer-Encoding": "chunked"})
        self.assertEqual(status, 400, data)


class FeedbackTest(WebTest):
    def test_report_is_recorded(self):
        report = {"content": "没有声音", "profile": {"uid": 10001}, "log_key": "feedback/x.zip"}
        status, _, body = self.request("POST", "/p/diagnostic/feedback.do", json.dumps(report).encode(),
                                       {"Content-Type": "application/json; charset=utf-8"})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["code"], 0)
        (seen,) = self.control(op="reports")["reports"]
        self.assertEqual(seen["report"], report)
        self.assertEqual(self.control(op="reports", clear=True)["reports"][0]["report"], report)
        self.assertEqual(self.control(op="reports")["reports"], [])

    def test_malformed_reports(self):
        cases = [
            ("wrong type", b"{}", "text/plain"),
            ("no type", b"{}", None),
            ("broken JSON", b'{"content": ', "application/json"),
            ("array", b"[1, 2]", "application/json"),
            ("not UTF-8", b'{"a": "\xff"}', "application/json"),
        ]
        for name, body, ctype in cases:
            with self.subTest(name):
                headers = {"Content-Type": ctype} if ctype else {}
                status, _, _ = self.request("POST", "/p/diagnostic/feedback.do", body, headers)
                self.assertEqual(status, 400)
        self.assertEqual(self.control(op="reports")["reports"], [])


class FaultTest(WebTest):
    PATH = "/static/pcupdate.json"

    def fail(self, fault, path=PATH, count=1):
        return self.control(op="fail", path=path, fault=fault, count=count)

    def test_status_and_body_for_the_next_requests(self):
        self.fail({"kind": "status", "status": 503, "body": "busy"}, count=2)
        for _ in range(2):
            status, _, body = self.get(self.PATH)
            self.assertEqual((status, body), (503, b"busy"))
        self.assertEqual(self.get(self.PATH)[0], 200)
        self.fail({"kind": "body", "body": "{\"newest\":"})
        self.assertEqual(self.get(self.PATH)[1:][1], b"{\"newest\":")
        self.assertEqual(self.control(op="faults")["faults"], [])

    def test_until_cleared_and_any_path(self):
        self.fail({"kind": "status", "status": 500}, path="*", count=0)
        for path in (self.PATH, "/ip", "/nothing"):
            self.assertEqual(self.get(path)[0], 500)
        self.assertEqual(self.control(op="clear_faults")["cleared"], 1)
        self.assertEqual(self.get(self.PATH)[0], 200)

    def test_hang_and_delay(self):
        self.fail({"kind": "hang"})
        with self.assertRaises(socket.timeout):
            self.request("GET", self.PATH, conn=self.connection(timeout=0.5))
        self.fail({"kind": "hang", "delay_ms": 300})
        self.assertEqual(self.get(self.PATH)[0], 200)

    def test_broken_connections(self):
        cases = [
            ("reset", {"kind": "reset"}, (ConnectionError, http.client.RemoteDisconnected, ssl.SSLError)),
            ("close", {"kind": "close"}, (http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)),
        ]
        for name, fault, errors in cases:
            with self.subTest(name):
                self.fail(fault)
                with self.assertRaises(errors):
                    self.get(self.PATH)

    def test_truncated_and_wrong_lengths(self):
        self.control(op="put_file", path="/p.zip", body="0123456789")
        self.fail({"kind": "truncate", "send_bytes": 4}, path="/p.zip")
        c = self.connection()
        c.request("GET", "/p.zip")
        r = c.getresponse()
        self.assertEqual(r.getheader("Content-Length"), "10")
        with self.assertRaises(http.client.IncompleteRead) as caught:
            r.read()
        self.assertEqual(caught.exception.partial, b"0123")

        self.fail({"kind": "length", "content_length": 3}, path="/p.zip")
        self.assertEqual(self.get("/p.zip")[2], b"012")
        self.fail({"kind": "length", "content_length": 50}, path="/p.zip")
        with self.assertRaises(http.client.IncompleteRead):
            self.get("/p.zip")

    def test_huge_bodies(self):
        size = 3 << 20
        for framing in ("length", "chunked", "close"):
            with self.subTest(framing):
                self.fail({"kind": "huge", "size": size, "framing": framing, "fill": "7"})
                status, r, body = self.get(self.PATH)
                self.assertEqual((status, len(body), body[:3]), (200, size, b"777"))

    def test_redirects(self):
        cases = [("path", "/elsewhere", None, self.server.info["base_url"] + "/elsewhere", 302),
                 ("absolute with status", "http://example.invalid/x", 301, "http://example.invalid/x", 301)]
        for name, location, status, expected, expected_status in cases:
            with self.subTest(name):
                fault = {"kind": "redirect", "location": location}
                if status:
                    fault["status"] = status
                self.fail(fault, path="/p/diagnostic/feedback.do")
                c = self.connection()
                c.request("POST", "/p/diagnostic/feedback.do", body=b"{}",
                          headers={"Content-Type": "application/json"})
                r = c.getresponse()
                r.read()
                self.assertEqual((r.status, r.getheader("Location")), (expected_status, expected))
        self.assertEqual(self.control(op="reports")["reports"], [], "a redirected report is not recorded")

    def test_slow_drip(self):
        self.control(op="put_file", path="/p.zip", body="0123456789")
        self.fail({"kind": "drip", "drip_bytes": 3, "interval_ms": 50}, path="/p.zip")
        self.assertEqual(self.get("/p.zip")[2], b"0123456789")
        self.fail({"kind": "drip", "drip_bytes": 4, "interval_ms": 10, "size": 10})
        status, r, body = self.get(self.PATH)
        self.assertEqual((status, r.getheader("Content-Length"), body), (200, "10", b"0" * 10))
        self.fail({"kind": "drip", "drip_bytes": 1, "interval_ms": 60000, "size": 10})
        with self.assertRaises(socket.timeout):
            self.request("GET", self.PATH, conn=self.connection(timeout=0.5))

    def test_endless_headers(self):
        size = 1 << 20
        self.fail({"kind": "headers", "size": size})
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=IO_TIMEOUT)
        with self.context.wrap_socket(sock, server_hostname="127.0.0.1") as tls:
            tls.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % self.PATH.encode())
            received = b""
            while True:
                chunk = tls.recv(1 << 16)
                if not chunk:
                    break
                received += chunk
        self.assertTrue(received.startswith(b"HTTP/1.1 200 Filler\r\nX-Filler: hhh"))
        self.assertGreaterEqual(len(received), size)
        self.assertNotIn(b"\r\n\r\n", received, "the head never ends")

    def test_faulted_requests_are_logged(self):
        self.fail({"kind": "status", "status": 404})
        self.get(self.PATH)
        (entry,) = self.control(op="requests", path=self.PATH)["requests"]
        self.assertEqual((entry["fault"], entry["status"]), ("status", 404))

    def test_invalid_faults_are_refused(self):
        for fault in ({"kind": "explode"}, {"kind": "status"}, {"kind": "body"}, {"kind": "huge"},
                      {"kind": "length"}, {"kind": "status", "status": 200, "headers": {"a": "b\r\nc"}},
                      {"kind": "huge", "size": 10, "fill": "ab"}, {"kind": "hang", "delay_ms": -1},
                      {"kind": "redirect"}, {"kind": "redirect", "location": "/a\r\nX: y"},
                      {"kind": "drip", "drip_bytes": 0}, {"kind": "headers"}):
            with self.subTest(fault):
                self.assertFalse(self.server.control(op="fail", path=self.PATH, fault=fault)["ok"])
        self.assertFalse(self.server.control(op="fail", path="no-slash", fault={"kind": "reset"})["ok"])


class LogAndControlTest(WebTest):
    def test_request_log_keeps_headers_and_a_bounded_body_prefix(self):
        body = json.dumps({"content": "x" * 10000}).encode()
        self.request("POST", "/p/diagnostic/feedback.do", body, {"Content-Type": "application/json", "X-Test": "1"})
        (entry,) = self.control(op="requests", path="/p/diagnostic/feedback.do")["requests"]
        self.assertEqual(entry["method"], "POST")
        self.assertEqual(entry["headers"]["x-test"], "1")
        self.assertIn(["X-Test", "1"], entry["raw_headers"])
        self.assertEqual(entry["body_size"], len(body))
        self.assertEqual(entry["body_sha256"], hashlib.sha256(body).hexdigest())
        self.assertEqual(len(entry["body_prefix"]), 4096)
        self.assertTrue(entry["body_truncated"])
        self.assertEqual(entry["status"], 200)

    def test_wait_requests_and_clear(self):
        self.assertFalse(self.control(op="wait_requests", path="/ip", timeout_ms=0)["met"])
        self.get("/ip", IP_HEADERS)
        self.assertTrue(self.control(op="wait_requests", path="/ip", count=1, timeout_ms=5000)["met"])
        self.assertEqual(len(self.control(op="requests", clear=True)["requests"]), 1)
        self.assertEqual(self.control(op="requests")["requests"], [])

    def test_control_errors(self):
        self.assertFalse(self.server.control(op="no_such_op")["ok"])
        self.assertFalse(self.server.control(op="set_tokens", tokens="x")["ok"])
        self.server.ctl_file.write(b"not json\n")
        self.server.ctl_file.flush()
        self.assertFalse(json.loads(self.server.ctl_file.readline())["ok"])
        self.assertTrue(self.server.control(op="ping")["ok"])

    def test_reset_restores_defaults(self):
        self.control(op="set_ip_text", text="x")
        self.control(op="set_tokens", tokens=[])
        self.control(op="fail", path="/ip", fault={"kind": "reset"}, count=0)
        self.control(op="reset")
        self.assertEqual(self.get("/ip", IP_HEADERS)[2], b"127.0.0.1")
        self.assertIn(DEMO_TOKEN, self.control(op="tokens")["tokens"])


class LifecycleTest(unittest.TestCase):
    def test_closing_stdin_stops_a_service_with_a_hanging_request(self):
        with tempfile.TemporaryDirectory(prefix="vesk-webserver-") as tmp:
            server = Server(tmp)
            try:
                server.control(op="fail", path="/ip", fault={"kind": "hang"})
                context = ssl.create_default_context(cafile=server.info["ca_file"])
                c = http.client.HTTPSConnection("127.0.0.1", server.port, context=context, timeout=IO_TIMEOUT)
                c.request("GET", "/ip")
                self.assertTrue(server.control(op="wait_requests", path="/ip", timeout_ms=5000)["met"])
                server.proc.stdin.close()
                self.assertEqual(server.proc.wait(10), 0)
                with self.assertRaises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
                    c.getresponse()
                c.close()
            finally:
                if server.proc.poll() is None:
                    server.proc.kill()
                server.proc.wait()
                server.ctl.close()
                server.proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
