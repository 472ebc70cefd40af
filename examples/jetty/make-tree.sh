#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Lays out an installation tree of Eclipse Jetty 9 (Debian's packages
# libjetty9-java and libservlet-api-java) run by the launcher:
#
#   examples/jetty/make-tree.sh [-p PORT] [-u USER] LAUNCHER TREE
#
# LAUNCHER is a build directory of the launcher or an installed launcher;
# see examples/common.sh for the options.
set -euo pipefail
RECIPE=$(cd "$(dirname "$0")" && pwd -P)
. "$RECIPE/../common.sh"

begin_recipe "$@"
# The start class, the server with servlets and its XML configuration.
copy_jars libjetty9-java \
  jetty9-start.jar jetty9-server.jar jetty9-http.jar jetty9-io.jar jetty9-util.jar \
  jetty9-servlet.jar jetty9-security.jar jetty9-xml.jar
copy_jars libservlet-api-java servlet-api.jar
own_state
report Jetty
