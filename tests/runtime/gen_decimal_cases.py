#!/usr/bin/env python3
"""Writes decimal_cases.txt: exact decimal arithmetic cases computed with Python's decimal and
fractions modules, an implementation independent of ours. Run once; the output is committed.

Line formats (operands are plain decimal texts, results too unless noted):
  add A B R | sub A B R | mul A B R | div A B R   (R: quotient rounded to 16 places,
                                                   half away from zero)
  round A N R                                      (N places, half away from zero)
  cmp A B C                                        (C: -1, 0 or 1)
  todouble A D                                     (D: repr of the nearest double)
  fromdouble D A                                   (D: repr of a double; A: its shortest decimal)
"""
import decimal
import random
import struct
from decimal import Decimal
from fractions import Fraction

decimal.getcontext().prec = 5000
decimal.getcontext().Emax = 999999
decimal.getcontext().Emin = -999999
rng = random.Random(20261216)


def rand_dec():
    kind = rng.random()
    if kind < 0.25:
        digits = rng.randint(1, 6)
        exp = rng.randint(-4, 2)
    elif kind < 0.8:
        digits = rng.randint(1, 19)
        exp = rng.randint(-25, 10)
    else:
        digits = rng.randint(20, 70)
        exp = rng.randint(-80, 40)
    coef = rng.randrange(10 ** (digits - 1), 10 ** digits) if digits > 1 else rng.randrange(0, 10)
    sign = -1 if rng.random() < 0.4 else 1
    return Decimal(sign * coef).scaleb(exp)


def text(d):
    # Exact text (scientific notation for long runs of zeros).
    s = str(d)
    return s


def round_half_away(fr):
    n, d = fr.numerator, fr.denominator
    q, r = divmod(abs(n), d)
    if 2 * r >= d:
        q += 1
    return q if n >= 0 else -q


def div16(a, b):
    fr = Fraction(a) / Fraction(b) * 10 ** 16
    return Decimal(round_half_away(fr)).scaleb(-16)


def round_places(a, n):
    fr = Fraction(a) * Fraction(10) ** n
    return Decimal(round_half_away(fr)).scaleb(-n)


def rand_double():
    r = rng.random()
    if r < 0.3:
        # short decimals, as configured factors are
        return float(Decimal(rng.randint(-99999, 99999)).scaleb(rng.randint(-6, 3)))
    if r < 0.5:
        return rng.uniform(-1e6, 1e6)
    while True:
        bits = rng.getrandbits(64)
        x = struct.unpack('<d', struct.pack('<Q', bits))[0]
        if x == x and x not in (float('inf'), float('-inf')):
            return x


lines = []
for _ in range(600):
    a, b = rand_dec(), rand_dec()
    lines.append(f"add {text(a)} {text(b)} {text(a + b)}")
    lines.append(f"sub {text(a)} {text(b)} {text(a - b)}")
    lines.append(f"mul {text(a)} {text(b)} {text(a * b)}")
    if b != 0:
        lines.append(f"div {text(a)} {text(b)} {text(div16(a, b))}")
    n = rng.randint(-6, 20)
    lines.append(f"round {text(a)} {n} {text(round_places(a, n))}")
    c = (a > b) - (a < b)
    lines.append(f"cmp {text(a)} {text(b)} {c}")
    lines.append(f"cmp {text(a)} {text(a)} 0")
    lines.append(f"todouble {text(a)} {repr(float(a))}")
# Rounding exactly at the half, both signs.
for s in ["0.5", "-0.5", "1.25", "-1.25", "30.85", "-2.45", "1235", "-1235", "0.0449999"]:
    d = Decimal(s)
    for n in (-1, 0, 1):
        lines.append(f"round {s} {n} {text(round_places(d, n))}")
for _ in range(1500):
    x = rand_double()
    lines.append(f"fromdouble {repr(x)} {text(Decimal(repr(x)))}")

with open(__file__.replace('gen_decimal_cases.py', 'decimal_cases.txt'), 'w') as f:
    f.write("\n".join(lines) + "\n")
