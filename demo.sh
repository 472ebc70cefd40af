#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the launcher, lays out a demo installation with a small Java server
# under build/demo, starts it, shows its status and log, and stops it.
set -euo pipefail
cd "$(dirname "$0")"
. ./tools/ensure_packages.sh
ensure_demo_packages

root=$PWD/build/demo/install
# The launcher alone, without the tests and what they need, installed as a
# package installs it into the demo's tree: the executable and the script
# bin/launcher that marks the tree and runs it.
cmake -S . -B build/demo-build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX="$root" >/dev/null
cmake --build build/demo-build -j "$(nproc 2>/dev/null || echo 2)" --target launcher >/dev/null
rm -rf build/demo
cmake --install build/demo-build >/dev/null
mkdir -p "$root/etc" "$root/lib" build/demo/classes
printf 'main-class=DemoServer\n' >"$root/bin/launcher.properties"
printf 'node.environment=demo\nnode.id=demo-1\n' >"$root/etc/node.properties"
printf -- '-Xmx64m\n-XX:+UseSerialGC\n' >"$root/etc/jvm.config"
printf 'http-server.http.port=8080\n' >"$root/etc/config.properties"
javac -d build/demo/classes demo/DemoServer.java
jar --create --file "$root/lib/demo-server.jar" -C build/demo/classes .

launcher=$root/bin/launcher
echo "\$ launcher -h"
"$launcher" -h || true
echo
echo "\$ launcher start"
"$launcher" start
for _ in $(seq 100); do
  grep -q "is up" "$root/var/log/launcher.log" 2>/dev/null && break
  sleep 0.1
done
echo "\$ launcher status"
"$launcher" status
echo "\$ head var/log/launcher.log"
head -n 5 "$root/var/log/launcher.log"
echo "\$ head var/log/server.log"
head -n 5 "$root/var/log/server.log"
echo "\$ launcher stop"
"$launcher" stop
echo "\$ tail -n 1 var/log/launcher.log"
tail -n 1 "$root/var/log/launcher.log"
echo "\$ launcher status"
"$launcher" status || echo "(exit status $?: nothing runs)"
