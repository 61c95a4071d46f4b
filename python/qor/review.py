r"""Unified diffs of a commit hook's request event, for a reviewer to read.

A `RequestEvent` (from `Runtime.prepare_commit`) carries the canonical diff, whose entries name a
path, a change kind and the node before and after the change, and, within the runtime's review
budget (`review_content_bytes`), the bytes of the files and link targets on either side as
`ReviewContent` entries keyed by path and blob digest. `unified_diff` renders the event from these
alone: the old text of a change is the content of its before node, the new text that of its after
node. Nothing is read from the workspace. A side whose bytes the event does not carry (over the
review budget, guarded against reads by a protected pattern, or a node known only by its stamp)
is named in a "note:" line instead of being guessed.

The text uses the extended unified format that patch tools apply: a "diff --git" line per
entry, "new file mode" / "deleted file mode" / "old mode" / "new mode" lines, "rename from" /
"rename to" for a file the program moved (the canonical diff shows a move as a deletion and a
creation; the event's rename effects pair them), then "--- a/" / "+++ b/" and the hunks.
Directories are left out: a file's entry implies its directories, and the receipt's `changes`
list names every directory change.

The program chooses the names and the bytes shown, so nothing it writes may pass for a line of
the text's own:

- A name holding a control character, a double quote, a backslash, a byte that is not UTF-8 or
  a character that does not print is written between double quotes with C-style escapes, as
  patch tools read quoted names back: `"a/notes\n+++ b/README.md"` is one name, not a header.
- A symbolic link's side shows its target, on every change of the link (as git does, the target
  is the side's content), and a "note:" line names it even when a move left it unchanged. A link
  whose target, resolved from the link's new place, names a protected path or leaves the
  workspace is marked by a "warning:" line.
- Content is binary only when it holds a NUL byte. Text that is not UTF-8 is shown with each
  byte that is not as "\xNN" and each backslash as "\\", never hidden, and a note says so.
"""

import difflib

__all__ = ["unified_diff"]

_NO_NEWLINE = "\\ No newline at end of file\n"
_TYPE_BITS = {"file": 0o100000, "symlink": 0o120000}


def unified_diff(event, *, context=3):
    """Return the unified diff text of a `RequestEvent`; "" when no file changed.

    `context` is the number of unchanged lines shown around each change.
    """
    if event is None:
        raise ValueError("no request event: the runtime's commit hook did not cover this "
                         "transaction, so prepare_commit froze none")
    contents = {(c.path, c.blob): c.bytes for c in event.contents}
    changes = list(event.canonical_diff)
    created = {c.path: c for c in changes if c.kind == "create"}
    moves = _rename_pairs(event, changes, created)
    paired_targets = set(moves.values())

    out = []
    for change in changes:
        if change.path in paired_targets:
            continue  # shown with its source
        if change.path in moves:
            target = created[moves[change.path]]
            out.append(_section(change.path, target.path, change.before, target.after,
                                contents, context, rename=True))
        else:
            out.append(_section(change.path, change.path, change.before, change.after, contents,
                                context, rename=False))
    return "".join(out)


def _rename_pairs(event, changes, created):
    """Deleted path -> created path for the files that the event's rename effects moved.

    Each deleted file's path is carried through the rename effects in sequence order (a renamed
    directory carries the paths below it); the deletion pairs with a creation only when the path
    ends on a created node of the same kind.
    """
    renames = [tuple(e.paths) for e in event.effects if e.operation == "rename"]
    pairs = {}
    if not renames:
        return pairs
    for change in changes:
        if change.kind != "delete" or change.before.kind == "directory":
            continue
        path = change.path
        for source, destination in renames:
            if path == source:
                path = destination
            elif path.startswith(source + "/"):
                path = destination + path[len(source):]
        target = created.get(path)
        if path != change.path and target is not None and target.after.kind == change.before.kind:
            pairs[change.path] = path
    return pairs


def _section(old_path, new_path, before, after, contents, context, *, rename):
    if (before is None or before.kind == "directory") and (after is None or
                                                           after.kind == "directory"):
        return ""
    lines = [f"diff --git {_name('a/' + old_path)} {_name('b/' + new_path)}\n"]
    if before is None:
        lines.append(f"new file mode {_mode_text(after)}\n")
    elif after is None:
        lines.append(f"deleted file mode {_mode_text(before)}\n")
    elif before.kind == "directory" or after.kind == "directory":
        # A directory replaced by a file or the reverse: show the file side alone.
        lines.append(f"note: a {before.kind} is replaced by a {after.kind}\n")
        if before.kind == "directory":
            before = None
        else:
            after = None
    elif _mode_text(before) != _mode_text(after):
        lines.append(f"old mode {_mode_text(before)}\n")
        lines.append(f"new mode {_mode_text(after)}\n")
    if rename:
        lines.append(f"rename from {_name(old_path)}\n")
        lines.append(f"rename to {_name(new_path)}\n")

    old, old_note = _side(old_path, before, contents, "old")
    new, new_note = _side(new_path, after, contents, "new")
    lines.extend(_link_lines(old_path, before, old, old_note, "old"))
    lines.extend(_link_lines(new_path, after, new, new_note, "new"))
    if rename and before.content == after.content:
        return "".join(lines)
    # A link side's note is already among its link lines.
    lines.extend(f"note: {note}\n" for note, node in ((old_note, before), (new_note, after))
                 if note and node.kind != "symlink")
    if old is None or new is None:
        return "".join(lines)
    if old == new:
        return "".join(lines)  # only the mode changed
    if b"\0" in old or b"\0" in new:
        lines.append(f"Binary files {_label('a', old_path, before)} and "
                     f"{_label('b', new_path, after)} differ\n")
        return "".join(lines)
    old_text, new_text, escaped = _texts(old, new)
    if escaped:
        lines.append("note: the content is not UTF-8: each byte that is not is shown as \\xNN "
                     "and each backslash as \\\\\n")
    hunks = list(difflib.unified_diff(_lines(old_text), _lines(new_text),
                                      _label("a", old_path, before), _label("b", new_path, after),
                                      n=context))
    if not hunks:  # an empty file created or deleted
        return "".join(lines)
    for line in hunks:
        lines.append(line if line.endswith("\n") else line + "\n" + _NO_NEWLINE)
    return "".join(lines)


def _side(path, node, contents, which):
    """The bytes of one side of a change (a link's target for a link), or a note saying why the
    event has none."""
    if node is None:
        return b"", None
    what = "target" if node.kind == "symlink" else "content"
    digest = node.content
    if digest is None or digest.startswith("stamp:"):
        return None, (f"{which} {what} of {_name(path)} ({node.size} bytes) was never read, so "
                      f"the event holds no copy of it")
    data = contents.get((path, digest))
    if data is None:
        return None, (f"{which} {what} of {_name(path)} ({node.size} bytes, blob {digest}) is not "
                      f"in the event: over the review budget or protected against reads")
    return data, None


def _link_lines(path, node, target, note, which):
    """The lines that name a link side's target (or say why the event lacks it) and, for the new
    side, mark a target that leaves the workspace or names a protected path."""
    if node is None or node.kind != "symlink":
        return []
    if target is None:
        lines = [f"note: {note}\n"]
        if which == "new":
            lines.append(f"warning: where the link {_name(path)} points could not be checked\n")
        return lines
    lines = [f"note: {which} side is a symbolic link to {_name(target)}\n"]
    if which == "new":
        resolved = _resolve_link(_raw(path), target)
        if resolved is None:
            lines.append(f"warning: the link {_name(path)} points outside the workspace\n")
        elif _protected(resolved):
            lines.append(f"warning: the link {_name(path)} points to the protected path "
                         f"{_name(resolved)}\n")
    return lines


def _texts(old, new):
    """Both sides as text, and whether bytes had to be escaped: when either side is not UTF-8,
    both are escaped alike, so that an unchanged line still reads the same on both sides."""
    try:
        return old.decode("utf-8"), new.decode("utf-8"), False
    except UnicodeDecodeError:
        pass

    def escape(data):
        return data.replace(b"\\", b"\\\\").decode("utf-8", "backslashreplace")

    return escape(old), escape(new), True


def _lines(text):
    # Only "\n" ends a line in a unified diff; a "\r" stays inside its line.
    parts = text.split("\n")
    lines = [part + "\n" for part in parts[:-1]]
    if parts[-1]:
        lines.append(parts[-1])
    return lines


def _label(prefix, path, node):
    if node is None:
        return "/dev/null"
    label = _name(f"{prefix}/{path}")
    # A name with a space ends in a tab, as patch tools expect of such a name.
    return label + "\t" if " " in label else label


def _mode_text(node):
    return format(_TYPE_BITS.get(node.kind, 0) | (node.mode & 0o7777), "06o")


# Names: quoting, resolution and protection.

_ESCAPES = {0x07: "\\a", 0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0B: "\\v", 0x0C: "\\f",
            0x0D: "\\r", 0x22: '\\"', 0x5C: "\\\\"}


def _raw(name):
    """The bytes of a name as the workspace holds them (a byte that is not UTF-8 arrives as a
    lone surrogate)."""
    if isinstance(name, bytes):
        return name
    try:
        return name.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return name.encode("utf-8", "surrogatepass")


def _name(name):
    """A name (str or bytes) as one piece of a header line: as it is when it is plain printable
    UTF-8, else between double quotes with C-style escapes and every byte that is not printable
    ASCII in octal."""
    raw = _raw(name)
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is not None and text.isprintable() and '"' not in text and "\\" not in text:
        return text
    out = ['"']
    for byte in raw:
        if byte in _ESCAPES:
            out.append(_ESCAPES[byte])
        elif byte < 0x20 or byte >= 0x7F:
            out.append(f"\\{byte:03o}")
        else:
            out.append(chr(byte))
    out.append('"')
    return "".join(out)


def _resolve_link(link, target):
    """The workspace-relative path (bytes) that a link's target names from the link's place,
    resolved by its text alone; None when it leaves the workspace."""
    if target.startswith(b"/"):
        return None
    parts = link.split(b"/")[:-1]
    for part in target.split(b"/"):
        if part in (b"", b"."):
            continue
        if part == b"..":
            if not parts:
                return None
            parts.pop()
        else:
            parts.append(part)
    return b"/".join(parts) if parts else b"."


# The runtime's protected path patterns (every row, whatever it forbids): a link into any of
# them is worth a reviewer's eye. Matched as the runtime matches them: "**" is any number of
# components, "*" any run of bytes within one, ASCII letters in either case.
_PROTECTED = (
    ".env", ".env/**", ".env.*", ".env.*/**", "**/.env", "**/.env/**", "**/.env.*",
    "**/.env.*/**", "**/secrets/**", "**/id_rsa", "**/id_rsa.pub", "*.pem", "*.key", "**/*.pem",
    "**/*.key", "**/credentials.json", "**/*_credentials.json", "**/.ssh/**", ".qor-runtime",
    ".qor-runtime/**", "**/.qor-runtime/**", ".qor-runtime-owner", "**/.qor-runtime-owner",
    ".git", ".git/**", "**/.git/**",
)


def _compile(pattern):
    parts = [p.encode() for p in pattern.split("/")]
    final_only = parts[-1] != b"**" and all(p == b"**" for p in parts[:-1])
    return final_only, parts


_COMPILED = tuple(_compile(p) for p in _PROTECTED)


def _glob(pattern, component):
    if b"*" not in pattern:
        return pattern == component
    head, *middle, tail = pattern.split(b"*")
    if not component.startswith(head) or len(component) < len(head) + len(tail):
        return False
    at = len(head)
    end = len(component) - len(tail)
    for piece in middle:
        found = component.find(piece, at, end)
        if found < 0:
            return False
        at = found + len(piece)
    return component.endswith(tail)


def _match(parts, path):
    if not parts:
        return not path
    if parts[0] == b"**":
        return any(_match(parts[1:], path[i:]) for i in range(len(path) + 1))
    return bool(path) and _glob(parts[0], path[0]) and _match(parts[1:], path[1:])


def _protected(path):
    if path == b".":
        return False
    components = path.lower().split(b"/")
    for final_only, parts in _COMPILED:
        if final_only and _glob(parts[-1], components[-1]):
            return True
        if not final_only and _match(parts, components):
            return True
    return False
