"""Unified diffs of a commit hook's request event, for a reviewer to read.

A `RequestEvent` (from `Runtime.prepare_commit`) carries the canonical diff, whose entries name a
path, a change kind and the node before and after the change, and, within the runtime's review
budget (`review_content_bytes`), the bytes of the files on either side as `ReviewContent`
entries keyed by path and blob digest. `unified_diff` renders the event from these alone: the
old text of a change is the content of its before node, the new text that of its after node.
Nothing is read from the workspace. A side whose bytes the event does not carry (over the review
budget, guarded against reads by a protected pattern, or a file known only by its stamp) is
named in a "note:" line instead of being guessed.

The text uses the extended unified format that patch tools apply: a "diff --git" line per
entry, "new file mode" / "deleted file mode" / "old mode" / "new mode" lines, "rename from" /
"rename to" for a file the program moved (the canonical diff shows a move as a deletion and a
creation; the event's rename effects pair them), then "--- a/" / "+++ b/" and the hunks.
Directories are left out: a file's entry implies its directories, and the receipt's `changes`
list names every directory change.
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
    lines = [f"diff --git a/{old_path} b/{new_path}\n"]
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
        lines.append(f"rename from {old_path}\n")
        lines.append(f"rename to {new_path}\n")
        if before.content == after.content:
            return "".join(lines)

    old, old_note = _side(old_path, before, contents, "old")
    new, new_note = _side(new_path, after, contents, "new")
    notes = [n for n in (old_note, new_note) if n]
    if notes:
        lines.extend(f"note: {n}\n" for n in notes)
        return "".join(lines)
    if old is not None and new is not None and old == new:
        return "".join(lines)  # only the mode changed
    old_text, new_text = _text(old), _text(new)
    if old_text is None or new_text is None:
        lines.append(f"Binary files {_label('a', old_path, before)} and "
                     f"{_label('b', new_path, after)} differ\n")
        return "".join(lines)
    hunks = list(difflib.unified_diff(_lines(old_text), _lines(new_text),
                                      _label("a", old_path, before), _label("b", new_path, after),
                                      n=context))
    if not hunks:  # an empty file created or deleted
        return "".join(lines)
    for line in hunks:
        lines.append(line if line.endswith("\n") else line + "\n" + _NO_NEWLINE)
    return "".join(lines)


def _side(path, node, contents, which):
    """The bytes of one side of a change, or a note saying why the event has none."""
    if node is None:
        return b"", None
    if node.kind == "symlink":
        return None, f"{which} side is a symbolic link; its target is not part of the event"
    digest = node.content
    if digest is None or digest.startswith("stamp:"):
        return None, (f"{which} content of {path} ({node.size} bytes) was never read by the "
                      f"program, so the event holds no copy of it")
    data = contents.get((path, digest))
    if data is None:
        return None, (f"{which} content of {path} ({node.size} bytes, blob {digest}) is not in "
                      f"the event: over the review budget or protected against reads")
    return data, None


def _text(data):
    if b"\0" in data:
        return None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


def _lines(text):
    # Only "\n" ends a line in a unified diff; a "\r" stays inside its line.
    parts = text.split("\n")
    lines = [part + "\n" for part in parts[:-1]]
    if parts[-1]:
        lines.append(parts[-1])
    return lines


def _label(prefix, path, node):
    return "/dev/null" if node is None else f"{prefix}/{path}"


def _mode_text(node):
    return format(_TYPE_BITS.get(node.kind, 0) | (node.mode & 0o7777), "06o")
