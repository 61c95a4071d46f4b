# The os rows where this system keeps its own texts: the path-level kinds of the argument
# errors, the refused descriptors and link options, and os.getenv's arity.
import os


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


attempt("listdir int", lambda: os.listdir(3))
attempt("listdir list", lambda: os.listdir([1]))
attempt("listdir bytes", lambda: os.listdir(b"x"))
attempt("stat bytes", lambda: os.stat(b"x"))
attempt("stat int", lambda: os.stat(3))
attempt("stat float", lambda: os.stat(1.5))
attempt("mkdir bytes", lambda: os.mkdir(b"x"))
attempt("remove int", lambda: os.remove(3))
attempt("rename dst", lambda: os.rename("a", 3))
attempt("stat dir_fd", lambda: os.stat("x", dir_fd=3))
attempt("stat links", lambda: os.stat("x", follow_symlinks=False))
attempt("mkdir dir_fd", lambda: os.mkdir("x", dir_fd=True))
attempt("rmdir dir_fd", lambda: os.rmdir("x", dir_fd=-1))
attempt("replace dst fd", lambda: os.replace("a", "b", dst_dir_fd=4))
attempt("rename low fd", lambda: os.rename("a", "b", src_dir_fd=-2**40))
attempt("getenv none", lambda: os.getenv())
attempt("getenv three", lambda: os.getenv("a", "b", "c"))
attempt("getenv keyword", lambda: os.getenv(key="a"))
attempt("getenv home", lambda: os.getenv("HOME"))
attempt("makedirs bad bytes", lambda: os.makedirs(b"\xff"))
