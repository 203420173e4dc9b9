#!/usr/bin/env python3
"""Independent table of number texts and the doubles they stand for, for the JSON tree tests.

Writes one line per text: the text, a blank and float.hex() of Python's float(text), the
correctly rounded value. Every text has a fraction or a non-zero exponent, so the tree reads it
as a double. Kinds: ordinary decimals (with 1 to 17 digits, and fixed seven-decimal texts),
mantissas of up to 19 digits over the whole exponent range, texts near the midpoint of two
neighbouring doubles (the hard cases of rounding, long and with 17 to 19 digits), exact ties,
long mantissas, subnormals and the edges of the double range.
"""
import math
import random
import struct
import sys
from fractions import Fraction

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 1217)
count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000


def sign():
    return "-" if rng.randrange(2) else ""


def ordinary():
    digits = "".join(rng.choice("0123456789") for _ in range(rng.randrange(1, 18)))
    point = rng.randrange(len(digits))
    ip = digits[:point].lstrip("0") or "0"
    text = ip + "." + (digits[point:] or "0")
    if rng.randrange(3) == 0:
        text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randrange(1, 310))
    return sign() + text


def seven_decimals():
    return "%.7f" % rng.uniform(-1e4, 1e4)


def decimal_text(frac, digits):
    """The exact value of a positive fraction written with `digits` significant digits, truncated."""
    exp = math.floor(math.log10(float(frac))) if float(frac) > 0 else -324
    while frac >= Fraction(10) ** (exp + 1):
        exp += 1
    while frac < Fraction(10) ** exp:
        exp -= 1
    scaled = frac * Fraction(10) ** (digits - 1 - exp)
    out = str(scaled.numerator // scaled.denominator)
    return out[0] + "." + (out[1:] or "0") + "e" + str(exp)


def random_double():
    while True:
        bits = rng.getrandbits(63)
        d = struct.unpack("<d", struct.pack("<Q", bits))[0]
        if d == d and d not in (float("inf"),) and d != 0:
            return d


def near_midpoint():
    d = random_double()
    up = math.nextafter(d, float("inf"))
    if up == float("inf"):
        up = d
    mid = (Fraction(d) + Fraction(up)) / 2
    # Just below, at, or just above the midpoint, with many digits.
    nudge = Fraction(1, 10 ** rng.randrange(330, 800)) * rng.choice([-1, 0, 1])
    return sign() + decimal_text(mid + nudge * mid, rng.randrange(17, 780))


def long_mantissa():
    n = rng.randrange(20, 900)
    digits = str(rng.randrange(1, 10)) + "".join(rng.choice("0123456789") for _ in range(n))
    point = rng.randrange(1, len(digits))
    text = digits[:point] + "." + digits[point:]
    text += "e" + str(rng.randrange(-700, 330) - point + 1)
    return sign() + text


def subnormal():
    d = rng.randrange(1, 2 ** 52) * 2.0 ** -1074
    return sign() + rng.choice([repr(d), decimal_text(Fraction(d), rng.randrange(1, 40))])


def edges():
    return sign() + rng.choice([
        "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
        "2.2250738585072014e-308", "2.2250738585072011e-308", "4.9406564584124654e-324",
        "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-400", "1e400", "9.9e307",
        "3.14159", "0.1", "0.3", "123456789012345678901234567890.0", "1e23", "8.41e21",
        "5e-324", "1.0e-999999", "1.0e999999", "0.0e10", "2.5", "1.5e-3",
    ])


def up_to_19_digits():
    """A mantissa of up to 19 digits anywhere in the range, written with the point anywhere."""
    digits = str(rng.randrange(1, 10 ** rng.randrange(1, 20)))
    exp = rng.randrange(-345, 310)
    point = rng.randrange(0, len(digits) + 1)
    text = (digits[:point] or "0") + "." + (digits[point:] or "0")
    return sign() + text + "e" + str(exp)


def near_midpoint_short():
    """The midpoint of two neighbouring doubles written with 17 to 19 digits, rounded either way."""
    d = random_double()
    up = math.nextafter(d, float("inf"))
    if up == float("inf"):
        up = d
    mid = (Fraction(d) + Fraction(up)) / 2
    text = decimal_text(mid, rng.randrange(17, 20))
    if rng.randrange(2):  # the next decimal up instead of the truncated one
        mantissa, exp = text.split("e")
        last = Fraction(mantissa) + Fraction(1, 10 ** (len(mantissa) - 2))
        text = decimal_text(last * Fraction(10) ** int(exp), len(mantissa) - 1)
    return sign() + text


def exact_tie():
    """A value exactly halfway between two doubles that needs at most 19 digits: half to even."""
    v = (2 * rng.randrange(2 ** 52, 2 ** 53) + 1) * 2 ** rng.randrange(0, 10)
    t = str(v)
    return sign() + rng.choice([t + ".0", t[:-1] + "." + t[-1] + "e1", t[0] + "." + t[1:] + "e" + str(len(t) - 1)])


kinds = [ordinary, ordinary, seven_decimals, near_midpoint, long_mantissa, subnormal, edges,
         up_to_19_digits, up_to_19_digits, near_midpoint_short, near_midpoint_short, exact_tie]
out = sys.stdout
for _ in range(count):
    text = rng.choice(kinds)()
    out.write("%s %s\n" % (text, float(text).hex()))
