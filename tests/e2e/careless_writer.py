"""A status file writer that takes no care: it truncates and writes in two pieces, and now and
then deletes the file and makes it anew, as fast as it can. The pieces meet anywhere but inside
a name, so a reader may meet part of a number but only whole names. Every set of values it
writes is logged first, one JSON line each, so a test can tell which values were ever in the
file."""

import json
import os
import random
import sys
import time

from screen_model import FIELDS, NAMES

SOME_NAMES = ["kim", "lee", "park", "ann", "x", "a" * 23, "b" * 30, "박서연하", "김민수",
              "가" * 12]


def values(chance):
    """One set of values, by the record's field names."""
    return dict(paperAmount=chance.choice([0, 5, 42, 120, 999, 1234, -3]),
                inkAmount=chance.choice([-1, 0, 77, 3500, 10000]),
                userName=chance.choice(SOME_NAMES),
                userDone=chance.randint(-9, 99), userTotal=chance.randint(0, 150),
                printing=chance.choice([0, 1, -1]), stopPrinter=chance.choice([0, 1]),
                recharging=chance.choice([0, 1, 2]), stopping=chance.choice([0, 1]),
                nextName=chance.choice(SOME_NAMES),
                nextPapers=chance.randint(-5, 120))


def cuts_outside_names(data):
    """The places where data can be split without splitting a name."""
    cuts, line_start = [], 0
    for index, line in enumerate(data.split(b"\n")):
        inside = range(line_start + 1, line_start + len(line))
        if index >= len(FIELDS) or FIELDS[index] not in NAMES:
            cuts += list(inside)
        cuts += [line_start, line_start + len(line)]
        line_start += len(line) + 1
    return sorted(set(c for c in cuts if c <= len(data)))


def main(folder, seconds, seed, log_path):
    chance = random.Random(seed)
    path = os.path.join(folder, "Screen_Interface.txt")
    deadline = time.monotonic() + seconds
    with open(log_path, "w") as log:
        while time.monotonic() < deadline:
            written = values(chance)
            log.write(json.dumps(written, ensure_ascii=False) + "\n")
            log.flush()
            data = "".join("%s\n" % written[field] for field in FIELDS).encode("euc_kr")
            cut = chance.choice(cuts_outside_names(data))
            if chance.random() < 0.2:
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.write(fd, data[:cut])
            os.write(fd, data[cut:])
            os.close(fd)


if __name__ == "__main__":
    main(sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
