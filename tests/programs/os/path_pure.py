# cpython
# Path values without the host: construction, joining, the properties and the with_ methods,
# where this system and CPython agree.
from pathlib import Path

for parts in [(), ("a",), ("a", "b"), ("a", "/b", "c"), ("a//b/./c/",), ("./a",), ("/./",),
              ("a/../b",), ("a/",), ("/",), (".",), ("a", ""), ("", "a"), ("/x", "y/", "z")]:
    p = Path(*parts)
    print(repr(parts), repr(p), str(p))

print(Path("a") / "..", Path("a") / "b" / "c", "/root" / Path("x"), Path("a") / Path("/b"))
print(Path("x").joinpath("y", Path("z")), Path("x").joinpath(), Path("x").joinpath("/abs", "q"))

for text in ["a/b.txt", "/", "/a", "a", "a/b.tar.gz", ".bashrc", ".config.yml", "a..b",
             "dir/file", "/usr/lib/python3.11/os.py", "noext", "x.y.z/w"]:
    p = Path(text)
    print(repr(text), repr(p.name), repr(p.stem), repr(p.suffix), p.suffixes, p.parts,
          repr(p.parent), p.is_absolute(), p.as_posix(), p.__fspath__())

for text, name in [("a/b.txt", "c.md"), ("/a", "b"), ("a", "z"), ("d/e.tar.gz", "f")]:
    print(Path(text).with_name(name), Path(text).with_stem("s"), Path(text).with_suffix(".md"),
          Path(text).with_suffix(""))

print(Path("a/b.tar.gz").with_suffix(".zip"), Path("a/b.txt").with_name("q"))
print(Path("a") == Path("a"), Path("a") == Path("a/"), Path("a") == "a", Path("a") != Path("b"))
print(len({Path("a"), Path("a/"), Path("./a"), Path("b")}))
print(sorted(p.name for p in [Path("z/b"), Path("a/c"), Path("m/a")]))
