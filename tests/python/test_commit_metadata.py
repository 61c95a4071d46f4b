"""What a commit keeps of the file system besides content and mode, run as root on real
workspaces through the real worker: a committed edit leaves the extended attributes, ACL, owner
and group that CPython's own write leaves on a `cp -a` copy, a new node in a set-group-id
directory gets that directory's group, a rewritten set-user-id file loses the bit, an attribute
that cannot be copied fails the commit before any change, and a change below a file system
mounted inside the workspace is refused before any change, naming the mount point."""

import os
import pathlib
import shutil
import stat
import struct
import subprocess
import sys
import textwrap

import pytest

from qor._native import QorRuntimeError, RunMode, RunRequest
from test_runtime_run_support import NOW_MS, WORKER, make_workspace, open_runtime, transactions_dir, tree

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="owners and trusted attributes need root")

OTHER_UID = 1234
TOOL_UID = 1000


def posix_acl(entries):
    """The kernel's "system.posix_acl_access" bytes: version 2, then (tag, perm, id) per entry."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


# user::rw-, user:1234:rw-, group::r--, mask::rw-, other::r--
ACL_GRANTING_1234 = posix_acl(
    [(0x01, 6, 0xFFFFFFFF), (0x02, 6, OTHER_UID), (0x04, 4, 0xFFFFFFFF), (0x10, 6, 0xFFFFFFFF), (0x20, 4, 0xFFFFFFFF)]
)


def metadata(root):
    """path -> (mode, uid, gid, {xattr name: value}) of every node below `root` but the runtime
    directory."""
    root = pathlib.Path(root)
    picture = {}
    for dirpath, dirnames, filenames in os.walk(root):
        if pathlib.Path(dirpath) == root:
            dirnames[:] = [d for d in dirnames if d != ".qor-runtime"]
        for name in dirnames + filenames:
            path = pathlib.Path(dirpath) / name
            st = os.lstat(path)
            attrs = {}
            if not stat.S_ISLNK(st.st_mode):
                attrs = {a: os.getxattr(path, a, follow_symlinks=False) for a in os.listxattr(path, follow_symlinks=False)}
            picture[str(path.relative_to(root))] = (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, attrs)
    return picture


def cpython_reference(workspace, program, scratch):
    """The tree CPython leaves when it runs `program` as root in a `cp -a` copy of `workspace`."""
    copy = scratch / "reference"
    subprocess.run(["cp", "-a", str(workspace), str(copy)], check=True)
    shutil.rmtree(copy / ".qor-runtime", ignore_errors=True)
    subprocess.run(["/usr/bin/python3", "-c", program], cwd=copy, check=True, timeout=60)
    return copy


def commit(rt, receipt):
    if receipt.state == "pending_approval":
        rt.approve(receipt.transaction, "alice", NOW_MS, NOW_MS + 60_000)
    return rt.commit(receipt.transaction, NOW_MS + 1)


def attributed_workspace(root):
    ws = make_workspace(
        root,
        {
            "tagged.txt": "tagged\n",
            "acl.txt": "shared\n",
            "owned.txt": "owned\n",
            "tool": "#!/bin/sh\necho tool\n",
            "plain.txt": "plain\n",
            "sg/old.txt": "old\n",
        },
    )
    try:
        os.setxattr(ws / "tagged.txt", "user.tag", b"keep")
        os.setxattr(ws / "tagged.txt", "trusted.note", b"root only")
        os.setxattr(ws / "acl.txt", "system.posix_acl_access", ACL_GRANTING_1234)
    except OSError as e:
        pytest.skip(f"the temporary file system takes no user, trusted or ACL attributes: {e}")
    os.chown(ws / "owned.txt", OTHER_UID, OTHER_UID)
    os.setxattr(ws / "owned.txt", "user.owner-note", b"1234")
    os.chown(ws / "tool", TOOL_UID, TOOL_UID)
    os.chmod(ws / "tool", 0o4755)
    os.chown(ws / "sg", 0, OTHER_UID)
    os.chmod(ws / "sg", 0o2775)
    return ws


EDITS = textwrap.dedent(
    """\
    import os
    with open("tagged.txt", "a") as f:
        f.write("appended\\n")
    with open("acl.txt", "w") as f:
        f.write("overwritten\\n")
    with open("owned.txt", "a") as f:
        f.write("appended\\n")
    with open("plain.txt", "w") as f:
        f.write("overwritten\\n")
    with open("sg/old.txt", "w") as f:
        f.write("rewritten\\n")
    with open("sg/new.txt", "w") as f:
        f.write("new\\n")
    os.mkdir("sg/sub")
    with open("sg/sub/deep.txt", "w") as f:
        f.write("deep\\n")
    os.mkdir("fresh")
    """
)


def test_a_commit_leaves_the_metadata_cpythons_write_leaves(tmp_path):
    ws = attributed_workspace(tmp_path / "ws")
    expected = cpython_reference(ws, EDITS, tmp_path)
    rt = open_runtime(ws)
    receipt = rt.preview(EDITS)
    assert commit(rt, receipt).state == "committed"
    assert tree(ws) == tree(expected)
    got, want = metadata(ws), metadata(expected)
    assert got == want
    assert got["tagged.txt"][3] == {"user.tag": b"keep", "trusted.note": b"root only"}
    assert got["acl.txt"][3]["system.posix_acl_access"] == ACL_GRANTING_1234
    assert got["owned.txt"][1:3] == (OTHER_UID, OTHER_UID)
    assert got["sg/new.txt"][2] == got["sg/sub"][2] == got["sg/sub/deep.txt"][2] == OTHER_UID
    assert got["sg/sub"][0] & stat.S_ISGID
    assert got["fresh"][2] == 0 and not got["fresh"][0] & stat.S_ISGID
    assert list(transactions_dir(ws).iterdir()) == []


def test_a_rewritten_setuid_file_keeps_its_owner_and_loses_the_bit(tmp_path):
    ws = attributed_workspace(tmp_path / "ws")
    rt = open_runtime(ws)
    program = "open('tool', 'wb').write(b'#!/bin/sh\\nid\\n')\n"
    receipt = rt.run(RunRequest(program, mode=RunMode.AUTO))
    assert (receipt.decision, receipt.state) == ("auto_approved", "committed")
    st = os.lstat(ws / "tool")
    assert (ws / "tool").read_bytes() == b"#!/bin/sh\nid\n"
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o755, TOOL_UID, TOOL_UID)
    # The next request sees the committed mode.
    assert rt.preview("import os\nos.stat('tool').st_mode & 0o7777\n").result == 0o755


UNCOPYABLE = textwrap.dedent(
    """\
    import os, sys
    from qor._native import Runtime
    ws = sys.argv[1]
    rt = Runtime.open(ws, worker_path=sys.argv[2])
    receipt = rt.preview("open('labelled.txt', 'a').write('more')\\nopen('other.txt', 'w').write('x')\\n")
    if receipt.state == "pending_approval":
        rt.approve(receipt.transaction, "alice", 1, 10**12)
    try:
        rt.commit(receipt.transaction, 2)
    except Exception as e:
        print(type(e).__name__, e)
        print(rt.transaction_state(receipt.transaction))
    else:
        print("committed")
    """
)


def test_an_attribute_that_cannot_be_set_fails_the_commit_before_any_change(tmp_path):
    """A security attribute anyone may read but only CAP_SYS_ADMIN may set, committed by a root
    process without that capability."""
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed")
    ws = make_workspace(tmp_path / "ws", {"labelled.txt": "labelled\n"})
    try:
        os.setxattr(ws / "labelled.txt", "security.qor-test", b"label")
    except OSError as e:
        pytest.skip(f"the temporary file system takes no security attributes: {e}")
    probe = subprocess.run(
        ["setpriv", "--bounding-set=-sys_admin", "--inh-caps=-sys_admin", sys.executable, "-c",
         f"import os; os.setxattr({str(ws / 'labelled.txt')!r}, 'security.qor-test', b'x')"],
        capture_output=True, text=True,
    )
    if probe.returncode == 0 or "PermissionError" not in probe.stderr:
        pytest.skip(f"cannot drop CAP_SYS_ADMIN here: {probe.stderr.strip()[-200:]}")
    open_runtime(ws)  # the runtime directory, created with full privileges
    before = tree(ws), metadata(ws)
    ran = subprocess.run(
        ["setpriv", "--bounding-set=-sys_admin", "--inh-caps=-sys_admin", sys.executable, "-c", UNCOPYABLE, str(ws), WORKER],
        capture_output=True, text=True, timeout=120, env=dict(os.environ),
    )
    assert ran.returncode == 0, ran.stderr
    lines = ran.stdout.splitlines()
    assert lines[0] == (
        "QorRuntimeError copy extended attribute security.qor-test at labelled.txt: "
        "Operation not permitted (os error 1)"
    ), ran.stdout
    assert lines[1] == "failed"
    assert (tree(ws), metadata(ws)) == before
    assert list(transactions_dir(ws).iterdir()) == []


def mount_or_skip(kind, target, scratch):
    target.mkdir(parents=True, exist_ok=True)
    if kind == "tmpfs":
        command = ["mount", "-t", "tmpfs", "-o", "size=4m", "qor-test", str(target)]
    else:
        source = scratch / "bind-source"
        source.mkdir()
        command = ["mount", "--bind", str(source), str(target)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount {kind} here: {done.stderr.strip()}")


@pytest.mark.parametrize("kind", ["tmpfs", "bind"])
@pytest.mark.parametrize(
    "program",
    [
        "import os\nos.rename('sub/inner.txt', 'sub/renamed.txt')\n",
        "open('sub/inner.txt', 'a').write('more')\n",
        "open('sub/new.txt', 'w').write('new')\n",
        "import os\nos.rename('sub/inner.txt', 'moved-out.txt')\n",
        "import os\nos.rename('beside.txt', 'sub/moved-in.txt')\n",
    ],
    ids=["rename-below", "append-below", "create-below", "move-out", "move-in"],
)
def test_a_change_below_a_mount_is_refused_before_any_change(tmp_path, kind, program):
    if shutil.which("mount") is None:
        pytest.skip("mount is not installed")
    ws = make_workspace(tmp_path / "ws", {"beside.txt": "beside\n"})
    sub = ws / "sub"
    mount_or_skip(kind, sub, tmp_path)
    try:
        (sub / "inner.txt").write_text("inner\n")
        rt = open_runtime(ws)
        before = tree(ws)
        receipt = rt.preview(program)
        if receipt.state == "pending_approval":
            rt.approve(receipt.transaction, "alice", NOW_MS, NOW_MS + 60_000)
        with pytest.raises(QorRuntimeError) as caught:
            rt.commit(receipt.transaction, NOW_MS + 1)
        assert str(caught.value).endswith(
            ": sub is a mount point of another file system; a commit cannot move nodes across file systems"
        ), str(caught.value)
        assert str(caught.value).startswith("check commit file system at sub")
        assert rt.transaction_state(receipt.transaction) == "failed"
        assert tree(ws) == before
        assert list(transactions_dir(ws).iterdir()) == []
        # A change beside the mount commits.
        beside = rt.preview("open('beside.txt', 'a').write('more\\n')\n")
        assert commit(rt, beside).state == "committed"
        assert (ws / "beside.txt").read_text() == "beside\nmore\n"
    finally:
        subprocess.run(["umount", str(sub)], check=True)
