#!/usr/bin/env bash
# Tries the README's two commands on a fresh Debian 12 machine: makes a minimal root that has
# git alone (mmdebstrap, from this machine's Debian mirror), clones this repository into it, runs
# the run command on a pseudo-terminal until the demo shows its panel, then the test command.
# Needs root and the Debian package mmdebstrap; not run by CI. Took 4 minutes on a 15-core
# machine, both commands.
#
#   scripts/fresh-machine.sh [run|test|both]        (default: both)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-both}
[ "$(id -u)" -eq 0 ] || { echo "run as root: the root is made and entered with chroot" >&2; exit 1; }
command -v mmdebstrap > /dev/null || { echo "install the Debian package mmdebstrap" >&2; exit 1; }

mirror=$(sed -n 's|^URIs: *\(http[^ ]*/debian\)$|\1|p' /etc/apt/sources.list.d/debian.sources \
           2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}
root=$(mktemp -d /tmp/fresh-debian.XXXXXX)
cleanup() {
  for mount in dev/pts dev proc sys; do umount -l "$root/$mount" 2>/dev/null || true; done
  umount -l "$root" 2>/dev/null || true
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT

echo "== a Debian 12 root with git alone, from $mirror"
mmdebstrap --quiet --variant=apt --include=git,ca-certificates bookworm "$root" "$mirror"
git clone --quiet "$here" "$root/root/screen"
# The root is a mount point of its own, as on a real machine, so that the tests can make mount
# namespaces in it.
mount --bind "$root" "$root"
for mount in proc sys dev dev/pts; do mount --rbind "/$mount" "$root/$mount"; done
cp /etc/resolv.conf "$root/etc/resolv.conf"

# A shell in the clone in the root, as a user on a UTF-8 terminal has it; the command follows.
in_root=(chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin
         LANG=C.UTF-8 TERM=xterm /bin/sh -c)
readme_command() {
  sed -n "/<!-- $1 -->/,/^\`\`\`\$/p" "$here/README.md" | sed -n '/^```sh$/,/^```$/p' | sed '1d;$d'
}

if [ "$what" != test ]; then
  echo "== the run command: $(readme_command run)"
  # The demo runs until interrupted: watch its terminal for a panel through luit, then Ctrl-C.
  python3 - "${in_root[@]}" "cd /root/screen && $(readme_command run)" <<'PY'
import os, pty, select, sys, time
pid, master = pty.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
output, deadline, seen = b"", time.monotonic() + 1800, False
while time.monotonic() < deadline:
    if select.select([master], [], [], 1)[0]:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
        if not seen and "│-----Amount 0f PAPER".encode() in output and "┘".encode() in output:
            seen = True
            time.sleep(3)
            os.write(master, b"\x03")
            deadline = time.monotonic() + 10
sys.stdout.write(output[-1500:].decode("utf-8", "replace") + "\n")
os.waitpid(pid, 0)
print("a panel with the border converted by luit: %s" % ("seen" if seen else "NOT seen"))
sys.exit(0 if seen else 1)
PY
fi

if [ "$what" != run ]; then
  echo "== the test command: $(readme_command test)"
  "${in_root[@]}" "cd /root/screen && $(readme_command test)"
fi
echo "== the README's commands work on a fresh Debian 12 root"
