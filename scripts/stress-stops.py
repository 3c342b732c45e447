#!/usr/bin/env python3
"""Stops the screen at scattered moments, many times, and counts what went wrong.

  scripts/stress-stops.py [--presses N] [--interrupts N] [--kills N] [--load N] [--seed S] SCREEN

Keys: the screen runs with the real clear as the foreground job of an interactive bash on a
pseudo-terminal. Each press of Ctrl-Z (--presses) at a random moment must leave it stopped with
bash's prompt back, and `fg` must bring it back drawing; each press of Ctrl-C (--interrupts) must
end it. After either, the terminal must show, from its last erase on, a whole panel, then bash's
words for the key and its prompt. Kills: the screen runs on a pseudo-terminal of its own; SIGTERM
or SIGHUP at a random moment after its first panel must end it by that signal with a whole panel
after the last erase. --load starts that many busy loops beside it. Exits 1 when anything went
wrong, so that it can run as a test.
"""

import argparse
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import (as_a_new_terminal_starts, child_running, clear_sequence,  # noqa: E402
                     describe_processes, process_state, processes_in, shown_after_stop)
from screen_model import panel, status_text, without_time  # noqa: E402

PROMPT = b"stress$ "
FULL = status_text()
FULL_PANEL = panel()


class Terminal:
    """A program on a new pseudo-terminal of its own, and what it wrote there."""

    def __init__(self, argv, cwd, env):
        self.pid, self.master = os.forkpty()
        if self.pid == 0:
            as_a_new_terminal_starts()
            os.chdir(cwd)
            os.execve(argv[0], argv, env)
        self.output = b""

    def read(self, seconds):
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            if not select.select([self.master], [], [], left)[0]:
                break
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.output += chunk

    def read_until(self, predicate, seconds):
        deadline = time.monotonic() + seconds
        while not predicate(self.output) and time.monotonic() < deadline:
            self.read(min(0.02, max(0, deadline - time.monotonic())))
        return predicate(self.output)

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.master)


def kill(pid, signum):
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass


def describe(folder):
    return describe_processes(processes_in(folder))


class Tally:
    """What went wrong with the presses of one key."""

    def __init__(self, key, presses):
        self.key, self.presses, self.hangs, self.shown_wrong = key, presses, 0, 0

    def __str__(self):
        hung = ", %d left the job running" % self.hangs if self.key == "Ctrl-Z" else ""
        return ("%s: %d presses%s, %d left anything but a whole panel and the prompt"
                % (self.key, self.presses, hung, self.shown_wrong))


def press_key(key, screen, folder, env, presses, moments):
    """Presses Ctrl-Z or Ctrl-C at random moments of the screen's passes; gives their Tally."""
    env = dict(env, PS1=PROMPT.decode(), HISTFILE="/dev/null")
    bash = Terminal(["/bin/bash", "--norc", "--noprofile", "-i"], folder, env)
    erase = clear_sequence(env["TERM"])
    tally = Tally(key, presses)
    try:
        if not bash.read_until(lambda out: out.endswith(PROMPT), 10):
            raise SystemExit("bash never gave its prompt: %r" % bash.output[-300:])
        os.write(bash.master, b"'%s'\n" % screen.encode())
        for press in range(presses):
            start = bash.output.count(b"KAVOLE")
            if not bash.read_until(lambda out: out.count(b"KAVOLE") >= start + 2, 10):
                raise SystemExit("%s %d: the screen is not drawing: %s"
                                 % (key, press, describe(folder)))
            time.sleep(moments.random() * 0.004)
            mark = len(bash.output)
            os.write(bash.master, b"\x1a" if key == "Ctrl-Z" else b"\x03")
            def back_at_prompt(out):
                screen_state = process_state(child_running(bash.pid, screen) or 0)
                return PROMPT in out[mark:] and screen_state == ("T" if key == "Ctrl-Z" else None)
            if not bash.read_until(back_at_prompt, 3):
                tally.hangs += 1
                print("%s %d: no stop: %s %r" % (key, press + 1, describe(folder),
                                                 bash.output[mark:][-200:]), flush=True)
                for pid in processes_in(folder):
                    kill(pid, signal.SIGCONT)
                if not bash.read_until(lambda out: PROMPT in out[mark:], 3):
                    for pid in processes_in(folder):
                        if pid != bash.pid:
                            kill(pid, signal.SIGKILL)
                    bash.read_until(lambda out: PROMPT in out[mark:], 3)
                os.write(bash.master, b"'%s'\n" % screen.encode())
                continue
            bash.read(0.02)  # anything that lands after the prompt, such as a late erase
            shown = shown_after_stop(bash.output, erase, FULL_PANEL, key, PROMPT)
            if shown is not None:
                tally.shown_wrong += 1
                print("%s %d: after the last erase: %r" % (key, press + 1, shown[-300:]),
                      flush=True)
            os.write(bash.master, b"fg\n" if key == "Ctrl-Z" else b"'%s'\n" % screen.encode())
    finally:
        bash.close()
        for pid in processes_in(folder):
            kill(pid, signal.SIGKILL)
    return tally


def kill_at_random(screen, folder, env, kills, moments):
    """Gives the number of kills that did not end the screen by the signal on a whole panel."""
    erase = clear_sequence(env["TERM"])
    wrong = 0
    for kill in range(kills):
        signum = (signal.SIGTERM, signal.SIGHUP)[kill % 2]
        run = Terminal([screen], folder, env)
        try:
            run.read_until(lambda out: out.count(b"KAVOLE") >= 1, 10)
            time.sleep(moments.random() * 0.004)
            os.kill(run.pid, signum)
            deadline = time.monotonic() + 5
            status = None
            while status is None and time.monotonic() < deadline:
                pid, raw = os.waitpid(run.pid, os.WNOHANG)
                if pid:
                    status = raw
                else:
                    run.read(0.01)
            run.read(0.05)
        finally:
            if status is None:
                os.kill(run.pid, signal.SIGKILL)
                os.waitpid(run.pid, 0)
            os.close(run.master)
        last = run.output.rsplit(erase, 1)[-1].replace(b"\r\n", b"\n")  # the terminal's own CR
        if status is None or not os.WIFSIGNALED(status) or os.WTERMSIG(status) != signum:
            wrong += 1
            print("kill %d (%s): ended with status %r" % (kill + 1, signum.name, status))
        elif without_time(last) != FULL_PANEL:
            wrong += 1
            print("kill %d (%s): after the last erase: %r" % (kill + 1, signum.name, last[:80]))
    return wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("screen")
    parser.add_argument("--presses", type=int, default=300)
    parser.add_argument("--interrupts", type=int, default=300)
    parser.add_argument("--kills", type=int, default=2000)
    parser.add_argument("--load", type=int, default=0)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    screen = os.path.realpath(args.screen)
    folder = tempfile.mkdtemp(prefix="screen-stress-")
    with open(os.path.join(folder, "Screen_Interface.txt"), "wb") as status:
        status.write(FULL)
    env = {"PATH": "/usr/bin:/bin", "TERM": "xterm", "TZ": "UTC", "LC_ALL": "C",
           "HOME": folder}
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(args.load)]
    moments = random.Random(args.seed)
    try:
        started = time.monotonic()
        keys = [press_key(key, screen, folder, env, presses, moments)
                for key, presses in (("Ctrl-Z", args.presses), ("Ctrl-C", args.interrupts))
                if presses]
        wrong = kill_at_random(screen, folder, env, args.kills, moments) if args.kills else 0
    finally:
        for loop in busy:
            loop.kill()
            loop.wait()
        shutil.rmtree(folder, ignore_errors=True)
    print("stress: %s; kills: %d of %d went wrong (%d busy loops, %.0f s)"
          % ("; ".join(str(tally) for tally in keys), wrong, args.kills, args.load,
             time.monotonic() - started))
    sys.exit(1 if wrong or any(tally.hangs or tally.shown_wrong for tally in keys) else 0)


if __name__ == "__main__":
    main()
