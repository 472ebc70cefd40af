#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Lays out an installation tree of Apache Tomcat 10 (Debian's package
# libtomcat10-java) run by the launcher:
#
#   examples/tomcat/make-tree.sh [-p PORT] [-u USER] LAUNCHER TREE
#
# LAUNCHER is a build directory of the launcher or an installed launcher;
# see examples/common.sh for the options.
set -euo pipefail
RECIPE=$(cd "$(dirname "$0")" && pwd -P)
. "$RECIPE/../common.sh"

begin_recipe "$@"
# The server and the APIs it implements. The JSP compiler (tomcat10-jasper)
# and clustering are left out; Tomcat notes the latter at start-up
# ("Cluster RuleSet not found ... Cluster configuration disabled").
copy_jars libtomcat10-java \
  tomcat10-annotations-api.jar tomcat10-api.jar tomcat10-catalina.jar \
  tomcat10-coyote.jar tomcat10-el-api.jar tomcat10-jaspic-api.jar \
  tomcat10-jni.jar tomcat10-jsp-api.jar tomcat10-juli.jar \
  tomcat10-servlet-api.jar tomcat10-util.jar tomcat10-util-scan.jar \
  tomcat10-websocket.jar tomcat10-websocket-api.jar tomcat10-websocket-client-api.jar
own_state "$TREE/var/work"
report Tomcat
