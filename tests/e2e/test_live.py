"""Live capture on loopback, inside a network namespace of the test's own:
files served over HTTP/1.1 and fetched by curl (keep-alive and parallel
connections) all land in the flow files; SIGINT and SIGTERM end the
capture cleanly, also on an interface where nothing happens."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import e2e_util as e

SERVED = ["http4.pcap", "http4.manifest", "http6.manifest", "veth-mtu1500.manifest",
          "http4-snap96.pcap", "README"]
SERVER = """
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
handler.func.protocol_version = "HTTP/1.1"  # keep-alive
handler.func.log_message = lambda *args: None
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), handler).serve_forever()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start")


def start_capture(args, interface=("-i", "lo")):
    """brisand on lo (or on the first device, without -i), once it says it
    is listening; the process and the interface it names."""
    proc = subprocess.Popen([e.BINARY] + list(interface) + args, stderr=subprocess.PIPE)
    line = proc.stderr.readline().decode()
    if "listening on " not in line:
        proc.kill()
        raise RuntimeError("capture did not start: " + line)
    return proc, line.split("listening on ")[1].strip()


def stop_capture(proc, signo):
    """Signals the capture; its status, the seconds it took to end, and its other messages."""
    sent = time.monotonic()
    proc.send_signal(signo)
    err = proc.stderr.read().decode()
    status = proc.wait(timeout=30)
    return status, time.monotonic() - sent, err


def recorded_sizes(report):
    """Each record's file, the size it gives and the size the file has."""
    with open(report) as f:
        text = f.read()
    sizes = []
    for record in re.findall(r"<fileobject>(.*?)</fileobject>", text, re.S):
        path = re.search(r"<filename>(.*)</filename>", record).group(1)
        size = int(re.search(r"<filesize>(\d+)</filesize>", record).group(1))
        sizes.append((path, size, os.path.getsize(path) if os.path.exists(path) else 0))
    return sizes


def inside_namespace(work):
    """The scenario, run as root in a fresh network namespace; its findings as JSON."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    served = os.path.join(work, "served")
    os.mkdir(served)
    for name in SERVED:
        shutil.copy(e.data(name), served)
    port = free_port()
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(port), served])
    try:
        wait_for_port(port)
        outdir = os.path.join(work, "out")
        capture, _ = start_capture(["-o", outdir, "tcp port %d" % port])
        urls = ["http://127.0.0.1:%d/%s" % (port, name) for name in SERVED]
        fetched = os.path.join(work, "fetched")
        os.mkdir(fetched)
        # One connection for all files in turn, then three at a time.
        sequential = []
        for i, url in enumerate(urls):
            sequential += [url, "-o", os.path.join(fetched, "seq%d" % i)]
        subprocess.run(["curl", "-sS", "--fail"] + sequential, check=True)
        # A quiet link: what the ended connection left in memory reaches the
        # disk while the capture waits, its records included.
        time.sleep(1.0)
        quiet_records = recorded_sizes(os.path.join(outdir, "report.xml"))
        parallel = []
        for i, url in enumerate(urls):
            parallel += [url, "-o", os.path.join(fetched, "par%d" % i)]
        subprocess.run(["curl", "-sS", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", "3"] + parallel, check=True)
        time.sleep(0.5)  # the last segments reach the capture
        status, seconds, err = stop_capture(capture, signal.SIGINT)
        idle, _ = start_capture(["-o", os.path.join(work, "idle"), "tcp port 1"])
        time.sleep(0.5)
        idle_status, idle_seconds, idle_err = stop_capture(idle, signal.SIGTERM)
        # No input at all: the first device libpcap lists.
        default, default_device = start_capture(["-o", os.path.join(work, "default"), "tcp port 1"],
                                                interface=())
        default_status, _, _ = stop_capture(default, signal.SIGINT)
    finally:
        server.kill()
        server.wait()
    return {"status": status, "seconds": seconds, "err": err, "outdir": outdir,
            "idle_status": idle_status, "idle_seconds": idle_seconds, "idle_err": idle_err,
            "default_device": default_device, "default_status": default_status,
            "quiet_records": quiet_records,
            "fetched": sorted(os.path.join(fetched, n) for n in os.listdir(fetched))}


@e.libpcap_only
class LiveCapture(e.TempDirTestCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("live capture needs root to make a network namespace (unshare -n)")
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("network namespaces are not available: " + probe.stderr.decode().strip())

    def test_downloads_on_loopback(self):
        proc = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), e.BINARY,
                               "--inside", self.tmp], capture_output=True, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        found = json.loads(proc.stdout)
        self.assertEqual(found["status"], 0, found["err"])
        self.assertRegex(found["err"], "^" + e.PREFIX_RE + "terminating\n$")
        self.assertLess(found["seconds"], 10)
        self.assertEqual(found["idle_status"], 0, found["idle_err"])
        self.assertRegex(found["idle_err"], "^" + e.PREFIX_RE + "terminating\n$")
        self.assertLess(found["idle_seconds"], 10)
        self.assertEqual(found["default_status"], 0)
        # The first connection's two directions, recorded while the link was quiet.
        self.assertEqual(len(found["quiet_records"]), 2, found["quiet_records"])
        for path, recorded, actual in found["quiet_records"]:
            self.assertEqual(recorded, actual, path)
            self.assertGreater(actual, 0, path)
        # A fresh namespace holds lo only, beside libpcap's pseudo-device "any".
        self.assertIn(found["default_device"], ("any", "lo"))

        outdir = found["outdir"]
        ok, why = e.xml_is_well_formed(os.path.join(outdir, "report.xml"))
        self.assertTrue(ok, why)
        flows = b""
        for name in os.listdir(outdir):
            with open(os.path.join(outdir, name), "rb") as f:
                flows += f.read() + b"\0"
        self.assertEqual(len(found["fetched"]), 2 * len(SERVED))
        for path in found["fetched"]:
            with open(path, "rb") as f:
                body = f.read()
            with open(e.data(SERVED[int(os.path.basename(path)[3:])]), "rb") as f:
                self.assertEqual(e.md5_bytes(body), e.md5_bytes(f.read()))
            e.assert_bytes_within(self, body, flows, "the body of %s, in the flow files" % path)


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[2] == "--inside":
        print(json.dumps(inside_namespace(sys.argv[3])))
    else:
        e.main()
