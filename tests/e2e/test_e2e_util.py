"""The helpers' failure lines: short, naming the place, whatever the size."""
import unittest

import e2e_util as e


class ByteComparisons(unittest.TestCase):
    def failure_of(self, check):
        with self.assertRaises(AssertionError) as caught:
            check()
        return str(caught.exception)

    def test_a_difference_is_named_by_its_offset(self):
        expected = bytes(range(256)) * 4096
        cases = [
            ("a byte changed", expected[:5000] + b"\xff" + expected[5001:], "at offset 5000"),
            ("cut short", expected[:700], "1048576 bytes expected, 700 found; first difference at offset 700"),
            ("longer", expected + b"tail", "at offset 1048576\n    expected @1048568: f8 f9 fa fb fc fd fe ff\n"
                                           "    found    @1048568: f8 f9 fa fb fc fd fe ff 74 61 69 6c"),
        ]
        for name, actual, words in cases:
            with self.subTest(case=name):
                line = self.failure_of(lambda: e.assert_same_bytes(self, actual, expected, "flow"))
                self.assertIn(words, line)
                self.assertLess(max(len(part) for part in line.splitlines()), 100, line)
        self.assertIsNone(e.bytes_difference(expected, bytes(expected)))

    def test_files_name_what_is_missing_extra_and_different(self):
        big = b"x" * 100000
        expected = {"a": big, "b": big, "c": b"1"}
        actual = {"a": big[:-1] + b"y", "c": b"1", "d": b""}
        text = self.failure_of(lambda: e.assert_same_files(self, actual, expected))
        self.assertIn("missing: b", text)
        self.assertIn("extra: d", text)
        self.assertIn("a: 100000 bytes expected, 100000 found; first difference at offset 99999", text)
        self.assertLess(max(len(line) for line in text.splitlines()), 100, text)
        e.assert_same_files(self, dict(expected), expected)

    def test_a_body_missing_from_the_flows_is_said_without_its_bytes(self):
        text = self.failure_of(lambda: e.assert_bytes_within(self, b"b" * 50000, b"a" * 100000, "body"))
        self.assertIn("body (50000 bytes, md5 ", text)
        self.assertLess(len(text), 200, text)


if __name__ == "__main__":
    e.main()
