# Imports of the built-in modules and of names that do not exist. Differences from CPython
# 3.11: the sys values of this interpreter, and the import error for a missing name says "(unknown
# location)".
import sys
import sys as again
print(sys is again, sys.platform, sys.version, sys.version_info[0], sys.version_info[1])
print(sys.version_info[2], sys.version_info[3], sys.version_info[4])
import math
print(math.pi, math.e, math.tau, math.inf, -math.inf, math.nan)
import re
print(re.I, re.IGNORECASE, re.M, re.S, re.A, re.error is re.PatternError)
from os import sep, linesep, name, curdir, pardir
print(repr(sep), repr(linesep), name, curdir, pardir)
import typing
print(typing.TYPE_CHECKING)
import json
try:
    raise json.JSONDecodeError
except ValueError as e:
    print("JSONDecodeError is a ValueError")
print(sys.version_info)
import base64
import dataclasses
for f in [math.sqrt, math.log1p, math.erfc, base64.standard_b64decode, dataclasses.dataclass,
          dataclasses.dataclass(frozen=True), dataclasses.is_dataclass]:
    text = repr(f)
    print(text.split(" at 0x")[0], text.endswith(">"))
try:
    from math import pi, nope
except ImportError as e:
    print("ImportError:", e)
print(pi)
try:
    import nosuchmodule
except ModuleNotFoundError as e:
    print("ModuleNotFoundError:", e)
try:
    import nosuchmodule
except ImportError as e:
    print("caught as ImportError")
print(re.compile("4"))
from collections import deque
print(deque)
from dataclasses import dataclass


@dataclass
class Point:
    x: int
    y: int


print(Point.__name__)
import nothing_here
