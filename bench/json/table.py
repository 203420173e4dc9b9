#!/usr/bin/env python3
"""Prints the parse comparison of the JSON tree and its peer as tables.

Runs json_bench (the path given, or its usual place in build/default) on the corpus benchmarks
with repetitions in random order and takes each one's best CPU time, the steadiest figure on a
shared machine. It does so twice: with a second thread parked in the process, as in the host that
loads the session library (the C library's allocator then takes its locked paths), and
single-threaded, which shows the tree's own cost. Goals: at or above the peer on device sizes (up
to 4 KB), within 1.5x of it on the large texts.

    bench/json/table.py [path/to/json_bench] [repetitions]
"""
import json
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../../build/default/bench-bin/json_bench")
repetitions = sys.argv[2] if len(sys.argv) > 2 else "60"


def run(single_threaded):
    env = dict(os.environ, ZENT_BENCH_SINGLE_THREADED="1" if single_threaded else "0")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([binary, "--benchmark_filter=^corpus/", "--benchmark_repetitions=" + repetitions,
                        "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.02",
                        "--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        results = json.load(open(out.name))["benchmarks"]
    best = {}
    for r in results:
        if r.get("aggregate_name") != "min":
            continue
        _, lib, corpus = r["run_name"].split("/")
        seconds = r["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[r["time_unit"]]
        best[(lib, corpus)] = r["text_bytes"] / seconds / 1e6
    return best


for single in (False, True):
    best = run(single)
    print("\n%s\n" % ("single-threaded process" if single else "two threads in the process (as in the host)"))
    print("| corpus | tree MB/s | RapidJSON MB/s | ratio | goal |")
    print("|---|---:|---:|---:|---|")
    for kind in ["msg", "numbers", "coordinates", "objects", "escapes"]:
        for size in ["1KB", "4KB", "10MB"]:
            corpus = ("doc" if kind == "msg" and size == "10MB" else kind) + "_" + size
            ours, peer = best.get(("cJSON", corpus)), best.get(("rapidjson_fp", corpus))
            if ours is None or peer is None:
                continue
            ratio = ours / peer
            large = size.endswith("MB")
            met = ratio >= (1 / 1.5 if large else 1.0)
            goal = ("within 1.5x" if large else "at or above") + (": met" if met else ": missed")
            print("| %s | %.0f | %.0f | %.2f | %s |" % (corpus, ours, peer, ratio, goal))
