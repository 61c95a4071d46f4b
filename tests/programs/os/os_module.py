# cpython
# The os module's functions on a workspace: listdir, stat, mkdir, makedirs, remove, unlink,
# rmdir, rename, replace, getenv and fspath, with the failures where the host refuses.
import os
from pathlib import Path


NAMES = ["FileNotFoundError", "FileExistsError", "IsADirectoryError", "NotADirectoryError",
         "PermissionError", "UnicodeDecodeError", "OSError", "ValueError", "TypeError",
         "OverflowError", "NotImplementedError", "AttributeError", "KeyError"]
KINDS = [FileNotFoundError, FileExistsError, IsADirectoryError, NotADirectoryError,
         PermissionError, UnicodeDecodeError, OSError, ValueError, TypeError,
         OverflowError, NotImplementedError, AttributeError, KeyError]


def attempt(label, f):
    try:
        print(label, repr(f()))
    except Exception as e:
        for k, n in zip(KINDS, NAMES):
            if type(e) is k:
                print(label, n, e)
                return
        print(label, "other", e)


print(sorted(os.listdir()), sorted(os.listdir(None)), os.listdir("d"), os.listdir(Path("d")))
print(os.stat("d/f.txt").st_size)
print(os.mkdir("m"), os.mkdir("m2", 0o700), os.makedirs("a/b/c"), os.makedirs("a/b", exist_ok=True))
print(os.makedirs(b"bytes/dir"))
attempt("mkdir exists", lambda: os.mkdir("m"))
attempt("makedirs exists", lambda: os.makedirs("a/b"))
attempt("mkdir missing parent", lambda: os.mkdir("no/such"))
with open("gone.txt", "w") as f:
    f.write("x")
print(os.remove("gone.txt"), os.rmdir("m2"))
with open("gone2.txt", "w") as f:
    f.write("x")
print(os.unlink("gone2.txt"))
attempt("remove missing", lambda: os.remove("gone.txt"))
attempt("unlink dir", lambda: os.unlink("d"))
attempt("rmdir missing", lambda: os.rmdir("nope"))
attempt("rmdir not empty", lambda: os.rmdir("a"))
attempt("listdir missing", lambda: os.listdir("nope"))
attempt("listdir file", lambda: os.listdir("d/f.txt"))
attempt("stat missing", lambda: os.stat("nope"))
print(os.rename("d/f.txt", "d/g.txt", src_dir_fd=None), os.replace("d/g.txt", Path("d/h.txt")))
print(os.listdir("d"))
print(os.getenv("QOR_NO_SUCH_VARIABLE"), os.getenv("QOR_NO_SUCH_VARIABLE", "d"))
print(os.fspath("p"), os.fspath(b"p"), os.fspath(Path("a/b")))
attempt("fspath float", lambda: os.fspath(1.5))
attempt("getenv int", lambda: os.getenv(1))
attempt("mkdir big mode", lambda: os.mkdir("d2", 2**40))
attempt("mkdir str mode", lambda: os.mkdir("d2", "x"))
attempt("makedirs int", lambda: os.makedirs(5))
attempt("stat no args", lambda: os.stat())
attempt("rename big fd", lambda: os.rename("a", "b", src_dir_fd=2**40))
attempt("rename str fd", lambda: os.rename("a", "b", src_dir_fd="x"))
