# qor_copy of files and trees: refusals before anything is written, overwrite rules, and trees
# copied whole with parents created first.
def attempt(label, f):
    try:
        print(label, repr(f()))
    except Exception as e:
        print(label, repr(e))


attempt("file", lambda: qor_copy("a.txt", "b.txt"))
attempt("file exists", lambda: qor_copy("a.txt", "b.txt"))
attempt("file overwrite", lambda: qor_copy("c.txt", "b.txt", overwrite=True))
attempt("read copy", lambda: qor_read("b.txt"))
attempt("onto dir", lambda: qor_copy("a.txt", "pkg", overwrite=True))
attempt("dir plain", lambda: qor_copy("pkg", "pkg2"))
attempt("into itself", lambda: qor_copy("pkg", "pkg/sub/pkg", recursive=True))
attempt("onto itself", lambda: qor_copy("pkg", "pkg", recursive=True))
attempt("tree onto dir", lambda: qor_copy("pkg", "empty", recursive=True))
attempt("tree overwrite", lambda: qor_copy("pkg", "empty", recursive=True, overwrite=True))
attempt("tree", lambda: qor_copy("pkg", "pkg2", recursive=True))
attempt("tree read", lambda: qor_read("pkg2/sub/deep.txt"))
attempt("missing parent", lambda: qor_copy("a.txt", "none/b.txt"))
attempt("parent is file", lambda: qor_copy("a.txt", "a.txt/b.txt"))
attempt("to root", lambda: qor_copy("a.txt", "/workspace"))
attempt("missing source", lambda: qor_copy("nope", "x"))
attempt("secret tree", lambda: qor_copy("secret", "secret2", recursive=True))
attempt("source int", lambda: qor_copy(1, "x"))
attempt("recursive int", lambda: qor_copy("a.txt", "x", recursive=1))
