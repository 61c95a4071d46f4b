# The Path rows where this system keeps its own answer: the empty path, a trailing dot, the
# name rules of the with_ methods, backslashes as separators, and every error text of the pure
# operations. None of them makes an OS call.
from pathlib import Path

print(repr(Path("")), repr(Path("").name), Path("").parts, repr(Path("").parent))
print(repr(Path(".").name), Path(".").parts, repr(Path(".").stem), Path(".").suffixes)
for text in ["a.", "..", "...", "a..", "."]:
    p = Path(text)
    print(repr(text), repr(p.suffix), repr(p.stem), p.suffixes)
print(Path("a/b.txt").with_suffix("md"), Path("a").with_suffix("tar.gz"))
print(Path(".").with_name("x"), Path("a\\b"), Path("a\\b").parts, Path("//"))
print(Path("/a").with_name("b"), Path("a/b").with_stem("c"))


def attempt(label, f):
    try:
        print(label, repr(f()))
    except Exception as e:
        print(label, repr(e))


attempt("no name", lambda: Path("/").with_name("x"))
attempt("no name stem", lambda: Path("/").with_stem("x"))
attempt("no name suffix", lambda: Path("/").with_suffix(".x"))
attempt("empty name", lambda: Path("a").with_name(""))
attempt("separator name", lambda: Path("a").with_name("b/c"))
attempt("quoted name", lambda: Path("a").with_name('q"\\/\n'))
attempt("empty stem", lambda: Path("a").with_stem(""))
attempt("separator stem", lambda: Path("a").with_stem("x/y"))
attempt("separator suffix", lambda: Path("a").with_suffix("./x"))
attempt("two args", lambda: Path("a").with_name("x", "y"))
attempt("no args", lambda: Path("a").with_suffix())
attempt("keyword", lambda: Path("a").with_stem(stem="x"))
attempt("bytes name", lambda: Path("a").with_name(b"x"))
attempt("bytes join", lambda: Path("a").joinpath(b"x"))
attempt("int part", lambda: Path("a", 3))
attempt("keyword part", lambda: Path(x="a"))
attempt("join keyword", lambda: Path("a").joinpath(x="b"))
attempt("slash int", lambda: Path("a") / 3)
attempt("int slash", lambda: 3 / Path("a"))
attempt("is_absolute arg", lambda: Path("a").is_absolute(1))
attempt("as_posix keyword", lambda: Path("a").as_posix(x=1))
attempt("fspath arg", lambda: Path("a").__fspath__(1, 2))
attempt("unknown", lambda: Path("a").frobnicate)
attempt("unknown call", lambda: Path("a").frobnicate())
attempt("computed", lambda: getattr(Path("a"), "fro" + "b"))
attempt("name call", lambda: Path("a").name())
