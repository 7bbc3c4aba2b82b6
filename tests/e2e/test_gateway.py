"""End-to-end tests of the built cgi_forward against a scripted upstream.

Run inside a private network namespace (tests/in_netns) so that port 8011
belongs to the test. Usage: test_gateway.py PATH_TO_CGI_FORWARD

WAY_IN picks how each request reaches the gateway; the cases are the same:
  cgi           run as a CGI program, SERVER_SOFTWARE unset (passthrough form)
  cgi-document  run as a CGI program under "Apache/2.4.71 (Debian)" (document form)
  fastcgi       one FastCGI server process, each request sent by libfcgi's
                cgi-fcgi as a CGI program would (document form); what
                cgi-fcgi cannot send, the raw client fastcgi_client.py does
"""
import hashlib
import itertools
import os
import re
import resource
import select
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from upstream import Upstream, dechunk  # noqa: E402
import fastcgi_client as fcgi  # noqa: E402

GATEWAY = None
# A command to run the gateway under, such as valgrind.
WRAPPER = shlex.split(os.environ.get("GATEWAY_WRAPPER", ""))


def wrapper_passes_odd_names():
    """Whether the gateway, run under WRAPPER, gets environment names that
    are no shell identifier ("HTTP_X.DOT"): valgrind drops them. Where it
    does not, the CGI cases expect no such name to be forwarded."""
    if not WRAPPER:
        return True
    probe = subprocess.run(WRAPPER + ["/usr/bin/env"], capture_output=True,
                           env=dict(os.environ, **{"HTTP_X.DOT": "1"}))
    # A wrapper that cannot run the probe (an emulator of another
    # architecture) runs the gateway's environment as it is given.
    return probe.returncode != 0 or b"HTTP_X.DOT=1" in probe.stdout


WAY_IN = os.environ.get("WAY_IN", "cgi")
CGI = WAY_IN != "fastcgi"
# FastCGI params come from the test's own client, whatever the wrapper.
ODD_NAMES = not CGI or wrapper_passes_odd_names()
DOCUMENT = WAY_IN != "cgi"
FAULT_SHIM = os.environ.get("FAULT_SHIM")
SERVER = None  # the FastCGI server of this run
LONG_WAITS = None  # the clients that wait out its longer limits
# A bounded wait for what the server must do at a time limit, or at once:
# the limit plus this much.
SLACK = 30 if WRAPPER else 5
LIMITS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                      "limits.hpp")


def fastcgi_limit(name):
    """A constant of the FastCGI server's limits, read from their source so
    that the cases follow it: seconds for a time limit, else a number."""
    with open(LIMITS) as f:
        found = re.search(rf"constexpr\s+([\w:]+)\s+{name}\s*(?:=\s*([^;]+)|{{([^}}]+)}});",
                          f.read())
    if not found:
        raise LookupError(f"no {name} in {LIMITS}")
    value = (found.group(2) or found.group(3)).strip()
    if not re.fullmatch(r"[\d\s*+]+", value):
        raise ValueError(f"{name} = {value}: not a plain number")
    number = eval(value)  # digits, blanks, + and * only
    return number / 1000 if found.group(1).endswith("milliseconds") else number


if DOCUMENT:
    BAD_REQUEST = b"Status: 400 Bad Request\r\n\r\n"
    NOT_FORWARDED = b"Status: 405 Method Not Allowed\r\nAllow: GET, POST\r\n\r\n"
    NO_ANSWER = b"Status: 502 Bad Gateway\r\n\r\n"
else:
    BAD_REQUEST = b"Status:400 Bad Request\r\n\r\n"
    NOT_FORWARDED = b""
    NO_ANSWER = b""


HOP_BY_HOP = (b"connection", b"keep-alive", b"proxy-connection", b"te", b"upgrade")


def relayed(reply):
    """What the web server must get for an upstream reply with one header
    section and no chunked coding."""
    status, sep, rest = reply.partition(b"\n")
    version, _, after = status.partition(b" ")
    code = after[:3]
    if DOCUMENT:
        reason = after[4:].rstrip(b"\r") if after[3:4] == b" " else b""
        head, end, body = ((b"", b"\r\n\r\n", rest[2:]) if rest.startswith(b"\r\n")
                           else rest.partition(b"\r\n\r\n"))
        lines = head.split(b"\r\n") if head else []
        # Fields the upstream's Connection field names go with it, and a
        # Status field would override the status.
        named = {n.strip().lower() for l in lines if l.split(b":")[0].lower() == b"connection"
                 for n in l.partition(b":")[2].split(b",")}
        lines = [l for l in lines if l.split(b":")[0].strip().lower() not in
                 HOP_BY_HOP + (b"status",) + tuple(named)]
        if WAY_IN == "cgi-document" and code == b"200":  # Apache's mod_cgi would redirect
            lines = [b"X-Cgi-Forward-Location" + l[8:] if l[:9].lower() == b"location:" else l
                     for l in lines]
        rest = b"".join(l + b"\r\n" for l in lines) + (end[2:] + body if end else b"")
        return b"Status: " + code + b" " + reason + b"\r\n" + rest
    return (b"Status:" + code + b" " if version == b"HTTP/1.0" else b"") + reply


def cgi_env(query="path=/", method="GET", **extra):
    env = {"GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1"}
    if WAY_IN == "cgi-document":
        env["SERVER_SOFTWARE"] = "Apache/2.4.71 (Debian)"
    if query is not None:
        env["QUERY_STRING"] = query
    if method is not None:
        env["REQUEST_METHOD"] = method
    env.update(extra)
    return env


class FastCGIServer:
    """cgi_forward serving FastCGI on a unix socket (or at a TCP port);
    cgi-fcgi, or the raw client in fastcgi_client.py, is its client.
    open_files sets the server's open-files limit; launcher is a command
    that starts it (chrt). Quiet (--quiet) unless asked otherwise, or
    unless LOUD is set in the environment to see its log when a case
    fails: the cases then see whatever else it writes on standard error."""

    def __init__(self, workers=4, port=None, open_files=None, launcher=(),
                 quiet=not os.environ.get("LOUD")):
        self.dir = tempfile.TemporaryDirectory()
        self.socket = os.path.join(self.dir.name, "gateway.sock")
        self.address = ("127.0.0.1", port) if port else self.socket
        where = f"127.0.0.1:{port}" if port else "unix:" + self.socket
        self.log = open(os.path.join(self.dir.name, "stderr"), "w+b")

        def limit_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.proc = subprocess.Popen(
            [*launcher] + WRAPPER + [GATEWAY, "--fastcgi", where, "--workers", str(workers)] +
            (["--quiet"] if quiet else []),
            env={"PATH": os.environ.get("PATH", "")}, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=self.log,
            preexec_fn=limit_files if open_files else None)
        deadline = time.monotonic() + 60
        while not self.listening() and time.monotonic() < deadline:
            time.sleep(0.05)

    def listening(self):
        if isinstance(self.address, str):
            return os.path.exists(self.address)
        with socket.socket() as s:
            return s.connect_ex(self.address) == 0

    def command(self):
        where = self.address if isinstance(self.address, str) else "%s:%d" % self.address
        return ["cgi-fcgi", "-bind", "-connect", where]

    def connect(self, timeout=30):
        """A raw connection to the server."""
        return fcgi.Connection(self.address, timeout)

    def stop(self):
        """Stops the server as a service manager does; its exit status and
        what it wrote to standard error."""
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(120)
        self.log.seek(0)
        err = self.log.read()
        self.log.close()
        self.dir.cleanup()
        return code, err


def gateway_command(args=()):
    return SERVER.command() if SERVER else WRAPPER + [GATEWAY, *args]


def run_gateway(env, body=b"", args=(), raw=False):
    """(exit status, stdout, stderr). raw: under FastCGI, through the raw
    client rather than cgi-fcgi, which loses a record's framing at random in
    answers of some MiB, whatever server sends them (seen with a stand-in
    server too); the application status stands for the exit status."""
    if SERVER and raw:
        with SERVER.connect(timeout=120) as conn:
            sender = threading.Thread(target=conn.send, args=(fcgi.request(env, body),))
            sender.start()
            out, err, status, _ = conn.response(timeout=120)
            sender.join()
        return status, out, err
    proc = subprocess.run(gateway_command(args), env=env, input=body, capture_output=True,
                          timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


def setUpModule():
    global SERVER, LONG_WAITS
    if not CGI:
        SERVER = FastCGIServer()
        LONG_WAITS = LongWaits()


def tearDownModule():
    if LONG_WAITS:
        LONG_WAITS.close()
    # Every server is stopped before any is judged: none is left running.
    ended = [server.stop() for server in (SERVER, LONG_WAITS and LONG_WAITS.server) if server]
    for code, err in ended:
        assert (code, err) == (0, b""), f"FastCGI server ended with {code}: {err[-2000:]!r}"


def load_tests(loader, tests, pattern):
    """The cases in order, with the check of the longest waits last: the
    others run while those clients wait."""
    last = loader.loadTestsFromTestCase(LongWaitsEnd)
    suite = unittest.TestSuite(t for t in tests if not any(
        isinstance(c, LongWaitsEnd) for c in t))
    suite.addTests(last)
    return suite


class GatewayTest(unittest.TestCase):
    def serve(self, script, env, body=b"", upstream_timeout=30, **options):
        upstream = Upstream(script, timeout=upstream_timeout)
        try:
            code, out, err = run_gateway(env, body, **options)
        finally:
            upstream.close()
        self.assertEqual(err, b"", "nothing goes to standard error")
        return upstream, code, out

    def assertInEnvironmentOrder(self, lines, expected):
        if WRAPPER:  # valgrind rewrites the environment and its order
            self.assertCountEqual(lines, expected)
        else:
            self.assertEqual(lines, expected)

    def request_head(self, upstream):
        head, _, _ = upstream.request.partition(b"\r\n\r\n")
        return head.split(b"\r\n")

    def requireCgi(self):
        if not CGI:
            self.skipTest("the web server's own descriptors and arguments: CGI only")

    def shim_env(self, env, log, **faults):
        """env with the fault shim preloaded, or a skip where it cannot be."""
        self.requireCgi()
        if not FAULT_SHIM:
            self.skipTest("no fault shim built")
        return dict(env, LD_PRELOAD=FAULT_SHIM, CGI_FORWARD_SHIM_LOG=log,
                    ASAN_OPTIONS="verify_asan_link_order=0", **faults)

    def requireShimEffect(self, log, what):
        with open(log) if os.path.exists(log) else open(os.devnull) as notes:
            took_effect = what in notes.read().split()
        if not took_effect:
            self.skipTest(f"preloading cannot change {what} in this build (static, sanitizer "
                          "or valgrind)")


class RequestTranslation(GatewayTest):
    def test_get_carries_path_query_and_headers_in_environment_order(self):
        env = cgi_env("id=7&path=/api/state&verbose=1&x=2", "GET",
                      HTTP_HOST="example.org", HTTP_X_FIRST="1", HTTP_ACCEPT_LANGUAGE="en",
                      REMOTE_ADDR="10.1.2.3", CONTENT_TYPE="text/plain",
                      HTTP_USER_AGENT="client/2", CONTENT_LENGTH="0",
                      HTTP_CONNECTION="close, X-Forwarded-For", HTTP_TE="trailers",
                      HTTP_UPGRADE="websocket",
                      # Names no web server makes (only a FastCGI client
                      # can), but for Caddy's other token characters.
                      **{"HTTP_CONTENT-LENGTH": "40", "HTTP_TRANSFER-ENCODING": "chunked",
                         "HTTP_COL:ON": "1", "HTTP_SP ACE": "1", "HTTP_X.DOT": "1"})
        up, code, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"], env)
        self.assertEqual(code, 0)
        lines = self.request_head(up)
        self.assertFalse(any(l.upper().startswith((b"TRANSFER-ENCODING", b"COL", b"SP ACE"))
                             for l in lines), lines)
        self.assertEqual(lines[0], b"GET /api/state?verbose=1&x=2 HTTP/1.1")
        self.assertIn(b"User-Agent: libcurl-agent/1.0", lines)
        # libcurl puts the client's Host in the place of its own.
        self.assertIn(b"Host:example.org", lines)
        forwarded = [l for l in lines if l.split(b":")[0] in (
            b"X_FIRST", b"ACCEPT_LANGUAGE", b"X-Forwarded-For", b"Content-Type", b"USER_AGENT",
            b"X.DOT")]
        # Environment order decides; subprocess keeps the dict's order.
        self.assertInEnvironmentOrder(forwarded, [b"X_FIRST:1", b"ACCEPT_LANGUAGE:en",
                                     b"X-Forwarded-For:10.1.2.3", b"Content-Type:text/plain",
                                     b"USER_AGENT:client/2"] + [b"X.DOT:1"] * ODD_NAMES)
        self.assertFalse(any(l.lower().startswith(b"content-length") for l in lines))
        # The client's hop-by-hop fields end at the web server.
        for name in (b"CONNECTION", b"TE", b"UPGRADE"):
            self.assertFalse(any(l.upper().startswith(name + b":") for l in lines), name)

    def test_range_goes_only_without_if_range(self):
        # The upstream cannot see the If-Range condition: a Range sent beside
        # it would get bytes of its current version for the client's old one.
        cases = [({"HTTP_RANGE": "bytes=10-19"}, True),
                 ({"HTTP_RANGE": "bytes=10-19", "HTTP_IF_RANGE": '"old"'}, False),
                 ({"HTTP_IF_RANGE": "Wed, 21 Oct 2015 07:28:00 GMT", "HTTP_RANGE": "bytes=0-"},
                  False)]
        for extra, forwarded in cases:
            with self.subTest(extra=extra):
                up, code, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"],
                                         cgi_env("path=/file", **extra))
                lines = self.request_head(up)
                self.assertEqual(code, 0)
                self.assertEqual(b"RANGE:" + extra["HTTP_RANGE"].encode() in lines, forwarded)
                self.assertEqual(any(l.startswith(b"IF_RANGE:") for l in lines),
                                 "HTTP_IF_RANGE" in extra)

    def test_path_is_decoded_and_reencoded(self):
        cases = [("path=/a%2Fb%20c+d", b"/a/b%20c%2bd"),
                 ("path=/x%3Ay&q=%41", b"/x%3ay?q=A"),
                 ("path=/50%", b"/50%25"),
                 ("path=/caf%C3%A9", b"/caf%c3%a9"),
                 # Dot segments go as libcurl resolves them, never above the root.
                 ("path=/a/./b/../c&q=./..", b"/a/c?q=./.."),
                 ("path=/../../x", b"/x"),
                 ("path=", b"/")]
        for query, target in cases:
            with self.subTest(query=query):
                up, code, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"], cgi_env(query))
                self.assertEqual(code, 0)
                self.assertEqual(self.request_head(up)[0], b"GET " + target + b" HTTP/1.1")

    def test_proxy_variables_apply_as_libcurl_reads_them(self):
        # The gateway's own environment: http_proxy, all_proxy and ALL_PROXY
        # send the whole URL to a proxy unless no_proxy names the upstream;
        # HTTP_PROXY (a client's "Proxy:" field under CGI) never does, nor
        # does any FastCGI param.
        proxy, reply = "http://127.0.0.1:8012", b"HTTP/1.1 204 No Content\r\n\r\n"
        cases = [({}, False), ({"http_proxy": proxy}, True), ({"all_proxy": proxy}, True),
                 ({"ALL_PROXY": proxy}, True), ({"HTTP_PROXY": proxy}, False),
                 ({"http_proxy": ""}, False),
                 ({"http_proxy": proxy, "no_proxy": "127.0.0.1"}, False),
                 ({"ALL_PROXY": proxy, "NO_PROXY": "*"}, False)]
        for extra, proxied in cases:
            with self.subTest(extra=extra):
                far = Upstream([reply], port=8012)
                try:
                    up, code, out = self.serve([reply], cgi_env("path=/p?q=1", **extra))
                finally:
                    far.close()
                self.assertEqual((code, out), (0, relayed(reply)))
                went, passed = (far, up) if proxied and CGI else (up, far)
                target = b"http://127.0.0.1:8011/p?q=1" if went is far else b"/p?q=1"
                self.assertEqual(self.request_head(went)[0], b"GET " + target + b" HTTP/1.1")
                self.assertFalse(passed.contacted)

    def test_path_cut_at_511_characters(self):
        value = "/" + "a" * 599
        up, _, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"], cgi_env("path=" + value))
        self.assertEqual(self.request_head(up)[0], b"GET " + value[:511].encode() + b" HTTP/1.1")

    def test_entries_with_cr_or_lf_are_not_forwarded(self):
        env = cgi_env(HTTP_X_BAD="a\r\nInjected: 1", HTTP_X_LF="b\nAlso: 2", HTTP_X_GOOD="ok")
        up, code, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"], env)
        self.assertEqual(code, 0)
        self.assertNotIn(b"Injected", up.request)
        self.assertNotIn(b"Also", up.request)
        self.assertIn(b"X_GOOD:ok", self.request_head(up))

    def test_refused_requests_get_400_and_never_reach_the_upstream(self):
        cases = {
            "no QUERY_STRING": cgi_env(None),
            "no path= in the query": cgi_env("id=7"),
            "empty query": cgi_env(""),
            "no REQUEST_METHOD": cgi_env(method=None),
            "POST without CONTENT_LENGTH": cgi_env(method="POST"),
            "CONTENT_LENGTH over int32": cgi_env(method="POST", CONTENT_LENGTH="2147483648"),
            "CONTENT_LENGTH under int32": cgi_env(method="POST", CONTENT_LENGTH="-2147483649"),
            "REMOTE_ADDR over 47 characters": cgi_env(REMOTE_ADDR="1" * 48),
            "re-encoded path over 513 characters": cgi_env("path=/" + "+" * 171),
            # Behind the port, anything but "/" or "?" would leave the authority.
            "path without its /": cgi_env("path=.evil.test/x"),
            "path of more port digits": cgi_env("path=0/x", "POST", CONTENT_LENGTH="1"),
            "path after an at sign": cgi_env("path=@127.0.0.1:9999/x"),
            "path without its /, method not forwarded": cgi_env("path=x", "HEAD"),
        }
        for name, env in cases.items():
            with self.subTest(name):
                up, code, out = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"], env, b"x")
                self.assertEqual(out, BAD_REQUEST)
                self.assertEqual(code, 255)
                self.assertFalse(up.contacted)

    def test_out_of_memory_gives_400(self):
        log = os.path.join(tempfile.mkdtemp(), "shim")
        env = self.shim_env(cgi_env(HTTP_X_BIG="x" * 100000), log,
                            CGI_FORWARD_FAIL_ALLOC_FROM="65536")
        up, code, out = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"], env)
        self.requireShimEffect(log, "alloc")
        self.assertEqual((code, out, up.contacted), (255, BAD_REQUEST, False))

    def test_longest_paths_that_fit_are_forwarded(self):
        # 170 plus signs re-encode to 510 characters, with "/" and "ab": exactly 513.
        up, code, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"],
                                 cgi_env("path=/" + "+" * 170 + "ab", REMOTE_ADDR="1" * 47))
        self.assertEqual(code, 0)
        self.assertEqual(self.request_head(up)[0], b"GET /" + b"%2b" * 170 + b"ab HTTP/1.1")

    def test_methods_are_told_apart_by_their_leading_characters(self):
        for method in ("HEAD", "PUT", "DELETE", "OPTIONS", "get", ""):
            with self.subTest(method=method):
                up, code, out = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"],
                                           cgi_env(method=method, CONTENT_LENGTH="0"))
                self.assertEqual((code, out, up.contacted), (0, NOT_FORWARDED, False))
        for method, sent in (("GETX", b"GET"), ("POSTED", b"POST")):
            with self.subTest(method=method):
                up, code, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"],
                                         cgi_env(method=method, CONTENT_LENGTH="0"))
                self.assertEqual(code, 0)
                self.assertTrue(self.request_head(up)[0].startswith(sent + b" /"))

    def test_arguments_are_ignored_under_cgi(self):
        # A web server may pass the words of a query without "=" as
        # arguments (RFC 3875, 4.4): they come from the client.
        self.requireCgi()
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        for args in (["--fastcgi", "127.0.0.1:9999"], ["--version"], ["--help"], ["--bogus"],
                     ["--quiet"]):
            with self.subTest(args=args):
                _, code, out = self.serve([reply], cgi_env(), args=args)
                self.assertEqual((code, out), (0, relayed(reply)))

    def test_command_line_outside_cgi(self):
        self.requireCgi()
        env = {"PATH": os.environ.get("PATH", "")}
        for args, code, first in ((["--version"], 0, b"cgi_forward "),
                                  (["--help"], 0, b"Usage:"),
                                  (["--workers", "4"], 2, b""),
                                  (["--quiet"], 2, b""),
                                  (["--quiet=yes"], 2, b""),
                                  (["--fastcgi", "nowhere"], 2, b"")):
            with self.subTest(args=args):
                got, out, err = run_gateway(env, args=args)
                self.assertEqual(got, code)
                self.assertTrue(out.startswith(first), out)
                self.assertEqual(err == b"", code == 0, err)
        _, out, _ = run_gateway(env, args=["--version"])
        self.assertRegex(out, rb"^cgi_forward \d+\.\d+\.\d+\nlibcurl \d+\.\d+\.\d+")


class PostBody(GatewayTest):
    def test_content_length_decides_what_is_sent(self):
        cases = [("5", b"hello world", b"hello"),      # never past CONTENT_LENGTH
                 ("abc", b"ignored", b""),             # no digits: 0
                 ("  +3xyz", b"abcdef", b"abc"),       # atoi's reading
                 ("11", b"hello world", b"hello world")]
        for length, stdin, sent in cases:
            with self.subTest(length=length):
                up, code, out = self.serve(
                    [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"],
                    cgi_env("path=/p", "POST", CONTENT_LENGTH=length), stdin)
                self.assertEqual(code, 0)
                head, _, body = up.request.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"POST /p HTTP/1.1"))
                self.assertIn(b"Content-Length: %d" % len(sent), head)
                self.assertEqual(body, sent)
                self.assertTrue(out.endswith(b"\r\n\r\nok"))

    def test_body_in_bursts_from_a_nonblocking_pipe(self):
        # The body comes in two pieces with a pause between them, through a
        # pipe the web server left non-blocking, and more input than
        # CONTENT_LENGTH follows: exactly CONTENT_LENGTH bytes are sent.
        first, second = os.urandom(70000), os.urandom(50000)
        read_end, write_end = os.pipe()
        if CGI:
            os.set_blocking(read_end, False)
        upstream = Upstream([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"])
        try:
            proc = subprocess.Popen(gateway_command(), stdin=read_end, stdout=subprocess.PIPE,
                                    env=cgi_env("path=/p", "POST",
                                                CONTENT_LENGTH=str(len(first + second))))
            os.close(read_end)
            with os.fdopen(write_end, "wb") as feed:
                feed.write(first)
                feed.flush()
                time.sleep(0.5)
                feed.write(second + b"not part of the body")
            out = proc.stdout.read()
            self.assertEqual(proc.wait(60), 0)
        finally:
            upstream.close()
        self.assertEqual(upstream.request.partition(b"\r\n\r\n")[2], first + second)
        self.assertTrue(out.endswith(b"\r\n\r\nok"))

    def test_document_response_takes_in_the_body_first(self):
        # Apache's mod_cgid cuts the response short when the program ends
        # with the body unread; a document response reads a POST's body first.
        if not DOCUMENT:
            self.skipTest("the passthrough form leaves the body as it always has")
        body = os.urandom(1 << 20)
        cases = {"refused": (cgi_env("id=1", "POST"), BAD_REQUEST),
                 "upstream down": (cgi_env("path=/p", "POST"), NO_ANSWER)}
        for name, (env, expected) in cases.items():
            with self.subTest(name):
                env["CONTENT_LENGTH"] = str(len(body))
                proc = subprocess.Popen(gateway_command(), env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
                taken = threading.Event()

                def feed():
                    try:
                        proc.stdin.write(body)
                        proc.stdin.close()
                        taken.set()
                    except BrokenPipeError:
                        pass

                writer = threading.Thread(target=feed)
                writer.start()
                out = proc.stdout.read()
                proc.wait(60)
                writer.join(60)
                self.assertEqual(out, expected)
                self.assertTrue(taken.is_set(), "the body was not read")

    def test_negative_one_streams_the_body_chunked(self):
        self.requireCgi()  # a FastCGI client sends exactly CONTENT_LENGTH bytes
        script = [b"HTTP/1.1 100 Continue\r\n\r\n", "continue-body",
                  b"HTTP/1.1 204 No Content\r\n\r\n"]
        up, code, _ = self.serve(script, cgi_env("path=/p", "POST", CONTENT_LENGTH="-1"),
                                 b"streamed")
        self.assertEqual(code, 0)
        head, _, body = up.request.partition(b"\r\n\r\n")
        self.assertIn(b"Transfer-Encoding: chunked", head)
        self.assertEqual(dechunk(body), b"streamed")

    def test_chunked_upload_with_an_empty_length_is_read_to_the_end(self):
        # nginx streams a chunked upload with CONTENT_LENGTH set but empty.
        self.requireCgi()  # cgi-fcgi sends no body without a length
        cases = [("chunked", b"HTTP/1.1 204 No Content\r\n\r\n", b"streamed"),
                 ("gzip, chunked", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                  os.urandom(300000))]
        for coding, reply, body in cases:
            with self.subTest(coding=coding):
                up, code, out = self.serve(
                    [b"HTTP/1.1 100 Continue\r\n\r\n", "continue-body", reply],
                    cgi_env("path=/p", "POST", CONTENT_LENGTH="", HTTP_TRANSFER_ENCODING=coding),
                    body)
                self.assertEqual(code, 0)
                interim = b"" if DOCUMENT else b"HTTP/1.1 100 Continue\r\n\r\n"
                self.assertEqual(out, interim + relayed(reply))
                head, _, sent = up.request.partition(b"\r\n\r\n")
                self.assertIn(b"Transfer-Encoding: chunked", head)
                self.assertEqual(dechunk(sent), body)
        # Without a chunked coding an empty length is still 0.
        up, _, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"],
                              cgi_env("path=/p", "POST", CONTENT_LENGTH=""), b"ignored")
        self.assertIn(b"Content-Length: 0", up.request)
        self.assertEqual(up.request.partition(b"\r\n\r\n")[2], b"")

    def test_empty_content_type_suppresses_the_header(self):
        up, _, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"],
                              cgi_env("path=/p", "POST", CONTENT_LENGTH="2", CONTENT_TYPE=""),
                              b"ab")
        self.assertNotIn(b"content-type", up.request.lower())

    def test_multi_megabyte_post_and_reply_arrive_whole(self):
        body = os.urandom(6 << 20) + b"\0\r\n\r\n"
        reply = os.urandom(5 << 20)

        def answer(request):
            head, _, got = request.partition(b"\r\n\r\n")
            digest = hashlib.sha256(got).hexdigest().encode()
            return (b"HTTP/1.1 200 OK\r\nX-Body-Sha256: " + digest +
                    b"\r\nContent-Length: %d\r\n\r\n" % len(reply) + reply)

        script = [b"HTTP/1.1 100 Continue\r\n\r\n", "continue-body", answer]
        up, code, out = self.serve(script, cgi_env("path=/upload", "POST",
                                                   CONTENT_LENGTH=str(len(body))), body,
                                   raw=True)
        self.assertEqual(code, 0)
        self.assertIn(b"X-Body-Sha256: " + hashlib.sha256(body).hexdigest().encode(), out)
        # The interim answer is relayed in front of the final response, or
        # left out of a document response.
        interim = b"" if DOCUMENT else b"HTTP/1.1 100 Continue\r\n\r\n"
        self.assertTrue(out.startswith(interim + relayed(b"HTTP/1.1 200 OK\r\n")))
        self.assertEqual(hashlib.sha256(out[len(interim):].partition(b"\r\n\r\n")[2]).digest(),
                         hashlib.sha256(reply).digest())

    def test_417_to_expect_relays_only_the_final_response(self):
        # Over 1 MiB, libcurl asks "Expect: 100-continue". When the upstream
        # refuses it and keeps the connection, libcurl sends the request
        # again without Expect: only the second response may reach the
        # client. When it closes the connection, the 417 is the answer.
        body = os.urandom(2 << 20)
        refusal = b"HTTP/1.1 417 Expectation Failed\r\nX-First: 1\r\nContent-Length: 4\r\n\r\nnope"
        closing = (b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n"
                   b"Content-Length: 4\r\n\r\nnope")
        final = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
        cases = {"kept connection: retried": ([refusal, "request", final], final, 2),
                 "closed connection: the 417 stands": ([closing], closing, 1)}
        for name, (script, answer, requests) in cases.items():
            with self.subTest(name):
                up, code, out = self.serve(script, cgi_env("path=/up", "POST",
                                                           CONTENT_LENGTH=str(len(body))), body)
                self.assertEqual((code, out), (0, relayed(answer)))
                self.assertEqual(len(up.requests), requests)
                self.assertIn(b"Expect: 100-continue", up.requests[0])
                if requests == 2:
                    self.assertNotIn(b"Expect:", up.requests[1])
                    self.assertEqual(up.requests[1].partition(b"\r\n\r\n")[2], body)


class ResponseRelay(GatewayTest):
    def test_http10_reply_gets_its_status(self):
        reply = b"HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nno such thing\n"
        _, code, out = self.serve([reply], cgi_env("path=/missing"))
        self.assertEqual((code, out), (0, relayed(reply)))
        self.assertTrue(out.startswith(b"Status: 404 Not Found\r\n" if DOCUMENT
                                       else b"Status:404 HTTP/1.0 404"))
        self.assertNotIn(b"\0", out.partition(b"\r\n\r\n")[0])

    def test_http10_reply_without_reason_phrase(self):
        # The blank keeps the code apart from the status line behind it.
        reply = b"HTTP/1.0 200\r\nContent-Length: 2\r\n\r\nhi"
        _, _, out = self.serve([reply], cgi_env())
        self.assertEqual(out, relayed(reply))
        self.assertTrue(out.startswith(b"Status: 200 \r\n" if DOCUMENT else b"Status:200 HTTP"))

    def test_http11_reply_is_relayed_byte_for_byte(self):
        reply = (b"HTTP/1.1 201 Created\r\nContent-Length: 11\r\nX-Odd:  spaced \r\n"
                 b"Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nHTTP/1.0 x\0")
        _, code, out = self.serve([reply], cgi_env())
        self.assertEqual((code, out), (0, relayed(reply)))

    def test_fields_a_web_server_would_misread_stay_out_of_a_document(self):
        replies = [b"HTTP/1.1 200 OK\r\nStatus: 404 Not Found\r\nContent-Length: 2\r\n\r\nok",
                   b"HTTP/1.1 200 OK\r\nX-Secret: 1\r\nConnection: X-Secret, close\r\n"
                   b"X-Kept: 2\r\nContent-Length: 2\r\n\r\nok",
                   b"HTTP/1.1 200 OK\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\nok",
                   b"HTTP/1.1 201 Created\r\nLocation: /new\r\nContent-Length: 2\r\n\r\nok"]
        for reply in replies:
            with self.subTest(reply=reply):
                _, code, out = self.serve([reply], cgi_env())
                self.assertEqual((code, out), (0, relayed(reply)))
                self.assertEqual(b"Status: 404" in out or b"X-Secret: 1" in out,
                                 not DOCUMENT and b"Location" not in reply)
                self.assertEqual(b"\nLocation:" in out, b"Location" in reply and
                                 (WAY_IN != "cgi-document" or b" 201 " in reply))

    def test_chunked_reply_arrives_dechunked_without_framing_or_trailers(self):
        reply = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                 b"Trailer: X-Sum\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n")
        _, code, out = self.serve([reply], cgi_env())
        self.assertEqual(code, 0)
        self.assertEqual(out, relayed(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                      b"Trailer: X-Sum\r\n\r\nhello world"))

    def test_closed_at_once_and_unreachable_give_no_answer(self):
        _, code, out = self.serve(["cut"], cgi_env())
        self.assertEqual((code, out), (0, NO_ANSWER))
        # Nothing listens now. Where the FastCGI server logs the refusal, the
        # CGI program still writes nothing on standard error.
        code, out, err = run_gateway(cgi_env())
        self.assertEqual((code, out, err), (0, NO_ANSWER, b""))

    def test_short_writes_are_completed(self):
        # Standard output that takes 7 bytes a write still gets every byte.
        reply = b"HTTP/1.0 200 OK\r\nContent-Length: 50000\r\n\r\n" + os.urandom(50000)
        log = os.path.join(tempfile.mkdtemp(), "shim")
        env = self.shim_env(cgi_env(), log, CGI_FORWARD_SHORT_WRITES="7")
        _, code, out = self.serve([reply], env)
        self.requireShimEffect(log, "writev")
        self.assertEqual((code, out), (0, relayed(reply)))

    def test_reply_into_a_nonblocking_pipe_whose_reader_pauses(self):
        self.requireCgi()
        body = os.urandom(8 << 20)
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
        upstream = Upstream([reply, body])
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        try:
            proc = subprocess.Popen(gateway_command(), env=cgi_env(), stdin=subprocess.DEVNULL,
                                    stdout=write_end)
            os.close(write_end)
            time.sleep(1)  # the pipe fills up while nobody reads
            with os.fdopen(read_end, "rb") as out:
                got = out.read()
            self.assertEqual(proc.wait(60), 0)
        finally:
            upstream.close()
        self.assertEqual(hashlib.sha256(got).digest(),
                         hashlib.sha256(relayed(reply) + body).digest())

    def test_streamed_reply_reaches_stdout_before_the_upstream_finishes(self):
        up = Upstream([b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
                       b"data: first\n\n", "wait", b"data: second\n\n"])
        proc = subprocess.Popen(gateway_command(), env=cgi_env("path=/events"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        with proc:
            seen = b""
            deadline = time.monotonic() + 20
            while b"data: first" not in seen and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stdout], [], [], 1)
                if ready:
                    part = os.read(proc.stdout.fileno(), 65536)
                    if not part:
                        break
                    seen += part
            self.assertIn(b"data: first\n\n", seen, "first event held back")
            self.assertNotIn(b"second", seen)
            up.go_on.set()
            seen += proc.stdout.read()
            self.assertTrue(seen.endswith(b"data: first\n\ndata: second\n\n"))
            self.assertEqual(proc.wait(30), 0)
        up.close()

    def test_gateway_ends_when_the_web_server_stops_reading(self):
        up = Upstream([b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n", "stream"])
        proc = subprocess.Popen(gateway_command(), env=cgi_env("path=/events"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        try:
            self.assertTrue(select.select([proc.stdout], [], [], 20)[0], "no output")
            proc.stdout.close()  # the web server went away
            if CGI:  # the answer is cut: nobody got the rest
                self.assertEqual(proc.wait(30), CUT)
            # The transfer ends, so the upstream's endless stream does too.
            up.thread.join(30)
            self.assertFalse(up.thread.is_alive(), "the upstream still streams")
        finally:
            proc.kill()
            proc.wait()
            up.close()


MOUNT_NOT_ALLOWED = (b"Status: 405 Method Not Allowed\r\n"
                     b"Allow: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS\r\n\r\n")


class MountRequests(GatewayTest):
    """No path= in the query and a PATH_INFO: the upstream mounted at SCRIPT_NAME."""

    def mount_env(self, method, path_info="/api/items", query="page=2", **extra):
        return cgi_env(query, method, PATH_INFO=path_info, SCRIPT_NAME="/app",
                       REQUEST_URI="/app" + path_info + ("?" + query if query else ""),
                       HTTP_HOST="example.org:8080", REMOTE_ADDR="10.1.2.3", **extra)

    def test_methods_bodies_and_heads_go_as_the_client_sent_them(self):
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Up: 1\r\n\r\n"
        # (method, CGI variables, body, whether the reply has a body, the
        # Content-Length sent); lighttpd gives every request CONTENT_LENGTH=0.
        cases = [("PUT", {"CONTENT_LENGTH": "5", "CONTENT_TYPE": "text/plain"}, b"hello", True, 5),
                 ("DELETE", {}, b"", True, None),
                 ("PATCH", {"CONTENT_LENGTH": "2"}, b"{}", True, 2),
                 ("OPTIONS", {"CONTENT_LENGTH": "0"}, b"", True, None),
                 ("HEAD", {}, b"", False, None),
                 ("POST", {"CONTENT_LENGTH": "0"}, b"", True, 0),
                 ("PROPFIND", {"CONTENT_LENGTH": "3"}, b"<a>", True, 3)]
        for method, extra, body, with_body, length in cases:
            with self.subTest(method=method):
                up, code, out = self.serve([reply + (b"body" if with_body else b"")],
                                           self.mount_env(method, **extra), body)
                self.assertEqual(code, 0)
                head, _, sent = up.request.partition(b"\r\n\r\n")
                lines = head.split(b"\r\n")
                self.assertEqual(lines[0], method.encode() + b" /api/items?page=2 HTTP/1.1")
                self.assertEqual(sent, body)
                sent_length = [l for l in lines if l.lower().startswith(b"content-length:")]
                self.assertEqual(sent_length, [] if length is None
                                 else [b"Content-Length: %d" % length])
                for line in (b"Host: 127.0.0.1:8011", b"X-Forwarded-For: 10.1.2.3",
                             b"X-Forwarded-Host: example.org:8080", b"X-Forwarded-Proto: http",
                             b"X-Forwarded-Prefix: /app"):
                    self.assertIn(line, lines)
                self.assertFalse(any(l.lower().startswith((b"user-agent", b"accept", b"expect"))
                                     for l in lines), lines)
                self.assertEqual(out, b"Status: 200 OK\r\nContent-Length: 4\r\nX-Up: 1\r\n\r\n"
                                 + (b"body" if with_body else b""))

    def test_header_names_are_those_of_http(self):
        up, _, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"], self.mount_env(
            "GET", HTTP_X_API_KEY="k", HTTP_IF_NONE_MATCH='"e1"', HTTP_ACCEPT_ENCODING="gzip",
            HTTP_CONNECTION="X-Hop", HTTP_X_HOP="1", HTTP_X_FORWARDED_FOR="192.0.2.1",
            # Names no web server makes, and withheld ones in other cases:
            # the framing of a bodiless GET stays the gateway's.
            **{"HTTP_CONTENT-LENGTH": "40", "HTTP_TRANSFER-ENCODING": "chunked",
               "HTTP_content_length": "40", "HTTP_Transfer_Encoding": "chunked",
               "HTTP_host": "evil.test", "HTTP_X-API-KEY": "spoofed", "HTTP_COL:ON": "1",
               "HTTP_X.DOT": "1"}))
        head, _, body = up.request.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        for line in (b"X-Api-Key: k", b'If-None-Match: "e1"', b"Accept-Encoding: gzip",
                     b"X-Forwarded-For: 192.0.2.1, 10.1.2.3", *[b"X.dot: 1"] * ODD_NAMES):
            self.assertIn(line, lines)
        self.assertFalse(any(l.lower().startswith((b"x-hop", b"connection", b"content-length",
                                                   b"transfer-encoding", b"col")) for l in lines))
        self.assertEqual([l for l in lines if l.lower().startswith((b"host:", b"x-api-key:"))],
                         [b"Host: 127.0.0.1:8011", b"X-Api-Key: k"])
        self.assertEqual(body, b"")

    def test_answers_lead_back_through_the_mount(self):
        reply = (b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:8011/login?next=/x\r\n"
                 b"Set-Cookie: s=1; Path=/\r\nContent-Location: /app/done\r\n"
                 b"Content-Length: 0\r\n\r\n")
        _, code, out = self.serve([reply], self.mount_env("GET"))
        self.assertEqual((code, out), (0, b"Status: 302 Found\r\n"
                                          b"Location: http://example.org:8080/app/login?next=/x\r\n"
                                          b"Set-Cookie: s=1; Path=/app/\r\n"
                                          b"Content-Location: /app/done\r\n"
                                          b"Content-Length: 0\r\n\r\n"))

    def test_what_is_not_a_mount_request_or_not_forwarded(self):
        document_400 = b"Status: 400 Bad Request\r\n\r\n"
        # A target that does not begin with "/" would leave the upstream:
        # libcurl would read http://127.0.0.1:8011@127.0.0.1:9999/secret as
        # user information and another host.
        off = "@127.0.0.1:9999/secret"
        cases = [("TRACE", self.mount_env("TRACE"), MOUNT_NOT_ALLOWED),
                 ("CONNECT", self.mount_env("CONNECT"), MOUNT_NOT_ALLOWED),
                 ("method not a token", self.mount_env("GET X"), document_400),
                 ("no PATH_INFO", cgi_env("page=2", "GET"), BAD_REQUEST),
                 ("empty PATH_INFO", cgi_env("", "GET", PATH_INFO=""), BAD_REQUEST),
                 ("no QUERY_STRING, empty PATH_INFO", cgi_env(None, "GET", PATH_INFO=""),
                  BAD_REQUEST),
                 ("target after an at sign", self.mount_env("GET", off), document_400),
                 ("the same, no REQUEST_URI", cgi_env("", "GET", PATH_INFO=off), document_400),
                 ("the same, no QUERY_STRING", cgi_env(None, "GET", PATH_INFO=off), document_400),
                 ("the same with a body", self.mount_env("PUT", off, CONTENT_LENGTH="1"),
                  document_400),
                 ("the same, method not forwarded", self.mount_env("TRACE", off), document_400),
                 ("target of more port digits", self.mount_env("GET", "0/x"), document_400),
                 ("target a host name", self.mount_env("GET", ".evil.test/x"), document_400)]
        with socket.create_server(("127.0.0.1", 9999)) as elsewhere:
            elsewhere.setblocking(False)
            for name, env, expected in cases:
                with self.subTest(name):
                    up, code, out = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"], env,
                                               b"x")
                    self.assertEqual(out, expected)
                    self.assertEqual(code, 0 if expected == MOUNT_NOT_ALLOWED else 255)
                    self.assertFalse(up.contacted)
            with self.assertRaises(BlockingIOError, msg="nothing reached another port"):
                elsewhere.accept()

    def test_without_query_string_a_path_info_is_enough(self):
        # mini_httpd sets no QUERY_STRING for a URL without a query.
        env = cgi_env(None, "GET", PATH_INFO="/api/items", SCRIPT_NAME="/cgi-bin/cgi_forward",
                      SERVER_SOFTWARE="mini_httpd/1.30 26Oct2018", HTTP_HOST="h:8080")
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        up, code, out = self.serve([reply], env)
        lines = self.request_head(up)
        self.assertEqual(lines[0], b"GET /api/items HTTP/1.1")
        self.assertIn(b"X-Forwarded-Prefix: /cgi-bin/cgi_forward", lines)
        self.assertEqual((code, out), (0, b"Status: 200 OK\r\nContent-Length: 2\r\n\r\nok"))

    def test_busybox_chunk_framing_is_decoded_and_only_a_whole_body_completes(self):
        # busybox httpd hands a chunked upload over as the framing itself.
        data = os.urandom(3 << 20)
        framed, at = b"", 0
        for size in itertools.cycle((1, 4095, 70000, 1 << 20)):
            if at == len(data):
                break
            piece = data[at:at + size]
            framed += b"%X;at=%d\r\n" % (len(piece), at) + piece + b"\r\n"
            at += len(piece)
        framed += b"0\r\nX-Sum: 1\r\n\r\n"
        # (name, standard input, the body the upstream gets whole, or None)
        cases = [("small", b"5\r\nhello\r\n0\r\n\r\n", b"hello"),
                 ("3 MiB with extensions and trailers", framed, data),
                 ("what follows the end", b"2\r\nok\r\n0\r\n\r\n5\r\nextra\r\n", b"ok"),
                 ("no body", b"0\r\n\r\n", b""),
                 ("input ends before the last chunk", framed[:-20], None),
                 ("input ends inside a chunk", framed[:100000], None),
                 ("no input", b"", None),
                 ("data longer than its size", b"3\r\nhello\r\n0\r\n\r\n", None),
                 ("bad size line", b"5\r\nhello\r\nzz\r\n0\r\n\r\n", None),
                 ("bare LF", b"5\nhello\n0\n\n", None)]
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        for name, stdin, whole in cases:
            with self.subTest(name):
                env = self.mount_env("PUT", HTTP_TRANSFER_ENCODING="chunked",
                                     SERVER_SOFTWARE="busybox httpd/1.35.0")
                up, code, out = self.serve([reply], env, stdin)
                if not CGI:  # no web server hands FastCGI the framing: refused as before
                    self.assertEqual((code, out, up.contacted), (255, BAD_REQUEST, False))
                    continue
                head, _, sent = up.request.partition(b"\r\n\r\n")
                self.assertIn(b"Transfer-Encoding: chunked", head.split(b"\r\n"))
                # Cut short or malformed, the upload is aborted: no last chunk.
                self.assertEqual(sent.endswith(b"0\r\n\r\n"), whole is not None)
                if whole is None:
                    self.assertEqual((code, out), (0, b"Status: 502 Bad Gateway\r\n\r\n"))
                else:
                    self.assertEqual(dechunk(sent), whole)
                    self.assertEqual((code, out), (0, b"Status: 200 OK\r\n" + reply[17:]))


CUT = 1 if CGI else "closed without FCGI_END_REQUEST"


class UpstreamFaults(GatewayTest):
    def serve_to_end(self, script, env):
        """(how the request ended, the output): the exit status of the CGI
        program; under FastCGI the application status of FCGI_END_REQUEST,
        or CUT when the connection, kept otherwise, closed without one."""
        if CGI:
            _, code, out = self.serve(script, env)
            return code, out
        upstream = Upstream(script)
        try:
            with SERVER.connect() as conn:
                conn.send(fcgi.request(env, keep=True))
                out = b""
                while True:
                    try:
                        type_, _, content = conn.next_record(60)
                    except fcgi.Closed:
                        return CUT, out
                    if type_ == fcgi.END_REQUEST:
                        return fcgi.end_request(content)[0], out
                    self.assertEqual(type_, fcgi.STDOUT, "nothing goes to FCGI_STDERR")
                    out += content
        finally:
            upstream.close()

    def test_broken_replies_keep_what_came_and_a_cut_ends_as_a_failure(self):
        # libcurl hands over only complete header lines, refuses a status
        # line it cannot read, and takes a close mid-header for the end of
        # the answer. A document response needs a whole header section, so
        # whatever lacks one is answered 502 there: no answer, exit 0.
        cases = {
            "closed mid-header": ([b"HTTP/1.1 200 OK\r\nContent-Ty", "cut"],
                                  b"HTTP/1.1 200 OK\r\n"),
            "closed after the status line": ([b"HTTP/1.0 502 Bad Gateway\r\n", "cut"],
                                             b"Status:502 HTTP/1.0 502 Bad Gateway\r\n"),
            "malformed status line": ([b"HTTP/1.0 abc\r\n\r\nbody"], b""),
            "not HTTP at all": ([b"SSH-2.0-OpenSSH\r\n"], b""),
            "garbage bytes": ([bytes(range(256))], b""),
        }
        for name, (script, expected) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.serve_to_end(script, cgi_env()),
                                 (0, NO_ANSWER if DOCUMENT else expected))
        # An answer that breaks off after its head keeps what came, and the
        # request ends as a failure (CUT): the web server can then end the
        # client's response as cut. What ends by a close alone looks whole.
        # (script, the reply as it goes out (less the chunk framing), end)
        sized = b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"
        chunked = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: 1\r\n\r\n"
        dechunked = b"HTTP/1.1 200 OK\r\nX: 1\r\n\r\n"
        cases = {
            "closed short of Content-Length": ([sized + b"part", "cut"], sized + b"part", CUT),
            "closed right after the head": ([sized, "cut"], sized, CUT),
            "HTTP/1.0 closed short of Content-Length": (
                [b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npartial", "cut"],
                b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npartial", CUT),
            "closed before the last chunk": ([chunked + b"4\r\npart\r\n", "cut"],
                                             dechunked + b"part", CUT),
            "closed inside a chunk": ([chunked + b"8\r\npart", "cut"], dechunked + b"part", CUT),
            "closed inside the trailers": ([chunked + b"4\r\npart\r\n0\r\nT: 1\r\n", "cut"],
                                           dechunked + b"part", CUT),
            "malformed chunk size": ([chunked + b"4\r\npart\r\nzz\r\nmore\r\n0\r\n\r\n"],
                                     dechunked + b"part", CUT),
            "chunk size over 64 bits": ([chunked + b"4\r\npart\r\n1" + b"0" * 16 + b"\r\n", "cut"],
                                        dechunked + b"part", CUT),
            "the last chunk, then closed": ([chunked + b"4\r\npart\r\n0\r\n\r\n", "cut"],
                                            dechunked + b"part", 0),
            "the whole Content-Length, then closed": ([sized + b"0123456789", "cut"],
                                                      sized + b"0123456789", 0),
            "HTTP/1.0 ended by its close": ([b"HTTP/1.0 200 OK\r\n\r\npart", "cut"],
                                            b"HTTP/1.0 200 OK\r\n\r\npart", 0),
        }
        for name, (script, reply, end) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.serve_to_end(script, cgi_env()), (end, relayed(reply)))
        # A mount request's answer, in the document form under every server.
        with self.subTest("mount request closed short of Content-Length"):
            env = cgi_env("", PATH_INFO="/big", SCRIPT_NAME="/app")
            self.assertEqual(self.serve_to_end([sized + b"part", "cut"], env),
                             (CUT, b"Status: 200 OK\r\nContent-Length: 10\r\n\r\npart"))

    def test_ten_thousand_header_lines_are_relayed(self):
        lines = b"".join(b"X-Line-%d: %d\r\n" % (i, i) for i in range(10000))
        reply = b"HTTP/1.1 200 OK\r\n" + lines + b"Content-Length: 2\r\n\r\nok"
        _, code, out = self.serve([reply], cgi_env())
        self.assertEqual((code, out), (0, relayed(reply)))

    def test_hundred_mebibyte_body_arrives_whole(self):
        body = os.urandom(1 << 20) * 100
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
        # Under an emulator on a busy machine the gateway may leave the
        # upstream's send waiting longer than its usual 30 s.
        _, code, out = self.serve([head, body], cgi_env(), upstream_timeout=120 if WRAPPER else 30,
                                  raw=True)
        self.assertEqual(code, 0)
        self.assertEqual(len(out), len(relayed(head)) + len(body))
        self.assertEqual(hashlib.sha256(out).digest(),
                         hashlib.sha256(relayed(head) + body).digest())

    def test_stdin_shorter_than_content_length_aborts_the_upload(self):
        # The upload is cut off when the input ends: the upstream sees a short
        # body and a closed connection, the gateway ends without an answer
        # from the upstream instead of waiting for one that cannot come.
        up, code, out = self.serve([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"],
                                   cgi_env("path=/p", "POST", CONTENT_LENGTH="100"), b"short")
        self.assertEqual((code, out), (0, NO_ANSWER))
        head, _, body = up.request.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: 100", head)
        self.assertEqual(body, b"short")


class BadInput(GatewayTest):
    def test_largest_query_string_the_kernel_passes(self):
        # execve refuses a single string over 128 KiB, so that is as large
        # as a web server can make it; the path value is cut at 511.
        query = "path=/" + "a" * 600 + "&" + "q" * (128 * 1024 - 700)
        up, code, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"], cgi_env(query))
        self.assertEqual(code, 0)
        self.assertEqual(self.request_head(up)[0], b"GET /" + b"a" * 510 + b" HTTP/1.1")

    def test_ten_thousand_environment_entries(self):
        entries = {f"HTTP_X_{i}": str(i) for i in range(10000)}
        up, code, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"], cgi_env(**entries))
        self.assertEqual(code, 0)
        sent = [l for l in self.request_head(up) if l.startswith(b"X_")]
        self.assertInEnvironmentOrder(sent, [b"X_%d:%d" % (i, i) for i in range(10000)])

    def test_every_byte_value_in_the_path(self):
        # In pieces small enough that their re-encoded form fits its room.
        raw = bytes(b for b in range(1, 256) if b not in b" \t\n\v\f\r&")
        pieces = [b"path=/" + raw[i:i + 100] for i in range(0, len(raw), 100)]
        pieces += [b"path=/" + "".join("%%%02X" % b for b in range(i, i + 50)).encode()
                   for i in range(1, 256, 50)]
        pieces.append(b"path=/a%00" + b"b" * 600)  # a decoded zero byte ends the path
        for query in pieces:
            with self.subTest(query=query[:20]):
                up, code, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"],
                                         cgi_env(query))
                self.assertEqual(code, 0)
                target = self.request_head(up)[0].split(b" ")[1]
                self.assertRegex(target, rb"^[A-Za-z0-9/_.~?&=%-]*$")
                self.assertTrue(all(c in b"0123456789abcdef" for c in
                                    b"".join(p[:2] for p in target.split(b"%")[1:])))

    def test_every_byte_value_in_header_values(self):
        value = bytes(b for b in range(1, 256) if b not in b"\r\n")
        env = cgi_env(HTTP_X_ALL=value, HTTP_X_CR="a\rb", REMOTE_ADDR="<>\"'; DROP TABLE;--\t\x7f")
        up, code, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"], env)
        self.assertEqual(code, 0)
        lines = self.request_head(up)
        self.assertIn(b"X_ALL:" + value, lines)
        self.assertIn(b"X-Forwarded-For:<>\"'; DROP TABLE;--\t\x7f", lines)
        self.assertFalse(any(l.startswith(b"X_CR") for l in lines))

    def test_every_byte_value_in_header_names(self):
        # Only names a web server can make are forwarded: token characters,
        # "-" excepted (every server writes it as "_").
        token = (b"!#$%&'*+.^_`|~0123456789abcdefghijklmnopqrstuvwxyz"
                 b"ABCDEFGHIJKLMNOPQRSTUVWXYZ")
        names = [b"Q%02X" % b + bytes([b]) + b"Z" for b in range(1, 256) if b != ord("=")]
        sent = [n for n in names if n[3] in token
                and (ODD_NAMES or chr(n[3]).isalnum() or n[3] == ord("_"))]
        forms = [("path=", cgi_env(), [n + b":1" for n in sent]),
                 ("mount", cgi_env("", PATH_INFO="/a"),
                  [b"-".join(w[:1].upper() + w[1:].lower() for w in n.split(b"_")) + b": 1"
                   for n in sent])]
        for form, env, expected in forms:
            with self.subTest(form):
                env.update({b"HTTP_" + n: b"1" for n in names})
                up, code, _ = self.serve([b"HTTP/1.1 204 No Content\r\n\r\n"], env)
                self.assertEqual(code, 0)
                self.assertCountEqual([l for l in self.request_head(up) if l[:1] == b"Q"],
                                      expected)

    def test_odd_content_lengths(self):
        cases = [("", 0), ("   ", 0), ("+", 0), ("-0", 0), ("0x20", 0), ("1e3", 1),
                 (" \t 7 ", 7), ("+5", 5), ("007", 7), ("2147483647", None),
                 ("2147483648", "400"), ("99999999999999999999", "400"),
                 ("-2147483649", "400"), ("-5", None)]
        for text, sent in cases:
            with self.subTest(text=text):
                script = [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"]
                if sent is None:  # announced but never supplied, or refused by libcurl
                    script = ["cut"]
                up, code, out = self.serve(script, cgi_env("path=/p", "POST",
                                                           CONTENT_LENGTH=text), b"x" * 10)
                if sent == "400":
                    self.assertEqual((code, out, up.contacted), (255, BAD_REQUEST, False))
                    continue
                self.assertEqual(code, 0)
                if sent is not None:
                    self.assertEqual(up.request.partition(b"\r\n\r\n")[2], b"x" * sent)


@unittest.skipIf(CGI, "a FastCGI server's own behaviour")
class FastCGIServing(GatewayTest):
    """The ways a long-lived FastCGI worker differs from a CGI process."""

    def test_one_worker_serves_requests_in_turn_as_the_cgi_program_would(self):
        # The worker's libcurl handle keeps its upstream connection, opens a
        # new one when the upstream closed it, and after a 417 to its Expect
        # (which makes libcurl stop sending Expect on that handle) the next
        # large POST still carries Expect, as from a CGI process.
        one = b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"
        two = b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"
        refusal = b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n"
        body = os.urandom(2 << 20)
        post = cgi_env("path=/up", "POST", CONTENT_LENGTH=str(len(body)))
        cases = {
            "kept open: one connection": (
                [one, "request", two], cgi_env(), [b"", b""], [one, two], 1, [False, False]),
            "closed by the upstream: a new one": (
                [one, "accept", two], cgi_env(), [b"", b""], [one, two], 2, [False, False]),
            "after a 417: Expect again": (
                [refusal, "request", one, "accept", two], post, [body, body], [one, two], 2,
                [True, False, True]),
        }
        for name, (script, env, bodies, replies, connections, expects) in cases.items():
            with self.subTest(name):
                server, up = FastCGIServer(workers=1), Upstream(script)
                try:
                    answers = [subprocess.run(server.command(), env=env, input=b,
                                              capture_output=True, timeout=60) for b in bodies]
                finally:
                    up.close()
                    stopped = server.stop()
                self.assertEqual(stopped, (0, b""))
                self.assertEqual([(a.returncode, a.stdout) for a in answers],
                                 [(0, relayed(r)) for r in replies])
                self.assertEqual(up.connections, connections)
                self.assertEqual([b"Expect: 100-continue" in r for r in up.requests], expects)

    def test_loops_run_as_batch_threads_unless_started_under_another_policy(self):
        if WRAPPER and "qemu" in os.path.basename(WRAPPER[0]):
            self.skipTest("qemu's own thread, started before the program, shares its process")
        # Policies as /proc shows them: 3 SCHED_BATCH, 5 SCHED_IDLE. The loops
        # start after the policy is chosen: once both are there, all is said.
        for name, launcher, policy in (("as started by anyone", (), 3),
                                       ("started under chrt --idle", ("chrt", "-i", "0"), 5)):
            with self.subTest(name):
                server = FastCGIServer(workers=2, launcher=launcher)
                tasks = f"/proc/{server.proc.pid}/task"
                started = eventually(lambda: len(os.listdir(tasks)) >= 3)
                policies = set()
                for task in os.listdir(tasks):  # the 41st field of stat, after the name
                    with open(f"{tasks}/{task}/stat") as f:
                        policies.add(int(f.read().rsplit(")", 1)[1].split()[38]))
                self.assertEqual(server.stop(), (0, b""))
                self.assertTrue(started, "the loops did not start")
                self.assertEqual(policies, {policy})

    def test_sigterm_lets_a_request_in_flight_finish(self):
        server = FastCGIServer(workers=2)
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
        up = Upstream([reply, "wait", b"hello"])
        try:
            client = subprocess.Popen(server.command(), env=cgi_env(), stdout=subprocess.PIPE)
            self.assertTrue(select.select([client.stdout], [], [], 20)[0], "no answer began")
            server.proc.send_signal(signal.SIGTERM)
            time.sleep(0.5)
            up.go_on.set()
            self.assertEqual(client.stdout.read(), relayed(reply + b"hello"))
            self.assertEqual(client.wait(30), 0)
        finally:
            up.close()
        self.assertEqual(server.stop(), (0, b""))

    def test_start_stop_and_upstream_failures_are_logged_a_line_a_kind_an_interval(self):
        # Nothing listens on the upstream's port: of many failures within
        # the 10 s interval, the first is written at once and the others
        # counted into one line when it is over. A silent connection closed
        # at the params limit (10 s too) is a line of its own kind. A server
        # stopped with a request in flight says it cut it off at the end of
        # its grace; --quiet writes nothing. The three run at once: ~10 s.
        failures = 25
        loud, quiet = FastCGIServer(workers=2, quiet=False), FastCGIServer(workers=2)
        cutting = FastCGIServer(workers=1, quiet=False)
        refused = rb"cgi_forward: upstream refused the connection or could not be reached: "
        # Read where it is, leaving the offset the server writes at alone.
        lines = lambda server: os.pread(server.log.fileno(), 1 << 20, 0).splitlines()
        counted = lambda server: [l for l in lines(server) if l.startswith(refused)]
        params = rb"cgi_forward: connection closed at the params limit"
        up = conn = silent = None
        try:
            self.assertTrue(eventually(lambda: lines(loud) and lines(cutting)), "no start line")
            silent = loud.connect()
            for server in (loud, quiet):
                for _ in range(failures):
                    got = subprocess.run(server.command(), env=cgi_env(), capture_output=True,
                                         timeout=60)
                    self.assertEqual((got.returncode, got.stdout), (0, NO_ANSWER))
            up = Upstream([EVENTS, "wait"])
            conn = cutting.connect()
            conn.send(fcgi.request(cgi_env()))
            self.assertTrue(eventually(lambda: up.contacted), "upstream not reached")
            cutting.proc.send_signal(signal.SIGTERM)
            self.assertTrue(eventually(lambda: len(counted(loud)) >= 2, 10 + SLACK),
                            "no second upstream line")
            self.assertTrue(eventually(lambda: any(l.startswith(params) for l in lines(loud)),
                                       fastcgi_limit("params_read") + SLACK), "no params line")
            self.assertIsNotNone(wait_exit(cutting.proc, fastcgi_limit("stop_grace") + SLACK))
        finally:
            for held in (conn, silent):
                held and held.close()
            up and up.close()
            logs = {"loud": loud.stop(), "quiet": quiet.stop(), "cutting": cutting.stop()}
        self.assertEqual(logs["quiet"], (0, b""))
        start = (r"cgi_forward: started on unix:\S+/gateway\.sock, {} workers?; limits: params {} s, "
                 r"idle kept {} s, write stall {} s, body stall {} s, stop grace {} s, \d+ "
                 r"connections \(open files \d+\), memory budget {} MiB")
        limits = [fastcgi_limit(n) for n in ("params_read", "kept_idle", "write_stall",
                                             "body_stall", "stop_grace")]
        budget = fastcgi_limit("memory_budget") // (1 << 20)
        stopped = r"cgi_forward: stopped; {} in progress cut off at the end of the {} s grace"
        said = refused.decode() + "{} since the last such line"
        # The first line, the last, and those between as exact text in any
        # order: the params line and the second upstream line fall due at
        # about the same time.
        expected = {
            "loud": (start.format(2, *limits, budget),
                     [said.format("1 time"), said.format(f"{failures - 1} times"),
                      params.decode() + f" of {limits[0]} s: N since the last such line"],
                     stopped.format("0 requests", limits[-1])),
            "cutting": (start.format(1, *limits, budget), [],
                        stopped.format("1 request", limits[-1])),
        }
        for name, (first, between, last) in expected.items():
            with self.subTest(name):
                code, err = logs[name]
                got = err.decode().splitlines()
                self.assertEqual((code, len(got)), (0, len(between) + 2), got)
                self.assertRegex(got[0], f"^{first}$")
                # The silent connection is closed at the params limit; a slow
                # build may see another of the clients' connections there too.
                middle = [re.sub(r": [1-9]\d* times? since", ": N since", l)
                          if l.startswith(params.decode()) else l for l in got[1:-1]]
                self.assertEqual(sorted(middle), sorted(between))
                self.assertRegex(got[-1], f"^{last}$")

EVENTS = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
REFUSED = cgi_env("id=7")  # answered 400 without the upstream


def hung_up(conn, timeout):
    """Whether the server closes conn within timeout seconds, seen without
    reading what it sent (reading would let a stalled write go on)."""
    poller = select.poll()
    poller.register(conn.sock, select.POLLRDHUP)
    return bool(poller.poll(max(0, int(timeout * 1000))))


def exchange(conn, data):
    """Sends data and reads the answer up to its last record: a list of
    (type, request id, content) with the records of a stream joined, and
    (END_REQUEST, request id, application status, protocol status)."""
    conn.send(data)
    answer = []
    while True:
        type_, rid, content = conn.next_record(60)
        if type_ in (fcgi.STDOUT, fcgi.STDERR):
            if answer and answer[-1][:2] == (type_, rid):
                answer[-1] = (type_, rid, answer[-1][2] + content)
            elif content:
                answer.append((type_, rid, content))
            continue
        if type_ == fcgi.END_REQUEST:
            answer.append((type_, rid) + fcgi.end_request(content))
        else:
            answer.append((type_, rid, content))
        return answer


def still_open(sock):
    """Whether the server has not closed sock yet, seen without waiting."""
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except ConnectionResetError:
        return False


def sanitized():
    """Whether the gateway was built with AddressSanitizer."""
    with open(GATEWAY, "rb") as f:
        return b"AddressSanitizer" in f.read()


def refused_answer(request_id=1):
    return [(fcgi.STDOUT, request_id, BAD_REQUEST),
            (fcgi.END_REQUEST, request_id, 255, fcgi.REQUEST_COMPLETE)]


@unittest.skipIf(CGI, "a FastCGI server's own behaviour")
class FastCGIProbes(GatewayTest):
    """What a FastCGI client can send that a web server would not, and the
    clients that stop half way: each ends in a defined way, and no one of
    them holds up the others' requests."""

    def assertServed(self, server=None):
        """The server answers a forwarded request."""
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        up = Upstream([reply])
        try:
            answer = subprocess.run((server or SERVER).command(), env=cgi_env(),
                                    capture_output=True, timeout=60)
        finally:
            up.close()
        self.assertEqual((answer.returncode, answer.stdout), (0, relayed(reply)))

    def open_kept(self, server, conns, count):
        """Adds count kept connections to conns, each having been answered
        one request (the caller closes them)."""
        for _ in range(count):
            conns.append(server.connect())
            self.assertEqual(exchange(conns[-1], fcgi.request(REFUSED, keep=True)),
                             refused_answer())

    def test_records_are_answered_as_the_protocol_says(self):
        # Each answer comes on a connection that then still serves a request
        # (the rest of the one begun, or a new one). A refused request's
        # application status is its exit status as a CGI program: 255.
        values = fcgi.record(fcgi.GET_VALUES, 0, fcgi.pairs(
            [("FCGI_MPXS_CONNS", ""), ("FCGI_NO_SUCH_VARIABLE", "")]))
        refused_rest = (fcgi.stream(fcgi.PARAMS, 1, fcgi.pairs(REFUSED)) +
                        fcgi.stream(fcgi.STDIN, 1, b""))
        unknown_role = [(fcgi.END_REQUEST, 1, 0, fcgi.UNKNOWN_ROLE)]
        cases = {
            "unknown management record": (fcgi.record(99, 0, b"12345678"),
                                          [(fcgi.UNKNOWN_TYPE, 0, b"\x63" + bytes(7))]),
            "unknown record type on a request": (fcgi.record(200, 1, b"x"),
                                                 [(fcgi.UNKNOWN_TYPE, 0, b"\xc8" + bytes(7))]),
            "GET_VALUES: no multiplexing, unknown names left out": (
                values, [(fcgi.GET_VALUES_RESULT, 0, fcgi.pairs([("FCGI_MPXS_CONNS", "0")]))]),
            "GET_VALUES naming nothing it knows": (
                fcgi.record(fcgi.GET_VALUES, 0, fcgi.pairs({"X": ""})),
                [(fcgi.GET_VALUES_RESULT, 0, b"")]),
            "authorizer role": (fcgi.request(cgi_env(), role=fcgi.AUTHORIZER, keep=True),
                                unknown_role),
            "filter role": (fcgi.request(cgi_env(), role=fcgi.FILTER, keep=True), unknown_role),
            "role 65535": (fcgi.request(cgi_env(), role=65535, keep=True), unknown_role),
            "a second request while the params of the first come": (
                fcgi.begin(1) + fcgi.begin(2), [(fcgi.END_REQUEST, 2, 0, fcgi.CANT_MPX_CONN)],
                refused_rest),
            "refused request, connection kept": (fcgi.request(REFUSED, keep=True),
                                                 refused_answer()),
            "refused request, request id 65535": (
                fcgi.request(REFUSED, request_id=65535, keep=True), refused_answer(65535)),
        }
        for name, (data, expected, *then) in cases.items():
            with self.subTest(name), SERVER.connect() as conn:
                self.assertEqual(exchange(conn, data), expected)
                self.assertEqual(exchange(conn, then[0] if then else fcgi.request(REFUSED)),
                                 refused_answer())
                self.assertTrue(conn.closed_within(SLACK), "not closed without FCGI_KEEP_CONN")

    def test_malformed_records_close_that_connection_only(self):
        huge_name = fcgi.record(fcgi.PARAMS, 1, b"\xff\xff\xff\xfe\x00abcd")  # 17 bytes
        cases = {
            "GET_VALUES naming FCGI_MPXS_CONNS four times": fcgi.record(
                fcgi.GET_VALUES, 0, fcgi.pairs([("FCGI_MPXS_CONNS", "")] * 4)),
            "a name of 0x7ffffffe bytes announced": fcgi.begin() + huge_name,
            "a value of 0x7fffffff bytes announced": fcgi.begin() + fcgi.record(
                fcgi.PARAMS, 1, b"\x01\xff\xff\xff\xffa"),
            "params over their limit": fcgi.begin() + b"".join(fcgi.record(
                fcgi.PARAMS, 1, fcgi.pairs({f"HTTP_X_{i}": "v" * 60000}))
                for i in range(fastcgi_limit("max_params_bytes") // 60000 + 1)),
            "more params than their limit": fcgi.begin() + fcgi.stream(fcgi.PARAMS, 1, fcgi.pairs(
                {f"HTTP_X_{i}": "" for i in range(fastcgi_limit("max_params_count") + 1)})),
            "record of version 0": fcgi.record(fcgi.BEGIN_REQUEST, 1, bytes(8), version=0),
            "params before BEGIN_REQUEST": fcgi.stream(fcgi.PARAMS, 1, fcgi.pairs(cgi_env())),
            "STDIN before BEGIN_REQUEST": fcgi.record(fcgi.STDIN, 1, b"x"),
            "a second BEGIN_REQUEST for the same request": fcgi.begin() + fcgi.begin(),
            "BEGIN_REQUEST of 7 bytes": fcgi.record(fcgi.BEGIN_REQUEST, 1, b"\0\1" + bytes(5)),
        }
        for name, data in cases.items():
            with self.subTest(name), SERVER.connect() as conn:
                try:
                    conn.send(data)
                except (BrokenPipeError, ConnectionResetError):
                    continue  # closed before it was all sent
                self.assertTrue(conn.closed_within(SLACK), "the connection stays open")
        self.assertServed()

    def test_pipelined_requests_are_answered_in_order(self):
        one = b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"
        two = b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"
        for ids in ((1, 1), (1, 2)):
            with self.subTest(ids=ids), SERVER.connect() as conn:
                up = Upstream([one, "accept", two])
                try:
                    conn.send(b"".join(fcgi.request(cgi_env(f"path=/{n}"), request_id=i, keep=True)
                                       for n, i in zip(("one", "two"), ids)))
                    answers = [conn.response(rid, 60) for rid in ids]
                finally:
                    up.close()
                self.assertEqual(answers, [(relayed(r), b"", 0, fcgi.REQUEST_COMPLETE)
                                           for r in (one, two)])
                self.assertEqual([r.split(b" ")[1] for r in up.requests], [b"/one", b"/two"])

    def test_abort_ends_the_upstream_transfer(self):
        # The upstream stops at once when the gateway closes its connection;
        # otherwise it streams for a minute, or waits 30 s for the body.
        half = 100000
        stream = fcgi.request(cgi_env("path=/events"), keep=True)
        # (script, request, sent before the server accepts the connection:
        # the whole request comes with its first read)
        cases = {
            "during a stream": ([EVENTS, "stream"], stream, False),
            "during a stream, the request there at accept": ([EVENTS, "stream"], stream, True),
            "during an upload": ([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"],
                                 fcgi.begin(flags=fcgi.KEEP_CONN) + fcgi.stream(
                                     fcgi.PARAMS, 1, fcgi.pairs(cgi_env(
                                         "path=/up", "POST", CONTENT_LENGTH=str(2 * half)))) +
                                 fcgi.record(fcgi.STDIN, 1, b"x" * 50000) * (half // 50000),
                                 False),
        }
        for name, (script, data, early) in cases.items():
            with self.subTest(name):
                up = Upstream(script)
                try:
                    if early:
                        os.kill(SERVER.proc.pid, signal.SIGSTOP)
                    try:
                        conn = SERVER.connect()
                        conn.send(data)
                    finally:
                        if early:
                            os.kill(SERVER.proc.pid, signal.SIGCONT)
                    with conn:
                        if script[-1] == "stream":
                            self.assertEqual(conn.next_record()[0], fcgi.STDOUT)
                        else:
                            self.assertTrue(eventually(lambda: up.contacted), "no upload")
                        conn.send(fcgi.record(fcgi.ABORT_REQUEST, 1))
                        up.thread.join(1 + SLACK)
                        self.assertFalse(up.thread.is_alive(), "the upstream transfer goes on")
                        self.assertEqual(conn.response()[3], fcgi.REQUEST_COMPLETE)
                        self.assertEqual(exchange(conn, fcgi.request(REFUSED)), refused_answer())
                finally:
                    up.close()

    def test_stalled_clients_delay_no_request_and_are_closed_at_the_params_limit(self):
        # A hundred of each, over the unix socket and over TCP: a request
        # comes while they are held, and is answered before any is let go.
        stalls = {
            "silent": b"",
            "4 bytes of a record header": fcgi.begin()[:4],
            "half a BEGIN_REQUEST": fcgi.begin()[:12],
            "params never ended": fcgi.begin() + fcgi.record(fcgi.PARAMS, 1, fcgi.pairs(cgi_env())),
        }
        tcp = FastCGIServer(port=9000)
        held = []  # (what, connection)
        try:
            for server in (SERVER, tcp):
                for name, data in stalls.items():
                    for _ in range(100 if name in ("silent", "4 bytes of a record header") else 10):
                        held.append((name, server.connect()))
                        if data:
                            held[-1][1].send(data)
            for server in (SERVER, tcp):
                self.assertServed(server)
            self.assertEqual([name for name, conn in held if not conn.is_open()], [],
                             "closed before the request was answered")
            left = fcgi.wait_closed([conn.sock for _, conn in held],
                                    fastcgi_limit("params_read") + SLACK)
            self.assertEqual(sorted({name for name, conn in held if conn.sock in left}), [],
                             "still open after the limit")
        finally:
            for _, conn in held:
                conn.close()
            self.assertEqual(tcp.stop(), (0, b""))

    def test_a_flood_of_params_at_their_limit_stays_within_the_memory_budget(self):
        # 4,000 connections whose params stop just under their limit, then
        # 1,000 POSTs with such params whose bodies never come: the server
        # stays at or under 256 MiB at its peak (each once held 385 and 702
        # KiB). Meanwhile a GET is answered while the stalled connections
        # are held, and a hundred ordinary POSTs are served; every request
        # whose params came whole is answered once its body comes.
        if WRAPPER or sanitized():
            self.skipTest("valgrind and the sanitizers hold memory of their own")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 8192:
            self.skipTest(f"an open-files limit of {hard}: 8192 needed")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        limit = fastcgi_limit("max_params_bytes")

        def near_limit(env):
            data, i = fcgi.pairs(env), 0
            while limit - 100 - len(data) > 40:
                name = f"HTTP_X_FILL{i}"
                data += fcgi.pairs({name: "v" * min(60000, limit - 100 - len(data) - 30)})
                i += 1
            return fcgi.begin() + fcgi.stream(fcgi.PARAMS, 1, data)

        def post(index, params):
            return params(cgi_env("path=/up", "POST", CONTENT_LENGTH="10",
                                  HTTP_X_INDEX=str(index)))

        def connect(count):
            socks = [socket.socket(socket.AF_UNIX) for _ in range(count)]
            for sock in socks:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 16)
                sock.connect(server.socket)
            return socks

        def get():
            got = subprocess.run(server.command(), env=cgi_env(), capture_output=True,
                                 timeout=60)
            return got.returncode, got.stdout

        server = FastCGIServer(workers=2)
        # Not kept: a POST on a connection the upstream has closed meanwhile
        # would fail (its body cannot be sent again).
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
        up = Upstream([reply], parallel=True, timeout=120)
        up.sock.listen(1024)
        socks = []
        try:
            stalled = connect(4000)
            socks += stalled
            fcgi.push(dict.fromkeys(stalled, near_limit(cgi_env())[:-8]))  # no end
            self.assertEqual(get(), (0, relayed(reply)))
            self.assertEqual([s for s in stalled if not still_open(s)], [],
                             "closed before the GET was answered")
            self.assertEqual(len(fcgi.wait_closed(stalled, fastcgi_limit("params_read") + SLACK)),
                             0, "still open after the params limit")

            posts = dict(zip(connect(1100), range(1100)))
            socks += posts
            # What the server has not read yet is sent as it reads on.
            unsent = {s: post(i, near_limit) for s, i in posts.items() if i < 1000}
            fcgi.push(unsent)
            ordinary = {s: post(i, lambda env: fcgi.request(env)[:-8])
                        for s, i in posts.items() if i >= 1000}
            fcgi.push(ordinary)
            self.assertEqual(get(), (0, relayed(reply)))
            body = fcgi.stream(fcgi.STDIN, 1, b"0123456789")
            found = fcgi.answers({s: unsent.get(s, b"") + body for s in posts},
                                 fastcgi_limit("params_read") + 2 * SLACK)
            reached = {int(i) for r in up.requests for i in re.findall(rb"\r\nX_INDEX:(\d+)", r)}
            answered = {posts[s]: a for s, a in found.items() if a}
            self.assertEqual(len(found), len(posts), "neither answered nor closed")
            self.assertEqual(set(answered), reached)
            self.assertLessEqual(set(range(1000, 1100)), reached, "ordinary POSTs not served")
            self.assertEqual(set(answered.values()), {(relayed(reply), 0, 0)})
            with open(f"/proc/{server.proc.pid}/status") as f:
                peak = int(re.search(r"VmHWM:\s*(\d+) kB", f.read()).group(1))
            self.assertLessEqual(peak, 256 * 1024, f"a peak of {peak} KiB")
        finally:
            for sock in socks:
                sock.close()
            up.close()
            self.assertEqual(server.stop(), (0, b""))
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    def test_idle_kept_connections_beyond_the_cap_do_not_stop_new_requests(self):
        # With 256 open files the cap is lowered to fit: more connections
        # than that, each kept after a request, still leave room for more.
        open_files = 256
        self.assertLess(open_files, fastcgi_limit("max_connections"))
        server = FastCGIServer(workers=2, open_files=open_files)
        kept = []
        try:
            self.open_kept(server, kept, open_files + 20)
            self.assertServed(server)
        finally:
            for conn in kept:
                conn.close()
            self.assertEqual(server.stop(), (0, b""))

    def test_at_the_cap_requests_in_flight_are_kept_and_the_next_one_waits_its_turn(self):
        # Every connection of the cap has a POST waiting for its body: the
        # one beyond the cap closes none of them, and is served as soon as
        # one of those requests has ended.
        if WRAPPER and "valgrind" in os.path.basename(WRAPPER[0]):
            self.skipTest("valgrind keeps descriptors of its own below the open-files limit,"
                          " so the cap is not the one this case sets")
        cap = 6
        reserved = fastcgi_limit("reserved_descriptors") + fastcgi_limit("upstream_idle_kept") + 1
        server = FastCGIServer(workers=1, open_files=reserved + 2 * cap)
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
        up = Upstream([reply], parallel=True)
        post = fcgi.request(cgi_env("path=/up", "POST", CONTENT_LENGTH="10"), keep=True)[:-8]
        body = fcgi.stream(fcgi.STDIN, 1, b"0123456789")
        served = [(fcgi.STDOUT, 1, relayed(reply)), (fcgi.END_REQUEST, 1, 0, fcgi.REQUEST_COMPLETE)]
        busy, late = [], None
        try:
            self.open_kept(server, busy, cap)
            for conn in busy:
                conn.send(post)
            self.assertTrue(eventually(lambda: up.connections == cap), "not all in flight")
            late = server.connect()
            late.send(fcgi.request(REFUSED, keep=True))
            time.sleep(1)  # what the server does with it meanwhile
            self.assertEqual([i for i, c in enumerate(busy) if hung_up(c, 0)], [],
                             "a connection serving a request was closed")
            self.assertEqual(exchange(busy[0], body), served)
            self.assertEqual(exchange(late, b""), refused_answer())
            for conn in busy[1:]:
                self.assertEqual(exchange(conn, body), served)
        finally:
            for conn in busy + [late] * bool(late):
                conn.close()
            up.close()
            self.assertEqual(server.stop(), (0, b""))

    def test_kept_connections_outlast_the_crowd_they_came_with(self):
        # When a crowd has gone, its memory goes back to the system; the
        # kept connections left idle serve on, on the same thread.
        server = FastCGIServer(workers=1)
        crowd = []
        try:
            self.open_kept(server, crowd, 80)
            for conn in crowd[8:]:
                conn.close()
            for conn in crowd[:8]:
                self.assertEqual(exchange(conn, fcgi.request(REFUSED, keep=True)),
                                 refused_answer())
            self.assertServed(server)
        finally:
            for conn in crowd:
                conn.close()
            self.assertEqual(server.stop(), (0, b""))

    def test_sigterm_ends_the_server_within_its_grace_whatever_the_clients_do(self):
        # Each case on a server of its own, all at once; a request in flight
        # has stop_grace seconds to finish, then everything is closed.
        half = 256 * 1024
        post = fcgi.begin() + fcgi.stream(fcgi.PARAMS, 1, fcgi.pairs(cgi_env(
            "path=/up", "POST", CONTENT_LENGTH=str(2 * half)))) + fcgi.record(
            fcgi.STDIN, 1, b"x" * 60000) * 2
        cases = {
            "a silent connection": (b"", None),
            "half a record held": (fcgi.begin()[:4], None),
            "a kept connection left idle": (fcgi.request(REFUSED, keep=True), "answered"),
            "a POST body half sent": (post, "upstream"),
            "a client that stops reading a stream": (fcgi.request(cgi_env("path=/flood")),
                                                      "output"),
        }
        # Both requests that reach it wait there: one for the rest of its
        # body, one in a reply larger than every buffer on the way.
        up = Upstream([EVENTS, b"data: x\n\n" * (8 << 20)], parallel=True)
        servers = {name: FastCGIServer(workers=1) for name in cases}
        conns = {}
        try:
            for name, (data, until) in cases.items():
                conns[name] = servers[name].connect()
                conns[name].send(data)
                if until == "answered":
                    self.assertEqual(conns[name].response(), (BAD_REQUEST, b"", 255, 0))
                elif until == "output":
                    self.assertTrue(select.select([conns[name].sock], [], [], 30)[0], name)
            self.assertTrue(eventually(lambda: up.connections == 2), "upstream not reached")
            for server in servers.values():
                server.proc.send_signal(signal.SIGTERM)
            deadline = time.monotonic() + fastcgi_limit("stop_grace") + 1 + SLACK
            codes = {name: wait_exit(server.proc, deadline - time.monotonic())
                     for name, server in servers.items()}
            self.assertEqual(codes, dict.fromkeys(servers, 0))
        finally:
            up.close()
            for name, server in servers.items():
                conns.get(name) and conns[name].close()
                server.proc.kill()
                server.stop()


def eventually(check, limit=30.0):
    """Whether check() holds within limit seconds."""
    deadline = time.monotonic() + limit
    while not check() and time.monotonic() < deadline:
        time.sleep(0.02)
    return check()


def wait_exit(proc, limit):
    """The exit status, or None when the process still runs after limit seconds."""
    try:
        return proc.wait(max(0.01, limit))
    except subprocess.TimeoutExpired:
        return None


class LongWaits:
    """Clients that wait out the server's longer time limits, on a server of
    their own: set up before the other cases, checked after them, so that
    the waits overlap."""

    def __init__(self):
        self.server = FastCGIServer(workers=1)
        self.began = time.monotonic()
        self.idle = self.server.connect()
        self.idle.send(fcgi.request(REFUSED, keep=True))
        self.idle.response()
        # A reply larger than every buffer on the way, to a client that
        # never reads it.
        self.upstream = Upstream([EVENTS, b"data: x\n\n" * (8 << 20)],
                                 timeout=fastcgi_limit("write_stall") + 2 * SLACK)
        self.stalled = self.server.connect()
        self.stalled.send(fcgi.request(cgi_env("path=/flood")))
        eventually(lambda: self.upstream.contacted)
        # The port is free for the other cases; the connection stays.
        self.upstream.sock.close()

    def close(self):
        self.idle.close()
        self.stalled.close()
        self.upstream.close()


@unittest.skipIf(CGI, "a FastCGI server's own behaviour")
class LongWaitsEnd(GatewayTest):
    def test_idle_and_stalled_connections_are_closed_at_their_limits(self):
        waits = LONG_WAITS
        cases = {"kept connection left idle": (waits.idle, fastcgi_limit("kept_idle")),
                 "client that stops reading": (waits.stalled, fastcgi_limit("write_stall"))}
        for name, (conn, limit) in cases.items():
            with self.subTest(name):
                self.assertTrue(hung_up(conn, waits.began + limit + SLACK - time.monotonic()))
        # The transfer of the reply nobody reads ends too.
        waits.upstream.thread.join(SLACK)
        self.assertFalse(waits.upstream.thread.is_alive(), "the upstream transfer goes on")


if __name__ == "__main__":
    GATEWAY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
