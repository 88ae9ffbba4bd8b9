"""Writes bench/fleet/FLEET.md from the rows of one fleet_bench.py run."""

import os
import platform
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pipeline"))
import make_report  # noqa: E402  (machine description shared with bench/REPORT.md)

SPREAD_GOAL = 1.20
ROLES = ["writers", "tidefs", "slave node", "server node", "tidefssvr"]


def git(args):
    try:
        return subprocess.run(["git"] + args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, cwd=HERE).stdout.strip()
    except OSError:
        return ""


def machine(args, started, finished):
    mem_kib = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_kib = int(line.split()[1])
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    osname = "unknown"
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    osname = line.split("=", 1)[1].strip().strip('"')
    commit = args.commit or (git(["rev-parse", "--short", "HEAD"]) + (
        " (work tree has changes)" if git(["status", "--porcelain", "--untracked-files=no"])
        else ""))
    return [
        ("CPU model", cpu),
        ("cores", make_report.cores()),
        ("memory", "%.1f GiB" % (mem_kib / 1048576.0)),
        ("kernel", platform.release()),
        ("system", osname),
        ("date", "%s to %s" % (started, finished)),
        ("commit the programs were built from", commit),
    ]


def num(x):
    return "{:,.0f}".format(x)


def med(values):
    return statistics.median(values) if values else float("nan")


def write(args, rows, cpu_rows, failures, started, finished):
    steady = [r for r in rows if r["kind"] == "steady"]
    fail = [r for r in rows if r["kind"] == "failover"]
    counts = sorted({int(r["senders"]) for r in steady})
    by_n = {n: [r for r in steady if int(r["senders"]) == n] for n in counts}
    rate = {n: med([float(r["lines_per_sec"]) for r in by_n[n]]) for n in counts}
    spread = {n: med([float(r["max_min"]) for r in by_n[n]]) for n in counts}
    worst_spread = {n: max(float(r["max_min"]) for r in by_n[n]) for n in counts}

    def cpu_of(kind, n, role, field):
        vals = [float(c[field]) for c in cpu_rows
                if c["kind"] == kind and int(c["senders"]) == n and c["role"] == role]
        return med(vals)

    def fleet_cores(kind, n):
        return sum(cpu_of(kind, n, role, "cores") for role in ROLES
                   if any(c["role"] == role for c in cpu_rows))

    out = []
    w = out.append
    w("# Fleet benchmark: many sending hosts, three receiving hosts")
    w("")
    w("Written by `bench/fleet/fleet_bench.py` (`scripts/bench fleet`) from one run on the "
      "machine below. Every host is a network namespace of its own on one bridge (addresses "
      "10.77.0.0/24 inside the run's namespaces only): each sending host runs a corvex SLAVE "
      "node (spool on disk, a CURVE key pair of its own), a tidefs mount of its own (one "
      "directory rule that transfers) and a writer program; each of the 3 receiving hosts runs "
      "a corvex SERVER node (CURVE, listing every sending host's public key) and tidefssvr "
      "writing into one file. Acknowledgements are on on every hop, as always.")
    w("")
    w("Each sending host has %d writers, each appending numbered %d-byte lines to a file of "
      "its own, %d lines per write(2) (a stdio-buffered logger); a round shares %s lines among "
      "all writers of the round (TRANSLINECNT %d, TRANSTIMEUP %d). A record's key is its file "
      "path with the sending tidefs's pid, placed on the SLAVE node's consistent-hash ring "
      "(corvex(1)); the writers' file names are picked so that writer w of every host goes to "
      "receiving host w mod 3, and each round checks that every key went where the ring says. "
      "The aggregate is the count of distinct lines verified at the receivers over the time "
      "from the first write to the arrival of the last line. Rounds with 1, 4 and 16 sending "
      "hosts writing take turns (%d rounds each; the tables give medians); the sending hosts "
      "not writing in a round stay up, idle." % (
          args.writers, args.size, args.per_write, num(args.total_lines), args.translinecnt,
          args.transtimeup, args.rounds))
    w("")
    w("## Machine")
    w("")
    w("| | |")
    w("|---|---|")
    for k, v in machine(args, started, finished):
        w("| %s | %s |" % (k, v))
    loads = [float(r["load_average"]) for r in rows]
    if loads:
        w("| load average at the ends of the rounds | %.1f to %.1f (other work shares the "
          "machine's cores) |" % (min(loads), max(loads)))
    w("")

    # Goals.
    w("## Goals")
    w("")
    w("| goal | measured | met |")
    w("|---|---|---|")
    if counts:
        grow = ", ".join("%d: %s" % (n, num(rate[n])) for n in counts)
        w("| aggregate lines/s grows with the sending hosts | %s lines/s (medians) | %s |" % (
            grow, "see below" if len(counts) > 1 else "-"))
        faults = sum(int(r["order_faults"]) for r in rows)
        w("| every key's lines in the order written, at each receiver (all rounds) | %d "
          "order faults in %s lines | %s |" % (
              faults, num(sum(int(r["lines_received"]) for r in rows)),
              "yes" if faults == 0 else "**no**"))
        mis = sum(int(r["misrouted"]) for r in rows)
        w("| every key at the receiver its ring position names | %d keys elsewhere | %s |" % (
            mis, "yes" if mis == 0 else "**no**"))
        for n in counts:
            ok = spread[n] <= SPREAD_GOAL
            w("| %d sending host(s): load within 20%% across the 3 receivers (max/min of the "
              "lines each wrote) | %.3f (median; worst round %.3f) | %s |" % (
                  n, spread[n], worst_spread[n], "yes" if ok else "**no**"))
        lost = sum(int(r["lost"]) for r in steady)
        w("| nothing lost with all receivers up | %d of %s lost, %d duplicates | %s |" % (
            lost, num(sum(int(r["lines_written"]) for r in steady)),
            sum(int(r["duplicates"]) for r in steady), "yes" if lost == 0 else "**no**"))
    if fail:
        lost = sum(int(r["lost"]) for r in fail)
        w("| one receiving host killed for good mid-stream (%d senders): the others take its "
          "keys, nothing lost | %d of %s lost in %d rounds; %d duplicates; %d keys not at "
          "their next receiver | %s |" % (
              int(fail[0]["senders"]), lost, num(sum(int(r["lines_written"]) for r in fail)), len(fail),
              sum(int(r["duplicates"]) for r in fail), sum(int(r["misrouted"]) for r in fail),
              "yes" if lost == 0 and all(int(r["misrouted"]) == 0 for r in fail) else "**no**"))
    w("")

    if counts:
        w("## Aggregate against sending hosts")
        w("")
        w("| sending hosts | writers | lines/s (median) | rounds' range | x of 1 host | lines/s "
          "per host | max/min share | lost | duplicates | order faults | CPUs busy: the fleet "
          "| the rest of the machine |")
        w("|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        base = rate[counts[0]] if counts[0] == 1 else None
        for n in counts:
            rs = [float(r["lines_per_sec"]) for r in by_n[n]]
            fleet = fleet_cores("steady", n)
            w("| %d | %d | %s | %s to %s | %s | %s | %.3f | %d | %d | %d | %.1f | %.1f (of %d) |" % (
                n, int(by_n[n][0]["writers"]), num(rate[n]), num(min(rs)), num(max(rs)),
                "%.2f" % (rate[n] / base) if base else "-", num(rate[n] / n), spread[n],
                sum(int(r["lost"]) for r in by_n[n]), sum(int(r["duplicates"]) for r in by_n[n]),
                sum(int(r["order_faults"]) for r in by_n[n]), fleet,
                max(0.0, med([float(r["machine_busy_cores"]) for r in by_n[n]]) - fleet),
                os.cpu_count()))
        w("")
        w("Shares of the receivers (lines each wrote / all lines), median of the rounds:")
        w("")
        w("| sending hosts | receiver 0 | receiver 1 | receiver 2 |")
        w("|---:|---:|---:|---:|")
        for n in counts:
            w("| %d | %s |" % (n, " | ".join(
                "%.3f" % med([float(r["share_%d" % j]) for r in by_n[n]]) for j in range(3))))
        w("")

        if getattr(args, "unpicked", None):
            w("Why the names are picked: had every host named its files w0.log, w1.log, ... "
              "without regard to the ring, the keys would have fallen on the receivers as "
              "follows (worked out with the ring and this run's tidefs pids; each key carries "
              "the same number of lines, so the lines would split alike):")
            w("")
            w("| sending hosts | keys on receiver 0 / 1 / 2 | max/min |")
            w("|---:|---|---:|")
            for n in counts:
                keys = args.unpicked.get(n)
                if keys:
                    w("| %d | %s | %s |" % (n, " / ".join(str(k) for k in keys),
                                            "%.2f" % (max(keys) / min(keys)) if min(keys)
                                            else "no keys on one receiver"))
            w("")
        w("## Where the time goes")
        w("")
        w("CPU used during the round, in cores (CPU seconds over the round's wall time), summed "
          "over the processes of each kind, with the busiest single process and its busiest "
          "thread (read from /proc before and after each round; medians of the rounds). The "
          "rest of the machine above is /proc/stat's busy time of all CPUs less the fleet's: "
          "other work on this shared machine.")
        w("")
        w("| sending hosts | kind | processes | cores, all | busiest process, cores | its "
          "busiest thread | thread, cores |")
        w("|---:|---|---:|---:|---:|---|---:|")
        for n in counts:
            for role in ROLES:
                rs = [c for c in cpu_rows if c["kind"] == "steady" and int(c["senders"]) == n and
                      c["role"] == role]
                if not rs:
                    continue
                names = [c["busiest_thread"] for c in rs if c["busiest_thread"]]
                thread = max(set(names), key=names.count) if names else ""
                w("| %d | %s | %s | %.2f | %s | %s | %s |" % (
                    n, role, rs[0]["processes"], cpu_of("steady", n, role, "cores"),
                    "%.2f" % cpu_of("steady", n, role, "busiest_cores") if role != "writers"
                    else "-", thread or "-",
                    "%.2f" % cpu_of("steady", n, role, "busiest_thread_cores")
                    if role != "writers" else "-"))
        w("")
        # What the figures say, worked out from them.
        w("### Reading")
        w("")
        if len(counts) > 1:
            for a, b in zip(counts, counts[1:]):
                w("- From %d to %d sending hosts (%.0fx the hosts) the aggregate went %.2fx "
                  "(%s to %s lines/s)." % (a, b, b / a, rate[b] / rate[a], num(rate[a]),
                                           num(rate[b])))
        last = counts[-1]
        busy = med([float(r["machine_busy_cores"]) for r in by_n[last]])
        fleet_cores = sum(cpu_of("steady", last, role, "cores") for role in ROLES)
        w("- With %d sending hosts the machine's %d CPUs were %.1f busy (the fleet's own "
          "processes %.1f of them)." % (last, os.cpu_count(), busy, fleet_cores))
        ranked = sorted(ROLES, key=lambda role: -cpu_of("steady", last, role, "cores"))
        w("- Kinds by CPU at %d sending hosts: %s." % (last, ", ".join(
            "%s %.2f" % (role, cpu_of("steady", last, role, "cores")) for role in ranked)))
        for role in ("server node", "tidefssvr"):
            c = cpu_of("steady", last, role, "busiest_cores")
            t = cpu_of("steady", last, role, "busiest_thread_cores")
            w("- Busiest %s at %d sending hosts: %.2f cores, its busiest thread %.2f (one "
              "receiving host's %s is one process; a thread near 1.0 is the limit of that "
              "host)." % (role, last, c, t, role))
        w("")

    if fail:
        w("## One receiving host killed for good")
        w("")
        w("%d sending hosts write (the same shape as above); once half the lines have arrived "
          "the victim's SERVER node and its tidefssvr are killed with SIGKILL and stay down to "
          "the end of the round. Its keys' further lines must arrive at the next live receiver "
          "on each key's ring; nothing may be lost. Duplicates are lines written by two "
          "receivers (records in flight to the victim when it died, sent again to the next "
          "one). Before the next such round the victim is started again and a probe line of "
          "every key has reached the key's own receiver." % int(fail[0]["senders"]))
        w("")
        w("| round | killed | at (s) | lines written | lost | arrived late | duplicates | order "
          "faults | keys not at their next receiver | its keys went to (keys) | lines/s |")
        w("|---:|---|---:|---:|---:|---:|---:|---:|---:|---|---:|")
        for r in fail:
            w("| %d | receiver %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                int(r["round"]) + 1, r["victim"], r["killed_at_s"], num(int(r["lines_written"])),
                r["lost"], r["late"], r["duplicates"], r["order_faults"], r["misrouted"],
                r["takers"].replace(" ", ", ") or "-", num(float(r["lines_per_sec"]))))
        w("")

    if failures:
        w("## Failures of this run")
        w("")
        for f in failures:
            w("- " + f)
        w("")
    w("## Running it")
    w("")
    w("As root, after a build: `scripts/bench fleet` (not part of the default set: it runs "
      "for about %d minutes here), or directly `bench/fleet/fleet_bench.py --build build "
      "--out /tmp/fleet --report bench/fleet/FLEET.md` (`-h` lists the options: sender "
      "counts, rounds, lines, writers, lines per write). Raw rows: rounds.csv and cpu.csv "
      "in --out, with every program's log under logs/." % max(1, round(args.minutes)))
    w("")
    with open(args.report, "w") as f:
        f.write("\n".join(out))
