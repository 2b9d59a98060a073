"""The Kubernetes recipe without a cluster: the Job's shard numbering
against the recipe's arithmetic (pod K of an Indexed Job of N completions
runs --shard K/N, every K from 0 to N-1 once, and the merge takes those N
reports and no other run's), and the image it names built by the
Containerfile from this tree."""
import os
import re
import stat
import subprocess

import e2e_util as e

try:
    import yaml
except ImportError:  # tools/install-deps.sh test installs python3-yaml
    yaml = None

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
JOB = os.path.join(ROOT, "deploy", "kubernetes-indexed-job.yaml")


def program_version():
    with open(os.path.join(ROOT, "src", "base", "program.h")) as f:
        return re.search(r'#define PROGRAM_VERSION "([^"]+)"', f.read()).group(1)


def container_of(job):
    containers = job["spec"]["template"]["spec"]["containers"]
    assert len(containers) == 1, containers
    return containers[0]


def env_of(container):
    return {item["name"]: item["value"] for item in container.get("env", [])}


def duration_seconds(text):
    """kubectl's --timeout: 90s, 30m, 24h, or 1h30m."""
    parts = re.findall(r"(\d+)([hms])", text)
    assert "".join(n + u for n, u in parts) == text, text
    return sum(int(n) * {"h": 3600, "m": 60, "s": 1}[u] for n, u in parts)


class KubernetesJob(e.TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.assertIsNotNone(yaml, "python3-yaml is missing: tools/install-deps.sh test")
        with open(JOB) as f:
            self.text = f.read()
        self.jobs = {doc["metadata"]["name"]: doc for doc in yaml.safe_load_all(self.text)}
        self.shards, self.merge = self.jobs["brisand-shards"], self.jobs["brisand-merge"]
        # A brisand that only says what it was asked, first on the PATH.
        self.bin = self.path("bin")
        os.mkdir(self.bin)
        stub = os.path.join(self.bin, "brisand")
        with open(stub, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$*" >> "$CALLS"\n')
        os.chmod(stub, stat.S_IRWXU)

    def run_command(self, container, **environment):
        """The container's command as the kubelet runs it, with the stub."""
        calls = self.path("calls")
        env = dict(os.environ, CALLS=calls, PATH=self.bin + os.pathsep + os.environ["PATH"])
        env.update(env_of(container))
        env.update(environment)
        if os.path.exists(calls):
            os.unlink(calls)
        proc = subprocess.run(container["command"] + container["args"], env=env, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        with open(calls) as f:
            return f.read().splitlines()

    def test_every_shard_once_and_the_merge_of_exactly_those(self):
        spec = self.shards["spec"]
        self.assertEqual(spec["completionMode"], "Indexed")
        n = spec["completions"]
        self.assertEqual(spec["parallelism"], n)
        shard_container, merge_container = container_of(self.shards), container_of(self.merge)
        self.assertEqual(env_of(shard_container)["SHARDS"], str(n))
        self.assertEqual(env_of(merge_container)["SHARDS"], str(n))

        data = self.path("data")
        os.makedirs(os.path.join(data, "captures"))
        for name in ("b.pcap", "a.pcap"):
            open(os.path.join(data, "captures", name), "w").close()
        # Indexed completions are numbered 0 to N-1, one pod each.
        seen = []
        for index in range(n):
            (call,) = self.run_command(shard_container, DATA=data, JOB_COMPLETION_INDEX=str(index))
            shard = re.search(r"--shard (\d+)/(\d+) ", call)
            self.assertIsNotNone(shard, call)
            seen.append((int(shard.group(1)), int(shard.group(2))))
            # Every shard reads every capture, in one order.
            self.assertTrue(call.endswith("-o %s/out -r %s/captures/a.pcap -r %s/captures/b.pcap"
                                          % (data, data, data)), call)
        self.assertEqual(seen, [(k, n) for k in range(n)])

        # The merge takes this run's N reports, not another run's of another N.
        out = os.path.join(data, "out")
        reports = ["report.%d-of-%d.xml" % (k, n) for k in range(n)]
        for name in reports + ["report.0-of-%d.xml" % (n + 1), "report.xml.bak"]:
            open(os.path.join(out, name), "w").close()
        (call,) = self.run_command(merge_container, DATA=data)
        self.assertEqual(call.split(), ["--merge", os.path.join(out, "report.xml")] +
                         sorted(os.path.join(out, r) for r in reports))

    def test_the_wait_gives_up_after_the_job_would_have(self):
        """kubectl wait has a timeout, longer than the Job's own deadline, and
        the merge is applied only when the wait succeeded."""
        wait = re.search(r"kubectl wait (.*)", self.text).group(1)
        timeout = re.search(r"--timeout=(\S+)", wait)
        self.assertIsNotNone(timeout, wait)
        self.assertIn("--for=condition=complete", wait)
        self.assertTrue(wait.rstrip().endswith("&&"), wait)
        self.assertLess(self.shards["spec"]["activeDeadlineSeconds"], duration_seconds(timeout.group(1)))

    def test_the_image_is_the_one_the_containerfile_builds(self):
        image = "brisand:" + program_version()
        for job in (self.shards, self.merge):
            self.assertEqual(container_of(job)["image"], image)
        self.assertIn("podman build -t %s -f Containerfile ." % image, self.text)
        with open(os.path.join(ROOT, "Containerfile")) as f:
            containerfile = f.read()
        self.assertIn("podman build -t %s -f Containerfile ." % image, containerfile)
        stages = re.findall(r"^FROM (\S+)", containerfile, re.M)
        self.assertTrue(stages and all(s.startswith("debian:") for s in stages), stages)
        # Built with the tree's own commands, and the program checked in the image.
        for command in ("sh tools/install-deps.sh build", "make build", "make deb", "brisand --version"):
            self.assertIn(command, containerfile)
        with open(os.path.join(ROOT, ".containerignore")) as f:
            ignored = f.read().split()
        self.assertIn("build/", ignored)
        self.assertEqual(os.path.realpath(os.path.join(ROOT, ".dockerignore")),
                         os.path.realpath(os.path.join(ROOT, ".containerignore")))


if __name__ == "__main__":
    e.main()
