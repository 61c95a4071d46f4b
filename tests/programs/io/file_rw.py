# cpython
# Reads, line reads, seeks, tells and writes of open files on a workspace, with-blocks, and the
# failures of each mode.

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


f = open("ab.txt")
print(repr(f.readline()), repr(f.read()), repr(f.read()), f.tell())
print(f.seek(100), repr(f.read()), f.tell())
print(f.seek(0), repr(f.read(1)), f.tell(), repr(f.readlines()))
print(f.seek(0, 2), f.seek(1), repr(f.readline()), f.readable(), f.writable(), f.seekable())
attempt("write r", lambda: f.write("x"))
attempt("write bytes", lambda: f.write(b"x"))
print(f.mode, f.encoding, f.closed)
f.close()
print(f.closed)
f.close()
attempt("read closed", lambda: f.read())
attempt("flush closed", lambda: f.flush())
attempt("tell closed", lambda: f.tell())

with open("three.txt") as g:
    print(g.readlines())
    print(repr(g.readline()), repr(g.read(5)))
print(g.closed)
attempt("enter closed", lambda: g.__enter__())

w = open("new.txt", "w")
print(w.write("abc"), w.tell(), w.seek(0, 2), w.seek(0), w.tell())
w.seek(3)
print(w.write(""), w.write("de\n"), w.tell(), w.readable(), w.writable())
attempt("read w", lambda: w.read())
attempt("readline w", lambda: w.readline())
w.close()
attempt("write closed", lambda: w.write("x"))
print(repr(open("new.txt").read()))

a = open("log", "a")
print(a.tell())
print(a.write("x"), a.tell())
a.close()
with open("log") as r:
    print(repr(r.read()))

with open("data.bin", "wb") as b:
    print(b.write(b"\x00\x01\n\x02"), b.tell())
    attempt("write str to bytes", lambda: b.write("x"))
with open("data.bin", "rb") as b:
    print(b.read(2), b.readline(), b.tell(), b.readlines(), b.read())
    print(b.seek(1), b.read(), b.seek(-1, 2), b.read(5))
with open("data.bin", "ab") as b:
    print(b.tell(), b.write(b"zz"), b.tell())
with open("data.bin", "rb") as b:
    print(b.read())

attempt("missing", lambda: open("missing.txt"))
attempt("dir", lambda: open("."))
attempt("missing dir", lambda: open("nope/x.txt", "w"))

try:
    with open("ab.txt") as h:
        raise KeyError("inside")
except KeyError as e:
    print("passed through", e, h.closed)
