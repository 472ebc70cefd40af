#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a command in a process tree of its own where programs for another
# processor start through qemu-user:
#
#   tools/qemu_binfmt.sh ARCH COMMAND [ARG...]     (ARCH: aarch64, ppc64le, riscv64, x86_64)
#   tools/qemu_binfmt.sh --probe ARCH              (exit status 0 if it would work)
#
# The command runs in a new user namespace (with the caller's users and
# groups mapped to themselves) and mount namespace that mounts a binfmt_misc
# of its own (Linux 6.7 and later) and registers qemu-ARCH-static there for
# ARCH's ELF executables. The registration lives and dies with that process
# tree; the machine's own binfmt_misc, mounted or not, is left as it is.
#
# The flags are "PF": P hands qemu the program's own argv[0], F opens qemu
# at registration, so that it is found from any mount namespace and root.
# Not "O", with which the kernel opens the program for qemu on the lowest
# free descriptor: 0 for a process whose descriptors 0 to 2 are closed.
set -euo pipefail

probe=
if [ "${1:-}" = --probe ]; then
  probe=1
  shift
fi
arch=${1:?usage: $0 [--probe] ARCH [COMMAND [ARG...]]}
shift

# The ELF identification (64-bit, little-endian, version 1, any OS ABI) and
# the machine (e_machine) of each processor; the type may be an executable
# or a shared object (a position-independent executable).
case $arch in
aarch64) machine='\xb7\x00' ;;
ppc64le) machine='\x15\x00' ;;
riscv64) machine='\xf3\x00' ;;
x86_64) machine='\x3e\x00' ;;
*)
  echo "$0: unknown architecture '$arch' (aarch64, ppc64le, riscv64 or x86_64)" >&2
  exit 2
  ;;
esac
magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00'$machine
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

qemu=$(command -v "qemu-$arch-static" 2>/dev/null) || {
  echo "qemu-$arch-static is not installed (Debian's package qemu-user-static)" >&2
  exit 1
}
if ! command -v unshare >/dev/null 2>&1; then
  echo "unshare is not installed (Debian's package util-linux)" >&2
  exit 1
fi

# Inside the new namespaces: wait for the users and groups to be mapped,
# mount, register, run.
inner='
set -e
while [ -z "$(cat /proc/self/uid_map)" ]; do sleep 0.01; done
mnt=$(mktemp -d)
mount -t binfmt_misc binfmt_misc "$mnt" 2>/dev/null || {
  rmdir "$mnt"
  echo "this kernel gives a user namespace no binfmt_misc of its own (Linux 6.7 and later do)" >&2
  exit 1
}
printf "%s\n" ":launcher-qemu-$ARCH:M::$MAGIC:$MASK:$QEMU:PF" >"$mnt/register"
# uname names ARCH as the machine, so that a script choosing a program by
# the machine (as bin/launcher does) chooses the one for ARCH.
real=$(command -v uname)
tools=$(mktemp -d)
chmod 755 "$tools"
cp -p "$real" "$tools/uname.real"
host=$("$real" -m)
printf "#!/bin/sh\n\"%s\" \"\$@\" | sed \"s/\\\\b%s\\\\b/%s/g\"\n" \
  "$tools/uname.real" "$host" "$ARCH" >"$tools/uname"
chmod 755 "$tools/uname"
mount --bind "$tools/uname" "$(readlink -f "$real")"
unset ARCH MAGIC MASK QEMU
status=0
[ $# -eq 0 ] || "$@" || status=$?
umount "$mnt" && rmdir "$mnt"
rm -rf "$tools"
exit $status
'

if [ -n "$probe" ]; then
  set --
fi
ARCH=$arch MAGIC=$magic MASK=$mask QEMU=$qemu \
  unshare --user --mount --propagation private sh -c "$inner" sh "$@" &
child=$!

# Users and groups keep their ids (for root, the first 65536 of them; for
# anyone else, their own), so that files keep their owners and a test may
# run a program as another user; the command holds the namespace's
# capabilities only. The map is written from here, outside, once the child
# is in its namespace.
own=$(readlink /proc/self/ns/user)
while [ "$(readlink "/proc/$child/ns/user" 2>/dev/null || echo "$own")" = "$own" ]; do
  kill -0 "$child" 2>/dev/null || break
  sleep 0.01
done
if [ "$(id -u)" -eq 0 ]; then
  uids="0 0 65536"
  gids="0 0 65536"
else
  uids="$(id -u) $(id -u) 1"
  gids="$(id -g) $(id -g) 1"
  echo deny >"/proc/$child/setgroups" 2>/dev/null || true
fi
if ! { echo "$uids" >"/proc/$child/uid_map" && echo "$gids" >"/proc/$child/gid_map"; } 2>/dev/null; then
  kill "$child" 2>/dev/null || true
  wait "$child" 2>/dev/null || true
  echo "could not map the users of a new user namespace" >&2
  exit 1
fi
wait "$child"
