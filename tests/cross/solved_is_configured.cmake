# Solves a program from its bytes alone with tools/vexmor-event solve, and
# fails unless the signal found is the one the build was configured with:
#
#   cmake -DPROGRAM=... -DSIGNAL_HEX=... -DTOOL=... -P solved_is_configured.cmake
execute_process(COMMAND /usr/bin/python3 -B "${TOOL}" solve "${PROGRAM}"
	OUTPUT_VARIABLE solved ERROR_VARIABLE said RESULT_VARIABLE status)
if(NOT status EQUAL 0)
	message(FATAL_ERROR " solve refused ${PROGRAM} (${status}): ${said}")
endif()
string(HEX "${solved}" solved_hex)
if(NOT solved_hex STREQUAL "${SIGNAL_HEX}0a")
	message(FATAL_ERROR " solve found the signal ${solved_hex} in ${PROGRAM}, not the configured ${SIGNAL_HEX}")
endif()
message(STATUS "solve found the configured signal in ${PROGRAM}")
