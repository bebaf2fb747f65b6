# pytest, for the tests written in Python, as VEXMOR_PYTEST: Debian's
# python3 has it, where another python3 first on the PATH may not.  Without
# it those tests are skipped (status 77), except in CI, which installs it.
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/UnderCI.cmake")

find_package(Python3 3.9 COMPONENTS Interpreter)
set(VEXMOR_PYTEST)
foreach(python IN ITEMS ${Python3_EXECUTABLE} /usr/bin/python3)
	execute_process(COMMAND "${python}" -c "import pytest" RESULT_VARIABLE no_pytest OUTPUT_QUIET ERROR_QUIET)
	if(no_pytest EQUAL 0)
		set(VEXMOR_PYTEST "${python}" -B -m pytest -p no:cacheprovider)
		break()
	endif()
endforeach()
if(NOT VEXMOR_PYTEST)
	vexmor_missing(VEXMOR_PYTEST "pytest is not installed (python3-pytest); the tests in Python need it")
endif()

# vexmor_pytest_needing(OUT WHAT MODULE...): sets OUT to VEXMOR_PYTEST, or,
# when its Python lacks one of the modules, to what skips the tests saying
# so (a failure under CI); WHAT names the tests and their row of
# tools/packages, as in "the solver's tests (tools/packages, test)".
function(vexmor_pytest_needing out what)
	set(pytest ${VEXMOR_PYTEST})
	list(GET pytest 0 python)
	foreach(module IN LISTS ARGN)
		execute_process(COMMAND "${python}" -c "import ${module}" RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
		if(missing)
			vexmor_missing(pytest "Python's ${module} is not installed; ${what} need it")
			break()
		endif()
	endforeach()
	set(${out} ${pytest} PARENT_SCOPE)
endfunction()
