"""Round trips of the date and time types through their own text, in the interpreter.

fromisoformat(x.isoformat()) == x for dates, datetimes and times, naive and aware with whole-
minute offsets, and strptime(x.strftime(f), f) == x for formats that fix every field. Each
example builds one program holding a batch of cases and runs it with the interpreter
(qor-run-program); the ISO batches also run with /usr/bin/python3, whose output must be the same.
"""

import os
import pathlib
import subprocess
import tempfile

from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st
from hypothesis.configuration import set_hypothesis_home_dir

# Hypothesis keeps caches in its home folder; the checkout stays clean.
set_hypothesis_home_dir(tempfile.mkdtemp(prefix="qor-hypothesis-"))

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("QOR_BUILD_DIR", ROOT / "build"))
RUNNER = BUILD / "tests" / "programs" / "qor-run-program"
PYTHON = "/usr/bin/python3"

# No shrinking: a failing batch is reported as found, with the case it names.
SETTINGS = settings(max_examples=40, deadline=None, database=None,
                    suppress_health_check=list(HealthCheck),
                    phases=[Phase.explicit, Phase.reuse, Phase.generate])

PRELUDE = "from datetime import date, datetime, time, timedelta, timezone\n"


def run(cmd, source):
    with tempfile.TemporaryDirectory() as d:
        path = pathlib.Path(d) / "case.py"
        path.write_text(source, encoding="utf-8")
        r = subprocess.run(cmd + [str(path)], capture_output=True, timeout=120,
                           env={"PATH": "/usr/bin:/bin", "TZ": "UTC", "PYTHONIOENCODING": "utf-8"})
    return r.stdout.decode("utf-8", "backslashreplace")


def interpreter(source):
    assert RUNNER.exists(), f"{RUNNER} is not built"
    return run([str(RUNNER)], source)


# ---- values as program text ------------------------------------------------------------------

zones = st.none() | st.integers(-1439, 1439)


def zone_src(minutes):
    return "None" if minutes is None else f"timezone(timedelta(minutes={minutes}))"


dates = st.dates().map(lambda d: f"date({d.year}, {d.month}, {d.day})")
clocks = st.tuples(st.integers(0, 23), st.integers(0, 59), st.integers(0, 59),
                   st.integers(0, 999999) | st.just(0) | st.integers(0, 999).map(lambda m: m * 1000))
datetimes = st.builds(
    lambda d, c, z: f"datetime({d.year}, {d.month}, {d.day}, {c[0]}, {c[1]}, {c[2]}, {c[3]}, "
                    f"tzinfo={zone_src(z)})",
    st.dates(), clocks, zones)
times = st.builds(lambda c, z: f"time({c[0]}, {c[1]}, {c[2]}, {c[3]}, tzinfo={zone_src(z)})",
                  clocks, zones)
iso_values = st.lists(st.sampled_from(["date", "datetime", "time"]).flatmap(
    lambda kind: {"date": dates, "datetime": datetimes, "time": times}[kind].map(
        lambda s: (kind, s))), min_size=30, max_size=30)


@SETTINGS
@given(iso_values)
def test_fromisoformat_of_isoformat_gives_the_value(cases):
    lines = [PRELUDE]
    for kind, value in cases:
        lines.append(f"x = {value}\n")
        lines.append(f"y = {kind}.fromisoformat(x.isoformat())\n")
        lines.append("print(y == x, repr(y), y.isoformat())\n")
    source = "".join(lines)
    got = interpreter(source)
    want = run([PYTHON], source)
    assert got == want, source
    assert all(line.startswith("True ") for line in got.splitlines()), got
    assert len(got.splitlines()) == len(cases), got


# ---- strptime of strftime ------------------------------------------------------------------------

# Every field fixed: the year, the month and day (or the day of the year), the hour (24-hour, or
# 12-hour with AM/PM), minute, second and microsecond; a weekday name may come along.
date_parts = st.sampled_from([["%Y", "%m", "%d"], ["%Y", "%b", "%d"], ["%Y", "%j"]])
hour_parts = st.sampled_from([["%H"], ["%I", "%p"]])
extras = st.sampled_from([[], ["%a"]])
separators = st.sampled_from(["-", ":", "/", " ", "T", ", ", "."])


@st.composite
def full_formats(draw):
    parts = draw(date_parts) + draw(hour_parts) + ["%M", "%S", "%f"] + draw(extras)
    parts = draw(st.permutations(parts))
    out = ""
    for p in parts:
        out += p + draw(separators)
    return out


strptime_cases = st.lists(st.tuples(st.dates(), clocks, full_formats()), min_size=30, max_size=30)


@SETTINGS
@given(strptime_cases)
def test_strptime_of_strftime_gives_the_value(cases):
    lines = [PRELUDE]
    for d, c, f in cases:
        lines.append(f"x = datetime({d.year}, {d.month}, {d.day}, {c[0]}, {c[1]}, {c[2]}, "
                     f"{c[3]})\n")
        lines.append(f"f = {f!r}\n")
        lines.append("y = datetime.strptime(x.strftime(f), f)\n")
        lines.append("print(y == x, repr(x), repr(y), repr(x.strftime(f)))\n")
    source = "".join(lines)
    got = interpreter(source)
    assert len(got.splitlines()) == len(cases), (source, got)
    assert all(line.startswith("True ") for line in got.splitlines()), got
