#!/usr/bin/python3
"""Resident memory of every process of a one-host pipeline, under the loads that hold memory.

The pipeline is the one users run, on loopback: writer -> tidefs (a directory rule that
transfers) -> corvex SLAVE node (spool on disk) -> TCP with CURVE -> corvex SERVER node ->
tidefssvr -> one output file. The nodes' key pairs are made for the run with corvex -k, as the
pipeline benchmark does (the helpers both use are in bench/benchlib.py).

Phases, one after another, every process's /proc/PID/status (VmRSS, VmHWM, RssAnon, RssFile,
RssShmem) and open descriptors sampled every --interval seconds throughout:

  files   --files files opened in the mount's directory rule and kept open (each has its own
          output file and store entry), a few lines written into every one; waits until all
          of them have arrived at tidefssvr's file.
  fill    the SERVER node stopped; lines written (--fill-per-write lines per write, default 1,
          so that the spool holds the most records; round the open files) until
          the SLAVE's spool holds SPOOL_SIZE bytes and the writes wait. Held a while full.
  drain   the SERVER node started again; waits until every line has arrived and the spool
          is empty.
  stream  --minutes minutes of one-line writes at --rate lines per second, round the open
          files; then waits until every line has arrived (the count of lost lines is kept).

  memory_bench.py --build DIR [--out DIR] [--report MD] [--minutes 10] [--files 1000]
                  [--rate 2000] [--interval 2] [--spool-size 256M] [--heaptrack NAMES]

Writes to --out: samples.csv (one row per process and sample), phases.csv (when each phase
began and ended, with its line counts) and every started program's log. With --report, the
report (memory_report.py) is written there. With --heaptrack tidefs,corvex-slave,... those
processes run with heaptrack's preload library from their start; their recordings
(heaptrack.NAME.gz) and heaptrack_print's peak and leak listings (heaptrack.NAME.txt) are
left in --out. Their resident figures then include heaptrack's own, so such a run is for the
allocation sites, not for the report's figures.
Everything started is stopped, and the mount unmounted, on every exit path.
"""

import sys
sys.dont_write_bytecode = True  # no __pycache__ beside the scripts in the shared tree

import argparse  # noqa: E402
import os  # noqa: E402
import resource  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import urllib.request  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import benchlib  # noqa: E402  (fill, make_keys, Started, wait_until, ...)
import memory_report  # noqa: E402

benchlib.NAME = "memory"
PIPELINE = os.path.join(HERE, "..", "pipeline")  # its tidefssvr.ini.in serves here too

PROCESSES = ["tidefs", "corvex-slave", "corvex-server", "tidefssvr"]
STATUS_KEYS = ["VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem"]
SAMPLE_FIELDS = ["t", "phase", "process", "pid"] + [k + "_kib" for k in STATUS_KEYS] + \
    ["threads", "fds", "spool_bytes", "lines_sent", "lines_arrived"]
PHASE_FIELDS = ["phase", "start_s", "end_s", "lines_sent", "lines_arrived", "note"]
HEAPTRACK_DIR = "/usr/lib/heaptrack"


log = benchlib.log


def parse_size(text):
    mult = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    t = text.strip().upper()
    if t and t[-1] in mult:
        return int(t[:-1]) * mult[t[-1]]
    return int(t)


def proc_status(pid):
    """{key: KiB} of the status keys, plus 'fds', or None for a process that is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            text = f.read()
        fds = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None
    out = {"fds": fds}
    for line in text.splitlines():
        k, _, v = line.partition(":")
        if k in STATUS_KEYS:
            out[k] = int(v.split()[0])
        elif k == "Threads":
            out["threads"] = int(v)
    return out


class Lines:
    """Numbered lines of a fixed size, so that the bytes at the far end count the lines."""

    def __init__(self, size):
        self.size = size
        self.sent = 0
        self.lock = threading.Lock()   # the fill's writer threads number lines together

    def make(self, file_no, count):
        # One buffer of COUNT lines for one write; the number makes every line distinct.
        with self.lock:
            first = self.sent
            self.sent += count
        out = []
        for k in range(first, first + count):
            head = "f%04d %010d " % (file_no, k)
            out.append(head + "x" * (self.size - len(head) - 1) + "\n")
        return "".join(out).encode()


class Bench:
    def __init__(self, args):
        self.args = args
        self.wd = tempfile.mkdtemp(prefix="tfsmem.")
        self.s = benchlib.Started(self.wd)
        self.procs = {}          # name -> the Popen running now
        self.phase = "start"
        self.t0 = time.monotonic()
        self.lines = Lines(args.line_size)
        self.fds = []
        self.spool_bytes = 0
        self.samples = []
        self.phases = []
        self.lock = threading.Lock()  # the sampler and the phases share samples and phase
        self.stop_sampling = threading.Event()
        self.env = benchlib.program_env(args.build)

    # ---- processes ----------------------------------------------------------------------

    def bin(self, name):
        return os.path.join(self.args.build, "bin", name)

    def start(self, name, argv, stop_sig=signal.SIGTERM):
        env = dict(self.env)
        if name in self.args.heaptrack:
            # The preload library itself, writing its raw trace to a file: the process keeps
            # its own pid (sampled and signalled as without heaptrack); the trace is
            # interpreted after the run.
            n = sum(1 for x in os.listdir(self.args.out) if x.startswith("heaptrack.%s." % name))
            env["LD_PRELOAD"] = os.path.join(HEAPTRACK_DIR, "libheaptrack_preload.so")
            env["DUMP_HEAPTRACK_OUTPUT"] = os.path.join(
                self.args.out, "heaptrack.%s.%d.raw" % (name, n))
        p = self.s.start(name, argv, stop_sig=stop_sig, env=env)
        self.procs[name] = p
        return p

    def start_server_node(self):
        self.start("corvex-server", [self.bin("corvex"), "-conf", self.server_conf])
        benchlib.wait_until(lambda: benchlib.port_open(self.port), 30,
                            "corvex SERVER node on port %d" % self.port)

    def stop_server_node(self):
        p = self.procs["corvex-server"]
        p.send_signal(signal.SIGTERM)
        p.wait(30)
        # Stopped on purpose: no longer a process whose end fails the run.
        self.s.procs = [x for x in self.s.procs if x[1] is not p]
        del self.procs["corvex-server"]

    def setup(self):
        a, wd = self.args, self.wd
        self.port = benchlib.free_port()
        self.metrics_port = benchlib.free_port()
        server_keys, slave_keys = benchlib.make_keys(self.bin("corvex"), wd, self.env)
        self.client_conf = benchlib.fill(os.path.join(HERE, "memory-client.ini.in"),
                                         os.path.join(wd, "client.ini"), WORKDIR=wd,
                                         PORT=self.port, SPOOL_SIZE=a.spool_size,
                                         METRICS="127.0.0.1:%d" % self.metrics_port,
                                         CURVE=slave_keys)
        self.server_conf = benchlib.fill("tidefssvr.ini.in", os.path.join(wd, "server.ini"),
                                         templates=PIPELINE, WORKDIR=wd, PORT=self.port,
                                         CURVE=server_keys)
        self.out = os.path.join(wd, "server-out", "unify.log")
        self.start_server_node()
        self.start("tidefssvr", [self.bin("tidefssvr"), "-conf", self.server_conf, "-d", "err"],
                   stop_sig=signal.SIGHUP)
        benchlib.wait_until(lambda: os.path.exists(self.out), 30, "tidefssvr's output file")
        self.start("corvex-slave", [self.bin("corvex"), "-conf", self.client_conf])
        benchlib.wait_until(lambda: os.path.exists(os.path.join(wd, "slave.sock")), 30,
                            "corvex SLAVE node's local socket")
        benchlib.wait_until(lambda: benchlib.port_open(self.metrics_port), 30,
                            "the SLAVE node's METRICS")
        self.mnt = os.path.join(wd, "mnt")
        os.makedirs(self.mnt)
        p = self.start("tidefs", [self.bin("tidefs"), self.mnt, "-f", "-o",
                                  "conf=" + self.client_conf, "-o", "dbglevel=err"])
        self.s.mounts.append((self.mnt, p))
        benchlib.wait_until(lambda: p.poll() is not None or (
            benchlib.is_mounted(self.mnt) and os.path.isdir(os.path.join(self.mnt, "many"))),
            30, "the tidefs mount")
        self.s.check_alive()

    # ---- observation --------------------------------------------------------------------

    def read_spool(self):
        url = "http://127.0.0.1:%d/metrics" % self.metrics_port
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                text = r.read().decode()
        except OSError:
            return self.spool_bytes
        for line in text.splitlines():
            if line.startswith("corvex_spool_bytes"):
                self.spool_bytes = int(float(line.split()[-1]))
        return self.spool_bytes

    def arrived(self):
        try:
            return os.path.getsize(self.out) // self.args.line_size
        except OSError:
            return 0

    def sample(self):
        t = time.monotonic() - self.t0
        spool, arrived = self.read_spool(), self.arrived()
        rows = []
        for name in PROCESSES:
            p = self.procs.get(name)
            st = proc_status(p.pid) if p is not None and p.poll() is None else None
            if st is None:
                continue
            row = {"t": "%.1f" % t, "phase": self.phase, "process": name, "pid": p.pid,
                   "fds": st["fds"], "threads": st.get("threads", 0), "spool_bytes": spool,
                   "lines_sent": self.lines.sent,
                   "lines_arrived": arrived}
            for k in STATUS_KEYS:
                row[k + "_kib"] = st.get(k, 0)
            rows.append(row)
        with self.lock:
            self.samples.extend(rows)

    def sampler(self):
        while not self.stop_sampling.is_set():
            self.sample()
            self.stop_sampling.wait(self.args.interval)

    def begin(self, phase):
        with self.lock:
            self.phase = phase
            self.phases.append({"phase": phase, "start_s": "%.1f" % (time.monotonic() - self.t0)})
        log("phase " + phase)
        self.sample()

    def end(self, note=""):
        self.sample()
        self.phases[-1].update(end_s="%.1f" % (time.monotonic() - self.t0),
                               lines_sent=self.lines.sent, lines_arrived=self.arrived(),
                               note=note)

    def wait_arrival(self, limit, what):
        want = self.lines.sent
        last, last_t = -1, time.monotonic()
        while True:
            got = self.arrived()
            if got >= want:
                return
            if got != last:
                last, last_t = got, time.monotonic()
            elif time.monotonic() - last_t > limit:
                self.s.check_alive()
                raise benchlib.BenchError("%s: %d of %d lines arrived, none for %d s" % (
                    what, got, want, limit))
            time.sleep(0.2)

    # ---- phases -------------------------------------------------------------------------

    def phase_files(self):
        self.begin("files")
        d = os.path.join(self.mnt, "many")
        for i in range(self.args.files):
            self.fds.append(os.open(os.path.join(d, "f%04d.log" % i),
                                    os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644))
        for _ in range(self.args.lines_per_file):
            for i, fd in enumerate(self.fds):
                os.write(fd, self.lines.make(i, 1))
        self.wait_arrival(60, "lines into the open files")
        outs = len(os.listdir(os.path.join(self.wd, "client-out")))
        # Held a few samples long with every file open and idle.
        time.sleep(3 * self.args.interval)
        self.end("%d files open, %d client output files" % (len(self.fds), outs))

    def phase_fill(self):
        self.begin("fill")
        self.stop_server_node()
        size = self.args.spool_bytes
        stop = threading.Event()

        per_write, writers = self.args.fill_per_write, self.args.fill_writers

        def writer(first):
            # Each writer goes round its own share of the files.
            mine = list(range(first, len(self.fds), writers))
            i = 0
            try:
                while not stop.is_set():
                    n = mine[i % len(mine)]
                    # A full spool makes this write wait until the SERVER node is back.
                    os.write(self.fds[n], self.lines.make(n, per_write))
                    i += 1
            except OSError as e:
                # The run failed elsewhere and closed the files; the main thread reports it.
                log("fill writer stopped: %s" % e)
        ths = [threading.Thread(target=writer, args=(k,), daemon=True) for k in range(writers)]
        for th in ths:
            th.start()
        last, last_t, began = -1, time.monotonic(), time.monotonic()
        while True:
            time.sleep(0.5)
            b = self.read_spool()
            if b != last:
                last, last_t = b, time.monotonic()
            elif b >= 0.9 * size and time.monotonic() - last_t > 5:
                break
            if time.monotonic() - began > self.args.fill_limit:
                raise benchlib.BenchError("the spool held %d of %d bytes after %d s" % (
                    b, size, self.args.fill_limit))
            self.s.check_alive()
        stop.set()
        self.phase = "full"
        log("spool full: %d bytes (SPOOL_SIZE %d); writes wait" % (last, size))
        # Held full, the writes waiting, for a few samples.
        time.sleep(5 * self.args.interval)
        self.end("spool %d bytes of %d, written %d line(s) at a time by %d writer(s)" % (
            last, size, per_write, writers))
        return ths

    def phase_drain(self, writers):
        self.begin("drain")
        self.start_server_node()
        for th in writers:
            th.join(120)
        if any(th.is_alive() for th in writers):
            raise benchlib.BenchError("a write into the mount still waits 120 s after the "
                                      "SERVER node came back")
        self.wait_arrival(120, "the spool's lines")
        benchlib.wait_until(lambda: self.read_spool() == 0, 60, "an empty spool")
        self.end()

    def phase_stream(self):
        self.begin("stream")
        rate, n = self.args.rate, len(self.fds)
        tick = 0.01
        began = time.monotonic()
        end = began + 60 * self.args.minutes
        due, k = 0.0, 0
        while True:
            now = time.monotonic()
            if now >= end:
                break
            # One-line writes, paced to the rate whatever each write takes.
            due = (now - began) * rate
            while k < due:
                os.write(self.fds[k % n], self.lines.make(k % n, 1))
                k += 1
            time.sleep(tick)
        self.wait_arrival(120, "the stream's lines")
        lost = self.lines.sent - self.arrived()
        self.end("%d lines in %.0f s, %d lost" % (k, time.monotonic() - began, lost))

    def run(self):
        self.setup()
        th = threading.Thread(target=self.sampler, daemon=True)
        th.start()
        try:
            self.phase_files()
            writer = self.phase_fill()
            self.phase_drain(writer)
            self.phase_stream()
            self.begin("end")
            time.sleep(2 * self.args.interval)
            self.end()
        finally:
            self.stop_sampling.set()
            th.join(10)

    def stop(self):
        for fd in self.fds:
            try:
                os.close(fd)
            except OSError:
                pass
        self.fds = []
        self.s.stop_all()


def heaptrack_results(out):
    """Interprets every raw trace in OUT and lists its peaks and leaks beside it."""
    for f in sorted(os.listdir(out)):
        if not f.endswith(".raw"):
            continue
        raw = os.path.join(out, f)
        gz = raw[:-len(".raw")] + ".gz"
        with open(raw, "rb") as src, open(gz, "wb") as dst:
            interp = subprocess.Popen([os.path.join(HEAPTRACK_DIR, "libexec", "heaptrack_interpret")],
                                      stdin=src, stdout=subprocess.PIPE)
            subprocess.run(["gzip", "-c"], stdin=interp.stdout, stdout=dst, check=True)
            interp.stdout.close()
            interp.wait()
        os.remove(raw)
        with open(gz[:-3] + ".txt", "w") as txt:
            subprocess.run(["heaptrack_print", "-f", gz, "--print-peaks", "1",
                            "--print-leaks", "1", "--print-allocators", "0",
                            "--print-temporary", "0", "--peak-limit", "25",
                            "--sub-peak-limit", "8"], stdout=txt, stderr=subprocess.STDOUT)
        log("heaptrack: " + gz[:-3] + ".txt")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="build directory with bin/ and lib/")
    ap.add_argument("--out", default=None, help="directory for the samples and logs "
                    "(default: a new one under /tmp)")
    ap.add_argument("--report", help="write the report (MEMORY.md) here")
    ap.add_argument("--minutes", type=float, default=10, help="length of the stream")
    ap.add_argument("--files", type=int, default=1000, help="files kept open in the mount")
    ap.add_argument("--lines-per-file", type=int, default=5,
                    help="lines written into every file once they are open")
    ap.add_argument("--rate", type=int, default=2000, help="lines per second of the stream")
    ap.add_argument("--line-size", type=int, default=100, help="bytes per line, LF included")
    ap.add_argument("--interval", type=float, default=2, help="seconds between samples")
    ap.add_argument("--spool-size", default="256M", help="the SLAVE node's SPOOL_SIZE")
    ap.add_argument("--fill-per-write", type=int, default=1,
                    help="lines per write while the spool fills: 1 makes the most records, "
                         "so the largest spool index; 40 makes records of 40 lines")
    ap.add_argument("--fill-writers", type=int, default=4,
                    help="threads writing while the spool fills")
    ap.add_argument("--fill-limit", type=int, default=900,
                    help="seconds the spool may take to fill before the run fails")
    ap.add_argument("--heaptrack", default="",
                    help="comma-separated processes to run under heaptrack (%s)" % ",".join(PROCESSES))
    ap.add_argument("--keep", action="store_true", help="keep the run's private directory")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.out = os.path.abspath(args.out or tempfile.mkdtemp(prefix="tfsmem-out."))
    args.spool_bytes = parse_size(args.spool_size)
    args.heaptrack = [x for x in args.heaptrack.split(",") if x]
    for x in args.heaptrack:
        if x not in PROCESSES:
            ap.error("unknown process for --heaptrack: " + x)
    os.makedirs(args.out, exist_ok=True)
    # Taken now: the report is written a quarter of an hour later, when the tree may have moved.
    args.started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    args.commit = memory_report.tree_commit()
    # The writer holds --files descriptors, and tidefs an output file for each besides.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, min(hard, 4 * args.files + 1024))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    benchlib.handle_stop_signals()

    b = Bench(args)
    status, failure = 0, ""
    try:
        b.run()
    except (benchlib.BenchError, benchlib.Stop, OSError, subprocess.TimeoutExpired) as e:
        failure = str(e) or type(e).__name__
        log("failed: " + failure)
        status = 1
    finally:
        try:
            b.stop()
        finally:
            benchlib.keep_logs(b.wd, os.path.join(args.out, "logs", "memory"), args.keep)
            benchlib.write_csv(os.path.join(args.out, "samples.csv"), SAMPLE_FIELDS, b.samples)
            benchlib.write_csv(os.path.join(args.out, "phases.csv"), PHASE_FIELDS, b.phases)
            with open(os.path.join(args.out, "run.txt"), "w") as f:
                f.write("started=%s\ncommit=%s\n" % (args.started, args.commit))
            log("samples in " + args.out)
    if args.heaptrack:
        heaptrack_results(args.out)
    if args.report and not args.heaptrack:
        memory_report.write(args, b.samples, b.phases, failure)
        log("wrote " + args.report)
    return status


if __name__ == "__main__":
    sys.exit(main())
