#!/usr/bin/env bash
# Link launcher: runs the link command after "--" and fails when the linker
# warns that a glibc function it pulled in needs glibc's shared run-time parts
# (NSS modules, dlopen) of the build machine, unless that function is one of
# the names given before "--".
#
# usage: check-static-link.sh <allowed name>... -- <link command...>
set -uo pipefail
allowed=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do allowed+=("$1"); shift; done
shift
out=$("$@" 2>&1)
rc=$?
[ -n "$out" ] && printf '%s\n' "$out" >&2
[ $rc -eq 0 ] || exit $rc
bad=$(printf '%s\n' "$out" | sed -n "s/.*warning: Using '\([^']*\)' in statically linked.*/\1/p" | sort -u)
for name in "${allowed[@]}"; do bad=$(printf '%s\n' "$bad" | grep -vx "$name"); done
if [ -n "$bad" ]; then
  echo "static link: these need glibc's shared parts at run time: ${bad//$'\n'/ }" >&2
  exit 1
fi
