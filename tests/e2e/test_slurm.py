"""The Slurm recipe on a real Slurm: munged, slurmctld and slurmd of a
cluster of one node, started by the test in a scratch directory of its own
(its own munge key and socket, configuration, state and ports on the
loopback of a network namespace of its own) and stopped after it, also
when it fails. The shards go in as a job array and the merge as a job that
depends on it; the merged report and the flow files are those of a single
run."""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import e2e_util as e

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DEPLOY = os.path.join(ROOT, "deploy")
DAEMONS = ("munged", "slurmctld", "slurmd")
CLIENTS = ("sbatch", "sinfo", "scontrol", "scancel")
READY_SECONDS = 30
JOB_SECONDS = 60
STOP_SECONDS = 10
# Job states that are not yet an end.
UNFINISHED = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED", "RESIZING"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_with_the_test():
    """In the daemon, before it starts: a SIGTERM when the test process
    goes, however it goes (a ctest timeout kills it outright)."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGTERM)


def slurm_present():
    return all(shutil.which(name) for name in DAEMONS + CLIENTS)


def install_slurm():
    """As make check does for every test package: tools/install-deps.sh test
    (slurm-wlm and munge among its list), as root."""
    if not slurm_present() and os.geteuid() == 0:
        subprocess.run(["sh", os.path.join(ROOT, "tools", "install-deps.sh"), "test"],
                       capture_output=True, timeout=1200)
    return slurm_present()


class SingleNodeSlurm:
    """A cluster of one node. Every daemon runs in the foreground as a child
    of the test, so it is stopped by its own process, never by a name."""

    def __init__(self, test, top):
        self.test, self.top = test, top
        self.daemons = []
        self.jobs = []
        self.conf = os.path.join(top, "slurm.conf")
        self.env = dict(os.environ, SLURM_CONF=self.conf)

    def path(self, *names):
        return os.path.join(self.top, *names)

    def write_config(self):
        munge = self.path("munge")
        os.makedirs(munge, mode=0o700)
        for name in ("state", "spool", "logs"):
            os.mkdir(self.path(name))
        with open(os.path.join(munge, "munge.key"), "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(os.path.join(munge, "munge.key"), 0o400)
        host = socket.gethostname().split(".")[0]
        settings = {
            "ClusterName": "brisandtest", "SlurmctldHost": "%s(127.0.0.1)" % host,
            "SlurmUser": "root", "SlurmdUser": "root",
            "AuthType": "auth/munge", "CredType": "cred/munge",
            "AuthInfo": "socket=" + os.path.join(munge, "socket"),
            "StateSaveLocation": self.path("state"), "SlurmdSpoolDir": self.path("spool"),
            "SlurmctldPidFile": self.path("slurmctld.pid"), "SlurmdPidFile": self.path("slurmd.pid"),
            "SlurmctldLogFile": self.path("logs", "slurmctld.log"), "SlurmdLogFile": self.path("logs", "slurmd.log"),
            "ProctrackType": "proctrack/linuxproc", "TaskPlugin": "task/none", "MpiDefault": "none",
            "SelectType": "select/cons_tres", "SelectTypeParameters": "CR_Core", "ReturnToService": "2",
            "SlurmctldPort": str(free_port()), "SlurmdPort": str(free_port()),
            "JobAcctGatherType": "jobacct_gather/none", "AccountingStorageType": "accounting_storage/none",
            # The node as configured, whatever the machine has: the recipe asks
            # for 4 CPUs and 2 GiB a task.
            "SlurmdParameters": "config_overrides",
            "SchedulerParameters": "sched_interval=1",
        }
        with open(self.conf, "w") as f:
            for key, value in settings.items():
                f.write("%s=%s\n" % (key, value))
            f.write("NodeName=brisandnode NodeAddr=127.0.0.1 NodeHostname=%s CPUs=8 RealMemory=8192 "
                    "State=UNKNOWN\n" % host)
            f.write("PartitionName=debug Nodes=brisandnode Default=YES MaxTime=INFINITE State=UP\n")

    def start_daemon(self, name, command):
        log = open(self.path("logs", name + ".out"), "wb")
        proc = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=self.env,
                                preexec_fn=end_with_the_test)
        log.close()
        self.daemons.append((name, proc))

    def start(self):
        self.write_config()
        munge = self.path("munge")
        self.start_daemon("munged", ["munged", "--foreground", "--force",
                                     "--socket=" + os.path.join(munge, "socket"),
                                     "--key-file=" + os.path.join(munge, "munge.key"),
                                     "--log-file=" + os.path.join(munge, "munged.log"),
                                     "--pid-file=" + os.path.join(munge, "munged.pid"),
                                     "--seed-file=" + os.path.join(munge, "munged.seed")])
        self.wait_for(lambda: os.path.exists(os.path.join(munge, "socket")), "munged's socket")
        self.start_daemon("slurmctld", ["slurmctld", "-D", "-i", "-f", self.conf])
        self.start_daemon("slurmd", ["slurmd", "-D", "-N", "brisandnode", "-f", self.conf])
        self.wait_for(lambda: self.run("sinfo", "-h", "-o", "%T", check=False).strip() == "idle",
                      "the node idle in sinfo")

    def stop(self):
        """Cancels what was submitted, then stops every daemon this started."""
        if self.jobs and any(proc.poll() is None for _, proc in self.daemons):
            self.run("scancel", *self.jobs, check=False)
            deadline = time.monotonic() + STOP_SECONDS
            while time.monotonic() < deadline and any(self.unfinished(job) for job in self.jobs):
                time.sleep(0.2)
        for name, proc in reversed(self.daemons):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=STOP_SECONDS)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.daemons = []

    def log_tail(self):
        text = ""
        for name in sorted(os.listdir(self.path("logs"))):
            with open(self.path("logs", name), errors="replace") as f:
                text += "--- %s\n%s" % (name, "".join(f.readlines()[-15:]))
        return text

    def wait_for(self, condition, what, seconds=READY_SECONDS):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for name, proc in self.daemons:
                if proc.poll() is not None:
                    self.test.fail("%s ended (status %s) before %s:\n%s"
                                   % (name, proc.returncode, what, self.log_tail()))
            if condition():
                return
            time.sleep(0.2)
        self.test.fail("no %s after %d s:\n%s" % (what, seconds, self.log_tail()))

    def run(self, *command, check=True):
        proc = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=60)
        if check:
            self.test.assertEqual(proc.returncode, 0, "%s: %s" % (" ".join(command), proc.stderr))
        return proc.stdout

    def submit(self, *arguments):
        job = self.run("sbatch", "--parsable", *arguments).strip().split(";")[0]
        self.jobs.append(job)
        return job

    def states(self, job):
        """{task or job id: (state, reason)} of a job or of every task of an array."""
        out = self.run("scontrol", "-o", "show", "job", job, check=False)
        states = {}
        for line in out.splitlines():
            fields = dict(word.split("=", 1) for word in line.split() if "=" in word)
            task = fields.get("ArrayTaskId", fields.get("JobId"))
            states[task] = (fields.get("JobState"), fields.get("Reason"))
        return states

    def unfinished(self, job):
        return any(state in UNFINISHED for state, _ in self.states(job).values())


@unittest.skipIf(os.environ.get("BRISAND_SANITIZED"), "the recipe, not memory: run by the plain build's suite")
class SlurmRecipe(e.TempDirTestCase):
    captures = ("http4-small.pcap", "http6.pcap")

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("a Slurm of its own needs root (slurmd runs the jobs as any user)")
        if not install_slurm():
            raise unittest.SkipTest("slurm-wlm and munge are not installed and could not be")
        if not os.environ.get(NAMESPACE_MARK):
            raise unittest.SkipTest("no network namespace (unshare -n) for the daemons' ports")
        # One cluster for the class, stopped however the tests end.
        cls.top = tempfile.mkdtemp(prefix="brisand_slurm_")
        cls.cluster = SingleNodeSlurm(unittest.TestCase(), cls.top)
        try:
            cls.cluster.start()
        except BaseException:
            cls.cluster.stop()
            shutil.rmtree(cls.top, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()
        shutil.rmtree(cls.top, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.cluster.test = self
        os.chmod(self.tmp, 0o755)

    def prepare(self, name):
        """The captures, and one run's files as WORKDIR/single (written as
        "out", the name the shards write into, so the records agree)."""
        workdir = self.path(name)
        os.makedirs(os.path.join(workdir, "captures"))
        os.mkdir(os.path.join(workdir, "logs"))
        for capture in self.captures:
            shutil.copy(e.data(capture), os.path.join(workdir, "captures", capture))
        args = ["-a", "-o", "out"]
        for capture in self.captures:
            args += ["-r", os.path.join(workdir, "captures", capture)]
        status, _, err = e.run(args, cwd=workdir)
        self.assertEqual(status, 0, err)
        os.rename(os.path.join(workdir, "out"), os.path.join(workdir, "single"))
        return workdir

    def submit_recipe(self, workdir, array, shards):
        """The README's two sbatch lines: the array, then the merge after it."""
        exported = "ALL,CAPTURES=%s/captures/*,OUT=out,BRISAND_OPTIONS=-a,BRISAND=%s" % (workdir, e.BINARY)
        shards_job = self.cluster.submit("--array=" + array, "--export=" + exported, "--chdir=" + workdir,
                                         "--output=" + os.path.join(workdir, "logs", "shard-%a.log"),
                                         os.path.join(DEPLOY, "slurm-shards.sbatch"))
        merge_job = self.cluster.submit("--dependency=afterok:" + shards_job,
                                        "--export=ALL,OUT=out,SHARDS=%d,BRISAND=%s" % (shards, e.BINARY),
                                        "--chdir=" + workdir, "--output=" + os.path.join(workdir, "logs", "merge.log"),
                                        os.path.join(DEPLOY, "slurm-merge.sbatch"))
        return shards_job, merge_job

    def logs(self, workdir):
        text = ""
        for name in sorted(os.listdir(os.path.join(workdir, "logs"))):
            with open(os.path.join(workdir, "logs", name), errors="replace") as f:
                text += "--- %s\n%s" % (name, f.read()[-1000:])
        return text

    def test_arrays_of_ranges_and_steps_make_one_run(self):
        cases = [("0-2", 3), ("1-4", 4), ("0-4:2", 3)]
        for array, shards in cases:
            with self.subTest(array=array):
                workdir = self.prepare("array-" + array.replace(":", "by"))
                shards_job, merge_job = self.submit_recipe(workdir, array, shards)
                self.cluster.wait_for(lambda: not self.cluster.unfinished(merge_job), "the merge's end",
                                      JOB_SECONDS)
                tasks = self.cluster.states(shards_job)
                self.assertEqual(sorted(state for state, _ in tasks.values()), ["COMPLETED"] * shards,
                                 self.logs(workdir))
                self.assertEqual(list(self.cluster.states(merge_job).values()), [("COMPLETED", "None")],
                                 self.logs(workdir))
                reports = sorted(n for n in os.listdir(os.path.join(workdir, "out")) if n.startswith("report."))
                self.assertEqual(reports, ["report.%d-of-%d.xml" % (k, shards) for k in range(shards)] +
                                 ["report.xml"])
                diff = subprocess.run(["diff", "-r", "-x", "report*.xml", os.path.join(workdir, "single"),
                                       os.path.join(workdir, "out")], capture_output=True, text=True)
                self.assertEqual(diff.returncode, 0, diff.stdout[:1000])
                self.assertEqual(e.normalised_report(os.path.join(workdir, "single", "report.xml")),
                                 e.normalised_report(os.path.join(workdir, "out", "report.xml")))

    def test_an_array_given_as_a_list_is_refused_and_nothing_merged(self):
        workdir = self.prepare("list")
        shards_job, merge_job = self.submit_recipe(workdir, "1,3,5", 3)
        self.cluster.wait_for(lambda: not self.cluster.unfinished(shards_job), "the tasks' end", JOB_SECONDS)
        self.assertEqual(sorted(state for state, _ in self.cluster.states(shards_job).values()), ["FAILED"] * 3)
        for task in (1, 3, 5):
            with open(os.path.join(workdir, "logs", "shard-%d.log" % task)) as f:
                self.assertEqual(f.read(), "brisand-shard: the array's 3 tasks are not every id from 1 to 5 by 1: "
                                           "give --array=A-B or A-B:S, not a list (task %d, shard not run)\n" % task)
        # The merge waits on a dependency that can no longer be met.
        self.cluster.wait_for(lambda: list(self.cluster.states(merge_job).values()) ==
                              [("PENDING", "DependencyNeverSatisfied")], "the merge held", JOB_SECONDS)
        self.assertFalse(os.path.exists(os.path.join(workdir, "out")))


NAMESPACE_MARK = "BRISAND_SLURM_NAMESPACE"


def in_a_namespace_of_its_own():
    """Runs this script again inside a fresh network namespace, its loopback
    up, so the daemons' ports are seen by nothing else on the machine; the
    namespace goes with the process. Returns only where that cannot be
    done (not root, no namespaces): the tests then skip and say why."""
    if os.environ.get(NAMESPACE_MARK) or os.geteuid() != 0 or not slurm_present() and not install_slurm():
        return
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        return
    os.environ[NAMESPACE_MARK] = "1"
    sys.stdout.flush()
    # Slurm finds the address to listen on through getaddrinfo with
    # AI_ADDRCONFIG, which counts no loopback address: a second address on
    # lo, in this namespace alone, gives it one.
    set_up = 'ip link set lo up && ip addr add 10.254.0.1/32 dev lo && exec "$@"'
    os.execvp("unshare", ["unshare", "-n", "sh", "-c", set_up, "sh", sys.executable, os.path.abspath(__file__)] +
              sys.argv[1:])


if __name__ == "__main__":
    in_a_namespace_of_its_own()
    e.main()
