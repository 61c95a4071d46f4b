# qor_glob and qor_search: patterns with *, ? and **, max_results in pre-order, argument
# refusals, UTF-8 search with and without case, protected entries left out silently.
def attempt(label, f):
    try:
        r = f()
        if isinstance(r, list) and r and isinstance(r[0], dict):
            print(label)
            for d in r:
                print("   ", d)
        else:
            print(label, repr(r))
    except Exception as e:
        print(label, repr(e))


attempt("py anywhere", lambda: sorted(str(p) for p in qor_glob("**/*.py")))
attempt("py top", lambda: qor_glob("*.py"))
attempt("test_?", lambda: qor_glob("src/**/test_?.py"))
attempt("dot slash", lambda: qor_glob("./top.py") == qor_glob("top.py"))
attempt("backslash", lambda: qor_glob("src\\x\\mod.py"))
attempt("dot backslash", lambda: qor_glob(".\\top.py"))
attempt("parent", lambda: qor_glob("../a"))
attempt("absolute", lambda: qor_glob("/a"))
attempt("nul", lambda: qor_glob("a\0b"))
attempt("empty", lambda: qor_glob(""))
attempt("first two", lambda: qor_glob("**/*.py", max_results=2))
attempt("zero", lambda: qor_glob("*", max_results=0))
attempt("zero on file", lambda: qor_glob("*", "top.py", max_results=0))
attempt("on file", lambda: qor_glob("*", "top.py"))
attempt("below src", lambda: qor_glob("*", "/workspace/src"))
attempt("everything", lambda: [str(p) for p in qor_glob("**")])
attempt("max int", lambda: qor_glob("*", max_results=True))
attempt("search alpha", lambda: qor_search("alpha", "docs/notes.txt"))
attempt("search ALPHA nocase", lambda: qor_search("ALPHA", "docs", case_sensitive=False))
attempt("search tree", lambda: qor_search("alpha"))
attempt("search max 1", lambda: qor_search("alpha", max_results=1))
attempt("search zero", lambda: qor_search("alpha", max_results=0))
attempt("search empty", lambda: qor_search(""))
attempt("search env", lambda: qor_search("alpha", ".env"))
attempt("search missing", lambda: qor_search("alpha", "nope"))
attempt("search case int", lambda: qor_search("alpha", case_sensitive=0))
