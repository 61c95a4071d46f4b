#!/usr/bin/python3
"""Reference dumps of CPython's own tokenizer and parser, in byte offsets.

  oracle_dump.py ast FILE...      one block per file: "=== FILE" then one line per node
  oracle_dump.py tokens FILE...   one block per file: "=== FILE" then one line per token

A file that CPython cannot read or parse gets "!!! reason" instead of the lines. The C++ side
(tests/interpreter/parse/dump.hpp) writes the same format from the parser's own tree.

Node lines, in pre-order with children in the order of the ast module's fields:
  Kind start end payload...
Nodes without a position print "-" for start and end. The inside of f-strings is not dumped:
this CPython version gives its pieces positions that are not source ranges. A decorated
definition starts at its first "@".
"""
import ast
import io
import struct
import sys
import tokenize

OPS = {
    ast.Add: "Add", ast.Sub: "Sub", ast.Mult: "Mult", ast.MatMult: "MatMult", ast.Div: "Div",
    ast.Mod: "Mod", ast.Pow: "Pow", ast.LShift: "LShift", ast.RShift: "RShift",
    ast.BitOr: "BitOr", ast.BitXor: "BitXor", ast.BitAnd: "BitAnd", ast.FloorDiv: "FloorDiv",
    ast.And: "And", ast.Or: "Or", ast.Invert: "Invert", ast.Not: "Not", ast.UAdd: "UAdd",
    ast.USub: "USub", ast.Eq: "Eq", ast.NotEq: "NotEq", ast.Lt: "Lt", ast.LtE: "LtE",
    ast.Gt: "Gt", ast.GtE: "GtE", ast.Is: "Is", ast.IsNot: "IsNot", ast.In: "In",
    ast.NotIn: "NotIn",
}
CTX = {ast.Load: "Load", ast.Store: "Store", ast.Del: "Del"}
RENAME = {"AsyncFunctionDef": ("FunctionDef", "async"), "AsyncFor": ("For", "async"),
          "AsyncWith": ("With", "async"), "TryStar": ("Try", "star")}


def line_starts(data):
    starts = [0]
    i = 0
    n = len(data)
    while i < n:
        c = data[i]
        if c == 10:
            starts.append(i + 1)
        elif c == 13:
            if i + 1 < n and data[i + 1] == 10:
                i += 1
            starts.append(i + 1)
        i += 1
    return starts


def constant_payload(v):
    if v is None or v is Ellipsis or isinstance(v, bool):
        return repr(v)
    if isinstance(v, int):
        return "int:%d" % v if v < 2**63 else "bigint"
    if isinstance(v, float):
        return "float:%016x" % struct.unpack("<Q", struct.pack("<d", v))[0]
    if isinstance(v, complex):
        return "imag:%016x" % struct.unpack("<Q", struct.pack("<d", v.imag))[0]
    if isinstance(v, str):
        return "str:" + v.encode("utf-8", "surrogatepass").hex()
    if isinstance(v, bytes):
        return "bytes:" + v.hex()
    raise ValueError(type(v))


def payload(node):
    p = []
    if isinstance(node, ast.Name):
        p += [node.id, CTX[type(node.ctx)]]
    elif isinstance(node, ast.Constant):
        p.append(constant_payload(node.value))
    elif isinstance(node, ast.Attribute):
        p += [node.attr, CTX[type(node.ctx)]]
    elif isinstance(node, (ast.Subscript, ast.Starred, ast.List, ast.Tuple)):
        p.append(CTX[type(node.ctx)])
    elif isinstance(node, (ast.BinOp, ast.UnaryOp, ast.BoolOp, ast.AugAssign)):
        p.append(OPS[type(node.op)])
    elif isinstance(node, ast.Compare):
        p += [OPS[type(o)] for o in node.ops]
    elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        p.append(node.name)
    elif isinstance(node, ast.arg):
        p.append(node.arg)
    elif isinstance(node, ast.keyword):
        p.append(node.arg or "**")
    elif isinstance(node, ast.alias):
        p += [node.name, node.asname or "-"]
    elif isinstance(node, ast.ImportFrom):
        p += [node.module or "-", str(node.level)]
    elif isinstance(node, (ast.Global, ast.Nonlocal)):
        p += node.names
    elif isinstance(node, ast.ExceptHandler):
        p.append(node.name or "-")
    elif isinstance(node, ast.comprehension):
        p.append("async" if node.is_async else "sync")
    elif isinstance(node, ast.AnnAssign):
        p.append(str(node.simple))
    elif isinstance(node, (ast.MatchAs, ast.MatchStar)):
        p.append(node.name or "-")
    elif isinstance(node, ast.MatchMapping):
        p.append(node.rest or "-")
    elif isinstance(node, ast.MatchClass):
        p += node.kwd_attrs
    elif isinstance(node, ast.MatchSingleton):
        p.append(repr(node.value))
    elif isinstance(node, ast.FormattedValue):
        p.append(str(node.conversion))
    return p


def children(node):
    if isinstance(node, ast.Dict):
        return [k for k in node.keys if k is not None] + list(node.values)
    out = []
    for name in node._fields:
        v = getattr(node, name, None)
        if isinstance(v, ast.AST):
            if not isinstance(v, (ast.expr_context, ast.operator, ast.boolop, ast.unaryop, ast.cmpop)):
                out.append(v)
        elif isinstance(v, list):
            out += [x for x in v if isinstance(x, ast.AST) and not isinstance(x, ast.cmpop)]
    return out


def dump_ast(data, out):
    tree = ast.parse(data)
    starts = line_starts(data)

    def off(line, col):
        return starts[line - 1] + col

    stack = [tree]
    while stack:
        node = stack.pop()
        if not isinstance(node, ast.Module):
            kind = type(node).__name__
            extra = []
            if kind in RENAME:
                kind, flag = RENAME[kind]
                extra.append(flag)
            if hasattr(node, "lineno") and node.end_lineno is not None:
                start = off(node.lineno, node.col_offset)
                end = off(node.end_lineno, node.end_col_offset)
                decorators = getattr(node, "decorator_list", None)
                if decorators:
                    d = decorators[0]
                    s = off(d.lineno, d.col_offset) - 1
                    while data[s] != ord("@"):
                        s -= 1
                    start = s
                pos = "%d %d" % (start, end)
            else:
                pos = "- -"
            out.append(" ".join([kind, pos] + extra + payload(node)))
            if isinstance(node, ast.JoinedStr):
                continue
        stack.extend(reversed(children(node)))


def dump_tokens(data, out):
    starts = line_starts(data)
    text_lines = [l + "\n" for l in data.decode("utf-8").split("\n")]
    keep = {tokenize.NAME, tokenize.NUMBER, tokenize.STRING, tokenize.OP, tokenize.COMMENT,
            tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT}

    def off(row, col):
        if row - 1 >= len(text_lines):
            return len(data)
        return starts[row - 1] + len(text_lines[row - 1][:col].encode("utf-8"))

    for tok in tokenize.tokenize(io.BytesIO(data).readline):
        if tok.type not in keep:
            continue
        if tok.type == tokenize.NEWLINE and tok.string == "":
            continue
        name = tokenize.tok_name[tok.type]
        out.append("%s %d %d" % (name, off(*tok.start), off(*tok.end)))


def main():
    mode = sys.argv[1]
    w = sys.stdout.write
    for path in sys.argv[2:]:
        try:
            with open(path, "rb") as f:
                data = f.read()
            data.decode("utf-8")
            lines = []
            (dump_ast if mode == "ast" else dump_tokens)(data, lines)
        except Exception as e:  # noqa: BLE001 - any failure makes the file unusable
            w("=== %s\n!!! %s\n" % (path, type(e).__name__))
            continue
        w("=== %s\n" % path)
        w("\n".join(lines))
        if lines:
            w("\n")


if __name__ == "__main__":
    main()
