#!/bin/sh
# Installs the build into a scratch prefix and packages it as a .deb; both must hold the
# program and its man page, and the package must name the runtime it needs and clear.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" > /dev/null
test -x "$scratch/prefix/bin/ScreenInterface" || { echo "no bin/ScreenInterface"; exit 1; }
test -f "$scratch/prefix/share/man/man1/ScreenInterface.1" || { echo "no man page"; exit 1; }
(cd "$scratch/prefix" && find . -type f | sort) > "$scratch/installed"

command -v dpkg-shlibdeps >/dev/null || { echo "dpkg-shlibdeps is missing: install the Debian package dpkg-dev"; exit 1; }
(cd "$build" && cpack -G DEB -B "$scratch/package" > "$scratch/cpack.log") || { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/package/*.deb)
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./usr|.|' | sort > "$scratch/packaged"
diff "$scratch/installed" "$scratch/packaged" || { echo "the package holds other files"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case $depends in *libc6*) ;; *) echo "Depends does not name libc6"; exit 1 ;; esac
case $depends in *ncurses-bin*) ;; *) echo "Depends does not name ncurses-bin"; exit 1 ;; esac
echo "install tree and package: same files"
