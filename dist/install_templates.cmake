# Runs at install time: fills each template of LAUNCHER_TEMPLATES with the
# prefix the installation goes to and installs it into LAUNCHER_EXAMPLES_DIR
# (relative to that prefix unless absolute), under DESTDIR like any file.

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
# The templates append "/bin/launcher" and the like to the prefix.
if(prefix STREQUAL "/")
  set(LAUNCHER_PREFIX "")
else()
  set(LAUNCHER_PREFIX "${prefix}")
endif()

if(IS_ABSOLUTE "${LAUNCHER_EXAMPLES_DIR}")
  set(destination "${LAUNCHER_EXAMPLES_DIR}")
else()
  set(destination "${LAUNCHER_PREFIX}/${LAUNCHER_EXAMPLES_DIR}")
endif()

# A staging directory of this installation's own, so that installations
# into several prefixes from one build can run at the same time.
string(RANDOM LENGTH 16 token)
string(SHA1 token "$ENV{DESTDIR}|${prefix}|${token}")
set(staging "${LAUNCHER_STAGING_DIR}/${token}")

foreach(template IN LISTS LAUNCHER_TEMPLATES)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  configure_file("${template}" "${staging}/${name}" @ONLY)
  file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${staging}/${name}")
endforeach()
file(REMOVE_RECURSE "${staging}")
