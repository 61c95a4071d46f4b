# The rows of open() and of open files where this system keeps its own texts: positions count
# characters, the type names and reprs per mode, the argument checks in order with the first
# failing one winning, the seek and mode refusals, and no iteration over a file.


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


t = open("arrow.txt")
print(repr(t.read(2)), t.tell(), repr(t.read(1)), t.tell(), repr(t.read()))
print(t.seek(1), repr(t.read(1)), t.seek(0, 2))
attempt("seek -1", lambda: t.seek(-1))
attempt("seek whence 3", lambda: t.seek(0, 3))
attempt("seek none", lambda: t.seek(0, None))
attempt("seek no args", lambda: t.seek())
attempt("seek three", lambda: t.seek(1, 2, 3))
attempt("seek keyword", lambda: t.seek(whence=1))
attempt("seek keyword 1", lambda: t.seek(0, whence=1))
attempt("read two", lambda: t.read(1, 2))
attempt("read keyword", lambda: t.read(size=1))
attempt("read str", lambda: t.read("1"))
attempt("read huge", lambda: t.read(2**70))
attempt("tell arg", lambda: t.tell(1))
attempt("tell keyword", lambda: t.tell(x=1))
attempt("write none", lambda: t.write())
attempt("fileno", lambda: t.fileno())
attempt("buffer", lambda: t.buffer)
attempt("iterate", lambda: [x for x in t])
print(repr(t), type(t).__name__)
t.close()
b = open("arrow.txt", "rb")
print(b.read(2), b.tell(), repr(b), b.mode)
attempt("encoding rb", lambda: b.encoding)
attempt("write rb", lambda: b.write(b"x"))
b.close()
w = open("out.bin", "wb")
print(repr(w), w.mode)
attempt("encoding wb", lambda: w.encoding)
attempt("read wb", lambda: w.read())
print(w.seek(5), w.tell(), w.seek(-2, 1), w.seek(0, 2))
w.close()
# A write sends no position: after a seek it still lands at the end of the file (CPython writes
# at the position), and the position moves from where the seek left it.
s = open("seek.txt", "w")
print(s.write("abc"), s.seek(0), s.write("X"), s.tell(), s.seek(0, 2))
s.close()
print(repr(open("seek.txt").read()))
a = open("six.txt", "ab")
print(repr(a), a.mode, a.tell(), a.readable())
a.close()
print(repr(open("six.txt", "rt")), repr(open("six.txt", "br")))
print(open("six.txt").read(0), open("six.txt", "rb").read(0), open("six.txt").read(-1))
print(open("six.txt").read(None), open("six.txt").readlines())

attempt("open int", lambda: open(3))
attempt("open none", lambda: open(None))
attempt("open mode none", lambda: open("f", None))
attempt("open no args", lambda: open())
attempt("open bad bytes", lambda: open(b"\xff"))
attempt("open bytes", lambda: open(b"six.txt").read())
for mode in ["", "rb+", "rw", "rbt", "rq", "x", "rr", "bb", "tt", "b"]:
    attempt("mode " + repr(mode), lambda: open("six.txt", mode))
attempt("buffering 1", lambda: open("six.txt", buffering=1))
attempt("buffering -1", lambda: open("six.txt", buffering=-1).read())
attempt("encoding latin", lambda: open("six.txt", encoding="latin-1"))
attempt("encoding UTF-8", lambda: open("six.txt", encoding="UTF-8").read())
attempt("encoding int", lambda: open("six.txt", encoding=5))
attempt("errors", lambda: open("six.txt", errors="strict"))
attempt("newline", lambda: open("six.txt", newline=""))
attempt("closefd", lambda: open("six.txt", closefd=False))
attempt("closefd 1", lambda: open("six.txt", closefd=1))
attempt("opener", lambda: open("six.txt", opener=print))
attempt("first mode", lambda: open(3, mode=5))
attempt("first buffering", lambda: open(3, buffering=0))
attempt("first file", lambda: open(3, "q"))
attempt("unknown keyword", lambda: open("six.txt", flags=1))
