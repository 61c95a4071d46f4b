# The rows of the file-system methods where this system keeps its own texts: a NUL byte names
# the operation that refused it, a predicate answers False for any unusable path, a path below a
# file is not found, and the environment and the clock are the sandbox's own.
from pathlib import Path
import os
from datetime import date, datetime


def attempt(label, f):
    try:
        print(label, repr(f()))
    except Exception as e:
        print(label, repr(e))


attempt("read under file", lambda: Path("notes.txt/x").read_text())
attempt("stat nul", lambda: Path("a\0b").stat())
attempt("exists nul", lambda: Path("a\0b").exists())
attempt("list nul", lambda: list(Path("a\0b").iterdir()))
attempt("read nul", lambda: Path("a\0b").read_text())
attempt("mkdir nul", lambda: Path("a\0b").mkdir())
attempt("unlink nul", lambda: Path("a\0b").unlink())
attempt("rmdir nul", lambda: Path("a\0b").rmdir())
attempt("rename nul src", lambda: Path("a\0b").rename("c"))
attempt("rename nul dst", lambda: Path("notes.txt").rename("c\0"))
attempt("resolve nul", lambda: Path("a\0b").resolve())
attempt("absolute", lambda: Path("sub/../x").absolute())
attempt("resolve root", lambda: Path("/workspace/./a//b").resolve())
attempt("iterdir paths", lambda: Path(".").iterdir())
attempt("predicate outside", lambda: Path("/etc").is_dir())
attempt("environ", lambda: sorted(os.environ.items()))
attempt("today", lambda: date.today())
attempt("now", lambda: datetime.now())
attempt("read back", lambda: Path("notes.txt").read_text())
