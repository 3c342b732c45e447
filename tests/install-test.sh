#!/bin/sh
# Installs the build into a scratch prefix and packages it as a .deb: both hold the same files,
# the program stripped, and Debian's checker finds nothing wrong with the package.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" --strip > /dev/null
for file in bin/ScreenInterface share/man/man1/ScreenInterface.1.gz \
            share/doc/screeninterface/copyright share/doc/screeninterface/changelog.gz; do
  test -f "$scratch/prefix/$file" || { echo "not installed: $file"; exit 1; }
done
if file "$scratch/prefix/bin/ScreenInterface" | grep -q "not stripped"; then
  echo "the installed program is not stripped"
  exit 1
fi
(cd "$scratch/prefix" && find . -type f | sort) > "$scratch/installed"

command -v dpkg-shlibdeps > /dev/null || { echo "dpkg-shlibdeps is missing: install the Debian package dpkg-dev"; exit 1; }
(cd "$build" && cpack -G DEB -B "$scratch/package" > "$scratch/cpack.log") || { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/package/*.deb)
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./usr|.|' | sort > "$scratch/packaged"
diff "$scratch/installed" "$scratch/packaged" || { echo "the package holds other files"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case $depends in *libc6*) ;; *) echo "Depends does not name libc6"; exit 1 ;; esac

if command -v lintian > /dev/null; then
  lintian --info --display-info "$deb" | tee "$scratch/lintian.log"
  if grep -q '^[EW]:' "$scratch/lintian.log"; then
    echo "lintian found errors or warnings"
    exit 1
  fi
else
  echo "lintian is not installed (Debian package lintian): the package was not checked"
fi
echo "install tree and package: same files"
