#!/bin/sh
# A 32-bit build of the screen links the 64-bit time and file interfaces of the C library (as
# glibc names them with _TIME_BITS=64 and _FILE_OFFSET_BITS=64), and none of the 32-bit ones,
# which stop in January 2038 or fail with EOVERFLOW on a large file.
set -eu
binary=$1
symbols=$(nm -D --undefined-only "$binary" | awk '{print $NF}' | sed 's/@.*//')
status=0
for wanted in __time64 __stat64_time64 __localtime64_r; do
  echo "$symbols" | grep -qx "$wanted" || { echo "not linked: $wanted"; status=1; }
done
for unwanted in time stat stat64 localtime_r localtime clock_gettime __xstat __xstat64; do
  echo "$symbols" | grep -qx "$unwanted" && { echo "a 32-bit interface is linked: $unwanted"; status=1; }
done
[ $status -eq 0 ] && echo "64-bit time and file interfaces: $(echo "$symbols" | grep -E '64' | tr '\n' ' ')"
exit $status
