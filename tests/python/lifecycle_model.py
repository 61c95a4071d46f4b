"""The blob-lifecycle model: one seeded random sequence of lifecycle steps over one workspace,
driven through runtimes in this process and in host processes, checked against a model of what
each transaction must do. `run_sequence(seed, root)` gives None or the failure with its seed and
the steps taken; holds no tests of its own.

Every transaction works only on files of its own slot (old<n>.txt, notes<n>.txt, draft<n>.txt,
log<n>.txt and the link ln<n>), so commits never conflict and the committed tree is CPython's run
of every committed program on a copy, in any order."""

import gc
import json
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import time
import traceback

from lifecycle_support import (
    Actor, Host, artifacts, blobs, data_dir, error_of, ok,
)
from test_runtime_run_support import make_workspace, tree

SLOTS = 48
BUILD = pathlib.Path(os.environ.get("QOR_BUILD_DIR", pathlib.Path(__file__).parents[2] / "build"))
DRIVER = BUILD / "tests" / "engine" / "qor-artifact-codec-driver"

KIND_TEXT = {
    "create": "f = open('made{n}.txt', 'w')\nf.write('made {n}\\n')\nf.close()\n",
    "create_empty": "open('empty{n}.txt', 'w').close()\nopen('empty{n}.txt').read()\n",
    "truncate_then_write": "f = open('notes{n}.txt', 'w')\nf.close()\nopen('notes{n}.txt', 'w').write('again {n}\\n')\n",
    "read_then_rewrite": ("t = open('draft{n}.txt').read()\nopen('draft{n}.txt', 'w').write('draft ' + t)\n"
                          "d = open('draft{n}.txt').read()\nopen('draft{n}.txt', 'w').write(d.upper())\n"),
    "append": "open('log{n}.txt', 'a').write('entry {n}\\n')\nopen('log{n}.txt').read()\n",
    "temporary": ("import os\nopen('scratch{n}.tmp', 'w').write('scratch {n}\\n')\n"
                  "s = open('scratch{n}.tmp').read()\nos.remove('scratch{n}.tmp')\n"),
    # These two ask for review under the balanced profile.
    "link": "import os\nos.rename('ln{n}', 'lnr{n}')\n",
    "rename": "import os\nos.rename('old{n}.txt', 'moved{n}.txt')\n",
}
REVIEW_KINDS = {"link", "rename"}
DENIED = "try:\n    open('.git/config', 'w').write('x')\nexcept OSError:\n    pass\n"
NOW_MS = 1_700_000_000_000
LIVE = {"auto_approved", "pending_approval", "approved"}
TERMINAL = {"committed", "rejected", "denied", "failed", "stale", "expired"}
# A commit killed after its reservation and before its transaction workspace exists stays in
# these states until the next open's start-up recovery fails it; recover() leaves it. The model
# keeps it as a live record whose answers never change until then.
STUCK = {"reserved", "revalidating"}


def make_model_workspace(root):
    files = {"target.txt": "target\n", ".git/config": "[core]\n"}
    for n in range(SLOTS):
        files.update({f"old{n}.txt": f"old {n}\n", f"notes{n}.txt": f"notes {n}\n",
                      f"draft{n}.txt": f"draft {n}\n", f"log{n}.txt": f"log {n}\n"})
    ws = make_workspace(root, files)
    for n in range(SLOTS):
        os.symlink("target.txt", ws / f"ln{n}")
    return ws


class Failure(Exception):
    pass


def check(condition, *what):
    if not condition:
        raise Failure(" ".join(str(w) for w in what))


class Tx:
    def __init__(self, n, text, pending, denied):
        self.n, self.text, self.pending, self.denied = n, text, pending, denied
        self.id = None
        self.state = None
        self.durable = False
        self.owner = None  # the slot whose preview map holds it
        self.answers = None  # the settled answers, once terminal

    @property
    def live(self):
        return self.durable and self.state in LIVE


class Slot:
    """A runtime: an Actor in this process or a Host process; the preparations it made."""

    def __init__(self, name, actor, in_process):
        self.name, self.actor, self.in_process = name, actor, in_process
        self.preps = {}  # tx id -> (prepared state, has event)

    def do(self, op, *args):
        return self.actor.do(op, *args)


class Sequence:
    def __init__(self, seed, root):
        self.seed = seed
        self.rng = random.Random(seed)
        self.root = pathlib.Path(root)
        self.ws = make_model_workspace(self.root / "ws")
        self.reference = self.root / "reference"
        shutil.copytree(self.ws, self.reference, symlinks=True)
        self.hook = self.rng.choice(["none", "review", "all"])
        self.slots = []
        self.txs = []
        self.steps = []
        self.count = 0
        self.driver = None

    # ---- the model's rules ----------------------------------------------------------------

    def covers(self, state):
        if self.hook == "none":
            return False
        return state == "pending_approval" or (self.hook == "all" and state == "auto_approved")

    def new_slot(self, in_process):
        self.count += 1
        name = f"{'rt' if in_process else 'host'}{self.count}"
        actor = Actor(self.ws, self.hook) if in_process else Host(self.ws, self.hook)
        slot = Slot(name, actor, in_process)
        self.slots.append(slot)
        return slot

    def close_slot(self, slot, kill=False):
        self.slots.remove(slot)
        for tx in self.txs:
            if tx.owner is slot:
                tx.owner = None
                if not tx.durable:
                    tx.state = "gone"
        if slot.in_process:
            slot.actor = None
            gc.collect()
        elif kill:
            slot.actor.kill()
        else:
            slot.actor.close()

    def in_process_slot(self):
        slots = [s for s in self.slots if s.in_process]
        return self.rng.choice(slots) if slots else self.new_slot(True)

    def apply_commit(self, tx):
        subprocess.run(["/usr/bin/python3", "-c", tx.text], cwd=self.reference, check=True,
                       capture_output=True)

    def settle(self, tx, state, slot=None):
        """A commit or rejection forgets the preview of the runtime that made it; another
        runtime's copy stays until that one discards it."""
        tx.state = state
        tx.durable = True
        if tx.owner is slot:
            tx.owner = None
        if state == "committed":
            self.apply_commit(tx)

    def expect_ok(self, answer, *what):
        check(answer[0] == "ok", "expected success:", *what, answer)
        return answer[1]

    def expect_err(self, answer, pattern, *what):
        check(answer[0] == "err" and re.search(pattern, answer[2]), "expected error", pattern, *what,
              answer)

    # ---- steps -----------------------------------------------------------------------------

    def step_run(self, slot, auto_mode):
        n = len(self.txs)
        if n >= SLOTS:
            return
        denied = self.rng.random() < 0.08
        kinds = self.rng.sample(sorted(KIND_TEXT), self.rng.randint(1, 4))
        pending = bool(REVIEW_KINDS & set(kinds))
        text = f"# {n}\n" + DENIED if denied else "".join(KIND_TEXT[k].format(n=n) for k in kinds)
        tx = Tx(n, text, pending, denied)
        self.txs.append(tx)
        self.steps[-1] += f" -> tx {n} {'+'.join(kinds) if not denied else 'denied'}"
        answer = slot.do("auto" if auto_mode else "preview", text)
        if auto_mode and not denied and not pending and self.hook == "all":
            self.expect_err(answer, r"^commit hook \w+ must decide request event \w+ for transaction \w+$")
            tx.id = answer[2].rsplit(" ", 1)[1]
            tx.state, tx.durable = "auto_approved", True
            return
        tx.id, state = self.expect_ok(answer, "run", kinds)
        expected = ("denied" if denied else "pending_approval" if pending
                    else "committed" if auto_mode else "auto_approved")
        check(state == expected, "run gave", state, "expected", expected, kinds)
        tx.state = state
        tx.durable = state != "auto_approved"
        if state == "auto_approved":
            tx.owner = slot
        if state == "committed":
            self.apply_commit(tx)

    def reachable(self, tx, slot):
        """Whether `slot` can load the transaction at all."""
        return tx.durable or tx.owner is slot

    def step_prepare(self, slot, tx):
        answer = slot.do("prepare", tx.id)
        if tx.state == "gone" or not self.reachable(tx, slot):
            return self.expect_err(answer, "^unknown transaction")
        if tx.state == "denied":
            return self.expect_err(answer, "denied")
        has_event, event_state = self.expect_ok(answer, "prepare", tx.state)
        check(has_event == self.covers(tx.state), "event", has_event, tx.state)
        if has_event:
            check(event_state == tx.state, "event state", event_state, tx.state)
        tx.durable = True
        slot.preps[tx.id] = (tx.state, has_event)

    def step_resolve(self, slot, tx, verdict):
        if tx.id not in slot.preps:
            return
        prepared, has_event = slot.preps[tx.id]
        answer = slot.do("resolve", tx.id, verdict)
        if tx.state != prepared:
            return self.expect_err(answer, "changed from prepared state")
        if tx.state in TERMINAL | STUCK:
            return self.expect_err(answer, "cannot accept a hook decision" if verdict == "follow_policy"
                                   else "did not request a hook decision")
        if not has_event and verdict != "follow_policy":
            return self.expect_err(answer, "did not request a hook decision")
        table = {
            ("follow_policy", "auto_approved"): "committed", ("follow_policy", "pending_approval"): "pending_approval",
            ("follow_policy", "approved"): "committed",
            ("approve", "auto_approved"): "committed", ("approve", "pending_approval"): "committed",
            ("review", "auto_approved"): "pending_approval", ("review", "pending_approval"): "pending_approval",
            ("reject", "auto_approved"): "rejected", ("reject", "pending_approval"): "rejected",
        }
        target = table[(verdict, tx.state)]
        state = self.expect_ok(answer, "resolve", verdict, tx.state)
        check(state == target, "resolve gave", state, "expected", target)
        if target in TERMINAL:
            self.settle(tx, target, slot)
        else:
            tx.state = target

    def step_approve(self, slot, tx):
        answer = slot.do("approve", tx.id)
        if tx.state == "gone" or not self.reachable(tx, slot):
            return self.expect_err(answer, "^unknown transaction")
        if tx.state == "denied":
            return self.expect_err(answer, "denied")
        if not tx.durable:
            return self.expect_err(answer, "^unknown transaction")
        if tx.state != "pending_approval":
            return self.expect_err(answer, "state conflict: expected PendingApproval")
        check(self.expect_ok(answer, "approve") == "approved", answer)
        tx.state = "approved"

    def step_commit(self, slot, tx):
        answer = slot.do("commit", tx.id)
        if tx.state == "gone" or not self.reachable(tx, slot):
            return self.expect_err(answer, "^unknown transaction")
        if tx.state == "denied":
            return self.expect_err(answer, "denied")
        if tx.state in TERMINAL | STUCK:
            return self.expect_err(answer, "is not reservable from")
        if self.covers(tx.state):
            tx.durable = True
            return self.expect_err(answer, "must decide request event")
        if tx.state == "pending_approval":
            return self.expect_err(answer, "is not reservable from PendingApproval")
        check(self.expect_ok(answer, "commit") == "committed", answer)
        self.settle(tx, "committed", slot)

    def step_discard(self, slot, tx):
        answer = slot.do("discard", tx.id)
        held = tx.owner is slot
        check(self.expect_ok(answer, "discard") == held, "discard", answer, held)
        if held:
            tx.owner = None
            if not tx.durable:
                tx.state = "gone"

    def step_fail_hook(self, slot, tx):
        if tx.id not in slot.preps:
            return
        prepared, _ = slot.preps[tx.id]
        answer = slot.do("fail_hook", tx.id)
        if prepared != "auto_approved":
            check(answer[0] == "ok", "fail_hook", answer)
            return
        if tx.state != "auto_approved":
            return self.expect_err(answer, "state conflict: expected AutoApproved")
        check(self.expect_ok(answer, "fail_hook") == "pending_approval", answer)
        tx.state = "pending_approval"

    def step_other_process(self):
        """Another process opens the workspace (start-up pass), recovers, maybe commits one live
        transaction, and exits."""
        visitor = self.new_slot(False)
        self.expect_ok(visitor.do("recover"), "recover")
        ready = [t for t in self.txs if t.live and t.state in ("approved", "auto_approved")
                 and not self.covers(t.state)]
        if ready and self.rng.random() < 0.5:
            self.step_commit(visitor, self.rng.choice(ready))
        self.close_slot(visitor)

    def step_kill_in_commit(self):
        """A host process starts a commit and is killed with SIGKILL at some moment of it; the
        next recovery either finishes it or rolls it back."""
        ready = [t for t in self.txs if t.live and t.state in ("approved", "auto_approved")
                 and not self.covers(t.state)]
        if not ready:
            return
        tx = self.rng.choice(ready)
        host = self.new_slot(False)
        before_tree = tree(self.ws)
        host.actor.proc.stdin.write(json.dumps(["commit", tx.id]) + "\n")
        host.actor.proc.stdin.flush()
        time.sleep(self.rng.random() * 0.03)
        self.close_slot(host, kill=True)
        rt = self.in_process_slot()
        self.expect_ok(rt.do("recover"), "recover")
        state = self.expect_ok(rt.do("state", tx.id), "state")
        check(state in {tx.state, "committed", "failed"} | STUCK, "after a killed commit", state)
        if state in STUCK:
            tx.state = state
        if state == "committed":
            self.settle(tx, "committed", host)
        elif state == "failed":
            check(tree(self.ws) == before_tree, "a rolled-back commit changed the tree")
            self.settle(tx, "failed", host)

    # ---- checks ----------------------------------------------------------------------------

    def settled_answers(self, slot, tx):
        calls = [("commit", tx.id), ("approve", tx.id), ("prepare", tx.id)]
        out = []
        for call in calls:
            answer = slot.do(*call)
            out.append(answer)
        return out

    def refresh_stuck(self, slot):
        """A later pass may still settle a killed commit's record."""
        for tx in self.txs:
            if tx.state not in STUCK:
                continue
            now = self.expect_ok(slot.do("state", tx.id), "state")
            check(now in STUCK | {"failed", "committed"}, "a stuck commit became", now)
            if now != tx.state:
                tx.answers = None
                if now in ("failed", "committed"):
                    self.settle(tx, now)
                else:
                    tx.state = now

    def check_after_step(self):
        check(tree(self.ws) == tree(self.reference), "the committed tree differs from CPython's")
        slots = [s for s in self.slots if s.in_process]
        if not slots:
            return
        slot = self.rng.choice(slots)
        data = str(data_dir(self.ws))
        self.refresh_stuck(slot)
        for tx in self.txs:
            if tx.state in TERMINAL | STUCK:
                answers = self.settled_answers(slot, tx)
                for a in answers:
                    check(data not in json.dumps(a), "a lifecycle answer names the data directory", a)
                if tx.state != "denied":
                    check(answers[0][0] == "err" and "is not reservable from" in answers[0][2], answers[0])
                # prepare of a settled one gives a preparation without event; the slot keeps it.
                if answers[2][0] == "ok":
                    slot.preps[tx.id] = (tx.state, False)
                key = [a if a[0] == "err" else ["ok"] for a in answers]
                if tx.answers is None:
                    tx.answers = key
                check(key == tx.answers, "a settled answer changed", tx.state, key, tx.answers)
            elif tx.live:
                # The step every live transaction can take again: its preparation reads the
                # artifact and, under a hook that covers it, every review content.
                self.step_prepare(slot, tx)

    def expected_blobs(self):
        """The blobs live records name: each live artifact and the contents its steps read."""
        if self.driver is None:
            self.driver = subprocess.Popen([str(DRIVER)], stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, text=True, bufsize=1)
        live = {t.id for t in self.txs if t.live or t.state in STUCK}
        root = data_dir(self.ws) / "blobs"
        named, found = set(), set()
        for digest in artifacts(self.ws):
            self.driver.stdin.write(f"needs {root / digest[:2] / digest[2:]}\n")
            self.driver.stdin.flush()
            words = self.driver.stdout.readline().split()
            check(words[0] == "ok", "the driver", words)
            if words[1] in live:
                found.add(words[1])
                named.add(digest)
                named.update(words[2:])
        check(found == live, "live transactions without an artifact", live - found)
        return named

    def finish(self):
        # With every runtime still live, a full pass keeps what live records name.
        rt = self.in_process_slot()
        self.expect_ok(rt.do("recover"), "recover")
        self.refresh_stuck(rt)
        self.expected_blobs()  # every live transaction still has its artifact
        for slot in list(self.slots):
            self.close_slot(slot)
        # No runtime: a fresh one's start-up pass leaves exactly what live records name.
        rt = self.new_slot(True)
        self.refresh_stuck(rt)
        extra = blobs(self.ws) - self.expected_blobs()
        check(not extra, "blobs that nothing live names", sorted(extra))
        self.check_after_step()
        # Every live transaction still ends committed.
        for tx in self.txs:
            if not tx.live:
                continue
            if tx.state == "pending_approval":
                self.step_approve(rt, tx)
            if self.covers(tx.state):
                self.step_prepare(rt, tx)
                self.step_resolve(rt, tx, "approve")
            else:
                self.step_commit(rt, tx)
            check(tx.state == "committed", "did not end committed", tx.n, tx.state)
        self.close_slot(rt)
        rt = self.new_slot(True)
        self.check_after_step()
        left = blobs(self.ws) - self.expected_blobs()
        check(not left, "blobs left once nothing is live", sorted(left))
        self.close_slot(rt)

    # ---- the sequence ----------------------------------------------------------------------

    def pick_tx(self):
        return self.rng.choice(self.txs) if self.txs else None

    def one_step(self):
        if not self.slots:
            self.new_slot(True)
        slot = self.rng.choice(self.slots)
        tx = self.pick_tx()
        r = self.rng.random()
        kinds = [(0.24, "run"), (0.05, "run_auto"), (0.12, "prepare"), (0.12, "resolve"),
                 (0.08, "approve"), (0.12, "commit"), (0.05, "discard"), (0.03, "fail_hook"),
                 (0.04, "drop"), (0.04, "open"), (0.03, "recover"), (0.02, "other_process"),
                 (0.02, "spawn_host"), (0.02, "sigkill"), (0.02, "kill_in_commit")]
        for weight, kind in kinds:
            r -= weight
            if r < 0:
                break
        if tx is None and kind not in ("run", "run_auto"):
            kind = "run"
        verdict = self.rng.choice(["follow_policy", "approve", "review", "reject"])
        self.steps.append(f"{kind} {slot.name} {'-' if tx is None else tx.n} {verdict if kind == 'resolve' else ''}")
        if kind == "run":
            self.step_run(slot, False)
        elif kind == "run_auto":
            self.step_run(slot, True)
        elif kind == "prepare":
            self.step_prepare(slot, tx)
        elif kind == "resolve":
            self.step_resolve(slot, tx, verdict)
        elif kind == "approve":
            self.step_approve(slot, tx)
        elif kind == "commit":
            self.step_commit(slot, tx)
        elif kind == "discard":
            self.step_discard(slot, tx)
        elif kind == "fail_hook":
            self.step_fail_hook(slot, tx)
        elif kind == "drop" and slot.in_process:
            self.close_slot(slot)
        elif kind == "open" and sum(s.in_process for s in self.slots) < 2:
            self.new_slot(True)
        elif kind == "recover":
            self.expect_ok(slot.do("recover"), "recover")
        elif kind == "other_process":
            self.step_other_process()
        elif kind == "spawn_host" and not any(not s.in_process for s in self.slots):
            self.step_run(self.new_slot(False), False)
        elif kind == "sigkill":
            hosts = [s for s in self.slots if not s.in_process]
            if hosts:
                self.close_slot(hosts[0], kill=True)
        elif kind == "kill_in_commit":
            self.step_kill_in_commit()
        self.check_after_step()

    def run(self, steps):
        try:
            for _ in range(steps):
                self.one_step()
            self.finish()
            return None
        except Exception:  # noqa: BLE001 - the report carries everything
            model = "\n  ".join(f"tx {t.n}: {t.state} durable={t.durable} owner="
                                 f"{t.owner.name if t.owner else None} {t.id}" for t in self.txs)
            return (f"seed {self.seed} (hook {self.hook}) failed after steps:\n  "
                    + "\n  ".join(self.steps) + "\nmodel:\n  " + model + "\n"
                    + traceback.format_exc())
        finally:
            for slot in list(self.slots):
                try:
                    self.close_slot(slot, kill=not slot.in_process)
                except Exception:  # noqa: BLE001 - the first failure is the one reported
                    pass
            if self.driver is not None:
                self.driver.stdin.close()
                self.driver.wait()


def run_sequence(seed, root, steps):
    result = Sequence(seed, root).run(steps)
    shutil.rmtree(root, ignore_errors=True)
    return result


def run_batch(args):
    """One worker process's share of the seeds: the failures, with their reports."""
    seeds, root, steps = args
    failures = []
    for seed in seeds:
        report = run_sequence(seed, pathlib.Path(root) / f"s{seed}", steps)
        if report is not None:
            failures.append(report)
    return failures


if __name__ == "__main__":
    # Replays one seed: python3 lifecycle_model.py SEED [STEPS]
    import tempfile
    print(run_sequence(int(sys.argv[1]), pathlib.Path(tempfile.mkdtemp()),
                       int(sys.argv[2]) if len(sys.argv) > 2 else 30) or "passed")
