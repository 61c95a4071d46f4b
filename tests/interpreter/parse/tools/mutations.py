#!/usr/bin/python3
"""Token-level mutations of standard-library statements, with CPython's verdict on each.

  mutations.py COUNT SEED

Prints one line per mutation: "accept HEX" or "reject HEX", HEX being the mutated source in
hexadecimal. A mutation deletes, repeats or replaces one token of one top-level statement of a
library file. The verdict is ast.parse's, tightened by the compiler's checks that belong to the
grammar (a repeated keyword argument). Mutations that the compiler refuses for reasons of scope
or context ("'return' outside function") and mutations touching f-strings (whose grammar this
CPython version does not share with 3.12 and later) are left out.
"""
import ast
import io
import pathlib
import random
import sys
import tokenize
import warnings

REPLACEMENTS = ["(", ")", "[", "]", "{", "}", ":", ",", ";", "=", "==", ".", "*", "**", "+",
                "-", "->", ":=", "@", "if", "else", "for", "in", "not", "lambda", "yield",
                "return", "await", "async", "def", "class", "import", "from", "as", "with",
                "x", "1", "1.5", "'s'", "b's'", "\n", "\\\n", "    ", "pass", "del", "global",
                "match", "case", "_", "...", "is", "and", "or", "try", "except", "finally",
                "while", "break", "\t"]
PARSER_COMPILE_ERRORS = ("keyword argument repeated",)


def statements():
    out = []
    for path in sorted(pathlib.Path("/usr/lib/python3.11").rglob("*.py")):
        try:
            data = path.read_bytes()
            text = data.decode("utf-8")
            tree = ast.parse(data)
        except Exception:  # noqa: BLE001 - unusable file
            continue
        lines = text.splitlines(keepends=True)
        for node in tree.body:
            if node.end_lineno - node.lineno > 25:
                continue
            snippet = "".join(lines[node.lineno - 1:node.end_lineno])
            if node.col_offset == 0 and len(snippet) < 1500:
                out.append(snippet)
    return out


def verdict(src):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            ast.parse(src)
        except (SyntaxError, ValueError):
            return "reject"
        except Exception:  # noqa: BLE001 - recursion and memory errors: unusable
            return None
        try:
            compile(src, "<m>", "exec")
        except SyntaxError as e:
            if any(m in str(e.msg) for m in PARSER_COMPILE_ERRORS):
                return "reject"
            return None
        except Exception:  # noqa: BLE001
            return None
    return "accept"


def main():
    count = int(sys.argv[1])
    rng = random.Random(int(sys.argv[2]))
    pool = statements()
    made = 0
    while made < count:
        src = rng.choice(pool)
        try:
            toks = [t for t in tokenize.generate_tokens(io.StringIO(src).readline)
                    if t.type not in (tokenize.ENDMARKER, tokenize.DEDENT)]
        except Exception:  # noqa: BLE001
            continue
        if not toks or any(t.type == tokenize.STRING and t.string[:2].lower().count("f") for t in toks):
            continue
        lines = src.splitlines(keepends=True)
        starts = [0]
        for line in lines:
            starts.append(starts[-1] + len(line))
        tok = rng.choice(toks)
        a = starts[tok.start[0] - 1] + tok.start[1]
        b = starts[tok.end[0] - 1] + tok.end[1] if tok.end[0] - 1 < len(starts) else len(src)
        op = rng.randrange(3)
        if op == 0:
            mutated = src[:a] + src[b:]
        elif op == 1:
            mutated = src[:b] + " " + src[a:b] + src[b:]
        else:
            mutated = src[:a] + rng.choice(REPLACEMENTS) + src[b:]
        v = verdict(mutated)
        if v is None:
            continue
        print(v, mutated.encode("utf-8").hex())
        made += 1


if __name__ == "__main__":
    main()
