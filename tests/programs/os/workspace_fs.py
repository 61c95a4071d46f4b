# cpython
# The file-system methods of Path on a workspace: reads, listings, writes, mkdir with parents,
# rename, unlink, rmdir and stat, then every failing operation with its class and errno text.
from pathlib import Path

NAMES = ["FileNotFoundError", "FileExistsError", "IsADirectoryError", "NotADirectoryError",
         "PermissionError", "UnicodeDecodeError", "OSError", "ValueError", "TypeError"]
KINDS = [FileNotFoundError, FileExistsError, IsADirectoryError, NotADirectoryError,
         PermissionError, UnicodeDecodeError, OSError, ValueError, TypeError]


def attempt(label, f):
    try:
        print(label, repr(f()))
    except Exception as e:
        name = "?"
        for k, n in zip(KINDS, NAMES):
            if type(e) is k:
                name = n
                break
        print(label, name, e)


print(Path("notes.txt").read_text(), end="")
print(Path("data/one.txt").read_bytes(), Path("bad.bin").read_bytes())
print(sorted(p.name for p in Path("data").iterdir()))
Path("out/deep/er").mkdir(parents=True)
Path("out/deep/er").mkdir(parents=True, exist_ok=True)
print(Path("out/deep/er").is_dir(), Path("out").exists(), Path("nope").exists())
print(Path("notes.txt").is_file(), Path("data").is_file(), Path("data").is_symlink())
print(Path("out/deep/new.txt").write_text("h\u00e9llo"))
print(Path("out/deep/new.bin").write_bytes(b"h\xc3\xa9llo"))
print(Path("out/deep/new.txt").read_text())
Path("old.txt").rename("renamed.txt")
print(Path("renamed.txt").read_text(), Path("old.txt").exists())
Path("gone.txt").unlink()
Path("out/deep/er").rmdir()
print(Path("data/two.txt").stat().st_size, Path("out/deep/new.bin").stat().st_size)
print(sorted(p.name for p in Path("out/deep").iterdir()))

attempt("read missing", lambda: Path("missing.txt").read_text())
attempt("read dir", lambda: Path("data").read_text())
attempt("bytes dir", lambda: Path("data").read_bytes())
attempt("read bad", lambda: Path("bad.bin").read_text())
attempt("read cut", lambda: Path("cut.bin").read_text())
attempt("rmdir full", lambda: Path("data").rmdir())
attempt("rmdir missing", lambda: Path("missing").rmdir())
attempt("rmdir file", lambda: Path("notes.txt").rmdir())
attempt("mkdir file", lambda: Path("notes.txt").mkdir())
attempt("mkdir dir", lambda: Path("data").mkdir())
attempt("mkdir dir ok", lambda: Path("data").mkdir(exist_ok=True))
attempt("mkdir file ok", lambda: Path("notes.txt").mkdir(exist_ok=True))
attempt("mkdir parent", lambda: Path("nope/x").mkdir())
attempt("mkdir under file", lambda: Path("notes.txt/x/y").mkdir(parents=True))
attempt("unlink missing", lambda: Path("missing").unlink())
attempt("unlink dir", lambda: Path("data").unlink())
attempt("stat missing", lambda: Path("missing").stat())
attempt("list missing", lambda: list(Path("missing/x").iterdir()))
attempt("list file", lambda: list(Path("notes.txt").iterdir()))
attempt("write dir", lambda: Path("data").write_text("x"))
attempt("write missing dir", lambda: Path("nope/x.txt").write_text("x"))
attempt("bytes missing dir", lambda: Path("nope/x.bin").write_bytes(b"x"))
