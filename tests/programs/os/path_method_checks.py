# The file-system methods of Path refuse bad arguments at the call, before any OS call (the
# corpus runner answers none, so one that slipped through would end the run).
from pathlib import Path


def attempt(label, f):
    try:
        print(label, repr(f()))
    except Exception as e:
        print(label, repr(e))


attempt("read_text encoding", lambda: Path("a.txt").read_text(encoding="utf-8"))
attempt("exists follow", lambda: Path("a").exists(follow_symlinks=False))
attempt("unlink missing_ok", lambda: Path("a").unlink(missing_ok=True))
attempt("stat arg", lambda: Path("a").stat(1))
attempt("iterdir args", lambda: Path("a").iterdir(1, 2))
attempt("write_text none", lambda: Path("a").write_text())
attempt("write_text two", lambda: Path("a").write_text("x", "y"))
attempt("write_text keyword", lambda: Path("a").write_text(data="x"))
attempt("write_text bytes", lambda: Path("a").write_text(b"x"))
attempt("write_text path", lambda: Path("a").write_text(Path("b")))
attempt("append_text int", lambda: Path("a").append_text(5))
attempt("write_bytes str", lambda: Path("a").write_bytes("x"))
attempt("append_bytes none", lambda: Path("a").append_bytes())
attempt("append_bytes list", lambda: Path("a").append_bytes([1]))
attempt("mkdir mode str", lambda: Path("d").mkdir(mode="x"))
attempt("mkdir mode big", lambda: Path("d").mkdir(2 ** 70))
attempt("mkdir unknown", lambda: Path("d").mkdir(force=True))
attempt("mkdir surplus", lambda: Path("d").mkdir(1, 2, 3, 4))
attempt("mkdir twice", lambda: Path("d").mkdir(0o700, parents=True, mode=1))
attempt("rename int", lambda: Path("a").rename(3))
attempt("rename none", lambda: Path("a").rename())
attempt("rename keyword", lambda: Path("a").rename(target="b"))
attempt("open mode", lambda: Path("a").open("rw"))
attempt("open buffering", lambda: Path("a").open("r", 0))
