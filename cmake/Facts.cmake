# Publishes what the build knows, once, for the scripts and tests that would
# otherwise write it again: build/<preset>/vexmor-facts.json holds the
# version, the sizes the program is built around, the program's file name,
# how installs strip it, this platform's emulator (with Wine's server) and
# binutils, and the numbers vexmor is served with (serve/Serving.cmake).  It
# never holds the signal: build/<preset>/vexmor-signal.hex does, for the
# organisers' tools alone (the entries of a release), closed to other users.
include("${CMAKE_CURRENT_LIST_DIR}/Sizes.cmake")

# A JSON string, or a JSON array of strings for a list.
function(_vexmor_json out value)
	set(items "")
	foreach(item IN LISTS value)
		string(REPLACE "\\" "\\\\" item "${item}")
		string(REPLACE "\"" "\\\"" item "${item}")
		list(APPEND items "\"${item}\"")
	endforeach()
	list(JOIN items ", " joined)
	set(${out} "${joined}" PARENT_SCOPE)
endfunction()

_vexmor_json(emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
_vexmor_json(strip_options "${VEXMOR_STRIP_OPTIONS}")
# Wine's server, where programs run under Wine; empty elsewhere.
set(wineserver "")
if(VEXMOR_WINESERVER)
	set(wineserver "${VEXMOR_WINESERVER}")
endif()
set(binutils "")
foreach(tool IN ITEMS nm objdump readelf strip)
	string(TOUPPER "${tool}" upper)
	_vexmor_json(path "${CMAKE_${upper}}")
	if(path STREQUAL "")
		set(path "\"\"")
	endif()
	string(APPEND binutils "\n    \"${tool}\": ${path},")
endforeach()
string(REGEX REPLACE ",$" "" binutils "${binutils}")
# Each of serve/Serving.cmake's numbers, under its name without the prefix,
# in lower case: VEXMOR_SERVE_PORT is "port".
set(serving "")
get_directory_property(variables VARIABLES)
foreach(variable IN LISTS variables)
	if(variable MATCHES "^VEXMOR_SERVE_(.+)$")
		string(TOLOWER "${CMAKE_MATCH_1}" name)
		string(APPEND serving "\n    \"${name}\": ${${variable}},")
	endif()
endforeach()
string(REGEX REPLACE ",$" "" serving "${serving}")

file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/vexmor-facts.json" CONTENT "{
  \"version\": \"${PROJECT_VERSION}\",
  \"signal_length\": ${VEXMOR_FLAG_LENGTH},
  \"line_buffer_size\": ${VEXMOR_LINE_BUFFER_SIZE},
  \"program\": \"$<TARGET_FILE_NAME:vexmor>\",
  \"system\": \"${CMAKE_SYSTEM_NAME}\",
  \"processor\": \"${CMAKE_SYSTEM_PROCESSOR}\",
  \"emulator\": [${emulator}],
  \"wineserver\": \"${wineserver}\",
  \"strip_options\": [${strip_options}],
  \"binutils\": {${binutils}
  },
  \"serving\": {${serving}
  }
}
")

# The signal, in hexadecimal, in a file that only its owner may read,
# whatever the umask: made so before the signal is written into it.
set(signal_file "${PROJECT_BINARY_DIR}/vexmor-signal.hex")
file(TOUCH "${signal_file}")
file(CHMOD "${signal_file}" PERMISSIONS OWNER_READ OWNER_WRITE)
file(WRITE "${signal_file}" "${VEXMOR_SIGNAL_HEX}\n")
