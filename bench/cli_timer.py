#!/usr/bin/env python3
"""Times whole commands, interleaved: every round runs each command once, in
an order that turns round by round, so that a change in the machine's load
hits every command alike. Prints, per command, the median wall time with
the quartiles and the median user and system time; then, with --rss, the
peak resident set of one more run of each under GNU time (/usr/bin/time):
a small parent, since a child's peak counts the memory of the process it
was started from.

    cli_timer.py [--rounds N] [--warmup N] LABEL=COMMAND ...

A COMMAND is started with posix_spawn from its words (shlex), without a
shell; its standard streams are /dev/null. A command that fails stops the timing.
With --json the figures are also written as JSON to that file.
"""
import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import time


def run_once(argv):
    # posix_spawn (a vfork in glibc): starting the command costs the same
    # whatever the size of this interpreter.
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    return code, wall, usage.ru_utime, usage.ru_stime, usage.ru_maxrss


def peak_rss(argv):
    """Peak resident set in MB of one run, as GNU time reports it."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    return int(out.stderr.strip().splitlines()[-1]) / 1024


def quartiles(values):
    if len(values) < 4:
        return min(values), max(values)
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--json")
    parser.add_argument("--rss", action="store_true")
    parser.add_argument("commands", nargs="+", help="LABEL=COMMAND")
    args = parser.parse_args()
    commands = []
    for item in args.commands:
        label, _, command = item.partition("=")
        commands.append((label, shlex.split(command)))
    samples = {label: [] for label, _ in commands}
    argv_of = dict(commands)
    for round_number in range(args.warmup + args.rounds):
        shift = round_number % len(commands)
        for label, argv in commands[shift:] + commands[:shift]:
            code, wall, user, system, _ = run_once(argv)
            if code != 0:
                sys.exit(f"{label}: exit status {code}: {shlex.join(argv)}")
            if round_number >= args.warmup:
                samples[label].append((wall, user, system))
    width = max(len(label) for label, _ in commands)
    print(f"{'command':<{width}}  median ms  (p25 .. p75)      user ms  sys ms" + ("  peak RSS MB" if args.rss else ""))
    result = {}
    for label, _ in commands:
        walls = [s[0] * 1000 for s in samples[label]]
        low, high = quartiles(walls)
        user = statistics.median(s[1] * 1000 for s in samples[label])
        system = statistics.median(s[2] * 1000 for s in samples[label])
        median = statistics.median(walls)
        result[label] = {"median_ms": median, "p25_ms": low, "p75_ms": high, "user_ms": user,
                         "sys_ms": system, "runs": len(walls)}
        line = f"{label:<{width}}  {median:9.2f}  ({low:6.2f} .. {high:6.2f})  {user:7.2f}  {system:6.2f}"
        if args.rss:
            result[label]["peak_rss_mb"] = peak_rss(argv_of[label])
            line += f"  {result[label]['peak_rss_mb']:11.1f}"
        print(line)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(result, out, indent=1)


if __name__ == "__main__":
    main()
