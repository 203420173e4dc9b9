#!/usr/bin/env python3
"""Runs every benchmark program of a build and prints one table of the system's paths.

Each program in <build>/bench-bin/ runs once, alone, with the arguments given for it below (the
repetitions and minimum times that keep the whole run within a few minutes), and writes Google
Benchmark's JSON output. Each row of the table is one path: its figure, the peer or limit it is
compared with, the ratio and the goal. A program without rows below still runs and gets one row
per benchmark (its CPU time); a row whose program was not built says so.

Figures are the best over the repetitions of a benchmark (lowest time or cost, highest
throughput): on a shared machine load only ever slows a run down, and the repetitions of a path and
its peer are interleaved so that load hits both alike. The ratio is always our cost over the
peer's or the limit's (time per byte, CPU per second of audio, latency), so below 1 is cheaper; a
goal is met when the ratio is at or below it.

    bench/report.py <build folder> [program ...]
"""
import json
import os
import platform
import subprocess
import sys
import tempfile
import time


def repeated(times, min_time=None, pattern=None, interleaved=True):
    """Arguments for `times` repetitions; interleaved in random order when a run holds a path and
    its peer, so that a burst of load does not fall on one of them alone."""
    args = ["--benchmark_repetitions=%d" % times]
    args += ["--benchmark_enable_random_interleaving=true"] if interleaved else []
    args += ["--benchmark_min_time=%g" % min_time] if min_time else []
    return args + (["--benchmark_filter=" + pattern] if pattern else [])


# Program name -> the runs made of it (each a list of arguments); their results are pooled.
RUNS = {
    "hidlink_bench": [
        repeated(5, 0.1, "^BM_(ParserMixedStream/(64|512)|Crc8)$"),
        ["--benchmark_filter=^BM_WriteBinToTransport"],  # 300 writes, each behind the 10 ms pause
    ],
    "json_bench": [repeated(15, 0.02, "^corpus/")],
    "session_uplink_bench": [
        repeated(9, 0.2, "^BM_(UplinkSecond|OpusAloneSecond)$"),
        repeated(3, pattern="^BM_PerChunkTimes", interleaved=False),  # a minute of audio per repetition
    ],
    "converter_bench": [repeated(5, 0.2)],
    # Fixed iterations, some in real time, and a sound server of its own per case.
    "capture_bench": [repeated(3)],
    # 20 starts per path; one sound server per process.
    "capture_start_bench": [["--benchmark_filter=/PulseAudio_"], ["--benchmark_filter=/PipeWire_"]],
    "session_result_latency_bench": [[]],  # one run of 500 results, 20 ms apart
    "loghaul_bench": [repeated(5, 0.2, "^BM_BodyVersusZlibAndMd5")],
    # Two seconds per repetition, set in the program.
    "network_bench": [repeated(3, pattern="^BM_EngineOverheadPerRequest", interleaved=False)],
    "codecs_bench": [repeated(5, 0.1)],
    "bench_record_mp3": [
        repeated(5, 0.1, "^BM_EncodeBlock$"),
        ["--benchmark_filter=^BM_(WorkerThroughput|EndToLastByte)"],  # fixed iterations, paced
    ],
}
DEFAULT_RUNS = [[]]
RUN_TIMEOUT_S = 600

UNIT_S = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def cpu_s(entry):
    return entry["cpu_time"] * UNIT_S[entry["time_unit"]]


def real_s(entry):
    return entry["real_time"] * UNIT_S[entry["time_unit"]]


class Pick:
    """One figure: a benchmark of a program (its run name, or the run name's leading components),
    the value taken from each of its runs, and whether more is better."""

    def __init__(self, program, benchmark, value, more_is_better=False):
        self.program, self.benchmark = program, benchmark
        self.value, self.more_is_better = value, more_is_better

    def best(self, results):
        values = []
        for entry in results.get(self.program, {}).get("entries", []):
            name = entry.get("run_name", entry["name"])
            if name != self.benchmark and not name.startswith(self.benchmark + "/"):
                continue
            if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
                continue
            try:
                values.append(self.value(entry))
            except (KeyError, ZeroDivisionError):
                pass
        if not values:
            return None
        return max(values) if self.more_is_better else min(values)


class Limit:
    def __init__(self, value):
        self.value, self.more_is_better = value, False

    def best(self, _results):
        return self.value


class Row:
    def __init__(self, path, figure, unit, versus=None, versus_name="", goal=None):
        self.path, self.figure, self.unit = path, figure, unit
        self.versus, self.versus_name, self.goal = versus, versus_name, goal


def mb_per_s_of(counter):
    return lambda e: e[counter] / cpu_s(e) / 1e6


def counter(name, scale=1.0):
    return lambda e: e[name] * scale


bytes_mb_per_s = counter("bytes_per_second", 1e-6)
percent_of_core = counter("core_per_audio_s", 100.0)


def link_rows():
    parser = lambda chunk: Pick("hidlink_bench", "BM_ParserMixedStream/%d" % chunk, bytes_mb_per_s, True)
    crc = Pick("hidlink_bench", "BM_Crc8", bytes_mb_per_s, True)
    return [
        Row("link parser + CRC-8, mixed frames read in 64 B", parser(64), "MB/s", crc, "CRC-8 alone"),
        Row("link parser + CRC-8, mixed frames read in 512 B", parser(512), "MB/s", crc, "CRC-8 alone"),
        Row("link hid_pipe_writeBin to transport write, p99",
            Pick("hidlink_bench", "BM_WriteBinToTransport", counter("p99_us", 1e-3)), "ms", Limit(10.0),
            "send thread's 10 ms pause"),
    ]


def json_rows():
    rows = []
    for kind in ["msg", "numbers", "coordinates", "objects", "escapes"]:
        for size in ["1KB", "4KB", "10MB"]:
            corpus = ("doc" if kind == "msg" and size == "10MB" else kind) + "_" + size
            ours = Pick("json_bench", "corpus/cJSON/" + corpus, mb_per_s_of("text_bytes"), True)
            peer = Pick("json_bench", "corpus/rapidjson_fp/" + corpus, mb_per_s_of("text_bytes"), True)
            rows.append(Row("JSON parse, " + corpus.replace("_", " "), ours, "MB/s", peer,
                            "RapidJSON, full precision", 1.5 if size == "10MB" else 1.0))
    return rows


def uplink_rows():
    rtf = counter("rtf", 100.0)
    chunk = lambda c: Pick("session_uplink_bench", "BM_PerChunkTimes", counter(c))
    return [
        Row("uplink PCM to Opus blocks, CPU per second of audio",
            Pick("session_uplink_bench", "BM_UplinkSecond", rtf), "% core",
            Pick("session_uplink_bench", "BM_OpusAloneSecond", rtf), "libopus alone, same frames", 1.2),
        Row("uplink PCM to Opus blocks, p99 per 10 ms chunk", chunk("uplink_p99_us"), "us",
            chunk("opus_p99_us"), "libopus alone, same chunks", 1.2),
    ]


def converter_rows():
    ours = Pick("converter_bench", "BM_LayerConverter", percent_of_core)
    src = lambda kind: Pick("converter_bench", "BM_Libsamplerate/converter:%d" % kind, percent_of_core)
    path = "converter 48 kHz stereo to 16 kHz mono, CPU per s"
    return [
        Row(path, ours, "% core", Limit(0.1), "limit", 1.0),
        Row(path, ours, "% core", src(0), "libsamplerate best sinc"),
        Row(path, ours, "% core", src(1), "libsamplerate medium sinc"),
    ]


def capture_rows():
    recorder = lambda feed: Pick("capture_bench", "BM_Recorder/" + feed, percent_of_core)
    rows = [
        Row("capture recorder + converter, " + what + ", CPU per s", recorder(feed), "% core", Limit(1.0),
            "limit", 1.0)
        for what, feed in [("s16 44.1 kHz stereo", "Paced_PulseAudioSink_s16_44k1_stereo"),
                           ("f32 48 kHz stereo", "Paced_PipeWireSink_f32_48k_stereo"),
                           ("s16 16 kHz mono", "Paced_Microphone_s16_16k_mono")]
    ]
    # The whole library on a real server: the sound output with play-through, the microphone without.
    for what, case in [("sound output on PulseAudio", "SoundOutputOnPulseAudio"),
                       ("microphone on PulseAudio", "MicrophoneOnPulseAudio"),
                       ("sound output on PipeWire", "SoundOutputOnPipeWire"),
                       ("microphone on PipeWire", "MicrophoneOnPipeWire")]:
        rows.append(Row("capture, whole library, " + what + ", CPU per s",
                        Pick("capture_bench", "BM_CaptureOnServer/" + case, percent_of_core), "% core",
                        Limit(1.0), "limit", 1.0))
    # What the real-time rows are made of: the conversion work alone, and what waking every 10 ms
    # costs on this machine whatever the thread does.
    rows.append(Row("capture recorder + converter, f32 48 kHz, work alone",
                    recorder("Unpaced_PipeWireSink_f32_48k_stereo"), "% core", Limit(1.0), "limit"))
    rows.append(Row("capture floor: a thread waking every 10 ms, per s",
                    Pick("capture_bench", "BM_TenMillisecondWakeUps", percent_of_core), "% core", Limit(1.0),
                    "limit"))
    return rows


def capture_start_rows():
    pick = lambda path, c: Pick("capture_start_bench", "BM_CaptureStartToFirstChunk/" + path, counter(c))
    return [
        Row("capture start to first PCM chunk, %s, %s, p95 of 20" % (what, server),
            pick(server.replace(" ", "") + "_" + path, "p95_ms"), "ms", Limit(200.0), "limit", 1.0)
        for server in ["PulseAudio", "PipeWire"]
        for what, path in [("sound output", "SoundOutput"), ("microphone", "Microphone")]
    ]


def result_latency_rows():
    pick = lambda c: Pick("session_result_latency_bench", "BM_ResultFrameToHostCallback", counter(c))
    return [
        Row("device result frame to host callback, p99", pick("p99_ms"), "ms", Limit(10.0), "limit", 1.0),
        Row("device result frame to host callback, p50", pick("p50_ms"), "ms"),
    ]


def upload_rows():
    pick = lambda size, c: Pick("loghaul_bench", "BM_BodyVersusZlibAndMd5/%d" % size, counter(c), True)
    return [
        Row("upload body (gzip, scramble, MD5), " + label, pick(size, "ours_MBps"), "MB/s",
            pick(size, "ref_MBps"), "zlib gzip + OpenSSL MD5", 1.1)
        for label, size in [("64 KB", 64 << 10), ("1 MB", 1 << 20)]
    ]


def http_rows():
    pick = lambda c: Pick("network_bench", "BM_EngineOverheadPerRequest", counter(c, 1e-3))
    return [
        Row("HTTP engine overhead per small PUT", pick("overhead_us"), "ms", Limit(2.0), "limit", 1.0),
        Row("HTTP engine small PUT, whole exchange", pick("engine_us"), "ms", pick("raw_us"),
            "plain-socket client"),
    ]


def codec_rows():
    rtf = counter("rtf", 100.0)
    rows = []
    for what, name, peer in [("Opus encode", "OpusEncode", "libopus"),
                             ("Opus decode", "OpusDecode", "libopus"),
                             ("Speex encode", "SpeexEncode", "libspeex"),
                             ("Speex decode", "SpeexDecode", "libspeex")]:
        wrapper = Pick("codecs_bench", "BM_%sWrapper" % name, rtf)
        direct = Pick("codecs_bench", "BM_%sDirect" % name, rtf)
        rows.append(Row("codec wrapper, %s, CPU per s" % what, wrapper, "% core", direct,
                        peer + " called directly", 1.05))
    return rows


def mp3_rows():
    return [
        Row("MP3 saver encoding, CPU per s of audio",
            Pick("bench_record_mp3", "BM_EncodeBlock", lambda e: 100.0 / e["audio_s_per_cpu_s"]), "% core",
            Limit(100.0), "real time", 1.0),
        Row("MP3 saver worker with its pacing, 32 blocks",
            Pick("bench_record_mp3", "BM_WorkerThroughput", counter("x_realtime"), True), "x real time",
            Limit(1.0), "real time", 1.0),
        Row("MP3 saver end() to the last byte on disk", Pick("bench_record_mp3", "BM_EndToLastByte",
                                                            lambda e: real_s(e) * 1e3), "ms",
            Limit(2000.0), "2 s resume window"),
    ]


ROWS = (link_rows() + json_rows() + uplink_rows() + converter_rows() + capture_rows() + capture_start_rows() +
        result_latency_rows() + upload_rows() + http_rows() + codec_rows() + mp3_rows())


def run_program(path, workdir):
    """Runs every run of one program; returns {"entries": [...], "error": text or None, "seconds": s}."""
    name = os.path.basename(path)
    entries, error, started = [], None, time.monotonic()
    for i, args in enumerate(RUNS.get(name, DEFAULT_RUNS)):
        out = os.path.join(workdir, "%s.%d.json" % (name, i))
        log_path = os.path.join(workdir, "%s.%d.log" % (name, i))
        with open(log_path, "w") as log:
            try:
                rc = subprocess.run([path, "--benchmark_out=" + out, "--benchmark_out_format=json"] + args,
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                    cwd=workdir, timeout=RUN_TIMEOUT_S).returncode
            except subprocess.TimeoutExpired:
                rc = "timed out after %d s" % RUN_TIMEOUT_S
        try:
            with open(out) as f:
                entries += json.load(f)["benchmarks"]
        except (OSError, ValueError, KeyError):
            pass
        if rc != 0 and error is None:
            with open(log_path, errors="replace") as f:
                tail = f.read().strip().splitlines()[-5:]
            error = "exit %s: %s" % (rc, " / ".join(tail))
    for entry in entries:
        if entry.get("error_occurred") and error is None:
            error = "%s: %s" % (entry["name"], entry.get("error_message", "error"))
    return {"entries": entries, "error": error, "seconds": time.monotonic() - started}


def fmt(value):
    if value is None:
        return "-"
    magnitude = abs(value)
    if magnitude >= 100:
        return "%.0f" % value
    if magnitude >= 10:
        return "%.1f" % value
    if magnitude >= 1:
        return "%.2f" % value
    return "%.3g" % value


def table_lines(results, programs):
    lines = [["path", "figure", "compared with", "its figure", "ratio", "goal"]]
    defined = set()
    for row in ROWS:
        program = row.figure.program
        defined.add(program)
        if programs and program not in programs:
            continue
        if program not in results:
            lines.append([row.path, "not built", row.versus_name or "-", "-", "-",
                          "-" if row.goal is None else "<= %.2f: not measured" % row.goal])
            continue
        ours = row.figure.best(results)
        peer = row.versus.best(results) if row.versus else None
        ratio = None
        if ours is not None and peer is not None and ours > 0 and peer > 0:
            ratio = peer / ours if row.figure.more_is_better else ours / peer
        if row.goal is None:
            goal = "-"
        elif ratio is None:
            goal = "<= %.2f: not measured" % row.goal
        else:
            goal = "<= %.2f: %s" % (row.goal, "met" if ratio <= row.goal else "MISSED")
        figure = "%s %s" % (fmt(ours), row.unit) if ours is not None else "failed"
        if peer is not None:
            versus = "%s %s" % (fmt(peer), row.unit)
        else:
            versus = "failed" if row.versus else "-"
        lines.append([row.path, figure, row.versus_name or "-", versus, fmt(ratio), goal])
    # Programs without rows of their own: each benchmark's best CPU time.
    for program in sorted(set(results) - defined):
        best = {}
        for entry in results[program]["entries"]:
            if entry.get("run_type") == "iteration" and not entry.get("error_occurred"):
                name = entry.get("run_name", entry["name"])
                best[name] = min(best.get(name, float("inf")), cpu_s(entry))
        for name, seconds in sorted(best.items()):
            lines.append(["%s %s (CPU time)" % (program, name), "%s ms" % fmt(seconds * 1e3),
                          "-", "-", "-", "-"])
    return lines


def print_table(lines):
    widths = [max(len(line[i]) for line in lines) for i in range(len(lines[0]))]
    right = {1, 3, 4}
    for n, line in enumerate(lines):
        cells = [cell.rjust(w) if i in right else cell.ljust(w)
                 for i, (cell, w) in enumerate(zip(line, widths))]
        print("| " + " | ".join(cells) + " |")
        if n == 0:
            rules = ["-" * (w + 1) + (":" if i in right else "-") for i, w in enumerate(widths)]
            print("|" + "|".join(rules) + "|")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def commit():
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        return subprocess.run(["git", "-C", here, "log", "-1", "--format=%h %s"], capture_output=True,
                              text=True, timeout=10).stdout.strip() or "unknown"
    except (OSError, subprocess.SubprocessError):
        return "unknown"


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print("usage: bench/report.py <build folder> [program ...]\n\n" + __doc__.strip())
        return
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bin_dir = os.path.join(os.path.abspath(sys.argv[1]), "bench-bin")
    wanted = set(sys.argv[2:])
    programs = sorted(p for p in os.listdir(bin_dir) if os.access(os.path.join(bin_dir, p), os.X_OK)
                      and os.path.isfile(os.path.join(bin_dir, p))) if os.path.isdir(bin_dir) else []
    unknown = wanted - set(programs)
    if unknown:
        sys.exit("no such benchmark program in %s: %s" % (bin_dir, " ".join(sorted(unknown))))
    if wanted:
        programs = [p for p in programs if p in wanted]
    load_before, started = load(), time.monotonic()
    results = {}
    with tempfile.TemporaryDirectory(prefix="zent-bench-") as workdir:
        for n, program in enumerate(programs, 1):
            print("[%d/%d] %s ..." % (n, len(programs), program), end="", file=sys.stderr, flush=True)
            results[program] = run_program(os.path.join(bin_dir, program), workdir)
            print(" %.0f s" % results[program]["seconds"], file=sys.stderr, flush=True)
    elapsed = time.monotonic() - started

    print()
    print("Commit: %s" % commit())
    print("Machine: %s, %d CPUs for this run (nproc), %s, Linux %s" %
          (cpu_model(), len(os.sched_getaffinity(0)), platform.machine(), platform.release()))
    print("Load average (1, 5, 15 min): %s at the start, %s at the end; %d programs in %.0f s" %
          (load_before, load(), len(programs), elapsed))
    print()
    print_table(table_lines(results, wanted))
    print()
    print("ratio: our time or cost over the peer's or the limit (below 1 is cheaper); a goal is met at or")
    print("below its ratio. Figures: the best of a benchmark's repetitions; CPU time unless a latency.")
    missing = sorted({row.figure.program for row in ROWS} - set(results) - (set(programs) if wanted else set()))
    if missing and not wanted:
        print("not built: %s (their rows fill in once they are)" % ", ".join(missing))
    failed = [(p, r["error"]) for p, r in results.items() if r["error"]]
    for program, error in failed:
        print("%s: %s" % (program, error))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
