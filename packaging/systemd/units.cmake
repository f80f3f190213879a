# Writes the systemd units for the prefix of the install; included by the
# install step with VORN_UNITS (the unit names), VORN_UNIT_SOURCES (where their
# templates NAME.in are), VORN_UNIT_OUTPUT (where the units are written) and
# VORN_BINDIR (the bin directory under the prefix) set.
#
# A template names the program as @VORN_HOST@, which becomes the installed
# vorn-host's path written as systemd reads a command line: each "%" as "%%"
# (a specifier otherwise), and the whole path in double quotes when it holds
# a blank. systemd takes the program's path as it stands otherwise ("$"
# included), and refuses one that holds a quote, a backslash or a control
# character: such a prefix stops the install.
set(vorn_host "${CMAKE_INSTALL_PREFIX}/${VORN_BINDIR}/vorn-host")
set(refused "'" "\"" "\\")
foreach(code RANGE 1 31)
  string(ASCII ${code} character)
  list(APPEND refused "${character}")
endforeach()
string(ASCII 127 character)
list(APPEND refused "${character}")
foreach(character IN LISTS refused)
  string(FIND "${vorn_host}" "${character}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "vorn-host would be installed as \"${vorn_host}\": systemd runs no program whose path "
                        "holds a quote, a backslash or a control character; choose another prefix")
  endif()
endforeach()
string(REPLACE "%" "%%" VORN_HOST "${vorn_host}")
if(vorn_host MATCHES " ")
  set(VORN_HOST "\"${VORN_HOST}\"")
endif()
foreach(unit ${VORN_UNITS})
  configure_file("${VORN_UNIT_SOURCES}/${unit}.in" "${VORN_UNIT_OUTPUT}/${unit}" @ONLY)
endforeach()
