#!/usr/bin/env python3
"""Turns the session's raw measurements into the results table.

Usage: summarize.py RAW_DIR RESULTS_FILE

Every command's samples are pooled over all rounds; the table shows their
median and interquartile range, and ratios of medians taken in the same
session. The goals are checked at the end.
"""

import glob
import json
import os
import statistics
import sys

COMMANDS = [
    ("fresh", "nestbox, fresh: extract, run, erase"),
    ("fresh-aligned", "nestbox --align, fresh: shares blocks where it can"),
    ("fresh-pipe", "nestbox, fresh, through a pipe read to its end (`| cat`)"),
    ("baseline-pipe", "earlier launcher ({baseline}), fresh, through a pipe (`| cat`)"),
    ("fresh-compressed", "nestbox --compress, fresh"),
    ("reuse", "nestbox, reuse: beside a running one"),
    ("reuse-compressed", "nestbox --compress, reuse: beside a running one"),
    ("untar", "nestbox, extract only (NESTBOX_UNTAR)"),
    ("untar-aligned", "nestbox --align, extract only"),
    ("reference", "reference: copy_file_range, run, erase"),
    ("tar", "tar -xf + run + rm -rf"),
    ("targz", "tar -xzf + run + rm -rf"),
    ("direct", "entry run directly (the floor)"),
    ("wrapper", "entry under fork + exec + wait (a launcher's floor)"),
    ("du", "du -s of the working directory that reuse verifies"),
]
PYTHON_COMMANDS = [
    ("python-reuse", "Python recipe, reuse: beside a held run of it"),
    ("python-system", "the system's Python 3.11"),
    ("python-reuse-compressed", "Python recipe --compress, reuse: beside a held run of it"),
    ("python-fresh", "Python recipe, fresh"),
    ("python-fresh-compressed", "Python recipe --compress, fresh"),
]
# The launcher's VmRSS while its child runs, fresh and reused, whatever the
# payload.
VMRSS_GOAL_KIB = 2560
PLACE_NAMES = {"disk": "disk (/tmp's)", "tmpfs": "tmpfs", "xfs": "XFS (loop)",
               "btrfs": "btrfs (loop)"}
MIB = 1024 * 1024


def read_key_values(path):
    values = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                values[key] = value
    return values


def read_rows(raw, name):
    """The lines of a raw file split into fields; None when there is no file."""
    path = os.path.join(raw, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return [line.split() for line in f]


def load_samples(raw):
    samples = {}
    for path in glob.glob(os.path.join(raw, "*.json")):
        _, place, workload, _, _ = os.path.basename(path).rsplit(".", 4)
        with open(path) as f:
            for result in json.load(f)["results"]:
                key = (workload, place, result["command"])
                samples.setdefault(key, []).extend(result["times"])
    return samples


def summary(times):
    iqr = 0.0
    if len(times) > 1:
        q = statistics.quantiles(times, n=4, method="inclusive")
        iqr = q[2] - q[0]
    return {"median": statistics.median(times), "iqr": iqr, "n": len(times)}


def size(count):
    return f"{count / 1e6:.1f} MB" if count >= 1e6 else f"{count / 1e3:.0f} kB"


def ms(seconds):
    return f"{seconds * 1000:.1f}" if seconds >= 0.01 else f"{seconds * 1000:.2f}"


def main():
    raw, results_path = sys.argv[1], sys.argv[2]
    machine = read_key_values(os.path.join(raw, "machine.txt"))
    baseline_path = os.path.join(raw, "baseline.txt")
    baseline = open(baseline_path).read().strip() if os.path.exists(baseline_path) else None
    samples = load_samples(raw)
    stats = {key: summary(times) for key, times in samples.items()}
    workloads, places = [], []
    with open(os.path.join(raw, "workloads.txt")) as f:
        sizes = {}
        for line in f:
            name, tree, files, deliverable, gz = line.split()
            workloads.append(name)
            sizes[name] = (int(tree), int(files), int(deliverable), int(gz))
    for _, place, _ in stats:
        if place not in places:
            places.append(place)
    places.sort(key=lambda p: list(PLACE_NAMES).index(p) if p in PLACE_NAMES else 99)

    def median(workload, place, command):
        entry = stats.get((workload, place, command))
        return entry["median"] if entry else None

    out = []
    out.append("## Machine\n")
    out.append(f"- {machine.get('nproc', '?')} cores, {machine.get('cpu', '?')}, "
               f"{machine.get('memory', '?')} RAM; kernel {machine.get('kernel', '?')}, "
               f"{machine.get('os', '?')}")
    readaheads = {}
    for line in open(os.path.join(raw, "places.txt")):
        fields = dict(item.split("=", 1) for item in line.split())
        readahead = fields.get("readahead_kb", "unknown")
        readahead = {"none": "no readahead", "unknown": "readahead unknown"}.get(
            readahead, f"readahead {readahead} KiB")
        readaheads[fields["place"]] = readahead
        out.append(f"- {PLACE_NAMES.get(fields['place'], fields['place'])}: "
                   f"{fields['fs']} on {fields['source'].split('[')[0]}, {readahead}")
    out.append(f"- hyperfine {machine.get('hyperfine', '?')}; {machine.get('rounds')} "
               f"interleaved rounds of {machine.get('runs')} timed runs per command "
               f"(after one warm-up run each); page cache warm")
    out.append(f"- load average before {machine.get('load_before', '?')}, "
               f"after {machine.get('load_after', '?')}; revision "
               f"{machine.get('revision', '?')}, {machine.get('date', '?')}")
    out.append("")
    out.append("## Times\n")
    out.append("Median in milliseconds, interquartile range in brackets; ratios "
               "are of medians from the same session.\n")
    for workload in workloads:
        tree, files, deliverable, gz = sizes[workload]
        out.append(f"### {workload}: {size(tree)} in {files} files "
                   f"(deliverable {size(deliverable)}, tar.gz {size(gz)})\n")
        header = "| command |"
        rule = "|---|"
        for place in places:
            name = PLACE_NAMES.get(place, place)
            header += f" {name}: ms | × reference | × tar -xf |"
            rule += "---:|---:|---:|"
        out.append(header)
        out.append(rule)
        for command, label in COMMANDS:
            row = f"| {label.format(baseline=baseline)} |"
            present = False
            for place in places:
                entry = stats.get((workload, place, command))
                if entry is None:
                    row += " | | |"
                    continue
                present = True
                ref = median(workload, place, "reference")
                tar = median(workload, place, "tar")
                row += f" {ms(entry['median'])} [{ms(entry['iqr'])}] |"
                row += f" {entry['median'] / ref:.2f} |" if ref else " |"
                row += f" {entry['median'] / tar:.2f} |" if tar else " |"
            if present:
                out.append(row)
        out.append("")

    python_rows = [(place, command, label, stats.get(("Wpython", place, command)))
                   for place in places for command, label in PYTHON_COMMANDS]
    if any(entry for _, _, _, entry in python_rows):
        out.append("## Python recipe\n")
        out.append("The README's Python 3.11 recipe (`--collect-libs`, compiled modules "
                   "kept with their times) running `-c 'import json, decimal, sqlite3, "
                   "ssl'` while another run of it holds the working directory (reuse) "
                   "or alone (fresh), beside the system's Python. Median ms "
                   "[interquartile range].\n")
        out.append("| place | command | ms |")
        out.append("|---|---|---:|")
        for place, _, label, entry in python_rows:
            if entry:
                out.append(f"| {PLACE_NAMES.get(place, place)} | {label} | "
                           f"{ms(entry['median'])} [{ms(entry['iqr'])}] |")
        out.append("")

    write_rows = [("256k", "256 KiB"), ("1m", "1 MiB"), ("4m", "4 MiB"),
                  ("whole", "whole file")]
    if any(command.startswith("write-") for _, _, command in stats):
        out.append("## Write size\n")
        out.append("The W40 deliverable's bytes (42 MB) copied into one file out of "
                   "a read-only mapping of it, one write per piece, as the launcher "
                   "copies out of its image; \"mapped ahead\" first maps the source "
                   "pages of each piece (madvise MADV_POPULATE_READ). Median ms "
                   "[interquartile range].\n")
        header, rule = "| write size |", "|---|"
        for place in places:
            name = PLACE_NAMES.get(place, place)
            header += f" {name}: as is | {name}: mapped ahead |"
            rule += "---:|---:|"
        out.append(header)
        out.append(rule)
        for key, label in write_rows:
            row = f"| {label} |"
            for place in places:
                for mode in ("plain", "mapped"):
                    entry = stats.get(("W40", place, f"write-{key}-{mode}"))
                    row += f" {ms(entry['median'])} [{ms(entry['iqr'])}] |" if entry else " |"
            out.append(row)
        out.append("")

    aligned_path = os.path.join(raw, "aligned.txt")
    if os.path.exists(aligned_path):
        out.append("## Size cost of --align\n")
        out.append("| workload | files ≥ 4 KiB | deliverable | aligned | cost | cost per such file |")
        out.append("|---|---:|---:|---:|---:|---:|")
        for line in open(aligned_path):
            name, plain, aligned, large = line.split()
            plain, aligned, large = int(plain), int(aligned), int(large)
            per_file = f"{(aligned - plain) / large:.0f} B" if large else "–"
            out.append(f"| {name} | {large} | {plain} | {aligned} | {aligned - plain} | {per_file} |")
        out.append("")

    skipped_path = os.path.join(raw, "skipped.txt")
    skipped = [line.strip() for line in open(skipped_path)] if os.path.exists(skipped_path) else []
    if any(skipped):
        out.append("Places left out, or not as asked: " + "; ".join(line for line in skipped if line) + "\n")

    memory = {}
    memory_rows = read_rows(raw, "memory.txt")
    if memory_rows is not None:
        for name, run, *values in memory_rows:
            # RssAnon, RssFile, VmRSS, VmHWM
            memory[(name, run)] = tuple(int(v) for v in values)
        out.append("## Launcher memory while its child runs\n")
        out.append("Read from `/proc/PID/status` of the launcher while its entry holds "
                   "the working directory: a fresh run, then a second run beside it "
                   "(reuse). VmHWM is the peak, during extraction or verification.\n")
        out.append("| workload | run | RssAnon KiB | RssFile KiB | VmRSS KiB | VmHWM KiB |")
        out.append("|---|---|---:|---:|---:|---:|")
        for (name, run), values in memory.items():
            out.append(f"| {name} | {run} | " + " | ".join(str(v) for v in values) + " |")
        out.append("")

    compressed = {}
    compressed_rows = read_rows(raw, "compressed.txt")
    if compressed_rows is not None:
        for name, *sizes in compressed_rows:
            # plain, --compress, tar | zstd -19
            compressed[name] = tuple(int(v) for v in sizes)
        out.append("## Compressed column\n")
        out.append("Deliverables packed with `--compress`, the launcher counted, beside "
                   "`tar -c DIR | zstd -19` of the tree they carry; times are medians "
                   "of the same session, on the first place for Python.\n")
        out.append("| workload | plain | --compress | tar \\| zstd -19 | ÷ zstd | "
                   "fresh ÷ plain fresh | reuse ÷ plain reuse |")
        out.append("|---|---:|---:|---:|---:|---:|---:|")

        def time_ratio(name, place, command, versus):
            a, b = median(name, place, command), median(name, place, versus)
            return f"{a / b:.2f}" if a is not None and b else "–"
        for name, (plain, packed, zstd) in compressed.items():
            place = places[0] if places else None
            if name == "Wpython":
                fresh = time_ratio(name, place, "python-fresh-compressed", "python-fresh")
                reuse = time_ratio(name, place, "python-reuse-compressed", "python-reuse")
            else:
                fresh = time_ratio(name, place, "fresh-compressed", "fresh")
                reuse = time_ratio(name, place, "reuse-compressed", "reuse")
            out.append(f"| {name} | {plain} | {packed} | {zstd} | {packed / zstd:.3f} | "
                       f"{fresh} | {reuse} |")
        out.append("")

    packing = {}
    packing_rows = read_rows(raw, "packing.txt")
    if packing_rows is not None:
        for name, tool, seconds, rss in packing_rows:
            entry = packing.setdefault((name, tool), ([], []))
            entry[0].append(float(seconds))
            entry[1].append(int(rss))
        out.append("## Packing, beside tar -cf of the same tree\n")
        out.append("| workload | command | wall median | peak RSS (max) |")
        out.append("|---|---|---:|---:|")
        for (name, tool), (seconds, rss) in sorted(packing.items()):
            label = "nestbox-pack" if tool == "nestbox" else "tar -cf"
            out.append(f"| {name} | {label} | {statistics.median(seconds):.2f} s | {max(rss)} KiB |")
        out.append("")

    goals = []

    def ratio_goal(text, workload, place, command, versus, limit):
        a, b = median(workload, place, command), median(workload, place, versus)
        if a is None or b is None:
            return
        value = a / b
        goals.append((f"{text}, {PLACE_NAMES.get(place, place)}", f"{value:.3f}",
                      f"≤ {limit:.2f}", value <= limit))

    for place in places:
        ratio_goal("W40 fresh ÷ reference", "W40", place, "fresh", "reference", 1.15)
    for place in ("xfs", "btrfs"):
        a, b = median("W40", place, "fresh-aligned"), median("W40", "disk", "reference")
        if a is not None and b is not None:
            # The entry's first touches of shared blocks read a readahead
            # window each, so the row names the setting it was measured with.
            goals.append((f"W40 fresh --align, {PLACE_NAMES[place]} "
                          f"({readaheads.get(place, 'readahead unknown')}) ÷ reference on disk",
                          f"{a / b:.3f}", "≤ 0.25", a / b <= 0.25))
    for place in places:
        if place not in ("xfs", "btrfs"):
            ratio_goal("W40 fresh --align ÷ fresh", "W40", place, "fresh-aligned", "fresh", 1.05)
    for place in places:
        ratio_goal("W40 fresh ÷ tar -xf", "W40", place, "fresh", "tar", 0.45)
    for place in places:
        ratio_goal("W10k fresh ÷ tar -xf", "W10k", place, "fresh", "tar", 1.0)
    for workload in workloads:
        for place in places:
            ratio_goal(f"{workload} reuse ÷ direct", workload, place, "reuse", "direct", 2.0)
    for place in places:
        ratio_goal("W10k reuse ÷ du -s", "W10k", place, "reuse", "du", 1.0)
    for place in places:
        ratio_goal("Python recipe held run ÷ system Python", "Wpython", place,
                   "python-reuse", "python-system", 1.15)
    for (name, run), values in memory.items():
        if name in ("W40", "W10k", "W400"):
            goals.append((f"{name} {run}: launcher's VmRSS while its child runs",
                          f"{values[2]} KiB", f"≤ {VMRSS_GOAL_KIB} KiB",
                          values[2] <= VMRSS_GOAL_KIB))
    if ("W40", "fresh") in memory and ("Wtiny", "fresh") in memory:
        big, tiny = memory[("W40", "fresh")][0], memory[("Wtiny", "fresh")][0]
        goals.append(("RssAnon, W40 and Wtiny", f"{big} and {tiny} KiB",
                      "both < 4096 KiB", big < 4096 and tiny < 4096))
        goals.append(("RssAnon, W40 − Wtiny", f"{big - tiny} KiB", "≤ 1024 KiB",
                      abs(big - tiny) <= 1024))
    # The caller has the status before the erasure is over: fresh runs
    # through a pipe beside the earlier launcher's, "unchanged or better"
    # for W40 read as within 5 %.
    for place in places:
        ratio_goal("W10k fresh through a pipe ÷ earlier launcher's", "W10k", place, "fresh-pipe",
                   "baseline-pipe", 0.6)
    for place in places:
        ratio_goal("W40 fresh through a pipe ÷ earlier launcher's", "W40", place, "fresh-pipe",
                   "baseline-pipe", 1.05)
    # Wtiny is all launcher: its ratio says what the launcher weighs, and
    # has no goal.
    for name, (plain, packed, zstd) in compressed.items():
        if name == "Wtiny":
            continue
        goals.append((f"{name} --compress ÷ tar \\| zstd -19", f"{packed / zstd:.3f}",
                      "≤ 1.10", packed / zstd <= 1.10))
    for place in places:
        ratio_goal("Python recipe --compress fresh ÷ plain fresh", "Wpython", place,
                   "python-fresh-compressed", "python-fresh", 1.6)
        ratio_goal("Python recipe --compress reuse ÷ plain reuse", "Wpython", place,
                   "python-reuse-compressed", "python-reuse", 1.05)
        for workload in ("W40", "W10k"):
            ratio_goal(f"{workload} --compress reuse ÷ plain reuse", workload, place,
                       "reuse-compressed", "reuse", 1.05)
    for name in ("W400", "W10k"):
        if (name, "nestbox") in packing and (name, "tar") in packing:
            ours = statistics.median(packing[(name, "nestbox")][0])
            tars = statistics.median(packing[(name, "tar")][0])
            value = ours / tars if tars > 0 else float("inf")
            goals.append((f"{name} packing ÷ tar -cf", f"{value:.3f}", "≤ 1.50", value <= 1.5))
            peak = max(packing[(name, "nestbox")][1])
            goals.append((f"{name} packing peak RSS", f"{peak} KiB", "≤ 65536 KiB", peak <= 65536))
    out.append("## Goals\n")
    out.append("| goal | measured | target | met |")
    out.append("|---|---:|---:|:---:|")
    for text, value, target, met in goals:
        out.append(f"| {text} | {value} | {target} | {'yes' if met else '**no**'} |")
    out.append("")
    # Not a goal: what starting the entry as a child costs any launcher.
    context = []
    for place in places:
        a, b = median("W40", place, "wrapper"), median("W40", place, "direct")
        if a is not None and b is not None:
            context.append(f"{a / b:.3f} on {PLACE_NAMES.get(place, place)}")
    if context:
        out.append("For comparison, fork + exec + wait around the W40 entry ÷ the entry "
                   "run directly: " + ", ".join(context) + ".")
        out.append("")

    text = "\n".join(out)
    with open(results_path, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
