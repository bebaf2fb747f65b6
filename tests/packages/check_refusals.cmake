# What cpack and cmake --install must never hand out, tried on a build tree
# of its own:
#   - a program older than the configured signal: reconfigured, not built,
#     it is built first, and what is packed or installed answers the
#     configured signal;
#   - a signal that stands in plain in a shipped file (the README, the manual
#     page, the changelog, the licence), or the example signal: cpack refuses
#     in one line naming VEXMOR_SIGNAL, and leaves no package behind.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=... -P check_refusals.cmake
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/packaging/Run.cmake")

set(build "${WORK_DIR}/build")
function(configure signal)
	run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release
		"-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" -DVEXMOR_BUILD_TESTS=OFF
		"-DVEXMOR_SIGNAL=${signal}")
endfunction()

# vexmor's answer and status to one line.
function(expect_answer program line answer)
	file(WRITE "${WORK_DIR}/line" "${line}\n")
	execute_process(COMMAND "${program}" INPUT_FILE "${WORK_DIR}/line" OUTPUT_VARIABLE out RESULT_VARIABLE status)
	if(NOT out STREQUAL "Vexmor\nEnter the signal: ${answer}\n")
		message(FATAL_ERROR " ${program} answered ${line} with ${out} (status ${status}), not ${answer}")
	endif()
endfunction()

function(pack out_status out_text)
	file(REMOVE_RECURSE "${WORK_DIR}/packages")
	execute_process(COMMAND cpack --config "${build}/CPackConfig.cmake" -B "${WORK_DIR}/packages"
		RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE text)
	set(${out_status} ${status} PARENT_SCOPE)
	set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(ENV{SOURCE_DATE_EPOCH} 1000000000)

set(first "tests{first_signal_of_26b}")
set(second "tests{second_signal_of_26}")
set(third "tests{third_signal_of_26b}")
configure("${first}")
run("${CMAKE_COMMAND}" --build "${build}")

# Reconfigured and packed without a build: the package answers as configured.
configure("${second}")
pack(status text)
if(NOT status EQUAL 0)
	message(FATAL_ERROR " cpack failed after a reconfigure:\n${text}")
endif()
file(GLOB archive "${WORK_DIR}/packages/*.tar.gz")
run("${CMAKE_COMMAND}" -E make_directory "${WORK_DIR}/unpacked")
run("${CMAKE_COMMAND}" -E chdir "${WORK_DIR}/unpacked" "${CMAKE_COMMAND}" -E tar xf "${archive}")
file(GLOB packed "${WORK_DIR}/unpacked/*/bin/vexmor")
expect_answer("${packed}" "${second}" correct)
expect_answer("${packed}" "${first}" wrong)

# The same for an install.
configure("${third}")
run("${CMAKE_COMMAND}" --install "${build}" --prefix "${WORK_DIR}/prefix")
expect_answer("${WORK_DIR}/prefix/bin/vexmor" "${third}" correct)

# Signals that shipped files print: 26 bytes of a line of each, plain
# words that a -D option passes unchanged.
string(REPEAT "[A-Za-z ,]" 24 middle)
set(plain_in "")
foreach(shipped README.md man/vexmor.1 CHANGELOG LICENSE)
	file(STRINGS "${SOURCE_DIR}/${shipped}" lines REGEX "[A-Za-z]${middle}[A-Za-z,]")
	if(NOT lines)
		message(FATAL_ERROR " ${shipped} has no 26 bytes of plain words in a line to try")
	endif()
	list(GET lines 0 line)
	string(REGEX MATCH "[A-Za-z]${middle}[A-Za-z,]" signal "${line}")
	list(APPEND plain_in "${shipped}|${signal}")
endforeach()

foreach(case IN LISTS plain_in)
	string(REGEX REPLACE "\\|.*" "" shipped "${case}")
	string(REGEX REPLACE "^[^|]*\\|" "" signal "${case}")
	configure("${signal}")
	pack(status text)
	string(FIND "${text}" "\n   VEXMOR_SIGNAL stands in plain in " at)
	file(GLOB left "${WORK_DIR}/packages/vexmor*")
	if(status EQUAL 0 OR at EQUAL -1 OR left)
		message(FATAL_ERROR " cpack packed a signal that ${shipped} prints, '${signal}' (status ${status}, left ${left}):\n${text}")
	endif()
	message(STATUS "refused a signal from ${shipped}: '${signal}'")
endforeach()

run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -UVEXMOR_SIGNAL)
pack(status text)
string(FIND "${text}" "\n   VEXMOR_SIGNAL is the example signal, whose answer the docs print: configure your own, or set VEXMOR_PACKAGE_EXAMPLE_SIGNAL=ON to package it anyway\n" at)
file(GLOB left "${WORK_DIR}/packages/vexmor*")
if(status EQUAL 0 OR at EQUAL -1 OR left)
	message(FATAL_ERROR " cpack did not refuse the example signal, in one line, leaving nothing (status ${status}, left ${left}):\n${text}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
