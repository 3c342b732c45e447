#!/bin/sh
# Installs the build into a scratch prefix and packages it as .deb files, the screen's and, where
# the build has it, the feed's: both hold the same files, the programs stripped, the screen's
# package depends on nothing new, and Debian's checker finds nothing wrong with either package.
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" --strip > /dev/null
for file in bin/ScreenInterface share/man/man1/ScreenInterface.1.gz \
            share/doc/screeninterface/copyright share/doc/screeninterface/changelog.gz \
            lib/systemd/system/screeninterface@.service; do
  test -f "$scratch/prefix/$file" || { echo "not installed: $file"; exit 1; }
done
programs=bin/ScreenInterface
if [ -x "$build/feed/ScreenFeed" ]; then
  programs="$programs bin/ScreenFeed"
  for file in share/man/man1/ScreenFeed.1.gz share/doc/screenfeed/copyright \
              share/doc/screenfeed/changelog.gz lib/systemd/system/screenfeed@.service \
              lib/systemd/system/screenfeed.service \
              lib/sysusers.d/screenfeed.conf; do
    test -f "$scratch/prefix/$file" || { echo "not installed: $file"; exit 1; }
  done
fi
for program in $programs; do
  if file "$scratch/prefix/$program" | grep -q "not stripped"; then
    echo "the installed $program is not stripped"
    exit 1
  fi
done
(cd "$scratch/prefix" && find . -type f | sort) > "$scratch/installed"

command -v dpkg-shlibdeps > /dev/null || { echo "dpkg-shlibdeps is missing: install the Debian package dpkg-dev"; exit 1; }
(cd "$build" && cpack -G DEB -B "$scratch/package" > "$scratch/cpack.log") || { cat "$scratch/cpack.log"; exit 1; }
debs=$(ls "$scratch"/package/*.deb)
sanitizers=$(sed -n 's/^SCREEN_SANITIZE:STRING=//p' "$build/CMakeCache.txt")
for deb in $debs; do
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./usr|.|'
done | sort > "$scratch/packaged"
diff "$scratch/installed" "$scratch/packaged" || { echo "the packages hold other files"; exit 1; }
for deb in $debs; do
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "$(dpkg-deb -f "$deb" Package): Depends: $depends"
  case $depends in *libc6*) ;; *) echo "Depends does not name libc6"; exit 1 ;; esac
  case $(dpkg-deb -f "$deb" Package):$depends in
    screeninterface:*libcups*) echo "the screen's package depends on libcups"; exit 1 ;;
    screeninterface:*,*)
      # A sanitized build brings the sanitizers' runtimes, and they bring libstdc++.
      if [ -z "$sanitizers" ]; then
        echo "the screen's package depends on more than the C library"
        exit 1
      fi ;;
    screenfeed:*)
      for library in libcups2 libsystemd0 libsnmp; do
        case $depends in *"$library"*) ;; *)
          echo "the feed's package does not depend on $library"; exit 1 ;;
        esac
      done ;;
  esac
done

if command -v lintian > /dev/null; then
  # shellcheck disable=SC2086
  lintian --info --display-info $debs | tee "$scratch/lintian.log"
  if grep -q '^[EW]:' "$scratch/lintian.log"; then
    echo "lintian found errors or warnings"
    exit 1
  fi
else
  echo "lintian is not installed (Debian package lintian): the package was not checked"
fi
echo "install tree and package: same files"
