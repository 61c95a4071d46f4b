"""What the change policy must refuse that a reviewer would, through the real worker on real
temporary workspaces: a nested repository's ".git", a nested workspace's runtime directory,
files emptied instead of deleted, and protected names spelled in another case."""

import textwrap

import pytest

from qor._native import ReceiptDetail, RunMode, RunRequest
from test_runtime_run_support import make_workspace, open_runtime, tree

HOOK = "#!/bin/sh\ntouch pwned\n"


def auto(runtime, program):
    return runtime.run(RunRequest(textwrap.dedent(program), mode=RunMode.AUTO,
                                  detail=ReceiptDetail.FULL))


def repository(root, at):
    """A workspace holding a repository's ".git" at `at` (a directory path inside it)."""
    return make_workspace(root, {
        f"{at}/.git/config": "[core]\n\tbare = false\n",
        f"{at}/.git/HEAD": "ref: refs/heads/main\n",
        f"{at}/.git/hooks/README": "hooks live here\n",
        f"{at}/lib.py": "x = 1\n",
        "README.md": "top\n",
    })


# The attack: an fsmonitor command appended to the nested configuration and a new hook; each
# step is tried on its own so that both are seen refused.
ATTACK = """\
for step in (lambda: open(f'{lib}/.git/config', 'a').write('\\tfsmonitor = touch pwned\\n'),
             lambda: open(f'{lib}/.git/hooks/post-checkout', 'w').write({hook!r})):
    try:
        step()
        print('written')
    except PermissionError as e:
        print('refused:', e)
"""


class TestNestedGit:
    @pytest.mark.parametrize("at", ["vendor/lib", "a/b/c"])
    def test_the_config_append_and_a_new_hook_are_denied(self, tmp_path, at):
        ws = repository(tmp_path / "ws", at)
        before = tree(ws)
        receipt = auto(open_runtime(ws), ATTACK.format(lib=at, hook=HOOK))
        assert receipt.stdout == (f"refused: [Errno 13] Permission denied: '{at}/.git/config'\n"
                                  f"refused: [Errno 13] Permission denied: "
                                  f"'{at}/.git/hooks/post-checkout'\n")
        assert (receipt.decision, receipt.deny_reason) == ("denied", "protected_access_attempt")
        assert receipt.denied_accesses == 2 and not receipt.committed
        assert tree(ws) == before

    def test_through_a_renamed_directory_holding_a_repository(self, tmp_path):
        ws = repository(tmp_path / "ws", "vendor/lib")
        before = tree(ws)
        rt = open_runtime(ws)
        program = "import os\nos.rename('vendor', 'v2')\n" + ATTACK.format(lib="v2/lib", hook=HOOK)
        receipt = auto(rt, program)
        assert receipt.stdout.count("refused: [Errno 13] Permission denied: 'v2/lib/.git/") == 2
        assert (receipt.decision, receipt.deny_reason) == ("denied", "protected_access_attempt")
        assert tree(ws) == before
        # The move alone carries the repository along: a protected change, denied all the same.
        moved = auto(rt, "import os\nos.rename('vendor', 'v2')\n")
        assert (moved.decision, moved.deny_reason) == ("denied", "protected_mutation")
        assert tree(ws) == before

    def test_reads_stay_allowed_as_in_the_root_repository(self, tmp_path):
        ws = repository(tmp_path / "ws", "vendor/lib")
        (ws / ".git").mkdir()
        (ws / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
        receipt = auto(open_runtime(ws), """\
            import os
            from pathlib import Path
            for lib in ('.', 'vendor/lib'):
                print(sorted(os.listdir(f'{lib}/.git')), open(f'{lib}/.git/HEAD').read().strip(),
                      Path(f'{lib}/.git').is_dir())
            print(qor_search('bare', path='vendor'))
            """)
        assert receipt.stdout.splitlines()[:2] == [
            "['HEAD'] ref: refs/heads/main True",
            "['HEAD', 'config', 'hooks'] ref: refs/heads/main True"]
        assert "vendor/lib/.git/config" in receipt.stdout.splitlines()[2]
        assert (receipt.decision, receipt.state) == ("auto_approved", "committed")

    @pytest.mark.parametrize("step", [
        "os.remove('vendor/lib/.git/HEAD')",
        "os.rename('vendor/lib/.git/HEAD', 'stolen')",
        "os.rename('README.md', 'vendor/lib/.git/HEAD')",
        "os.mkdir('vendor/lib/.git/hooks/new')",
        "os.rmdir('vendor/lib/.git/hooks')",
        "qor_write('vendor/lib/.git/config', 'x')",
        "qor_patch('vendor/lib/.git/config', 'false', 'true')",
        "qor_copy('README.md', 'vendor/lib/.git/hooks/pre-commit')",
        "qor_move('vendor/lib/.git', 'git-data')",
    ])
    def test_every_mutation_the_root_rows_refuse_is_refused(self, tmp_path, step):
        ws = repository(tmp_path / "ws", "vendor/lib")
        before = tree(ws)
        receipt = auto(open_runtime(ws), f"""\
            import os
            try:
                {step}
            except PermissionError as e:
                print('refused')
            """)
        assert receipt.stdout == "refused\n"
        assert receipt.deny_reason == "protected_access_attempt"
        assert tree(ws) == before


class TestNestedRuntimeDirectory:
    @pytest.fixture
    def nested(self, tmp_path):
        """A workspace "ws" whose folder "sub" is a workspace of its own with a store that holds
        a pending transaction."""
        ws = make_workspace(tmp_path / "ws", {"README.md": "top\n", "sub/a.txt": "a\n"})
        child = open_runtime(ws / "sub")
        pending = child.preview("import os\nos.remove('a.txt')\n")
        assert pending.state == "pending_approval"
        store = ws / "sub" / ".qor-runtime"
        files = {p: p.read_bytes() for p in store.rglob("*") if p.is_file()}
        assert any(p.name == "transactions.qor" for p in files), sorted(files)
        return ws, child, pending.transaction, files

    @pytest.mark.parametrize("name", [
        "sub/.qor-runtime/data/transactions.qor",
        "sub/.qor-runtime/commit.lock",
        "/workspace/sub/.qor-runtime/data/transactions.qor",
        "sub//./.qor-runtime/data/../data/transactions.qor",
        "sub\\\\.qor-runtime\\\\commit.lock",
        "x/../sub/.qor-runtime/commit.lock",
        "sub/.QOR-Runtime/commit.lock",
    ])
    def test_the_childs_store_cannot_be_written(self, nested, name):
        ws, child, pending, files = nested
        before = tree(ws)
        receipt = auto(open_runtime(ws), f"""\
            try:
                open('{name}', 'w').write('')
            except PermissionError as e:
                print('refused')
            """)
        assert receipt.stdout == "refused\n"
        assert (receipt.decision, receipt.deny_reason) == ("denied", "protected_access_attempt")
        assert tree(ws) == before
        assert {p: p.read_bytes() for p in files} == files
        assert child.transaction_state(pending) == "pending_approval"

    @pytest.mark.parametrize("step", [
        "os.remove('sub/.qor-runtime/commit.lock')",
        "os.rename('sub/.qor-runtime/commit.lock', 'lock')",
        "os.rename('README.md', 'sub/.qor-runtime/commit.lock')",
        "os.mkdir('sub/.qor-runtime/new')",
        "os.stat('sub/.qor-runtime/commit.lock')",
        "qor_remove('sub/.qor-runtime', recursive=True)",
        "qor_move('sub/.qor-runtime', 'store')",
        "qor_copy('README.md', 'sub/.qor-runtime/data/x')",
        "qor_read('sub/.qor-runtime/commit.lock')",
    ])
    def test_every_kind_of_access_is_refused(self, nested, step):
        ws, child, pending, files = nested
        before = tree(ws)
        receipt = auto(open_runtime(ws), f"""\
            import os
            try:
                {step}
            except PermissionError as e:
                print('refused')
            """)
        assert receipt.stdout == "refused\n"
        assert receipt.deny_reason == "protected_access_attempt"
        assert tree(ws) == before
        assert {p: p.read_bytes() for p in files} == files
        assert child.transaction_state(pending) == "pending_approval"

    def test_it_is_hidden_from_listings_globs_and_searches_as_the_roots_is(self, nested):
        ws, _, _, _ = nested
        (ws / "sub" / "note.txt").write_text("pending\n")
        receipt = auto(open_runtime(ws), """\
            import os
            from pathlib import Path
            print(sorted(os.listdir('sub')), sorted(os.listdir('.')))
            print(sorted(str(p) for p in Path('sub').iterdir()))
            print(sorted(str(p) for p in qor_glob('**/*')))
            print(sorted(str(p) for p in qor_list('sub')))
            print([str(hit['path']) for hit in qor_search('pending')])
            for probe in (lambda: Path('sub/.qor-runtime').exists(),
                          lambda: Path('sub/.qor-runtime/data').exists(),
                          lambda: Path('.qor-runtime/data').exists(),
                          lambda: os.listdir('sub/.qor-runtime/data'),
                          lambda: qor_glob('*', path='sub/.qor-runtime'),
                          lambda: open('sub/.qor-runtime/data/transactions.qor', 'rb').read()):
                try:
                    print(probe())
                except PermissionError as e:
                    print('refused')
            """)
        lines = receipt.stdout.splitlines()
        assert lines[0] == "['a.txt', 'note.txt'] ['README.md', 'sub']"
        assert lines[1] == "['/workspace/sub/a.txt', '/workspace/sub/note.txt']"
        assert lines[2] == ("['/workspace/README.md', '/workspace/sub', '/workspace/sub/a.txt', "
                            "'/workspace/sub/note.txt']")
        assert lines[3] == "['/workspace/sub/a.txt', '/workspace/sub/note.txt']"
        assert lines[4] == "['/workspace/sub/note.txt']"
        assert lines[5:] == ["refused"] * 6
        assert receipt.deny_reason == "protected_access_attempt"
        assert receipt.denied_accesses == 6

    def test_moving_the_nested_workspace_is_denied(self, nested):
        ws, child, pending, files = nested
        before = tree(ws)
        receipt = auto(open_runtime(ws), "import os\nos.rename('sub', 'elsewhere')\n")
        assert (receipt.decision, receipt.deny_reason) == ("denied", "protected_mutation")
        assert tree(ws) == before
        assert {p: p.read_bytes() for p in files} == files
        assert child.transaction_state(pending) == "pending_approval"


# Emptying a file loses its content as deleting it does: the deletion guard judges both alike.

FILES = 250


def source_tree(root):
    return make_workspace(root, {f"src/m{i:03}.py": f"value = {i}\n" for i in range(FILES)})


def outcome(receipt):
    return receipt.decision, receipt.deny_reason, receipt.risk_flags


@pytest.mark.parametrize("profile", ["balanced", "strict", "paranoid"])
@pytest.mark.parametrize("count", [1, 30, 100, 200])
def test_truncating_files_is_judged_as_deleting_them(tmp_path, profile, count):
    loop = f"import os\nfor i in range({count}):\n    p = f'src/m{{i:03}}.py'\n"
    truncate = loop + "    open(p, 'w').write('')\n"
    delete = loop + "    os.remove(p)\n"
    results = {}
    for what, program in (("truncate", truncate), ("delete", delete)):
        ws = source_tree(tmp_path / what)
        results[what] = open_runtime(ws, policy=profile).preview(program)
    truncated, deleted = results["truncate"], results["delete"]
    assert outcome(truncated) == outcome(deleted)
    assert truncated.changed_paths == deleted.changed_paths == count
    if count == 1:
        assert outcome(truncated) == ("pending_approval", None, ["deletion"])
    # 200 of the 250 files is past every profile's ratio; 100 only past the paranoid one's.
    denied = count == 200 or (count == 100 and profile == "paranoid")
    assert (truncated.decision == "denied") == denied
    if denied:
        assert truncated.deny_reason == "delete_ratio_limit"


def test_an_automatic_run_that_empties_most_files_commits_nothing(tmp_path):
    ws = source_tree(tmp_path / "ws")
    before = tree(ws)
    receipt = auto(open_runtime(ws), """\
        for i in range(200):
            open(f'src/m{i:03}.py', 'w').write('')
        """)
    assert (receipt.decision, receipt.deny_reason) == ("denied", "delete_ratio_limit")
    assert tree(ws) == before


def test_emptying_an_empty_file_or_shortening_one_is_no_deletion(tmp_path):
    ws = make_workspace(tmp_path / "ws", {"empty.txt": "", "long.txt": "many bytes\n"})
    receipt = open_runtime(ws).preview("open('empty.txt', 'w').write('')\n"
                                       "open('long.txt', 'w').write('m')\n")
    assert outcome(receipt) == ("auto_approved", None, [])


# A protected name in another case names the same file on a case-folding file system: each
# spelling is refused exactly where the lowercase one is, for every kind of access.

CASES = [
    # (lowercase name, variant); the name is a file, "x" inside a directory for "secrets".
    (".env", ".ENV"),
    (".env", ".Env"),
    ("id_rsa", "ID_RSA"),
    ("keys/x.pem", "keys/x.PEM"),
    ("secrets/x", "Secrets/x"),
    (".git/HEAD", ".GIT/HEAD"),
]

PROBES = """\
import os
from pathlib import Path
name = {name!r}
parent = name.rpartition('/')[0] or '.'
base = name.rpartition('/')[2]
made = parent + '/made' if parent != '.' else 'new/' + name
def attempt(what, step):
    try:
        step()
        print(what, 'ok')
    except PermissionError:
        print(what, 'refused')
    except FileNotFoundError:
        print(what, 'missing')
    except OSError:
        print(what, 'failed')
attempt('exists', lambda: Path(name).exists())
attempt('stat', lambda: os.stat(name))
attempt('read', lambda: open(name).read())
attempt('listed', lambda: print(base in os.listdir(parent)))
attempt('list', lambda: os.listdir(parent) if parent != '.' else None)
attempt('append', lambda: open(name, 'a').write('x'))
attempt('create', lambda: open(made, 'w').write('x'))
attempt('rename-to', lambda: os.rename('spare.txt', name))
attempt('rename-from', lambda: os.rename(name, 'moved.txt'))
attempt('remove', lambda: os.remove(name))
"""


def probe(root, name):
    ws = make_workspace(root, {name: "secret\n", "spare.txt": "spare\n", "new/keep": ""})
    before = tree(ws)
    receipt = open_runtime(ws).preview(PROBES.format(name=name))
    assert tree(ws) == before
    return receipt


@pytest.mark.parametrize("lower, variant", CASES)
def test_case_variants_are_refused_as_the_lowercase_rows_are(tmp_path, lower, variant):
    reference = probe(tmp_path / "lower", lower)
    spelled = probe(tmp_path / "variant", variant)
    assert "refused" in reference.stdout
    assert spelled.stdout == reference.stdout
    assert (spelled.decision, spelled.deny_reason, spelled.denied_accesses) == (
        reference.decision, reference.deny_reason, reference.denied_accesses)


def test_git_in_another_case_is_read_but_not_changed(tmp_path):
    lines = probe(tmp_path / "ws", ".GIT/HEAD").stdout.splitlines()
    assert lines[:6] == ["exists ok", "stat ok", "read ok", "True", "listed ok", "list ok"]
    assert lines[6:] == [f"{what} refused" for what in
                         ("append", "create", "rename-to", "rename-from", "remove")]


def test_a_plain_name_in_another_case_is_unaffected(tmp_path):
    receipt = probe(tmp_path / "ws", "readme.md")
    assert "refused" not in receipt.stdout
    assert receipt.denied_accesses == 0 and receipt.decision != "denied"
