# vexmor_add_exports_test(NAME): a test that vexmor exports check_flag and
# no other function, read off the executable with this build's binutils by
# tools/exports.py, the one check of it for every platform.  Without
# Python the test is skipped, saying so, except under CI (UnderCI.cmake):
# building and starting vexmor needs no Python.
include("${CMAKE_CURRENT_LIST_DIR}/UnderCI.cmake")
find_package(Python3 3.9 COMPONENTS Interpreter)
function(vexmor_add_exports_test name)
	if(Python3_Interpreter_FOUND)
		set(command "${Python3_EXECUTABLE}" -B "${PROJECT_SOURCE_DIR}/tools/exports.py"
			"$<TARGET_FILE:vexmor>" "${PROJECT_BINARY_DIR}/vexmor-facts.json")
	else()
		vexmor_missing(command "python3 is not installed; tools/exports.py, the export check, needs it")
	endif()
	add_test(NAME ${name} COMMAND ${command})
	set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
