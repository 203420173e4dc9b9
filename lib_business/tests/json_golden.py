#!/usr/bin/env python3
"""Independent golden texts for the JSON tree tests.

Generates random JSON values and writes, for each, three records: the input text (as Python's
json module writes it, \\u escapes and surrogate pairs included, with random whitespace), the
expected unformatted print and the expected formatted print of the tree. Each record is written
as its byte length, a line feed, the bytes and a line feed.
"""
import json
import random
import sys

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 1217)
CHARS = ["a", "Z", " ", "/", '"', "\\", "\n", "\t", "\r", "\b", "\f", "\x01", "\x1f", "\x7f",
         "\u00e9", "\u4e2d", "\u6587", "\U0001F600", "\U00020000", "\uffff", "\u0800"]


def rand_string():
    return "".join(rng.choice(CHARS) for _ in range(rng.randrange(8)))


def rand_value(depth):
    kind = rng.randrange(5 if depth > 4 else 7)
    if kind == 0:
        return rng.choice([True, False, None])
    if kind == 1:
        bits = rng.randrange(65)
        v = rng.randrange(2 ** bits) if bits else 0
        if rng.randrange(2):
            return -min(v, 2 ** 63)
        return v
    if kind == 2:
        return round(rng.uniform(-1e6, 1e6), rng.randrange(7))
    if kind == 3:
        return rand_string()
    if kind == 4:
        return rand_string()
    if kind == 5:
        return [rand_value(depth + 1) for _ in range(rng.randrange(4))]
    return {rand_string(): rand_value(depth + 1) for _ in range(rng.randrange(4))}


def ws():
    return "".join(rng.choice(" \t\r\n") for _ in range(rng.randrange(3)))


def write_input(v):
    if isinstance(v, list):
        return "[" + ws() + ("," + ws()).join(write_input(x) + ws() for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ws() + ("," + ws()).join(
            json.dumps(k) + ws() + ":" + ws() + write_input(x) + ws() for k, x in v.items()) + "}"
    return json.dumps(v)  # ensure_ascii: non-ASCII as \u escapes, surrogate pairs beyond the BMP


def scalar(v):
    if v is True:
        return "true"
    if v is False:
        return "false"
    if v is None:
        return "null"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return "%f" % v
    return json.dumps(v, ensure_ascii=False)


def unformatted(v):
    if isinstance(v, list):
        return "[" + ",".join(unformatted(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + unformatted(x) for k, x in v.items()) + "}"
    return scalar(v)


def formatted(v, d=0):
    if isinstance(v, list):
        return "[" + ", ".join(formatted(x, d + 1) for x in v) + "]"
    if isinstance(v, dict):
        if not v:
            return "{\n" + "\t" * d + "}"
        lines = ["\t" * (d + 1) + json.dumps(k, ensure_ascii=False) + ":\t" + formatted(x, d + 1)
                 for k, x in v.items()]
        return "{\n" + ",\n".join(lines) + "\n" + "\t" * d + "}"
    return scalar(v)


out = sys.stdout.buffer
for _ in range(int(sys.argv[2]) if len(sys.argv) > 2 else 400):
    value = rand_value(0)
    for text in (ws() + write_input(value) + ws(), unformatted(value), formatted(value)):
        data = text.encode("utf-8")
        out.write(b"%d\n" % len(data) + data + b"\n")
