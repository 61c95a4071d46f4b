"""A host that embeds qor for a long time, through the real worker on real temporary workspaces:
a host killed while it stores large run data leaves no temporary file once the workspace is
opened again (start-up counts them as cleaned), and a discarded preview leaves no bytes behind."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

from test_runtime_run_support import ROOT, WORKER, make_workspace, open_runtime

MIB = 1 << 20


def temporaries(workspace):
    blobs = pathlib.Path(workspace) / ".qor-runtime" / "data" / "blobs"
    return sorted(str(p.relative_to(blobs)) for p in blobs.rglob("*.tmp"))


def file_bytes(workspace):
    runtime = pathlib.Path(workspace) / ".qor-runtime"
    return sum(p.stat().st_size for p in runtime.rglob("*") if p.is_file())


HOST = textwrap.dedent(
    """\
    import sys
    from qor import _native
    rt = _native.Runtime.open(sys.argv[1], worker_path=sys.argv[2])
    print("ready", flush=True)
    n = 0
    while True:
        n += 1
        # Three files of 8 MiB, a mebibyte at a time, of content no earlier run of any host stored
        # (a repeated program would be the same transaction, and repeated content is stored once).
        program = f"chunk = '{sys.argv[3]}.{n:07d}\\\\n' * 65536\\n" + "".join(
            f"f = open('f{i}.bin', 'w')\\nfor k in range(8):\\n    f.write(chunk)\\nf.close()\\n"
            for i in range(3)
        )
        # Discarded at once, as a long-lived host does, so that the store stays small.
        rt.discard_preview(rt.preview(program).transaction)
    """
)


def test_a_host_killed_while_storing_large_runs_leaves_no_temporary_file(tmp_path):
    ws = make_workspace(tmp_path / "ws", {"a.txt": "a\n"})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    cleaned = 0
    # Each kill lands at another moment of the host's loop of runs, counted from the moment the
    # runtime is open (so a slow start on a loaded machine does not shift every kill before the
    # first store); the loop ends once a kill has landed while a temporary blob was written.
    for attempt in range(40):
        host = subprocess.Popen([sys.executable, "-c", HOST, str(ws), WORKER, f"{attempt:07d}"],
                                env=env, cwd=ROOT, stdout=subprocess.PIPE)
        assert host.stdout.readline() == b"ready\n"
        time.sleep(0.3 + 0.137 * (attempt % 11))
        host.send_signal(signal.SIGKILL)
        host.wait()
        host.stdout.close()
        left = temporaries(ws)
        rt = open_runtime(ws)
        assert temporaries(ws) == []
        assert rt.recover().cleaned == 0
        cleaned += len(left)
        del rt
        if cleaned and attempt >= 7:
            break
    # At least one kill landed while a temporary blob was being written.
    assert cleaned > 0


def test_a_discarded_preview_leaves_no_bytes_behind(tmp_path):
    ws = make_workspace(tmp_path / "ws", {"a.txt": "a\n"})
    rt = open_runtime(ws)
    program = "open('big.bin', 'w').write('{}' * 300000)\nprint(open('a.txt').read())\n"
    first = rt.preview(program.format("warm-up"))
    assert rt.discard_preview(first.transaction)
    before = file_bytes(ws)
    for n in range(30):
        receipt = rt.preview(program.format(n))
        assert receipt.state == "auto_approved"
        assert rt.discard_preview(receipt.transaction)
        assert file_bytes(ws) == before, n
