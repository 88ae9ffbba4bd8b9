#!/usr/bin/python3
"""Fleet benchmark: many sending hosts and three receiving hosts, simulated on one machine.

Every host is a network namespace of its own, linked by a veth pair to a bridge that lives in
a further namespace of the run (so nothing is added to the machine's own network; addresses
10.77.0.0/24 exist only inside the run's namespaces):

  sending host i    10.77.0.(11+i): a corvex SLAVE node (spool on disk, CURVE key of its own)
                    listing the three receiving hosts, a tidefs mount (a directory of its own,
                    one directory rule that transfers) and, in each round, fleet_writer with a
                    few writer threads, each appending numbered 100-byte lines to a file of its
                    own: one key per writer.
  receiving host j  10.77.0.(201+j): a corvex SERVER node (CURVE; it lists every sending
                    host's public key) and tidefssvr writing every line into one file.

A record's key is its client file path with the pid of the tidefs that sent it; the SLAVE node
puts it on a consistent-hash ring over the SERVER entries (corvex(1)). The writers' file names
are picked, once each tidefs runs, with the same ring computed here, so that a sending host's
writers go to different receiving hosts (writer w to receiving host w mod 3). The receivers'
files then show whether each key went where the ring says.

Rounds: with 1, 4 and 16 sending hosts writing (the others idle), --total-lines lines shared
among all writers of the round, 40 lines per write(2) by default. Aggregate lines per second
is the number of distinct lines verified at the receivers over the time from the first write
to the moment the last one had arrived. Each round checks every line: lost (written, never
received), duplicates, order (a key's lines must arrive in the order written, at each
receiver), lines at a receiver the ring did not name, and the receivers' shares (max/min).
CPU time of every process of the fleet is read from /proc before and after each round, and
the machine's busy time from /proc/stat, to show what limits the aggregate.

Then the failover rounds: with 16 sending hosts writing, one receiving host (its SERVER node
and its tidefssvr) is killed with SIGKILL once half the lines have arrived, and stays down
for the rest of the round: the other two must take its keys with nothing lost. Duplicates
(records in flight to the dead host, written again by the next one) are counted apart. The
host is started again before the next such round, which kills the next one.

  fleet_bench.py --build DIR [--out DIR] [--senders 1,4,16] [--rounds 5] [--kill-rounds 3]
                 [--total-lines 2400000] [--writers 3] [--per-write 40] [--report FILE]

Runs as root (network namespaces, FUSE mounts). Writes to --out: rounds.csv, cpu.csv,
run.json, failures.txt and logs/ (every program's standard error); with --report, the Markdown report
(bench/fleet/FLEET.md). Everything started is stopped, every mount unmounted and every
namespace deleted on every exit path (an error, Ctrl-C, SIGTERM). A run killed with SIGKILL
takes its programs along (each gets SIGTERM when the driver dies, and tidefs unmounts); the
namespaces and the run directory it leaves are deleted by the next run.
"""

import sys
sys.dont_write_bytecode = True  # no __pycache__ beside the scripts in the shared tree

import argparse  # noqa: E402
import os  # noqa: E402
import resource  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import benchlib  # noqa: E402  (process, namespace and clean-up helpers shared by the benchmarks)
from benchlib import log, run  # noqa: E402

benchlib.NAME = "fleet"

NS_PREFIX = "tfsfleet"
RECEIVERS = 3
PORT = 7100
LINE_PREFIX = b"fleet R"
ROUND_FIELDS = ["kind", "senders", "round", "writers", "lines_written", "lines_received",
                "distinct", "lost", "late", "duplicates", "order_faults", "misrouted",
                "malformed", "seconds", "lines_per_sec", "share_0", "share_1", "share_2",
                "max_min", "victim", "killed_at_s", "takers", "load_average",
                "machine_busy_cores"]
CPU_FIELDS = ["kind", "senders", "round", "role", "processes", "cpu_seconds", "cores",
              "busiest", "busiest_cores", "busiest_thread", "busiest_thread_cores"]


# The ring of ext/corvex/cvx_ring.cpp, so that the writers' keys can be placed on purpose.
# Every node sits at 160 points (hashes of "address#point"); a key belongs to the first
# point at or after its hash; walking on gives the next servers in failover order.
MASK = (1 << 64) - 1


def ring_hash(data):
    h = 0xcbf29ce484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) & MASK
    h ^= h >> 33
    h = (h * 0xff51afd7ed558ccd) & MASK
    h ^= h >> 33
    h = (h * 0xc4ceb9fe1a85ec53) & MASK
    h ^= h >> 33
    return h


class Ring:
    def __init__(self, nodes, points=160):
        pts = []
        for i, n in enumerate(nodes):
            for p in range(points):
                pts.append((ring_hash(("%s#%d" % (n, p)).encode()), i))
        pts.sort()
        self.points = pts
        self.hashes = [h for h, _ in pts]
        self.count = len(nodes)

    def walk(self, key):
        import bisect
        start = bisect.bisect_left(self.hashes, ring_hash(key))
        order = []
        for step in range(len(self.points)):
            node = self.points[(start + step) % len(self.points)][1]
            if node not in order:
                order.append(node)
                if len(order) == self.count:
                    break
        return order


def record_key(rel_path, tidefs_pid):
    # lib/tfs_transfer.cpp BuildTfsKey: the path below the mount, a NUL, the pid, a NUL.
    return rel_path.encode() + b"\0" + str(tidefs_pid).encode() + b"\0"


class Proc:
    def __init__(self, name, role, popen, stop_sig):
        self.name, self.role, self.p, self.stop_sig = name, role, popen, stop_sig


class Fleet:
    """The namespaces, keys, configurations and daemons of one run."""

    def __init__(self, args, workdir):
        self.args = args
        self.wd = workdir
        self.tag = "%s%d" % (NS_PREFIX, os.getpid())
        self.net = benchlib.Namespaces()
        self.procs = []          # every daemon started, in start order
        self.mounts = []         # (mount point, tidefs Proc)
        self.senders = []        # per sending host: dict(ns, dir, mnt, conf, tidefs, slave)
        self.receivers = []      # per receiving host: dict(ns, dir, conf, out, node, svr)
        self.writers = []        # the writer processes of the round under way
        self.probes = 0
        self.server_addrs = ["10.77.0.%d:%d" % (201 + j, PORT) for j in range(RECEIVERS)]
        self.ring = Ring(self.server_addrs)
        self.env = benchlib.program_env(args.build)

    # -- network ---------------------------------------------------------------------------
    def ns(self, suffix):
        return "%s-%s" % (self.tag, suffix)

    def build_network(self, n_senders):
        bridge = self.ns("br")
        self.net.add(bridge)
        run(["ip", "-n", bridge, "link", "add", "br0", "type", "bridge"])
        run(["ip", "-n", bridge, "link", "set", "br0", "up"])
        hosts = [("s%02d" % i, 11 + i) for i in range(n_senders)] + \
                [("r%d" % j, 201 + j) for j in range(RECEIVERS)]
        for short, octet in hosts:
            name = self.ns(short)
            self.net.add(name)
            # The bridge's end is named after the host (at most 15 bytes); the host sees eth0.
            peer = "v" + short
            run(["ip", "-n", bridge, "link", "add", peer, "type", "veth", "peer", "name", "eth0",
                 "netns", name])
            run(["ip", "-n", bridge, "link", "set", peer, "master", "br0", "up"])
            run(["ip", "-n", name, "addr", "add", "10.77.0.%d/24" % octet, "dev", "eth0"])
            run(["ip", "-n", name, "link", "set", "eth0", "up"])
        log("network: %d namespaces on bridge br0 in %s" % (len(hosts), bridge))

    def delete_network(self):
        self.net.delete()

    # -- processes -------------------------------------------------------------------------
    def start(self, name, role, ns, argv, stop_sig=signal.SIGTERM):
        p = benchlib.start_in_netns(ns, argv, os.path.join(self.wd, "logs", name + ".log"),
                                    self.env, self.wd)
        proc = Proc(name, role, p, stop_sig)
        self.procs.append(proc)
        return proc

    def check_alive(self):
        for pr in self.procs:
            if pr.p.poll() is not None:
                raise benchlib.BenchError("%s ended early with status %s (log: %s)" % (
                    pr.name, pr.p.returncode, os.path.join(self.wd, "logs", pr.name + ".log")))

    def bin(self, program):
        return os.path.join(self.args.build, "bin", program)

    def make_keys(self, n_senders):
        """One key pair per sending host, one for the receiving hosts (corvex(1) KEYS)."""
        shared = os.path.join(self.wd, "server-keys")
        os.makedirs(shared, mode=0o700)
        run([self.bin("corvex"), "-k", os.path.join(shared, "server")])
        for j in range(RECEIVERS):
            d = os.path.join(self.wd, "r%d" % j)
            os.makedirs(os.path.join(d, "keys"), mode=0o700)
            os.makedirs(os.path.join(d, "clients"), mode=0o755)
            os.makedirs(os.path.join(d, "out"))
            shutil.copy(os.path.join(shared, "server.key"), os.path.join(d, "keys"))
            os.chmod(os.path.join(d, "keys", "server.key"), 0o600)
        for i in range(n_senders):
            d = os.path.join(self.wd, "s%02d" % i)
            os.makedirs(os.path.join(d, "keys"), mode=0o700)
            os.makedirs(os.path.join(d, "mnt"))
            name = "fleet-s%02d" % i
            run([self.bin("corvex"), "-k", os.path.join(d, "keys", name)])
            shutil.copy(os.path.join(shared, "server.pub"), os.path.join(d, "keys"))
            for j in range(RECEIVERS):
                shutil.copy(os.path.join(d, "keys", name + ".pub"),
                            os.path.join(self.wd, "r%d" % j, "clients"))

    def configure(self, n_senders):
        for j in range(RECEIVERS):
            d = os.path.join(self.wd, "r%d" % j)
            conf = benchlib.fill(os.path.join(HERE, "fleet-receiver.ini.in"),
                                 os.path.join(d, "receiver.ini"), NAME="fleet-r%d" % j,
                                 HOSTDIR=d, LISTEN=self.server_addrs[j])
            self.receivers.append(dict(ns=self.ns("r%d" % j), dir=d, conf=conf,
                                       out=os.path.join(d, "out", "fleet.log"),
                                       node=None, svr=None, up=False))
        servers = "\n".join("SERVER = " + a for a in self.server_addrs)
        for i in range(n_senders):
            d = os.path.join(self.wd, "s%02d" % i)
            conf = benchlib.fill(os.path.join(HERE, "fleet-sender.ini.in"),
                                 os.path.join(d, "sender.ini"), NAME="fleet-s%02d" % i,
                                 HOSTDIR=d, SERVERS=servers,
                                 SERVERKEY=os.path.join(d, "keys", "server.pub"),
                                 TRANSLINECNT=self.args.translinecnt,
                                 TRANSTIMEUP=self.args.transtimeup)
            self.senders.append(dict(ns=self.ns("s%02d" % i), dir=d, conf=conf,
                                     mnt=os.path.join(d, "mnt"), tidefs=None, slave=None,
                                     files=[]))
        for conf in [r["conf"] for r in self.receivers] + [s["conf"] for s in self.senders]:
            benchlib.check_conf(self.bin("corvex"), conf)

    def start_node(self, name, role, host, sock, what):
        """A host's corvex node, up once its local socket SOCK is there."""
        node = self.start(name, role, host["ns"],
                          [self.bin("corvex"), "-conf", host["conf"], "-d", self.args.node_log])
        benchlib.wait_until(lambda: node.p.poll() is not None or os.path.exists(sock), 20, what)
        self.check_alive()
        return node

    def start_receiver(self, j):
        r = self.receivers[j]
        r["node"] = self.start_node("corvex-r%d" % j, "server node", r,
                                    os.path.join(r["dir"], "server.sock"),
                                    "the SERVER node of receiving host %d" % j)
        # tidefssvr stops in order on SIGHUP (tidefssvr(1)).
        r["svr"] = self.start("tidefssvr-r%d" % j, "tidefssvr", r["ns"],
                              [self.bin("tidefssvr"), "-conf", r["conf"], "-d", "err"],
                              stop_sig=signal.SIGHUP)
        benchlib.wait_until(lambda: r["svr"].p.poll() is not None or os.path.exists(r["out"]),
                            20, "tidefssvr's output on receiving host %d" % j)
        self.check_alive()
        r["up"] = True

    def start_sender(self, i):
        s = self.senders[i]
        s["slave"] = self.start_node("corvex-s%02d" % i, "slave node", s,
                                     os.path.join(s["dir"], "slave.sock"),
                                     "the SLAVE node of sending host %d" % i)
        s["tidefs"] = self.start("tidefs-s%02d" % i, "tidefs", s["ns"],
                                 [self.bin("tidefs"), s["mnt"], "-f", "-o", "conf=" + s["conf"],
                                  "-o", "dbglevel=err"])
        self.mounts.append((s["mnt"], s["tidefs"]))

    def wait_senders(self):
        for i, s in enumerate(self.senders):
            benchlib.wait_until(lambda: s["tidefs"].p.poll() is not None or (
                benchlib.is_mounted(s["mnt"]) and os.path.isdir(os.path.join(s["mnt"], "fleet"))),
                30, "the tidefs mount of sending host %d" % i)
        self.check_alive()

    def pick_files(self, writers):
        """Per sending host: file names whose keys go to receiving host w mod 3."""
        for s in self.senders:
            pid = s["tidefs"].p.pid
            files = []
            for w in range(writers):
                want = w % RECEIVERS
                n = 0
                while True:
                    name = "w%d-%d.log" % (w, n)
                    order = self.ring.walk(record_key("fleet/" + name, pid))
                    if order[0] == want:
                        files.append((name, order))
                        break
                    n += 1
            s["files"] = files

    def unpicked_spread(self, counts, writers):
        """Keys per receiving host had the names been w0.log, w1.log, ... on every host
        (no regard to the ring), for the first n hosts: what the picking above avoids."""
        result = {}
        for n in counts:
            keys = [0] * RECEIVERS
            for s in self.senders[:n]:
                for w in range(writers):
                    keys[self.ring.walk(record_key("fleet/w%d.log" % w, s["tidefs"].p.pid))[0]] += 1
            result[n] = keys
        return result

    def probe(self):
        """A line into every writer's file of every sending host must reach the receiving
        host the ring names for it: links, keys and the key placement checked before any
        round, and after a receiving host came back, its keys are its own again. A SLAVE node
        sends a key to the next live receiver until it has seen its own one's link up, so a
        probe that went elsewhere is tried again with fresh lines, for up to 60 s."""
        deadline = time.monotonic() + 60
        while True:
            sizes = [os.path.getsize(r["out"]) for r in self.receivers]
            self.probes += 1
            want = {}
            for i, s in enumerate(self.senders):
                for w, (name, order) in enumerate(s["files"]):
                    text = "fleet probe P%d H%d W%d\n" % (self.probes, i, w)
                    with open(os.path.join(s["mnt"], "fleet", name), "a") as f:
                        f.write(text)
                    want.setdefault(order[0], []).append(text.encode())

            def arrived():
                for j, texts in want.items():
                    with open(self.receivers[j]["out"], "rb") as f:
                        f.seek(sizes[j])
                        got = f.read()
                    if not all(t in got for t in texts):
                        return False
                return True
            attempt_end = time.monotonic() + 5
            while time.monotonic() < attempt_end:
                self.check_alive()
                if arrived():
                    return
                time.sleep(0.1)
            if time.monotonic() > deadline:
                raise benchlib.BenchError("probe lines did not reach the receiving hosts the ring "
                                    "names within 60 s (see the logs in %s)" % os.path.join(
                                        self.args.out, "logs"))
            log("probe %d: not every line at the receiver its key names yet; again" %
                self.probes)

    def alive(self):
        return all(pr.p.poll() is None for pr in self.procs)

    def kill_receiver(self, j):
        r = self.receivers[j]
        for pr in (r["node"], r["svr"]):
            if pr.p.poll() is None:
                pr.p.send_signal(signal.SIGKILL)
        for pr in (r["node"], r["svr"]):
            pr.p.wait()
            self.procs.remove(pr)
        r["up"] = False

    def stop_all(self):
        """tidefs first (each sends what it holds, then unmounts), then the daemons; every
        group is signalled at once and then waited for, so that a stop takes seconds."""
        # Writers of an interrupted round first: they hold files of the mounts open.
        for p in self.writers:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                log("a writer (pid %d) did not end on SIGKILL in 10 s" % p.pid)
        self.writers = []
        benchlib.stop_tidefs([(pr.name, pr.p) for _, pr in self.mounts])
        for mnt, _ in self.mounts:
            benchlib.unmount(mnt)
        self.mounts = []
        # tidefssvr before its node, which it joined; then the nodes.
        for roles in (("tidefssvr",), ("server node", "slave node"), ("tidefs",)):
            benchlib.stop_processes([(pr.name, pr.p, pr.stop_sig) for pr in self.procs
                                     if pr.role in roles], together=True)
        self.procs = []

    # -- CPU -------------------------------------------------------------------------------
    def cpu_snapshot(self):
        snap = {}
        for pr in self.procs:
            c = benchlib.proc_cpu(pr.p.pid)
            if c is not None:
                snap[pr.name] = (pr.role, c[0], dict(c[1]))
        return snap


def machine_busy():
    """(busy, total) jiffies of all CPUs from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
    return sum(fields) - idle, sum(fields)


class Tally:
    """Every line of one round, read back from the receivers' files."""

    def __init__(self, run_id, senders, files, lines_per_writer):
        self.run_id = run_id
        self.lines = lines_per_writer
        # seen[h][w]: a count per sequence number (0 never, 1 once, 2+ duplicated).
        self.seen = [[bytearray(lines_per_writer) for _ in files[h]] for h in range(senders)]
        self.files = files
        self.per_server = [0] * RECEIVERS
        self.order_faults = 0
        self.misrouted = 0
        self.malformed = 0
        self.examples = []
        # takers[(h, w)]: the receivers that wrote lines of the key, in the order first seen.
        self.takers = {}

    def read(self, j, path, offset):
        prefix = ("fleet R%d H" % self.run_id).encode()
        last = {}
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read()
        for line in data.split(b"\n")[:-1] if data.endswith(b"\n") else data.split(b"\n"):
            if not line.startswith(prefix):
                if line.startswith((b"fleet probe", LINE_PREFIX)):
                    continue  # a probe, or a late copy of an earlier round's line
                self.malformed += 1
                continue
            try:
                parts = line[len(prefix) - 1:].split(b" ", 4)
                h = int(parts[0][1:])
                w = int(parts[1][1:])
                s = int(parts[2][1:])
                seen = self.seen[h][w]
            except (ValueError, IndexError):
                self.malformed += 1
                continue
            if s >= self.lines:
                self.malformed += 1
                continue
            self.per_server[j] += 1
            key = (h, w)
            t = self.takers.setdefault(key, [])
            if j not in t:
                t.append(j)
            prev = last.get(key, -1)
            if s <= prev and not seen[s]:
                self.order_faults += 1
                if len(self.examples) < 5:
                    self.examples.append("receiver %d: H%d W%d S%d after S%d" % (j, h, w, s, prev))
            last[key] = max(prev, s)
            if seen[s] < 255:
                seen[s] += 1

    def counts(self):
        distinct = dup = 0
        for per_host in self.seen:
            for arr in per_host:
                n = len(arr) - arr.count(0)
                distinct += n
                dup += sum(arr) - n
        return distinct, dup


def run_round(fleet, args, kind, n_senders, rnd, run_id, rows, cpu_rows, failures, victim=None):
    writers = args.writers
    per_writer = max(1, args.total_lines // (n_senders * writers))
    expected = per_writer * writers * n_senders
    offsets = [os.path.getsize(r["out"]) for r in fleet.receivers]
    start_at_ns = time.time_ns() + 1_000_000_000
    outs = []
    for i in range(n_senders):
        s = fleet.senders[i]
        argv = benchlib.in_netns(s["ns"], [
            args.writer, "--run", str(run_id), "--host", str(i),
            "--dir", os.path.join(s["mnt"], "fleet"),
            "--files", ",".join(name for name, _ in s["files"][:writers]),
            "--lines", str(per_writer), "--size", str(args.size),
            "--per-write", str(args.per_write), "--start-at", str(start_at_ns)])
        outs.append(subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, preexec_fn=benchlib.die_with_parent))
        fleet.writers.append(outs[-1])
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    time.sleep(max(0.0, (start_at_ns - time.time_ns()) / 1e9 - 0.05))
    cpu0 = fleet.cpu_snapshot()
    busy0 = machine_busy()
    t0 = time.monotonic()
    t0_wall_ns = time.time_ns()
    killed_at = None
    done_at = None
    last_total, moved = -1, time.monotonic()
    writers_done = False
    while True:
        time.sleep(0.05)
        now = time.monotonic()
        total = sum(os.path.getsize(r["out"]) - off for r, off in zip(fleet.receivers, offsets))
        if total != last_total:
            last_total, moved = total, now
        if victim is not None and killed_at is None and total >= expected * args.size // 2:
            fleet.kill_receiver(victim)
            killed_at = now - t0
            log("killed receiving host %d (SERVER node and tidefssvr, SIGKILL) at %.1f s" % (
                victim, killed_at))
        if not writers_done and all(p.poll() is not None for p in outs):
            writers_done = True
        if total >= expected * args.size and writers_done:
            done_at = now
            break
        if writers_done and now - moved > args.stall:
            break
        if now - t0 > args.timeout:
            failures.append("%s %d senders round %d: timed out" % (kind, n_senders, rnd))
            break
        fleet.check_alive()
    cpu1 = fleet.cpu_snapshot()
    busy1 = machine_busy()
    end = done_at if done_at is not None else moved
    for p in outs:
        if p.poll() is None:
            p.kill()
    ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    first_ns, written = None, 0
    for i, p in enumerate(outs):
        out, err = p.communicate()
        if err.strip():
            log("fleet_writer host %d: %s" % (i, err.strip()))
        if p.returncode != 0:
            failures.append("%s %d senders round %d: writers of host %d ended with %d" % (
                kind, n_senders, rnd, i, p.returncode))
        for line in out.splitlines():
            f = line.split(",")
            if len(f) == 6:
                written += int(f[2])
                if int(f[3]) > 0:
                    first_ns = int(f[3]) if first_ns is None else min(first_ns, int(f[3]))
    fleet.writers = []
    # The clock of the round starts at the first write (the writers' wall clock), put on this
    # driver's monotonic clock through the pair of readings taken at t0.
    seconds = (end - t0) - ((first_ns or start_at_ns) - t0_wall_ns) / 1e9

    files = [[name for name, _ in fleet.senders[i]["files"][:writers]] for i in range(n_senders)]

    def tally():
        t = Tally(run_id, n_senders, files, per_writer)
        for j, (r, off) in enumerate(zip(fleet.receivers, offsets)):
            t.read(j, r["out"], off)
        return t
    # Copies that follow the last original (a resend after a failover) come right behind.
    time.sleep(1.0 if victim is None else 5.0)
    t = tally()
    distinct, dup = t.counts()
    late = 0
    if distinct < written:
        # A second look tells a stream that stalled (its lines come later) from lost lines:
        # up to --stall seconds, until the files stop growing for 5 s.
        last, moved, limit = -1, time.monotonic(), time.monotonic() + args.stall
        while time.monotonic() < limit and time.monotonic() - moved < 5:
            size = sum(os.path.getsize(r["out"]) for r in fleet.receivers)
            if size != last:
                last, moved = size, time.monotonic()
            time.sleep(0.2)
        t = tally()
        d2, dup = t.counts()
        late = d2 - distinct
        distinct = d2
    lost = written - distinct
    for h in range(n_senders):
        for w in range(writers):
            taken = t.takers.get((h, w), [])
            primary = fleet.senders[h]["files"][w][1][0]
            if victim is None and taken and taken != [primary]:
                t.misrouted += 1
    shares = [c / max(1, sum(t.per_server)) for c in t.per_server]
    live = [c for j, c in enumerate(t.per_server) if victim is None or j != victim]
    max_min = max(live) / min(live) if live and min(live) > 0 else float("inf")
    takers = ""
    if victim is not None:
        # Who took the victim's keys: the live receivers that wrote lines of those keys.
        moved_to = {}
        for h in range(n_senders):
            for w in range(writers):
                order = fleet.senders[h]["files"][w][1]
                if order[0] != victim:
                    continue
                for j in t.takers.get((h, w), []):
                    if j != victim:
                        moved_to[j] = moved_to.get(j, 0) + 1
                expect = [x for x in order if x != victim][0]
                if expect not in t.takers.get((h, w), []):
                    t.misrouted += 1
        takers = " ".join("r%d:%d" % (j, n) for j, n in sorted(moved_to.items()))
    busy_cores = (busy1[0] - busy0[0]) / max(1, busy1[1] - busy0[1]) * os.cpu_count()
    rate = distinct / seconds if seconds > 0 else 0.0
    rows.append(dict(kind=kind, senders=n_senders, round=rnd, writers=writers * n_senders,
                     lines_written=written, lines_received=sum(t.per_server), distinct=distinct,
                     lost=lost, late=late, duplicates=dup, order_faults=t.order_faults,
                     misrouted=t.misrouted, malformed=t.malformed, seconds="%.3f" % seconds,
                     lines_per_sec="%.0f" % rate,
                     share_0="%.4f" % shares[0], share_1="%.4f" % shares[1],
                     share_2="%.4f" % shares[2], max_min="%.3f" % max_min,
                     victim="" if victim is None else victim,
                     killed_at_s="" if killed_at is None else "%.2f" % killed_at,
                     takers=takers, load_average="%.1f" % os.getloadavg()[0],
                     machine_busy_cores="%.1f" % busy_cores))
    log("%s senders=%d round %d: %.0f lines/s over %.2f s, written %d, lost %d, duplicates %d, "
        "order faults %d, misrouted %d, shares %s, machine %.1f cores busy" % (
            kind, n_senders, rnd, rate, seconds, written, lost, dup, t.order_faults,
            t.misrouted, "/".join("%.3f" % x for x in shares), busy_cores))
    for e in t.examples:
        log("order fault: " + e)
    if lost or t.order_faults or t.misrouted or t.malformed:
        failures.append("%s %d senders round %d: lost %d, order faults %d, misrouted %d, "
                        "malformed %d" % (kind, n_senders, rnd, lost, t.order_faults,
                                          t.misrouted, t.malformed))
    # CPU by role over the round.
    wall = end - t0
    by_role = {}
    for name, (role, total1, threads1) in cpu1.items():
        role0, total0, threads0 = cpu0.get(name, (role, 0.0, {}))
        used = total1 - total0
        th = max(((tn, sec - threads0.get(tn, 0.0)) for tn, sec in threads1.items()),
                 key=lambda x: x[1], default=("", 0.0))
        agg = by_role.setdefault(role, dict(n=0, cpu=0.0, best=("", 0.0), thread=("", 0.0)))
        agg["n"] += 1
        agg["cpu"] += used
        if used > agg["best"][1]:
            agg["best"] = (name, used)
            agg["thread"] = (th[0].split("/")[0], th[1])
    wcpu = (ru1.ru_utime + ru1.ru_stime) - (ru0.ru_utime + ru0.ru_stime)
    by_role["writers"] = dict(n=n_senders, cpu=wcpu, best=("", 0.0), thread=("", 0.0))
    for role, agg in sorted(by_role.items()):
        cpu_rows.append(dict(kind=kind, senders=n_senders, round=rnd, role=role,
                             processes=agg["n"], cpu_seconds="%.2f" % agg["cpu"],
                             cores="%.2f" % (agg["cpu"] / wall if wall > 0 else 0),
                             busiest=agg["best"][0],
                             busiest_cores="%.2f" % (agg["best"][1] / wall if wall > 0 else 0),
                             busiest_thread=agg["thread"][0],
                             busiest_thread_cores="%.2f" % (agg["thread"][1] / wall
                                                            if wall > 0 else 0)))


def ensure_writer(args):
    src = os.path.join(HERE, "fleet_writer.cpp")
    if not os.path.exists(args.writer) or os.path.getmtime(args.writer) < os.path.getmtime(src):
        log("building " + args.writer)
        run(["c++", "-std=c++20", "-O2", "-Wall", "-Wextra", "-pthread", "-o", args.writer, src])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="build directory with bin/ and lib/")
    ap.add_argument("--out", default=".", help="directory for the CSV files and logs")
    ap.add_argument("--writer", help="fleet_writer program (default BUILD/bin/fleet_writer, "
                                     "built from fleet_writer.cpp when missing or older)")
    ap.add_argument("--senders", default="1,4,16", help="sending hosts writing, per round")
    ap.add_argument("--rounds", type=int, default=5, help="rounds per sender count")
    ap.add_argument("--kill-rounds", type=int, default=3,
                    help="failover rounds (16 senders, or the largest count; 0: none)")
    ap.add_argument("--total-lines", type=int, default=2400000,
                    help="lines per round, shared among all writers of the round")
    ap.add_argument("--writers", type=int, default=3,
                    help="writers (keys) per sending host; writer w goes to receiver w mod 3")
    ap.add_argument("--size", type=int, default=100,
                    help="bytes per line, LF included (64 to 65536)")
    ap.add_argument("--per-write", type=int, default=40, help="lines per write(2)")
    ap.add_argument("--translinecnt", type=int, default=0,
                    help="the sending tidefs's TRANSLINECNT (tidefs(1); default 0: at once)")
    ap.add_argument("--transtimeup", type=int, default=0,
                    help="the sending tidefs's TRANSTIMEUP (tidefs(1); default 0)")
    ap.add_argument("--stall", type=float, default=30,
                    help="seconds without progress after the writers end before giving up")
    ap.add_argument("--timeout", type=float, default=600, help="seconds per round at most")
    ap.add_argument("--node-log", default="wan",
                    help="log level of the corvex nodes (err, wan, msg; their logs are in "
                         "OUT/logs)")
    ap.add_argument("--report", help="write the Markdown report here (bench/fleet/FLEET.md)")
    ap.add_argument("--commit", help="the commit the programs were built from, for the report "
                                     "(default: this tree's HEAD)")
    ap.add_argument("--keep", action="store_true", help="keep the run's directory")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.out = os.path.abspath(args.out)
    args.writer = os.path.abspath(args.writer or os.path.join(args.build, "bin", "fleet_writer"))
    counts = [int(x) for x in args.senders.split(",") if x]
    if os.geteuid() != 0:
        ap.error("run as root: it makes network namespaces and FUSE mounts")
    if not counts or min(counts) < 1 or max(counts) > 150 or args.writers < 1:
        ap.error("--senders: counts from 1 to 150; --writers at least 1")
    if not 64 <= args.size <= 65536 or args.per_write < 1:
        ap.error("--size from 64 to 65536 bytes (a line's number tag must fit); --per-write "
                 "at least 1")
    os.makedirs(os.path.join(args.out, "logs"), exist_ok=True)

    benchlib.handle_stop_signals()

    rows, cpu_rows, failures = [], [], []
    args.unpicked = {}
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    began = time.monotonic()
    wd = benchlib.make_run_dir(NS_PREFIX)
    fleet = Fleet(args, wd)

    def keep_results():
        benchlib.close_run_dir(wd, args.out, args.keep, [s["mnt"] for s in fleet.senders])
        benchlib.write_csv(os.path.join(args.out, "rounds.csv"), ROUND_FIELDS, rows)
        benchlib.write_csv(os.path.join(args.out, "cpu.csv"), CPU_FIELDS, cpu_rows)
        with open(os.path.join(args.out, "failures.txt"), "w") as f:
            f.write("".join(x + "\n" for x in failures))

    with benchlib.guarded_run(failures, fleet.stop_all, fleet.delete_network, keep_results):
        benchlib.sweep_stale(NS_PREFIX)
        ensure_writer(args)
        n_hosts = max(counts)
        fleet.build_network(n_hosts)
        fleet.make_keys(n_hosts)
        fleet.configure(n_hosts)
        for j in range(RECEIVERS):
            fleet.start_receiver(j)
        for i in range(n_hosts):
            fleet.start_sender(i)
        fleet.wait_senders()
        fleet.pick_files(args.writers)
        args.unpicked = fleet.unpicked_spread(counts, args.writers)
        fleet.probe()
        log("fleet ready: %d sending hosts, %d receiving hosts" % (n_hosts, RECEIVERS))
        run_id = 0
        for rnd in range(args.rounds):
            for n in counts:
                run_id += 1
                run_round(fleet, args, "steady", n, rnd, run_id, rows, cpu_rows, failures)
        for k in range(args.kill_rounds):
            victim = k % RECEIVERS
            if not fleet.receivers[victim]["up"]:
                fleet.start_receiver(victim)
            for j in range(RECEIVERS):
                if not fleet.receivers[j]["up"]:
                    fleet.start_receiver(j)
            # Every key back on its own receiver before the next kill: a probe line from
            # every host has arrived.
            fleet.probe()
            run_id += 1
            run_round(fleet, args, "failover", max(counts), k, run_id, rows, cpu_rows, failures,
                      victim=victim)
    finished = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    args.minutes = (time.monotonic() - began) / 60
    import fleet_report  # noqa: E402  (only needed here)
    # What the report needs beside the CSV files, so that it can be written again from --out
    # (fleet_report.py OUT REPORT) after its text changed.
    fleet_report.save_run(args, failures, started, finished)
    if args.report:
        fleet_report.write(args, rows, cpu_rows, failures, started, finished)
        log("wrote " + args.report)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
