#!/bin/sh
# Runs the launcher executable built for this machine, which sits beside this
# file in bin/<system>-<architecture>/. This file also marks the installation:
# the launcher takes the parent of the directory holding bin/launcher as its
# installation root, so it must stay where it is installed. It may be reached
# through symbolic links (under any name) and through PATH; it finds its real
# location from there and replaces itself with the executable, so arguments,
# exit status and signals reach the launcher unchanged.

# The path this script was started by. A shell that runs a script named
# without any slash ("bash launcher") may have found it along PATH.
self=$0
case $self in
*/*) ;;
*)
  if [ ! -f "$self" ]; then
    saved_ifs=$IFS
    IFS=:
    set -f
    for dir in $PATH; do
      if [ -f "${dir:-.}/$self" ]; then
        self=${dir:-.}/$self
        break
      fi
    done
    set +f
    IFS=$saved_ifs
  fi
  ;;
esac
case $self in
/* | ./* | ../*) ;;
*) self=./$self ;;
esac

# Follow the chain of symbolic links to this file, each relative target taken
# against the directory of the link that holds it.
while [ -L "$self" ]; do
  target=$(readlink "$self") || exit 127
  case $target in
  /*) self=$target ;;
  *) self=${self%/*}/$target ;;
  esac
done

dir=${self%/*}
bin=$(CDPATH='' cd -P "${dir:-/}" && pwd -P) || exit 127

case $(uname -sm) in
"Linux x86_64") platform=linux-amd64 ;;
"Linux aarch64") platform=linux-arm64 ;;
*) platform=$(uname -sm | tr 'A-Z ' 'a-z-') ;;
esac

executable=$bin/$platform/launcher
if [ ! -f "$executable" ]; then
  echo "launcher: no launcher executable for this machine at $executable" >&2
  exit 127
fi
exec "$executable" "$@"
