#!/usr/bin/python3
"""Wire benchmark: bytes on the wire and lines per second between two hosts over a capped link,
with the SLAVE node's COMPRESS NONE and ZSTD.

Two network namespaces joined by one veth pair (addresses 10.78.0.1/30 and 10.78.0.2/30 exist
only inside them; nothing is added to the machine's own network):

  sending host    a tidefs mount with one rule that only transfers (access.log) and its corvex
                  SLAVE node (spool on disk, CURVE key pair of its own); its veth end carries
                  a token bucket (tc tbf) at the round's rate, so what it sends is capped.
  receiving host  a corvex SERVER node (CURVE; it lists the sender's public key) and tidefssvr
                  writing every line as it came into one file.

The writer (this driver) writes generated web access-log lines (access_log.py: deterministic
for --seed, 150 to 250 bytes most of them) into the mount, --per-write lines per write(2).
A run is timed from its first write until the receiver's file holds every byte written; then
the received bytes are compared with the written ones (every line once, in order: 0 lost).

Measured per run:
  lines/s     lines over that time, end to end
  wire/line   bytes that crossed the veth pair in both directions (tx_bytes + rx_bytes of the
              sending end from /sys/class/net inside its namespace: Ethernet, IP, TCP and
              CURVE included, acknowledgements too) over the lines' own bytes (LF included)
  CPU         seconds of the SLAVE node and of the SERVER node per million lines

Rounds are interleaved: each round starts the sending host once for every COMPRESS and
TRANSLINECNT (tidefs's lines per record: 0 sends each line as a record of its own, 100 packs
up to 100 with TRANSTIMEUP 1) and runs every rate in turn on it; the receiving host stays up.
The report gives medians over the rounds.

  wire_bench.py --build DIR [--out DIR] [--rates 1000mbit,100mbit,20mbit]
                [--compress NONE,ZSTD] [--linecnt 0,100] [--rounds 5] [--lines COUNTS]
                [--per-write 40] [--seed 1] [--report FILE]

Runs as root (network namespaces, a FUSE mount). Writes to --out: runs.csv, offline.txt
(what zstd makes of the same lines in other batch shapes, for the report's reading),
run.json (what the report needs beside runs.csv) and logs/.
Everything started is stopped, the mount unmounted and both namespaces deleted on every exit
path (an error, Ctrl-C, SIGTERM); what a run killed with SIGKILL leaves is removed by the next.
"""

import sys
sys.dont_write_bytecode = True  # no __pycache__ beside the scripts in the shared tree

import argparse  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import benchlib  # noqa: E402  (process, namespace and clean-up helpers shared by the benchmarks)
from benchlib import log, run  # noqa: E402
import access_log  # noqa: E402

benchlib.NAME = "wire"

NS_PREFIX = "tfswire"
TX_ADDR, RX_ADDR, PORT = "10.78.0.1", "10.78.0.2", 7300
TX_IF, RX_IF = "wtx", "wrx"
OTHER_SEED = 999  # the dictionary is trained on lines of this seed, never on the measured ones
RUN_FIELDS = ["round", "compress", "linecnt", "rate", "lines", "line_bytes", "seconds",
              "lines_per_sec", "wire_bytes", "wire_tx", "wire_rx", "peer_bytes", "wire_ratio",
              "link_mbit", "slave_cpu", "server_cpu", "lost", "duplicates", "load_average"]


def rate_bits(rate):
    """'100mbit' -> 100e6 (the units tc takes: kbit, mbit, gbit)."""
    for unit, mult in (("gbit", 1e9), ("mbit", 1e6), ("kbit", 1e3)):
        if rate.endswith(unit):
            return float(rate[:-len(unit)]) * mult
    raise ValueError("rate %r: give it as NUMBER followed by kbit, mbit or gbit" % rate)


class Hosts:
    """The two namespaces, the keys and the daemons of one run."""

    def __init__(self, args, wd):
        self.args, self.wd = args, wd
        self.tag = "%s%d" % (NS_PREFIX, os.getpid())
        self.tx_ns, self.rx_ns = self.tag + "-tx", self.tag + "-rx"
        self.net = benchlib.Namespaces()
        self.receiver = []   # (name, Popen, stop signal) of the SERVER node and tidefssvr
        self.sender = []     # the same for the SLAVE node and tidefs
        self.mnt = None
        self.tidefs = None
        self.starts = 0
        self.out = os.path.join(wd, "rx", "out", "access.log")
        self.env = benchlib.program_env(args.build)

    def bin(self, program):
        return os.path.join(self.args.build, "bin", program)

    # -- network ---------------------------------------------------------------------------
    def build_network(self):
        for ns in (self.tx_ns, self.rx_ns):
            self.net.add(ns)
        run(["ip", "-n", self.tx_ns, "link", "add", TX_IF, "type", "veth", "peer", "name", RX_IF,
             "netns", self.rx_ns])
        for ns, dev, addr in ((self.tx_ns, TX_IF, TX_ADDR), (self.rx_ns, RX_IF, RX_ADDR)):
            run(["ip", "-n", ns, "addr", "add", addr + "/30", "dev", dev])
            run(["ip", "-n", ns, "link", "set", dev, "up"])
        log("network: %s (%s) -- %s (%s)" % (self.tx_ns, TX_ADDR, self.rx_ns, RX_ADDR))

    def set_rate(self, rate):
        # A token bucket must hold at least what the rate brings in one timer tick (up to 4 ms
        # at HZ 250), or the link runs below its rate: burst is 4 ms of the rate, 4 KiB at least.
        burst = max(4096, int(rate_bits(rate) / 8 * 0.004))
        run(["tc", "-n", self.tx_ns, "qdisc", "replace", "dev", TX_IF, "root", "tbf", "rate",
             rate, "burst", str(burst), "latency", "50ms"])

    def counters(self, ns, dev):
        # ip netns exec mounts the namespace's own /sys/class/net for the command it runs.
        r = run(["ip", "netns", "exec", ns, "cat", "/sys/class/net/%s/statistics/tx_bytes" % dev,
                 "/sys/class/net/%s/statistics/rx_bytes" % dev])
        tx, rx = (int(x) for x in r.stdout.split())
        return tx, rx

    def delete_network(self):
        self.net.delete()

    # -- processes -------------------------------------------------------------------------
    def start(self, group, name, ns, argv, stop_sig=signal.SIGTERM):
        p = benchlib.start_in_netns(ns, argv, os.path.join(self.wd, "logs", name + ".log"),
                                    self.env, self.wd)
        group.append((name, p, stop_sig))
        return p

    def check_alive(self):
        for name, p, _ in self.receiver + self.sender:
            if p.poll() is not None:
                raise benchlib.BenchError("%s ended early with status %s (log: %s)" % (
                    name, p.returncode, os.path.join(self.args.out, "logs", name + ".log")))

    def make_keys(self):
        """A key pair per node (corvex(1) KEYS); the SERVER node lists the SLAVE's public key."""
        rx, keys = os.path.join(self.wd, "rx"), os.path.join(self.wd, "keys")
        for d in (os.path.join(rx, "keys"), keys):
            os.makedirs(d, mode=0o700)
        os.makedirs(os.path.join(rx, "clients"))
        os.makedirs(os.path.join(rx, "out"))
        run([self.bin("corvex"), "-k", os.path.join(keys, "server")])
        run([self.bin("corvex"), "-k", os.path.join(keys, "slave")])
        shutil.copy(os.path.join(keys, "server.key"), os.path.join(rx, "keys"))
        shutil.copy(os.path.join(keys, "slave.pub"), os.path.join(rx, "clients"))

    def check_conf(self, conf):
        benchlib.check_conf(self.bin("corvex"), conf)

    def start_receiver(self):
        rx = os.path.join(self.wd, "rx")
        conf = benchlib.fill(os.path.join(HERE, "wire-receiver.ini.in"),
                             os.path.join(rx, "receiver.ini"), HOSTDIR=rx,
                             LISTEN="%s:%d" % (RX_ADDR, PORT))
        self.check_conf(conf)
        node = self.start(self.receiver, "corvex-server", self.rx_ns,
                          [self.bin("corvex"), "-conf", conf, "-d", "wan"])
        benchlib.wait_until(lambda: node.poll() is not None or
                            os.path.exists(os.path.join(rx, "server.sock")), 20, "the SERVER node")
        self.check_alive()
        # tidefssvr stops in order on SIGHUP (tidefssvr(1)).
        svr = self.start(self.receiver, "tidefssvr", self.rx_ns,
                         [self.bin("tidefssvr"), "-conf", conf, "-d", "err"],
                         stop_sig=signal.SIGHUP)
        benchlib.wait_until(lambda: svr.poll() is not None or os.path.exists(self.out), 20,
                            "tidefssvr's output file")
        self.check_alive()

    def start_sender(self, compress, linecnt):
        """A fresh SLAVE node (its own spool) and tidefs for one COMPRESS and TRANSLINECNT;
        returns once a probe line has made the whole way (the CURVE link is up)."""
        self.starts += 1
        d = os.path.join(self.wd, "tx%d" % self.starts)
        os.makedirs(os.path.join(d, "keys"), mode=0o700)
        os.makedirs(os.path.join(d, "mnt"))
        for k in ("slave.key", "server.pub"):
            shutil.copy(os.path.join(self.wd, "keys", k), os.path.join(d, "keys"))
        os.chmod(os.path.join(d, "keys", "slave.key"), 0o600)
        conf = benchlib.fill(os.path.join(HERE, "wire-sender.ini.in"),
                             os.path.join(d, "sender.ini"), HOSTDIR=d,
                             SERVER="%s:%d" % (RX_ADDR, PORT), COMPRESS=compress,
                             TRANSLINECNT=linecnt, TRANSTIMEUP=1 if linecnt else 0)
        self.check_conf(conf)
        tag = "%s-%d" % (compress.lower(), linecnt)
        slave = self.start(self.sender, "corvex-slave-" + tag, self.tx_ns,
                           [self.bin("corvex"), "-conf", conf, "-d", "wan"])
        benchlib.wait_until(lambda: slave.poll() is not None or
                            os.path.exists(os.path.join(d, "slave.sock")), 20, "the SLAVE node")
        self.check_alive()
        self.mnt = os.path.join(d, "mnt")
        self.tidefs = self.start(self.sender, "tidefs-" + tag, self.tx_ns,
                                 [self.bin("tidefs"), self.mnt, "-f", "-o", "conf=" + conf,
                                  "-o", "dbglevel=err"])
        target = os.path.join(self.mnt, "access.log")
        benchlib.wait_until(lambda: self.tidefs.poll() is not None or (
            benchlib.is_mounted(self.mnt) and os.path.exists(target)), 30, "the tidefs mount")
        self.check_alive()
        probe = ("wire probe %d\n" % self.starts).encode()
        size = os.path.getsize(self.out)
        with open(target, "ab") as f:
            f.write(probe)
        benchlib.wait_until(lambda: os.path.getsize(self.out) >= size + len(probe), 60,
                            "the probe line at the receiver (logs in %s)" % os.path.join(
                                self.args.out, "logs"))
        return target

    def slave_pid(self):
        return next(p.pid for n, p, _ in self.sender if n.startswith("corvex-slave"))

    def server_pid(self):
        return next(p.pid for n, p, _ in self.receiver if n == "corvex-server")

    def stop_sender(self):
        # tidefs first: it sends what it holds and unmounts; then its node.
        benchlib.stop_tidefs([(name, p) for name, p, _ in self.sender
                              if name.startswith("tidefs")])
        if self.mnt:
            benchlib.unmount(self.mnt)
        self.stop_group(self.sender)
        self.mnt = self.tidefs = None

    def stop_group(self, group):
        benchlib.stop_processes(group)
        del group[:]

    def stop_all(self):
        self.stop_sender()
        # tidefssvr before its node, which it joined: the group holds them in that order
        # reversed, so stop it by hand first.
        self.receiver.sort(key=lambda e: 0 if e[0] == "tidefssvr" else 1)
        self.stop_group(self.receiver)


def cpu_of(pid):
    c = benchlib.proc_cpu(pid)
    return c[0] if c else 0.0


def one_run(hosts, target, chunks, expected, args, meta):
    """Writes the chunks, waits for every byte at the receiver, checks them; one CSV row."""
    off = os.path.getsize(hosts.out)
    slave, server = hosts.slave_pid(), hosts.server_pid()
    tx0 = hosts.counters(hosts.tx_ns, TX_IF)
    rx0 = hosts.counters(hosts.rx_ns, RX_IF)
    cpu0 = (cpu_of(slave), cpu_of(server))
    fd = os.open(target, os.O_WRONLY | os.O_APPEND)
    t0 = time.monotonic()
    try:
        for c in chunks:
            os.write(fd, c)
    finally:
        os.close(fd)
    want = off + len(expected)
    last, moved = -1, time.monotonic()
    while True:
        size = os.path.getsize(hosts.out)
        now = time.monotonic()
        if size >= want:
            break
        if size != last:
            last, moved = size, now
        elif now - moved > args.stall:
            raise benchlib.BenchError("%s: nothing arrived for %.0f s, %d of %d bytes there" % (
                meta, args.stall, size - off, len(expected)))
        hosts.check_alive()
        time.sleep(0.005)
    seconds = now - t0
    cpu1 = (cpu_of(slave), cpu_of(server))
    # The last acknowledgements cross back after the last line: let them, then count.
    time.sleep(0.5)
    tx1 = hosts.counters(hosts.tx_ns, TX_IF)
    rx1 = hosts.counters(hosts.rx_ns, RX_IF)
    with open(hosts.out, "rb") as f:
        f.seek(off)
        got = f.read()
    lost = dup = 0
    if got != expected:
        from collections import Counter
        w = Counter(expected.splitlines())
        g = Counter(got.splitlines())
        lost = sum((w - g).values())
        dup = sum((g - w).values())
        log("%s: the received bytes differ from the written ones (%d lines missing, %d extra)"
            % (meta, lost, dup))
    return dict(seconds=seconds, wire_tx=tx1[0] - tx0[0], wire_rx=tx1[1] - tx0[1],
                peer_bytes=(rx1[0] - rx0[0]) + (rx1[1] - rx0[1]),
                slave_cpu=cpu1[0] - cpu0[0], server_cpu=cpu1[1] - cpu0[1], lost=lost,
                duplicates=dup)


def parse_counts(text, rates):
    """'1000mbit:300000,20mbit:60000' or one number for every rate."""
    out = {}
    for part in text.split(","):
        if ":" in part:
            r, n = part.split(":", 1)
            out[r] = int(n)
        else:
            for r in rates:
                out[r] = int(part)
    missing = [r for r in rates if r not in out]
    if missing:
        raise ValueError("--lines names no count for %s" % ",".join(missing))
    return out


def offline(lines):
    """What zstd (the command) makes of the same lines alone, outside the pipeline: frames of
    256 lines (what a batch of 256 one-line records holds), 2048 (about what a 1 MiB batch of
    100-line records holds) and 25600, at level 1 as the node uses and at 3, and at level 1
    with a 64 KiB dictionary trained on other lines of the generator (another seed). Sets the
    lines' own entropy beside what the wire carries with the records around them."""
    zstd = shutil.which("zstd")
    if not zstd:
        return "zstd (the command) is not installed: no offline figures\n"
    tmp = tempfile.mkdtemp(prefix="tfswire-offline.")
    try:
        sample = lines[:25600 * 4]
        text = ["zstd on the first %d of the same lines, compressed bytes / the lines' bytes:\n"
                % len(sample)]
        train = os.path.join(tmp, "train")
        os.makedirs(train)
        other = access_log.generate(OTHER_SEED, 40000)
        for i in range(0, len(other), 20):
            with open(os.path.join(train, "%d" % i), "wb") as fh:
                fh.write(b"".join(other[i:i + 20]))
        dic = os.path.join(tmp, "dict")
        r = subprocess.run([zstd, "-q", "--train", "-r", train, "-o", dic, "--maxdict=65536"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        shapes = [(1, False), (3, False)] + ([(1, True)] if r.returncode == 0 else [])
        for per in (256, 2048, 25600):
            # At most 100 frames of each size: enough for a stable figure.
            frames = [b"".join(sample[i:i + per]) for i in range(0, len(sample), per)][:100]
            raw = sum(len(f) for f in frames)
            for level, use_dict in shapes:
                argv = [zstd, "-q", "-c", "-%d" % level] + (["-D", dic] if use_dict else [])
                total = sum(len(subprocess.run(argv, input=f, stdout=subprocess.PIPE,
                                               check=True).stdout) for f in frames)
                text.append("  %5d lines per frame, level %d%s: %.3f\n" % (
                    per, level, ", 64 KiB dictionary" if use_dict else "", total / raw))
        return "".join(text)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="build directory with bin/ and lib/")
    ap.add_argument("--out", default=".", help="directory for runs.csv, offline.txt and logs/")
    ap.add_argument("--rates", default="1000mbit,100mbit,20mbit",
                    help="rate caps of the sending side, in tc's units (kbit, mbit, gbit)")
    ap.add_argument("--compress", default="NONE,ZSTD", help="the SLAVE node's COMPRESS values")
    ap.add_argument("--linecnt", default="0,100",
                    help="the sending tidefs's TRANSLINECNT values (lines per record; "
                         "TRANSTIMEUP is 1 where it is not 0)")
    ap.add_argument("--rounds", type=int, default=5, help="rounds (medians are taken over them)")
    ap.add_argument("--lines", default="1000mbit:400000,100mbit:200000,20mbit:100000",
                    help="lines per run: one number, or RATE:COUNT for every rate")
    ap.add_argument("--per-write", type=int, default=40, help="lines per write(2)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the generated lines")
    ap.add_argument("--stall", type=float, default=60,
                    help="seconds without a byte arriving before a run counts as failed")
    ap.add_argument("--report", help="write the Markdown report here (bench/wire/WIRE.md)")
    ap.add_argument("--no-offline", action="store_true",
                    help="skip the offline zstd figures (zstd on the lines alone)")
    ap.add_argument("--commit", help="the commit the programs were built from, for the report "
                                     "(default: this tree's HEAD)")
    ap.add_argument("--keep", action="store_true", help="keep the run's directory")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.out = os.path.abspath(args.out)
    rates = [x for x in args.rates.split(",") if x]
    compress = [x.upper() for x in args.compress.split(",") if x]
    linecnts = [int(x) for x in args.linecnt.split(",") if x]
    if os.geteuid() != 0:
        ap.error("run as root: it makes network namespaces and a FUSE mount")
    try:
        for r in rates:
            rate_bits(r)
        counts = parse_counts(args.lines, rates)
    except ValueError as e:
        ap.error(str(e))
    if not set(compress) <= {"NONE", "ZSTD"} or not compress:
        ap.error("--compress: NONE, ZSTD or both")
    if args.rounds < 1 or args.per_write < 1 or min(counts.values()) < args.per_write:
        ap.error("--rounds and --per-write at least 1; every line count at least --per-write")
    os.makedirs(os.path.join(args.out, "logs"), exist_ok=True)

    benchlib.handle_stop_signals()

    n_max = max(counts.values())
    log("generating %d access-log lines (seed %d)" % (n_max, args.seed))
    lines = access_log.generate(args.seed, n_max)
    data = {}
    for rate in rates:
        n = counts[rate]
        chunks = [b"".join(lines[i:i + args.per_write]) for i in range(0, n, args.per_write)]
        data[rate] = (chunks, b"".join(chunks))
    rows, failures = [], []
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    wd = benchlib.make_run_dir(NS_PREFIX)
    hosts = Hosts(args, wd)
    loads = []

    def keep_results():
        benchlib.close_run_dir(wd, args.out, args.keep, [hosts.mnt] if hosts.mnt else [])
        benchlib.write_csv(os.path.join(args.out, "runs.csv"), RUN_FIELDS, rows)

    with benchlib.guarded_run(failures, hosts.stop_all, hosts.delete_network, keep_results):
        benchlib.sweep_stale(NS_PREFIX)
        hosts.build_network()
        hosts.make_keys()
        hosts.start_receiver()
        for rnd in range(args.rounds):
            for comp in compress:
                for lc in linecnts:
                    target = hosts.start_sender(comp, lc)
                    for rate in rates:
                        hosts.set_rate(rate)
                        chunks, expected = data[rate]
                        meta = "round %d %s TRANSLINECNT %d %s" % (rnd + 1, comp, lc, rate)
                        m = one_run(hosts, target, chunks, expected, args, meta)
                        n = counts[rate]
                        wire = m["wire_tx"] + m["wire_rx"]
                        loads.append(os.getloadavg()[0])
                        row = dict(round=rnd + 1, compress=comp, linecnt=lc, rate=rate, lines=n,
                                   line_bytes=len(expected), seconds="%.3f" % m["seconds"],
                                   lines_per_sec="%.0f" % (n / m["seconds"]),
                                   wire_bytes=wire, wire_tx=m["wire_tx"], wire_rx=m["wire_rx"],
                                   peer_bytes=m["peer_bytes"],
                                   wire_ratio="%.4f" % (wire / len(expected)),
                                   link_mbit="%.1f" % (m["wire_tx"] * 8 / m["seconds"] / 1e6),
                                   slave_cpu="%.2f" % m["slave_cpu"],
                                   server_cpu="%.2f" % m["server_cpu"], lost=m["lost"],
                                   duplicates=m["duplicates"],
                                   load_average="%.1f" % loads[-1])
                        rows.append(row)
                        log("%s: %s lines/s, wire/line bytes %s, %s Mbit/s sent, SLAVE %s s, "
                            "SERVER %s s, lost %d" % (meta, row["lines_per_sec"],
                                                      row["wire_ratio"], row["link_mbit"],
                                                      row["slave_cpu"], row["server_cpu"],
                                                      m["lost"]))
                        if m["lost"] or m["duplicates"]:
                            failures.append("%s: %d lost, %d duplicated" % (
                                meta, m["lost"], m["duplicates"]))
                    hosts.stop_sender()
    benchlib.handle_stop_signals(signal.SIG_DFL)
    finished = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    off_text = ""
    if not args.no_offline and rows:
        off_text = offline(lines)
        with open(os.path.join(args.out, "offline.txt"), "w") as f:
            f.write(off_text)
    import wire_report  # noqa: E402  (only needed here)
    meta = dict(started=started, finished=finished, loads=loads, per_write=args.per_write,
                seed=args.seed, rounds=args.rounds, commit=args.commit or wire_report.commit(),
                lines_sample=[l.decode() for l in lines[:3]], failures=failures)
    # What the report needs beside runs.csv, so that it can be written again from --out
    # (wire_report.py OUT REPORT) after its text changed.
    with open(os.path.join(args.out, "run.json"), "w") as f:
        json.dump(meta, f, indent=1)
    if args.report and rows:
        wire_report.write(args.report, rows, off_text, meta)
        log("wrote " + args.report)
    for f in failures:
        log("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
