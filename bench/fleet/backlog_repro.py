#!/usr/bin/python3
"""What a SLAVE node spends while its links are full: a reproduction on one sending host.

One sending host and the three receiving hosts of the fleet benchmark (the same namespaces,
keys, configurations and writer). The same stream of lines is written twice:

  flowing   every receiver takes what comes;
  held      the three tidefssvr are stopped (SIGSTOP), so the SERVER nodes stop
            acknowledging once they hold HWM records, the SLAVE node's links fill up and
            what it takes waits in its spool; then the writers end and the node only waits
            for --hold seconds, with nothing it can send.

For each phase it prints the SLAVE node's CPU time (per line taken, and in cores while it
only waits), its context switches, and, when perf is installed, where a few seconds of the
waiting go (the node's functions with their callees, from DWARF call graphs). A node that only waits should use next to no CPU. At the end the receivers are
let go on (SIGCONT) and every line is counted at the receivers: none may be missing.

  backlog_repro.py --build DIR [--out DIR] [--lines 300000] [--hold 10]

As root. Everything started is stopped and every namespace deleted on every exit path.
"""

import sys
sys.dont_write_bytecode = True  # no __pycache__ beside the scripts in the shared tree

import argparse  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import fleet_bench as fb  # noqa: E402
import benchlib  # noqa: E402  (on the path through fleet_bench)


def slave_cpu(fleet):
    pr = fleet.senders[0]["slave"]
    total, _ = benchlib.proc_cpu(pr.p.pid)
    vol = invol = 0
    for tid in os.listdir("/proc/%d/task" % pr.p.pid):
        with open("/proc/%d/task/%s/status" % (pr.p.pid, tid)) as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches"):
                    vol += int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches"):
                    invol += int(line.split()[1])
    return total, vol + invol


def write_lines(fleet, args, run_id):
    s = fleet.senders[0]
    argv = benchlib.in_netns(s["ns"], [
        args.writer, "--run", str(run_id), "--host", "0", "--dir", os.path.join(s["mnt"], "fleet"),
        "--files", ",".join(name for name, _ in s["files"]),
        "--lines", str(args.lines // len(s["files"])), "--size", "100", "--per-write", "40"])
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise benchlib.BenchError("fleet_writer: " + r.stderr.strip())
    return sum(int(line.split(",")[2]) for line in r.stdout.splitlines())


def received(fleet, offsets):
    return sum(os.path.getsize(r["out"]) - off for r, off in zip(fleet.receivers, offsets)) // 100


def wait_delivered(fleet, offsets, lines, limit):
    benchlib.wait_until(lambda: received(fleet, offsets) >= lines, limit,
                        "%d lines at the receivers" % lines)


def perf_top(pid, seconds):
    """The node's own functions by their share of its CPU, callees included (perf with
    DWARF call graphs), and the busiest symbols by their own samples."""
    if not shutil.which("perf"):
        return "perf is not installed"
    fd, data = tempfile.mkstemp(prefix="backlog-perf.")
    os.close(fd)
    try:
        subprocess.run(["perf", "record", "-q", "--call-graph", "dwarf,16384", "-o", data,
                        "-p", str(pid), "--", "sleep", str(seconds)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def report(*opts):
            r = subprocess.run(["perf", "report", "-i", data, "--sort", "sym", "--stdio",
                                "-g", "none"] + list(opts), stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
            return [l for l in r.stdout.splitlines() if "%" in l and not l.startswith("#")]
        own = report("--no-children")[:6]
        node = [l for l in report("--children") if "CvxNode::" in l or "CvxSpool::" in l][:6]
        return "\n".join(["  by own samples:"] + own +
                         ["  the node's functions, callees included (children, self):"] + node)
    finally:
        for f in (data, data + ".old"):
            if os.path.exists(f):
                os.unlink(f)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="build directory with bin/ and lib/")
    ap.add_argument("--out", default="/tmp/backlog-repro",
                    help="directory for the programs' logs (logs/)")
    ap.add_argument("--lines", type=int, default=480000,
                    help="lines per phase (about 400 spool bytes each: stay well under "
                         "SPOOL_SIZE, 256M)")
    ap.add_argument("--hold", type=float, default=10, help="seconds the node only waits")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.out = os.path.abspath(args.out)
    args.writer = os.path.join(args.build, "bin", "fleet_writer")
    args.node_log, args.translinecnt, args.transtimeup = "wan", 0, 0
    os.makedirs(os.path.join(args.out, "logs"), exist_ok=True)

    benchlib.handle_stop_signals()

    wd = benchlib.make_run_dir(fb.NS_PREFIX)
    fleet = fb.Fleet(args, wd)
    status = 1
    try:
        benchlib.sweep_stale(fb.NS_PREFIX)
        fb.ensure_writer(args)
        fleet.build_network(1)
        fleet.make_keys(1)
        fleet.configure(1)
        for j in range(fb.RECEIVERS):
            fleet.start_receiver(j)
        fleet.start_sender(0)
        fleet.wait_senders()
        fleet.pick_files(3)
        fleet.probe()

        offsets = [os.path.getsize(r["out"]) for r in fleet.receivers]
        c0, x0 = slave_cpu(fleet)
        t0 = time.monotonic()
        n1 = write_lines(fleet, args, 1)
        wait_delivered(fleet, offsets, n1, 120)
        c1, x1 = slave_cpu(fleet)
        print("flowing: %d lines in %.1f s; SLAVE node %.2f CPU s, %.2f us per line, %d context "
              "switches" % (n1, time.monotonic() - t0, c1 - c0, (c1 - c0) / n1 * 1e6, x1 - x0))

        svrs = [r["svr"].p for r in fleet.receivers]
        for p in svrs:
            p.send_signal(signal.SIGSTOP)
        try:
            c0, x0 = slave_cpu(fleet)
            t0 = time.monotonic()
            n2 = write_lines(fleet, args, 2)
            c1, x1 = slave_cpu(fleet)
            print("held, writing: %d lines taken into the spool in %.1f s; SLAVE node %.2f CPU "
                  "s, %.2f us per line, %d context switches" % (
                      n2, time.monotonic() - t0, c1 - c0, (c1 - c0) / n2 * 1e6, x1 - x0))
            time.sleep(1)
            c0, x0 = slave_cpu(fleet)
            time.sleep(args.hold)
            c1, x1 = slave_cpu(fleet)
            print("held, waiting: %.0f s with nothing it can send; SLAVE node %.2f CPU s (%.2f "
                  "of a core), %d context switches" % (args.hold, c1 - c0, (c1 - c0) / args.hold,
                                                       x1 - x0))
            print("where 3 s of the waiting go (perf):\n" +
                  perf_top(fleet.senders[0]["slave"].p.pid, 3))
        finally:
            c0, x0 = slave_cpu(fleet)
            t0 = time.monotonic()
            for p in svrs:
                p.send_signal(signal.SIGCONT)
        # The spool's backlog now drains at the receivers' pace: the links stay full, and every
        # acknowledgement wakes the node.
        perf = None
        if shutil.which("perf"):
            data = os.path.join(wd, "drain.perf")
            perf = subprocess.Popen(["perf", "record", "-q", "-o", data, "-p",
                                     str(fleet.senders[0]["slave"].p.pid), "--", "sleep", "1"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_delivered(fleet, offsets, n1 + n2, 300)
        c1, x1 = slave_cpu(fleet)
        print("draining: the %d held lines delivered in %.1f s; SLAVE node %.2f CPU s, %.2f us "
              "per line, %d context switches" % (n2, time.monotonic() - t0, c1 - c0,
                                                 (c1 - c0) / n2 * 1e6, x1 - x0))
        if perf:
            perf.wait()
            r = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort",
                                "dso,sym", "--stdio"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
            rows = [l for l in r.stdout.splitlines() if "%" in l and not l.startswith("#")]
            print("where the first second of the drain goes (perf):\n" + "\n".join(rows[:8]))
        files = [[name for name, _ in fleet.senders[0]["files"]]]
        missing = 0
        for run_id, n in ((1, n1), (2, n2)):
            t = fb.Tally(run_id, 1, files, n // 3)
            for j, (r, off) in enumerate(zip(fleet.receivers, offsets)):
                t.read(j, r["out"], off)
            distinct, dup = t.counts()
            missing += n - distinct
            print("phase %d: %d of %d lines at the receivers, %d duplicates, %d order faults" % (
                run_id, distinct, n, dup, t.order_faults))
        status = 0 if missing == 0 else 1
    except benchlib.Stop as e:
        print("stopped by " + str(e), file=sys.stderr)
    except (benchlib.BenchError, subprocess.SubprocessError, OSError) as e:
        print("backlog_repro: " + str(e), file=sys.stderr)
    finally:
        benchlib.clean_up(fleet.stop_all, fleet.delete_network, lambda: benchlib.close_run_dir(
            wd, args.out, False, [s["mnt"] for s in fleet.senders]))
    return status


if __name__ == "__main__":
    sys.exit(main())
