#!/usr/bin/env bash
# Tries the README's two commands on a fresh Debian machine, as a newcomer would: makes a
# minimal root that has git, ca-certificates and sudo alone (mmdebstrap, from this machine's
# Debian mirror), clones this repository's committed HEAD into it, then, in that one clone, runs
# the run command on a pseudo-terminal until the demo shows a panel with its border converted
# by luit and presses Ctrl-C, and runs the test command. No locale is set, as on a fresh root.
# Either command fails the run when it asks anything (a debconf question, apt's "[Y/n]", a
# password). Each command's output goes to a log; the last line of each says whether it
# passed, how long it took and how many lines it wrote. Needs root and the Debian package
# mmdebstrap (and arch-test for another architecture); not run by CI.
#
#   scripts/fresh-machine.sh [bookworm|trixie] [root|user] [run|test|both|shell]
#
# bookworm is Debian 12 and trixie Debian 13 (default: bookworm). root runs the commands as
# root; user as a user "newcomer" with password-less sudo (default: root). both (the default)
# runs the run command, then the test command in the same clone; shell runs neither and opens a
# shell in the clone instead, on this terminal, until it ends. The root is of this machine's
# architecture, or of FRESH_ARCH: FRESH_ARCH=i386 on an x86-64 machine makes a 32-bit Debian,
# whose programs the kernel runs as they are. The logs go to FRESH_LOGS (default: a folder in
# /tmp, named at the start), with the test command's log of each stage (build-logs/) once the
# root is gone. The root is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
release=${1:-bookworm}
who=${2:-root}
what=${3:-both}
case $release in bookworm | trixie) ;; *) echo "release: bookworm or trixie" >&2; exit 2 ;; esac
case $who in root | user) ;; *) echo "user: root or user" >&2; exit 2 ;; esac
case $what in run | test | both | shell) ;; *) echo "command: run, test, both or shell" >&2; exit 2 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "run as root: the root is made and entered with chroot" >&2; exit 1; }
command -v mmdebstrap > /dev/null || { echo "install the Debian package mmdebstrap" >&2; exit 1; }
arch=${FRESH_ARCH:-$(dpkg --print-architecture)}
# mmdebstrap asks arch-test whether this machine runs the root's programs.
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  command -v arch-test > /dev/null || { echo "install the Debian package arch-test" >&2; exit 1; }
  arch-test "$arch" > /dev/null || { echo "this machine cannot run $arch programs" >&2; exit 1; }
fi

mirror=$(sed -n 's|^URIs: *\(http[^ ]*/debian\)$|\1|p' /etc/apt/sources.list.d/debian.sources \
           2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}
logs=${FRESH_LOGS:-$(mktemp -d /tmp/fresh-logs.XXXXXX)}
mkdir -p "$logs"
root=$(mktemp -d /tmp/fresh-debian.XXXXXX)
home=/root
cleanup() {
  # The test command's logs of each stage, which a failed stage names, outlive the root.
  [ ! -d "$root$home/screen/build-logs" ] || cp -r "$root$home/screen/build-logs" "$logs/"
  for mount in dev/pts dev proc sys; do umount -l "$root/$mount" 2>/dev/null || true; done
  umount -l "$root" 2>/dev/null || true
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT

echo "== a $release $arch root with git, ca-certificates and sudo alone, from $mirror"
mmdebstrap --quiet --variant=apt --architectures="$arch" --include=git,ca-certificates,sudo \
  "$release" "$root" "$mirror"
# What an installed machine has and a bootstrapped root lacks: its name in /etc/hosts.
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" > "$root/etc/hosts"
if [ "$who" = user ]; then
  # The root has no useradd, so the user is written into the files it would write.
  echo "newcomer:x:1000:1000:newcomer:/home/newcomer:/bin/bash" >> "$root/etc/passwd"
  echo "newcomer:x:1000:" >> "$root/etc/group"
  echo "newcomer:*:20000:0:99999:7:::" >> "$root/etc/shadow"
  echo "newcomer ALL=(ALL) NOPASSWD: ALL" > "$root/etc/sudoers.d/newcomer"
  chmod 440 "$root/etc/sudoers.d/newcomer"
  home=/home/newcomer
  mkdir -p "$root$home"
  git clone --quiet "$here" "$root$home/screen"
  chown -R 1000:1000 "$root$home"
  in_root=(chroot --userspec=1000:1000 "$root" /usr/bin/env -i "HOME=$home" USER=newcomer
           LOGNAME=newcomer PATH=/usr/local/bin:/usr/bin:/bin:/usr/games SHELL=/bin/bash)
else
  git clone --quiet "$here" "$root$home/screen"
  in_root=(chroot "$root" /usr/bin/env -i "HOME=$home" USER=root LOGNAME=root
           PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin SHELL=/bin/bash)
fi
in_root+=(TERM=xterm /bin/sh -c)
# The root is a mount point of its own, as on a real machine, so that the tests can make mount
# namespaces in it.
mount --bind "$root" "$root"
for mount in proc sys dev dev/pts; do mount --rbind "/$mount" "$root/$mount"; done
cp /etc/resolv.conf "$root/etc/resolv.conf"

readme_command() {
  sed -n "/<!-- $1 -->/,/^\`\`\`\$/p" "$here/README.md" | sed -n '/^```sh$/,/^```$/p' | sed '1d;$d'
}

# Runs a command on a pseudo-terminal of 80 by 24, as typed into one: the output goes to the
# log and, from the end, to standard output. For the run command it waits for a panel with the
# converted border, then presses Ctrl-C.
on_terminal() {
  python3 - "$@" <<'PY'
import fcntl, os, pty, re, select, signal, struct, sys, termios, time
kind, log_path = sys.argv[1], sys.argv[2]
command = sys.argv[3:]
prompts = re.compile(rb"Geographic area|Configuring tzdata|\[Y/n\]|\[y/N\]|password for|"
                     rb"Do you want to continue")
pid, master = pty.fork()
if pid == 0:
    os.execvp(command[0], command)
fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
started = time.monotonic()
deadline, output, panel_at, asked, pressed = started + 3600, b"", None, None, None
with open(log_path, "wb") as log:
    while time.monotonic() < deadline:
        if not select.select([master], [], [], 1)[0]:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
        log.write(chunk)
        log.flush()
        found = prompts.search(output[-4096:])
        if found:
            asked = found.group(0).decode()
            break
        if kind == "run" and panel_at is None:
            border = "│-----Amount 0f PAPER".encode() in output and "┘".encode() in output
            if border:
                panel_at = time.monotonic()
                lines_before_panel = output[:output.index("┌".encode())].count(b"\n")
                time.sleep(3)
                os.write(master, b"\x03")
                pressed = time.monotonic()
                deadline = pressed + 10
elapsed = time.monotonic() - started
try:
    os.killpg(pid, signal.SIGKILL)  # the command's own session, if anything of it is left
except ProcessLookupError:
    pass
_, status = os.waitpid(pid, 0)
code = os.waitstatus_to_exitcode(status)
sys.stdout.write(output[-3000:].decode("utf-8", "replace") + "\n")
lines = output.count(b"\n")
if asked:
    print("%s: FAIL, it asked: %r (%d s)" % (kind, asked, elapsed))
    sys.exit(1)
if kind == "run":
    if panel_at is None:
        print("run: FAIL, no panel with the converted border (%d s, status %d)" % (elapsed, code))
        sys.exit(1)
    print("run: pass, a panel with the border converted by luit after %d s and %d lines; "
          "%d lines in all" % (panel_at - started, lines_before_panel, lines))
    sys.exit(0)
# A stage that ran no test passes in ctest's eyes; it does not here.
empty = output.count(b"No tests were found")
verdict = "pass" if code == 0 and not empty else "FAIL"
print("test: %s, status %d, %d s, %d lines%s" % (
    verdict, code, elapsed, lines, ", %d stage(s) ran no test" % empty if empty else ""))
sys.exit(0 if verdict == "pass" else 1)
PY
}

if [ "$what" = shell ]; then
  echo "== a shell in the clone as $who ($(readme_command test) runs the tests); exit to remove the root"
  status=0
  "${in_root[@]}" "cd ~/screen && exec bash -i" || status=$?
  exit "$status"
fi

# The logs are named by release and user, and by architecture when it is not this machine's.
name=$release
[ "$arch" = "$(dpkg --print-architecture)" ] || name=$release-$arch
status=0
if [ "$what" != test ]; then
  echo "== the run command as $who: $(readme_command run)"
  on_terminal run "$logs/$name-$who-run.log" "${in_root[@]}" \
    "cd ~/screen && $(readme_command run)" || status=1
  # The README's way to the man page, which must work in the same root.
  manual=$(grep -o 'man -l [^`]*' "$here/README.md" | head -n 1)
  if [ "$status" -ne 0 ]; then
    :
  elif "${in_root[@]}" "cd ~/screen && $manual" 2>&1 | grep -q '^EXIT STATUS'; then
    echo "the manual: $manual shows the page"
  else
    echo "the manual: $manual does NOT show the page"; status=1
  fi
fi
if [ "$what" != run ] && [ "$status" -eq 0 ]; then
  echo "== the test command as $who: $(readme_command test)"
  on_terminal test "$logs/$name-$who-test.log" "${in_root[@]}" \
    "cd ~/screen && $(readme_command test)" || status=1
fi
echo "== $release ($arch), $who: the README's commands $([ "$status" -eq 0 ] && echo hold || echo FAIL) (logs in $logs)"
exit "$status"
