#!/usr/bin/python3
"""Whole-pipeline comparison: tidefs + corvex + tidefssvr against two rsyslogd instances.

Systems (each started afresh in a private temporary directory, with loopback ports free at
run time, and stopped again before the next one starts):

  rsyslog       writers append to a plain file; rsyslogd #1 follows it (imfile) and forwards
                over TCP (omfwd) to rsyslogd #2 (imtcp), which appends to its output (omfile).
  tidefs-line   writers write into a tidefs mount (TRANSLINECNT 0, TRANSTIMEUP 0: every line
                leaves at once) -> corvex SLAVE -> corvex SERVER -> tidefssvr -> FILE_UNIFY.
  tidefs-batch  the same with TRANSLINECNT 100, TRANSTIMEUP 1 (lines leave in batches).
  tidefs-line-curve, tidefs-batch-curve
                the same two with CURVE security on the link between the nodes (a key pair
                for each node, made for the run with corvex -k; the SERVER node lists the
                SLAVE's public key), to set its cost beside plain TCP.
  tidefs-local  the client alone: TRUNS NO, lines appended to the rule's local OUTPUTFILE
                (shows what the transfer side adds; not part of the comparison proper).
  floor         the no-op FUSE file system of bench/fusefloor (tidefs's mount defaults): the
                writes alone are timed, all writers into one file, as above;
  floor-own     the same with a file of its own for every writer (shows what the kernel's
                per-file serialisation of FUSE writes costs).

For each system and writer count, pipeline_tool counts lines per second from the first write
to the last line arriving at the far end, and the lines lost (every line is numbered). The
latency test writes timestamped lines at a modest rate and follows the far end's file with
inotify. Beside every run the CPU time each started process used is read from /proc, with its
busiest thread, to show where the time goes.

  pipeline_bench.py --build DIR [--out DIR] [--writers 1,2,4,8] [--total-lines N]
                    [--systems rsyslog,tidefs-line,...] [--repeat R] [--keep]

Writes to --out: throughput.csv, latency.csv, cpu.csv and a log of every started program.
Everything started is stopped, and the mount unmounted, on every exit path.
"""

import sys
sys.dont_write_bytecode = True  # no __pycache__ beside the scripts in the shared tree

import argparse  # noqa: E402
import os  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import benchlib  # noqa: E402  (process, mount and clean-up helpers shared by the benchmarks)
from benchlib import BenchError, Stop, Started, is_mounted, log, wait_until  # noqa: E402

benchlib.NAME = "pipeline"

SYSTEMS = ["rsyslog", "tidefs-line", "tidefs-batch", "tidefs-line-curve", "tidefs-batch-curve",
           "tidefs-local", "floor", "floor-own"]
THROUGHPUT_FIELDS = ["system", "writers", "lines_per_write", "repeat", "lines_sent", "lines_received",
                     "lines_lost", "duplicates", "write_seconds", "e2e_seconds",
                     "lines_per_sec", "driver_cpu_seconds", "load_average"]
LATENCY_FIELDS = ["system", "lines_sent", "lines_received", "lines_lost", "median_us",
                  "p90_us", "p99_us", "max_us", "follower"]
CPU_FIELDS = ["system", "writers", "lines_per_write", "repeat", "process", "cpu_seconds", "busiest_thread",
              "busiest_thread_seconds", "e2e_seconds"]


def fill(template, out_path, **values):
    """A template of this directory filled in (benchlib.fill)."""
    return benchlib.fill(template, out_path, templates=HERE, **values)


def tool_run(tool, args, timeout):
    before = os.times()
    r = subprocess.run([tool] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, timeout=timeout)
    after = os.times()
    if r.stderr.strip():
        log("pipeline_tool: " + r.stderr.strip())
    lines = [l for l in r.stdout.splitlines() if l.strip()]
    if not lines:
        raise BenchError("pipeline_tool %s printed nothing (status %d)" % (args[0], r.returncode))
    cpu = (after.children_user + after.children_system) - (before.children_user + before.children_system)
    return lines[-1].split(","), cpu


class System:
    """Starts one system; `target` is where writers write, `out` where lines arrive."""

    def __init__(self, name, args, started):
        self.name, self.args, self.s = name, args, started
        self.target = self.out = None
        self.failed = self.stopped = False

    def start(self):
        wd = self.s.workdir
        b = self.args.build
        if self.name in ("floor", "floor-own"):
            mnt = os.path.join(wd, "mnt")
            os.makedirs(mnt)
            p = self.s.start("fusefloor", [os.path.join(b, "bin", "tfs_fusefloor"), mnt, "-f"])
            self.s.mounts.append((mnt, p))
            wait_until(lambda: p.poll() is not None or is_mounted(mnt), 30, "the floor mount")
            self.s.check_alive()
            # Nothing arrives anywhere: only the writes are timed.
            self.target = os.path.join(mnt, "bench%d.log" if self.name == "floor-own" else "bench.log")
            self.out = "none"
            log("%s ready" % self.name)
            return
        if self.name == "rsyslog":
            port = benchlib.free_port()
            for d in ("rs-sender", "rs-receiver"):
                os.makedirs(os.path.join(wd, d))
            self.target = os.path.join(wd, "rsyslog-input.log")
            self.out = os.path.join(wd, "rsyslog-output.log")
            for p in (self.target, self.out):
                open(p, "w").close()
            recv = fill("rsyslog-receiver.conf.in", os.path.join(wd, "rs-receiver.conf"),
                        WORKDIR=os.path.join(wd, "rs-receiver"), OUTPUT=self.out, PORT=port)
            send = fill("rsyslog-sender.conf.in", os.path.join(wd, "rs-sender.conf"),
                        WORKDIR=os.path.join(wd, "rs-sender"), INPUT=self.target, PORT=port)
            self.s.start("rsyslogd-receiver", [self.args.rsyslogd, "-n", "-f", recv, "-i",
                                               os.path.join(wd, "rs-receiver.pid")])
            wait_until(lambda: benchlib.port_open(port), 20, "rsyslogd receiver on port %d" % port)
            self.s.start("rsyslogd-sender", [self.args.rsyslogd, "-n", "-f", send, "-i",
                                             os.path.join(wd, "rs-sender.pid")])
        else:
            port = benchlib.free_port()
            env = benchlib.program_env(b)
            mnt = os.path.join(wd, "mnt")
            os.makedirs(mnt)
            curve = self.name.endswith("-curve")
            kind = self.name[:-len("-curve")] if curve else self.name
            local = kind == "tidefs-local"
            server_keys = slave_keys = ""
            if curve:
                server_keys, slave_keys = benchlib.make_keys(os.path.join(b, "bin", "corvex"), wd, env)
            if kind == "tidefs-batch":
                linecnt, timeup = 100, 1
            else:
                linecnt, timeup = 0, 0
            local_out = os.path.join(wd, "client-output.log")
            client = fill("tidefs-client.ini.in", os.path.join(wd, "tidefs-client.ini"),
                          TRANSLINECNT=linecnt, TRANSTIMEUP=timeup,
                          TRANSCOMPACT="NO" if self.args.full_values else "YES",
                          TRUNS="NO" if local else "YES",
                          OUTPUTFILE=local_out if local else "/dev/null",
                          PORT=port, WORKDIR=wd, CURVE=slave_keys)
            if not local:
                server = fill("tidefssvr.ini.in", os.path.join(wd, "tidefssvr.ini"),
                              WORKDIR=wd, PORT=port, CURVE=server_keys)
                self.s.start("corvex-server", [os.path.join(b, "bin", "corvex"), "-conf", server],
                             env=env)
                wait_until(lambda: benchlib.port_open(port), 20, "corvex SERVER node on port %d" % port)
                self.s.start("tidefssvr", [os.path.join(b, "bin", "tidefssvr"), "-conf", server,
                                           "-d", "err"], stop_sig=signal.SIGHUP, env=env)
                self.out = os.path.join(wd, "server-out", "unify.log")
                wait_until(lambda: os.path.exists(self.out), 20, "tidefssvr's unify file")
            else:
                # The client appends to its output file; create it so it can be followed now.
                open(local_out, "w").close()
                self.out = local_out
            # Also for the client alone: its store's transaction starts only with a local
            # node (which then has nothing to send).
            self.s.start("corvex-slave", [os.path.join(b, "bin", "corvex"), "-conf", client],
                         env=env)
            wait_until(lambda: os.path.exists(os.path.join(wd, "slave.sock")), 20,
                       "corvex SLAVE node's local socket")
            p = self.s.start("tidefs", [os.path.join(b, "bin", "tidefs"), mnt, "-f", "-o",
                                        "conf=" + client, "-o", "dbglevel=err"], env=env)
            self.s.mounts.append((mnt, p))
            self.target = os.path.join(mnt, "bench.log")
            wait_until(lambda: p.poll() is not None or (is_mounted(mnt) and os.path.exists(self.target)),
                       30, "the tidefs mount")
        self.s.check_alive()
        # Ready when a numbered probe line makes the whole way (rsyslog's imfile, too, needs
        # a moment before it watches its file).
        row, _ = tool_run(self.args.tool, ["throughput", "--target", self.target, "--out",
                                           self.out, "--run", "0", "--writers", "1",
                                           "--lines", "10", "--stall", "20"], 60)
        if int(row[2]) != 10:
            self.s.check_alive()
            raise BenchError("%s: probe lines did not arrive (%s)" % (self.name, ",".join(row)))
        log("%s ready" % self.name)


def measure(sysm, args, w, per_write, rep, run_id, tput, cpu_rows):
    """One throughput run of a started system; appends its rows."""
    started = sysm.s
    total = args.total_lines if per_write == 1 else args.total_lines_blocks
    lines = max(1, total // w)
    before = started.cpu_snapshot()
    row, dcpu = tool_run(args.tool, ["throughput", "--target", sysm.target, "--out", sysm.out,
                                     "--run", str(run_id), "--writers", str(w),
                                     "--lines", str(lines), "--size", str(args.size),
                                     "--per-write", str(per_write),
                                     "--stall", str(args.stall)], args.timeout)
    after = started.cpu_snapshot()
    started.check_alive()
    rec = dict(zip(THROUGHPUT_FIELDS[4:11], row[1:]))
    rec.update(system=sysm.name, writers=w, lines_per_write=per_write, repeat=rep,
               driver_cpu_seconds="%.2f" % dcpu, load_average="%.1f" % os.getloadavg()[0])
    tput.append(rec)
    log("%s writers=%d lines/write=%d: %s lines/s, lost %s, e2e %ss" % (
        sysm.name, w, per_write, rec["lines_per_sec"], rec["lines_lost"], rec["e2e_seconds"]))
    common = dict(system=sysm.name, writers=w, lines_per_write=per_write, repeat=rep,
                  e2e_seconds=rec["e2e_seconds"])
    for pname, (total, threads) in after.items():
        t0, th0 = before.get(pname, (0.0, []))
        th0 = dict(th0)
        busiest = max(((t, sec - th0.get(t, 0.0)) for t, sec in threads),
                      key=lambda x: x[1], default=("", 0.0))
        cpu_rows.append(dict(common, process=pname, cpu_seconds="%.2f" % (total - t0),
                             busiest_thread=busiest[0].split("/")[0],
                             busiest_thread_seconds="%.2f" % busiest[1]))
    cpu_rows.append(dict(common, process="writers+follower", cpu_seconds="%.2f" % dcpu,
                         busiest_thread="", busiest_thread_seconds=""))


def measure_latency(sysm, args, run_id, lat):
    row, _ = tool_run(args.tool, ["latency", "--target", sysm.target, "--out", sysm.out,
                                  "--run", str(run_id), "--rate", str(args.latency_rate),
                                  "--count", str(args.latency_count), "--size", str(args.size),
                                  "--stall", str(args.stall)], args.timeout)
    rec = dict(zip(LATENCY_FIELDS[1:], row))
    rec["system"] = sysm.name
    lat.append(rec)
    log("%s latency: median %sus p99 %sus, lost %s" % (
        sysm.name, rec["median_us"], rec["p99_us"], rec["lines_lost"]))


def stop_system(sysm, args):
    if sysm.stopped:
        return
    sysm.stopped = True
    try:
        sysm.s.stop_all()
    finally:
        benchlib.keep_logs(sysm.s.workdir, os.path.join(args.out, "logs", sysm.name),
                           args.keep)


def run_all(systems, args, writers, per_writes, tput, lat, cpu_rows, failures):
    """Starts every system, then measures them in turn, the order rotating from round to
    round so that all see the same machine state; stops them all at the end."""
    up = []
    run_ids = iter(range(1, 1000000))
    try:
        for name in systems:
            sysm = System(name, args, Started(tempfile.mkdtemp(prefix="tfsbench.")))
            up.append(sysm)
            try:
                sysm.start()
            except (BenchError, subprocess.TimeoutExpired, OSError) as e:
                log("%s failed to start: %s" % (name, e))
                failures.append("%s: %s" % (name, e))
                sysm.failed = True
                stop_system(sysm, args)
        rnd = 0
        for per_write in per_writes:
            for w in writers:
                for rep in range(args.repeat):
                    active = [x for x in up if not x.failed]
                    if not active:
                        return
                    k = rnd % len(active)
                    rnd += 1
                    for sysm in active[k:] + active[:k]:
                        try:
                            measure(sysm, args, w, per_write, rep, next(run_ids), tput, cpu_rows)
                        except (BenchError, subprocess.TimeoutExpired, OSError) as e:
                            log("%s failed: %s" % (sysm.name, e))
                            failures.append("%s (writers %d, lines/write %d): %s" % (
                                sysm.name, w, per_write, e))
                            sysm.failed = True
                            stop_system(sysm, args)
        if args.latency_count > 0:
            for sysm in up:
                if sysm.failed or sysm.name not in ("rsyslog", "tidefs-line"):
                    continue
                try:
                    measure_latency(sysm, args, next(run_ids), lat)
                except (BenchError, subprocess.TimeoutExpired, OSError) as e:
                    log("%s latency failed: %s" % (sysm.name, e))
                    failures.append("%s latency: %s" % (sysm.name, e))
    finally:
        for sysm in reversed(up):
            stop_system(sysm, args)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="build directory with bin/ and lib/")
    ap.add_argument("--out", default=".", help="directory for the CSV files and logs")
    ap.add_argument("--tool", help="pipeline_tool program (default BUILD/bin/pipeline_tool)")
    ap.add_argument("--rsyslogd", default="/usr/sbin/rsyslogd")
    ap.add_argument("--writers", default="1,2,4,8")
    ap.add_argument("--total-lines", type=int, default=200000,
                    help="lines per run with one line per write, shared among the writers")
    ap.add_argument("--per-write", default="1,40",
                    help="lines per write(2): 1 as a line-buffered logger, 40 (4000 bytes) "
                         "as a stdio-buffered one")
    ap.add_argument("--total-lines-blocks", type=int, default=400000,
                    help="lines per run when several lines go in one write")
    ap.add_argument("--size", type=int, default=100, help="bytes per line, LF included")
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs per point; the report takes the median")
    ap.add_argument("--stall", type=float, default=20,
                    help="seconds without progress after the writers end before giving up")
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--latency-rate", type=float, default=200)
    ap.add_argument("--latency-count", type=int, default=2000)
    ap.add_argument("--systems", default=",".join(SYSTEMS))
    ap.add_argument("--keep", action="store_true", help="keep the temporary directories")
    ap.add_argument("--full-values", action="store_true",
                    help="TRANSCOMPACT NO: the tidefs systems send values in the full layout "
                         "(default: the compact one)")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.out = os.path.abspath(args.out)
    args.tool = args.tool or os.path.join(args.build, "bin", "pipeline_tool")
    os.makedirs(args.out, exist_ok=True)
    writers = [int(x) for x in args.writers.split(",") if x]
    per_writes = [int(x) for x in args.per_write.split(",") if x]
    systems = [s for s in args.systems.split(",") if s]
    for s in systems:
        if s not in SYSTEMS:
            ap.error("unknown system " + s)

    benchlib.handle_stop_signals()

    tput, lat, cpu_rows = [], [], []
    failures = []
    try:
        run_all(systems, args, writers, per_writes, tput, lat, cpu_rows, failures)
    except Stop as e:
        log("stopped by " + str(e))
        failures.append("stopped by " + str(e))
    finally:
        benchlib.write_csv(os.path.join(args.out, "throughput.csv"), THROUGHPUT_FIELDS, tput)
        benchlib.write_csv(os.path.join(args.out, "latency.csv"), LATENCY_FIELDS, lat)
        benchlib.write_csv(os.path.join(args.out, "cpu.csv"), CPU_FIELDS, cpu_rows)
        with open(os.path.join(args.out, "failures.txt"), "w") as f:
            f.write("".join(x + "\n" for x in failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
