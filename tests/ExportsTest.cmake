# vexmor_add_exports_test(NAME): a test that vexmor exports check_flag and
# no other function, read off the executable with this build's binutils by
# the organisers' tool (tools/vexmor-event exports, vexmor_event/exports.py),
# the one check of it for every platform.  Without Python the test is
# skipped, saying so, except under CI (cmake/UnderCI.cmake): building and
# starting vexmor needs no Python.
include("${PROJECT_SOURCE_DIR}/cmake/UnderCI.cmake")
find_package(Python3 3.9 COMPONENTS Interpreter)
function(vexmor_add_exports_test name)
	if(Python3_Interpreter_FOUND)
		set(command "${Python3_EXECUTABLE}" -B "${PROJECT_SOURCE_DIR}/tools/vexmor-event" exports
			"$<TARGET_FILE:vexmor>" "${PROJECT_BINARY_DIR}")
	else()
		vexmor_missing(command "python3 is not installed; the export check (tools/vexmor-event exports) needs it")
	endif()
	add_test(NAME ${name} COMMAND ${command})
	set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
