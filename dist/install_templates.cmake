# SPDX-License-Identifier: Apache-2.0
# Runs at install time: fills each template of LAUNCHER_TEMPLATES (entries
# "template|directory|name", the directory relative to the prefix unless
# absolute) with the prefix the installation goes to and the places of the
# other files, and installs it, under DESTDIR like any file.

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
# The templates append "/bin/launcher" and the like to the prefix.
if(prefix STREQUAL "/")
  set(LAUNCHER_PREFIX "")
else()
  set(LAUNCHER_PREFIX "${prefix}")
endif()

if(NOT LAUNCHER_SYSTEM_PREFIX AND prefix MATCHES "${LAUNCHER_SYSTEM_PREFIX_REGEX}")
  message(WARNING "Installing a server's tree into the system's prefix ${prefix}: the class path "
    "is ${prefix}/lib/* and the data directory ${prefix}/var. A tree of its own, such as "
    "--prefix /opt/${LAUNCHER_SERVICE_NAME}, is what a server wants; configure with "
    "-DLAUNCHER_SYSTEM_PREFIX=ON when ${prefix} is meant.")
endif()

# The data directory of the units and snippets, and what of it the server's
# user writes: the tree's var/ when it is the tree, the whole directory
# (where the launcher also links etc/) when node.data-dir or the build's
# layout moves it. The pid file's and the logs' directories are the
# build's, or var/run and var/log of the data directory.
set(owner "${LAUNCHER_SERVICE_NAME} ${LAUNCHER_SERVICE_NAME}")
if(LAUNCHER_CONFIGURED_DATA_DIR)
  get_filename_component(LAUNCHER_DATA_DIR "${LAUNCHER_CONFIGURED_DATA_DIR}" ABSOLUTE)
  set(writable "${LAUNCHER_DATA_DIR}")
  set(tmpfiles "d ${LAUNCHER_DATA_DIR} 0750 ${owner} -")
else()
  set(LAUNCHER_DATA_DIR "${LAUNCHER_PREFIX}")
  set(writable "${LAUNCHER_DATA_DIR}/var")
  set(tmpfiles "# The data directory is the installation tree, which root owns.")
endif()
if(NOT LAUNCHER_CONFIGURED_RUN_DIR OR NOT LAUNCHER_CONFIGURED_LOG_DIR)
  string(APPEND tmpfiles "\nd ${LAUNCHER_DATA_DIR}/var 0750 ${owner} -")
endif()
set(LAUNCHER_ETC_DIR_TEXT "INSTALL_PATH/etc")
set(LAUNCHER_DATA_DIR_TEXT "INSTALL_PATH")
set(LAUNCHER_RUN_DIR_TEXT "DATA_DIR/var/run")
set(LAUNCHER_LOG_DIR_TEXT "DATA_DIR/var/log")
set(LAUNCHER_RUN_DIR "${LAUNCHER_DATA_DIR}/var/run")
set(LAUNCHER_LOG_DIR "${LAUNCHER_DATA_DIR}/var/log")
foreach(place ETC DATA RUN LOG)
  if(LAUNCHER_CONFIGURED_${place}_DIR)
    set(LAUNCHER_${place}_DIR_TEXT "${LAUNCHER_CONFIGURED_${place}_DIR}")
    if(NOT place STREQUAL "ETC" AND NOT place STREQUAL "DATA")
      set(LAUNCHER_${place}_DIR "${LAUNCHER_CONFIGURED_${place}_DIR}")
      list(APPEND writable "${LAUNCHER_${place}_DIR}")
    endif()
  endif()
endforeach()
string(APPEND tmpfiles "\nd ${LAUNCHER_RUN_DIR} 0750 ${owner} -")
string(APPEND tmpfiles "\nd ${LAUNCHER_LOG_DIR} 0750 ${owner} -")
set(LAUNCHER_TMPFILES_DIRS "${tmpfiles}")
list(JOIN writable " " LAUNCHER_WRITABLE_DIR)

# Where each file goes, by template name, for the files that name others.
set(entries "")
foreach(entry IN LISTS LAUNCHER_TEMPLATES)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 template)
  list(GET fields 1 dir)
  list(GET fields 2 file)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${LAUNCHER_PREFIX}/${dir}")
  endif()
  get_filename_component(key "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" key "${key}")
  string(MAKE_C_IDENTIFIER "${key}" key)
  set(dir_of_${key} "${dir}")
  set(file_of_${key} "${file}")
  list(APPEND entries "${template}|${dir}|${file}")
endforeach()
set(LAUNCHER_DOC_DIR "${LAUNCHER_DOCS}")
if(NOT IS_ABSOLUTE "${LAUNCHER_DOC_DIR}")
  set(LAUNCHER_DOC_DIR "${LAUNCHER_PREFIX}/${LAUNCHER_DOC_DIR}")
endif()
set(LAUNCHER_UNIT_DIR "${dir_of_launcher_service}")
set(LAUNCHER_UNIT "${file_of_launcher_service}")
set(LAUNCHER_DAEMON_UNIT "${file_of_launcher_daemon_service}")
set(LAUNCHER_TMPFILES_DIR "${dir_of_launcher_tmpfiles}")
set(LAUNCHER_TMPFILES_NAME "${file_of_launcher_tmpfiles}")
set(LAUNCHER_TMPFILES "${LAUNCHER_TMPFILES_DIR}/${LAUNCHER_TMPFILES_NAME}")
set(LAUNCHER_LOGROTATE_DIR "${dir_of_launcher_logrotate}")
set(LAUNCHER_LOGROTATE_NAME "${file_of_launcher_logrotate}")

# A staging directory of this installation's own, so that installations
# into several prefixes from one build can run at the same time.
string(RANDOM LENGTH 16 token)
string(SHA1 token "$ENV{DESTDIR}|${prefix}|${token}")
set(staging "${LAUNCHER_STAGING_DIR}/${token}")

foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 template)
  list(GET fields 1 dir)
  list(GET fields 2 file)
  configure_file("${template}" "${staging}/${file}" @ONLY)
  file(INSTALL DESTINATION "${dir}" TYPE FILE FILES "${staging}/${file}")
endforeach()
file(REMOVE_RECURSE "${staging}")
