# Writes plain_table.h for bench/plain_check.c: the scrambled table, as
# tools/flag_data makes it with the verifier's own code, and the key
# constants, as C macros.
#
#   cmake -DTOOL=... -DSIGNAL_HEX=... -DMULTIPLIER=... -DADDEND=... -DOUTPUT=... -P PlainTable.cmake
execute_process(COMMAND "${TOOL}" --c-table "${SIGNAL_HEX}" "${MULTIPLIER}" "${ADDEND}"
	OUTPUT_VARIABLE table OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
	message(FATAL_ERROR " ${TOOL} made no table")
endif()
file(WRITE "${OUTPUT}" "/* Made by bench/PlainTable.cmake. */\n#define VEXMOR_KEY_MULTIPLIER ${MULTIPLIER}u\n#define VEXMOR_KEY_ADDEND ${ADDEND}u\n#define VEXMOR_SCRAMBLED_FLAG ${table}\n")
