# vexmor_add_exports_test(NAME): a test that vexmor exports check_flag and
# no other function, read off the executable with this build's binutils by
# tools/exports.py, the one check of it for every platform.
find_package(Python3 3.9 COMPONENTS Interpreter REQUIRED)
function(vexmor_add_exports_test name)
	add_test(NAME ${name}
		COMMAND "${Python3_EXECUTABLE}" -B "${PROJECT_SOURCE_DIR}/tools/exports.py"
			"$<TARGET_FILE:vexmor>" "${PROJECT_BINARY_DIR}/vexmor-facts.json")
endfunction()
