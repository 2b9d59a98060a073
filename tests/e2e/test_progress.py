"""The progress line: on a terminal, for a run of more than a second, one
line redrawn in place and erased at the end; never on a standard error
that is not a terminal, at -d 0, or in console mode."""
import os
import pty
import re
import subprocess
import time

import e2e_util as e

ERASE = "\r\x1b[K"


class Progress(e.TempDirTestCase):
    def slow_run(self, args, terminal):
        """A run fed through a pipe with a pause, so it lasts over a second;
        what it wrote to standard error (a terminal or a pipe)."""
        with open(e.data("http6.pcap"), "rb") as f:
            blob = f.read()
        if terminal:
            master, slave = pty.openpty()
            stderr = slave
        else:
            stderr = subprocess.PIPE
        proc = subprocess.Popen([e.BINARY] + args + ["-r", "-"], cwd=self.tmp, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=stderr)
        proc.stdin.write(blob[:len(blob) // 2])
        proc.stdin.flush()
        time.sleep(1.6)
        proc.stdin.write(blob[len(blob) // 2:])
        proc.stdin.close()
        if not terminal:
            err = proc.stderr.read()
            self.assertEqual(proc.wait(timeout=60), 0)
            return err.decode()
        os.close(slave)
        err = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's other side is closed
                break
            if not chunk:
                break
            err += chunk
        os.close(master)
        self.assertEqual(proc.wait(timeout=60), 0)
        return err.decode()

    def test_line_on_a_terminal_is_drawn_and_erased(self):
        err = self.slow_run(["-o", "out"], terminal=True)
        lines = re.findall(r"\r([^\r\x1b]*)\x1b\[K", err)
        drawn = [l for l in lines if l]
        self.assertTrue(drawn, repr(err))
        for line in drawn:
            self.assertRegex(line, r"^\d+(\.\d)? (B|KiB|MiB) read \([\d.]+ (B|KiB|MiB)/s\), \d+ packets, "
                                   r"\d+ flows open, \d+ files$")
        # Erased at the end, and nothing but the line was written.
        self.assertTrue(err.endswith(ERASE), repr(err[-80:]))
        self.assertEqual(re.sub(r"\r[^\r\x1b]*\x1b\[K", "", err), "")

    def test_no_line_elsewhere(self):
        cases = [
            (["-o", "out"], False),          # standard error is a pipe
            (["-d", "0", "-o", "out0"], True),
            (["-c"], True),
        ]
        for args, terminal in cases:
            with self.subTest(args=args, terminal=terminal):
                self.assertEqual(self.slow_run(args, terminal), "")


if __name__ == "__main__":
    e.main()
