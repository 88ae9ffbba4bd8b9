"""Writes bench/fleet/FLEET.md from the rows of one fleet_bench.py run.

Called by fleet_bench.py at the end of a run; run by itself, it writes the report again from
a run's output directory (rounds.csv, cpu.csv, run.json):

  fleet_report.py OUT REPORT
"""

import sys
sys.dont_write_bytecode = True  # no __pycache__ beside the scripts in the shared tree

import argparse  # noqa: E402
import csv  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import statistics  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import benchlib  # noqa: E402  (machine description shared with the other reports)

SPREAD_GOAL = 1.20
RUN_KEYS = ["writers", "size", "per_write", "total_lines", "translinecnt", "transtimeup",
            "rounds", "commit", "minutes", "unpicked"]
ROLES = ["writers", "tidefs", "slave node", "server node", "tidefssvr"]


def machine(args, started, finished):
    return benchlib.machine_rows() + [
        ("date", "%s to %s" % (started, finished)),
        ("commit the programs were built from", args.commit or benchlib.tree_commit(HERE)),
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

    def most_common_thread(kind, n, role):
        names = [c["busiest_thread"] for c in cpu_rows if c["kind"] == kind and
                 int(c["senders"]) == n and c["role"] == role and c["busiest_thread"]]
        return max(set(names), key=names.count) if names else "?"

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
      "writing into one file. Every hop acknowledges what it takes, as it always does.")
    w("")
    w("Each sending host has %d writers, each appending numbered %d-byte lines to a file of "
      "its own, %d lines per write(2) (a stdio-buffered logger); a round shares %s lines among "
      "all writers of the round (TRANSLINECNT %d, TRANSTIMEUP %d, TRANSCOMPACT YES). A record's "
      "key is its file "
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
    out.extend(benchlib.table(machine(args, started, finished)))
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
        # Where it stops growing: the first count whose median is not above the one before.
        stop = next((b for a, b in zip(counts, counts[1:]) if rate[b] <= rate[a]), None)
        peak = max(counts, key=lambda n: rate[n])
        verdict = ("-" if len(counts) < 2 else "yes, to %d hosts" % counts[-1] if stop is None
                   else "up to %d hosts; **not** past them (%d hosts: %.2fx of %d)" % (
                       peak, stop, rate[stop] / rate[peak], peak))
        w("| aggregate lines/s grows with the sending hosts | %s lines/s (medians) | %s |" % (
            grow, verdict))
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
        w("| sending hosts | kind | processes | cores, all | CPU µs per line | busiest process, "
          "cores | its busiest thread | thread, cores |")
        w("|---:|---|---:|---:|---:|---:|---|---:|")
        for n in counts:
            for role in ROLES:
                rs = [c for c in cpu_rows if c["kind"] == "steady" and int(c["senders"]) == n and
                      c["role"] == role]
                if not rs:
                    continue
                names = [c["busiest_thread"] for c in rs if c["busiest_thread"]]
                thread = max(set(names), key=names.count) if names else ""
                w("| %d | %s | %s | %.2f | %.2f | %s | %s | %s |" % (
                    n, role, rs[0]["processes"], cpu_of("steady", n, role, "cores"),
                    cpu_of("steady", n, role, "cores") / rate[n] * 1e6,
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
        for n in counts:
            busy = med([float(r["machine_busy_cores"]) for r in by_n[n]])
            fleet = fleet_cores("steady", n)
            top = max((r for r in ROLES if r != "writers"),
                      key=lambda role: cpu_of("steady", n, role, "busiest_thread_cores"))
            ranked = sorted(ROLES, key=lambda role: -cpu_of("steady", n, role, "cores"))
            w("- %d sending host(s), %s lines/s: the fleet used %.1f cores (%.1f µs of CPU per "
              "line), the rest of the machine %.1f, of %d. By kind: %s. The busiest thread: "
              "the %s thread of the busiest %s, at %.2f of a core." % (
                  n, num(rate[n]), fleet, fleet / rate[n] * 1e6, max(0.0, busy - fleet),
                  os.cpu_count(), ", ".join("%s %.2f" % (role, cpu_of("steady", n, role, "cores"))
                                            for role in ranked),
                  most_common_thread("steady", n, top), top,
                  cpu_of("steady", n, top, "busiest_thread_cores")))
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

    findings = os.path.join(HERE, "FINDINGS.md")
    if os.path.exists(findings):
        # Kept by hand beside the script: what profiles of the fleet showed (not measured in
        # this run; the file names its own figures' source).
        with open(findings) as f:
            text = f.read().strip()
        w(text)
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


def save_run(args, failures, started, finished):
    run = {k: getattr(args, k, None) for k in RUN_KEYS}
    run.update(failures=failures, started=started, finished=finished)
    with open(os.path.join(args.out, "run.json"), "w") as f:
        json.dump(run, f, indent=1)


def main():
    ap = argparse.ArgumentParser(description="Writes the fleet report again from a run's output.")
    ap.add_argument("out", help="the run's --out directory")
    ap.add_argument("report", help="the Markdown file to write")
    a = ap.parse_args()
    with open(os.path.join(a.out, "run.json")) as f:
        run = json.load(f)
    with open(os.path.join(a.out, "rounds.csv")) as f:
        rows = list(csv.DictReader(f))
    with open(os.path.join(a.out, "cpu.csv")) as f:
        cpu_rows = list(csv.DictReader(f))
    args = argparse.Namespace(report=a.report, **{k: run.get(k) for k in RUN_KEYS})
    # JSON keys are text; the sender counts are numbers.
    args.unpicked = {int(k): v for k, v in (run.get("unpicked") or {}).items()}
    write(args, rows, cpu_rows, run.get("failures", []), run["started"], run["finished"])


if __name__ == "__main__":
    main()
