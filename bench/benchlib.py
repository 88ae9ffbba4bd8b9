"""What the Python benchmarks under bench/ share: starting and stopping the programs of a run,
network namespaces, the run's directory, the clean-up on every way out, and the pieces of
their reports (the machine, the commit, tables).

A benchmark imports it through its path and names itself for the log lines:

  sys.dont_write_bytecode = True   # before the import: no __pycache__ in the shared tree
  sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
  import benchlib
  benchlib.NAME = "fleet"
"""

import sys
sys.dont_write_bytecode = True  # no __pycache__ beside the scripts in the shared tree

import contextlib  # noqa: E402
import csv  # noqa: E402
import ctypes  # noqa: E402
import os  # noqa: E402
import platform  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# The word the log lines start with ("fleet: ..."): the benchmark that runs sets it.
NAME = "bench"


class BenchError(Exception):
    pass


class Stop(BaseException):
    """Raised from a signal handler so that the clean-up in `finally` runs."""


def log(msg):
    print(NAME + ": " + msg, file=sys.stderr, flush=True)


# ---- signals ----------------------------------------------------------------------------

def _raise_stop(sig, _frame):
    raise Stop("signal %d" % sig)


def handle_stop_signals(action=_raise_stop):
    """SIGINT, SIGTERM and SIGHUP raise Stop (by default), or get ACTION: signal.SIG_IGN
    during the clean-up, so that a second Ctrl-C cannot cut it short; signal.SIG_DFL after."""
    for sig in STOP_SIGNALS:
        signal.signal(sig, action)


def clean_up(*steps):
    """Runs every step of a clean-up in turn, each one even when a step before it raised, with
    the stop signals ignored."""
    handle_stop_signals(signal.SIG_IGN)

    def run_from(i):
        if i < len(steps):
            try:
                steps[i]()
            finally:
                run_from(i + 1)
    run_from(0)


@contextlib.contextmanager
def guarded_run(failures, *steps):
    """The frame of a run: a Stop (a signal) or a failure of the run inside it is logged and
    kept in FAILURES instead of raised; then, however it ended, clean_up(*STEPS)."""
    try:
        yield
    except Stop as e:
        log("stopped by " + str(e))
        failures.append("stopped by " + str(e))
    except (BenchError, subprocess.SubprocessError, OSError) as e:
        log("failed: %s" % e)
        failures.append(str(e))
    finally:
        clean_up(*steps)


# ---- small helpers ----------------------------------------------------------------------

def run(argv, check=True):
    """Runs ARGV to its end, its output kept; a failure raises BenchError with CHECK."""
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise BenchError("%s failed (%d): %s" % (" ".join(argv), r.returncode,
                                                 r.stderr.strip()))
    return r


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_until(cond, limit, what):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.02)
    if not cond():
        raise BenchError("timed out waiting for " + what)


def is_mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def write_csv(path, fields, rows):
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        for r in rows:
            w.writerow(r)


# ---- configurations and keys ------------------------------------------------------------

def fill(template, out_path, templates="", **values):
    """Writes TEMPLATE (a path, or a name in the directory TEMPLATES) to OUT_PATH with every
    @KEY@ replaced by its value; a placeholder left outside a comment is an error."""
    with open(os.path.join(templates, template)) as f:
        text = f.read()
    for k, v in values.items():
        text = text.replace("@" + k + "@", str(v))
    if "@" in "".join(l for l in text.splitlines() if not l.lstrip().startswith("#")):
        raise BenchError("unfilled placeholder in " + template)
    with open(out_path, "w") as f:
        f.write(text)
    return out_path


def make_keys(corvex, wd, env):
    """Key pairs for a SERVER and a SLAVE node in WD/keys, the SLAVE's public key listed in
    WD/clients; returns the CORVEX lines of each node's configuration."""
    keys, clients = os.path.join(wd, "keys"), os.path.join(wd, "clients")
    os.makedirs(keys, mode=0o700)
    os.makedirs(clients)
    for name in ("server", "slave"):
        subprocess.run([corvex, "-k", os.path.join(keys, name)], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    os.rename(os.path.join(keys, "slave.pub"), os.path.join(clients, "slave.pub"))
    return ("CURVE_SECRET = %s/server.key\nCURVE_CLIENTS = %s" % (keys, clients),
            "CURVE_SECRET = %s/slave.key\nCURVE_SERVER_KEY = %s/server.pub" % (keys, keys))


def check_conf(corvex, conf):
    """corvex -t must take the node configuration CONF."""
    r = run([corvex, "-t", "-conf", conf], check=False)
    if r.returncode != 0:
        raise BenchError("corvex -t refuses %s: %s" % (conf, (r.stderr + r.stdout).strip()))


# ---- processes --------------------------------------------------------------------------

def program_env(build):
    """The environment of the tree's programs: BUILD/lib first on the library path, and no
    debug settings of the caller's shell."""
    env = dict(os.environ)
    lib = os.path.join(build, "lib")
    env["LD_LIBRARY_PATH"] = lib + (":" + env["LD_LIBRARY_PATH"]
                                    if env.get("LD_LIBRARY_PATH") else "")
    env.pop("TFSDBGMODE", None)
    env.pop("TFSDBGFILE", None)
    return env


def die_with_parent():
    # The started daemons get SIGTERM when this driver dies without cleaning up.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def proc_cpu(pid):
    """(total cpu seconds, [(thread name, seconds)]) of a live process, or None."""
    def ticks(stat_path):
        with open(stat_path) as f:
            data = f.read()
        rest = data[data.rindex(")") + 2:].split()
        return int(rest[11]) + int(rest[12])  # utime, stime
    try:
        total = ticks("/proc/%d/stat" % pid) / CLK_TCK
        threads = []
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                    name = f.read().strip()
                threads.append(("%s/%s" % (name, tid),
                                ticks("/proc/%d/task/%s/stat" % (pid, tid)) / CLK_TCK))
            except OSError:
                pass
        return total, threads
    except OSError:
        return None


def in_netns(ns, argv):
    """ARGV run in the network namespace NS only: nsenter enters it and then runs the program
    itself (same pid, so its CPU time is read from /proc directly), and the FUSE mounts stay
    visible to the writers and to this driver."""
    return ["nsenter", "--net=/run/netns/" + ns, "--"] + argv


def start_in_netns(ns, argv, log_path, env, cwd):
    """Starts ARGV in the network namespace NS, its output appended to LOG_PATH."""
    with open(log_path, "ab") as logf:
        return subprocess.Popen(in_netns(ns, argv), stdin=subprocess.DEVNULL, stdout=logf,
                                stderr=logf, env=env, preexec_fn=die_with_parent, cwd=cwd)


def stop_processes(procs, wait=10, together=False):
    """Stops every (name, Popen, signal) of PROCS that still runs: its signal, then up to WAIT
    seconds to end, or it is killed. One after another in the order given; with TOGETHER all
    are signalled first and then waited for, so that a stop takes seconds."""
    def reap(name, p, sig):
        try:
            p.wait(wait)
        except subprocess.TimeoutExpired:
            log("%s did not stop on signal %d; killing it" % (name, sig))
            p.kill()
            p.wait()
    if together:
        live = [x for x in procs if x[1].poll() is None]
        for _, p, sig in live:
            p.send_signal(sig)
        for x in live:
            reap(*x)
        return
    for name, p, sig in procs:
        if p.poll() is None:
            p.send_signal(sig)
            reap(name, p, sig)


def stop_tidefs(procs, limit=20):
    """tidefs sends what it holds and unmounts on SIGTERM: every (name, Popen) of PROCS that
    still runs gets it at once, and LIMIT seconds in all to end, or it is killed."""
    live = [(name, p) for name, p in procs if p.poll() is None]
    for _, p in live:
        p.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + limit
    for name, p in live:
        try:
            p.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            log("%s did not stop on SIGTERM in %d s; killing it" % (name, limit))
            p.kill()
            p.wait()


def unmount(mnt):
    """fusermount, then a lazy unmount, for a mount its client left behind."""
    for argv in (["fusermount", "-u", mnt], ["fusermount", "-uz", mnt]):
        if not is_mounted(mnt):
            break
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.2)
    if is_mounted(mnt):
        log("could not unmount " + mnt)


class Started:
    """Processes and mounts started for one system, stopped in reverse order."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.procs = []   # (name, Popen, stop signal)
        self.mounts = []  # (mount point, owning Popen)

    def start(self, name, argv, stop_sig=signal.SIGTERM, env=None):
        logf = open(os.path.join(self.workdir, name + ".log"), "ab")
        log("start %s: %s" % (name, " ".join(argv)))
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=logf, stderr=logf,
                             env=env, preexec_fn=die_with_parent, cwd=self.workdir)
        logf.close()
        self.procs.append((name, p, stop_sig))
        return p

    def check_alive(self):
        for name, p, _ in self.procs:
            if p.poll() is not None:
                raise BenchError("%s ended early with status %s (log: %s)" % (
                    name, p.returncode, os.path.join(self.workdir, name + ".log")))

    def cpu_snapshot(self):
        snap = {}
        for name, p, _ in self.procs:
            c = proc_cpu(p.pid)
            if c is not None:
                snap[name] = c
        return snap

    def stop_all(self):
        for mnt, owner in reversed(self.mounts):
            # The client's own orderly stop (SIGTERM: send what is buffered, then unmount);
            # fusermount and a lazy unmount only when that did not end it.
            if owner.poll() is None:
                owner.send_signal(signal.SIGTERM)
                try:
                    owner.wait(20)
                except subprocess.TimeoutExpired:
                    pass
            unmount(mnt)
        self.mounts = []
        stop_processes(reversed(self.procs))
        self.procs = []


# ---- network namespaces and the run's directory -----------------------------------------

class Namespaces:
    """The network namespaces of one run, deleted again in the reverse order."""

    def __init__(self):
        self.names = []

    def add(self, name):
        run(["ip", "netns", "add", name])
        self.names.append(name)
        run(["ip", "-n", name, "link", "set", "lo", "up"])

    def delete(self):
        for name in reversed(self.names):
            r = run(["ip", "netns", "delete", name], check=False)
            if r.returncode != 0:
                log("could not delete namespace %s: %s" % (name, r.stderr.strip()))
        self.names = []


def make_run_dir(prefix):
    """/tmp/PREFIX.PID.XXXXXX with logs/ in it: the driver's pid in the name lets a later run
    clear it away after a SIGKILL (sweep_stale)."""
    wd = tempfile.mkdtemp(prefix="%s.%d." % (prefix, os.getpid()), dir="/tmp")
    os.makedirs(os.path.join(wd, "logs"))
    return wd


def close_run_dir(wd, out, keep, mounts):
    """Copies the run's logs to OUT/logs; keeps WD with KEEP, else removes it unless one of
    MOUNTS is still mounted below it."""
    for f in os.listdir(os.path.join(wd, "logs")):
        shutil.copy(os.path.join(wd, "logs", f), os.path.join(out, "logs"))
    if keep:
        log("kept " + wd)
    elif not any(is_mounted(m) for m in mounts):
        shutil.rmtree(wd, ignore_errors=True)


def sweep_stale(prefix):
    """Namespaces and run directories of an earlier run whose driver is gone (killed with
    SIGKILL): both carry the driver's pid after PREFIX."""
    r = run(["ip", "netns", "list"], check=False)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(prefix):
            continue
        digits = name[len(prefix):].split("-")[0]
        if digits.isdigit() and int(digits) != os.getpid() and \
                not os.path.exists("/proc/%s" % digits):
            log("deleting namespace %s left by an earlier run" % name)
            run(["ip", "netns", "delete", name], check=False)
    # A run directory whose driver is gone and below which nothing is mounted any more (its
    # tidefs ended with the driver) goes.
    with open("/proc/self/mountinfo") as f:
        mounted = [line.split()[4] for line in f]
    for entry in os.listdir("/tmp"):
        parts = entry.split(".")
        if len(parts) != 3 or parts[0] != prefix or not parts[1].isdigit():
            continue
        path = os.path.join("/tmp", entry)
        if int(parts[1]) == os.getpid() or os.path.exists("/proc/" + parts[1]):
            continue
        if any(m == path or m.startswith(path + "/") for m in mounted):
            log("%s of an earlier run still has a mount below it; left alone" % path)
            continue
        log("removing %s left by an earlier run" % path)
        shutil.rmtree(path, ignore_errors=True)


def keep_logs(workdir, logdir, keep):
    """Copies the programs' logs (WORKDIR/*.log, not the measured files) to LOGDIR; keeps
    WORKDIR with KEEP, else removes it."""
    os.makedirs(logdir, exist_ok=True)
    for f in os.listdir(workdir):
        path = os.path.join(workdir, f)
        if f.endswith(".log") and os.path.isfile(path) and \
                not f.startswith(("rsyslog-", "client-output")):
            shutil.copy(path, logdir)
    if keep:
        log("kept " + workdir)
    else:
        shutil.rmtree(workdir, ignore_errors=True)


# ---- reports ----------------------------------------------------------------------------

def git_output(args, cwd):
    try:
        return subprocess.run(["git"] + args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, cwd=cwd).stdout.strip()
    except OSError:
        return ""


def tree_commit(cwd, changed=" (work tree has changes)", unknown=""):
    """The short commit of the work tree at CWD (the current directory with None), UNKNOWN when
    git cannot tell, with CHANGED after it when tracked files have changes."""
    commit = git_output(["rev-parse", "--short", "HEAD"], cwd) or unknown
    return commit + (changed if git_output(["status", "--porcelain", "--untracked-files=no"], cwd)
                     else "")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def memory_kib():
    """MemTotal in KiB, 0 when it cannot be read."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return 0


def os_name():
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    return "unknown"


def cores():
    info = {}
    try:
        out = subprocess.run(["lscpu"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True).stdout
        for line in out.splitlines():
            k, _, v = line.partition(":")
            info[k.strip()] = v.strip()
    except OSError:
        pass
    text = "%d logical CPUs" % os.cpu_count()
    if "Core(s) per socket" in info and "Socket(s)" in info:
        text += " (%s socket(s) x %s cores, %s thread(s) per core)" % (
            info["Socket(s)"], info["Core(s) per socket"], info.get("Thread(s) per core", "?"))
    return text


def machine_rows():
    """The machine's rows of a report's table: CPU model, cores, memory, kernel, system."""
    return [
        ("CPU model", cpu_model()),
        ("cores", cores()),
        ("memory", "%.1f GiB" % (memory_kib() / 1048576.0)),
        ("kernel", platform.release()),
        ("system", os_name()),
    ]


def table(rows):
    """A Markdown table of two columns without headings, a line per (key, value) of ROWS."""
    return ["| | |", "|---|---|"] + ["| %s | %s |" % (k, v) for k, v in rows]


def text_from(path, mark):
    """The text of the file PATH from MARK on (MARK included), or None when the file cannot be
    read or has no MARK: the part of a report written by hand, kept when the rest is written
    again."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    i = text.find(mark)
    return text[i:] if i >= 0 else None
