# Searches a container image for the plain signal, as cpack searches every
# package (PackageChecks.cmake): every file of every layer, compressed ones
# read uncompressed, and the image's own records.
#
#   cmake -DIMAGE=vexmor-...-linux-x86_64.oci.tar -DCONFIG=BUILD/CPackConfig.cmake -DWORK=DIR -P CheckImage.cmake
#
# CONFIG is the build's cpack configuration, which holds the signal in
# hexadecimal.  WORK is emptied, used and removed.  Fails with one line that
# names the image when it holds the signal.
cmake_minimum_required(VERSION 3.25)
include("${CONFIG}")
include("${CMAKE_CURRENT_LIST_DIR}/PackageChecks.cmake")
get_filename_component(name "${IMAGE}" NAME)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/image" "${WORK}/layers")
file(ARCHIVE_EXTRACT INPUT "${IMAGE}" DESTINATION "${WORK}/image")
# Each blob is a layer (a tar, mostly gzip'd) or a JSON record; the layers
# are unpacked beside the records, which are searched as they are.
file(GLOB_RECURSE blobs "${WORK}/image/blobs/*")
set(index 0)
foreach(blob IN LISTS blobs)
	# A layer is gzip'd (1f 8b) or a plain tar ("ustar" at byte 257).
	file(READ "${blob}" magic LIMIT 2 HEX)
	file(READ "${blob}" tar_magic OFFSET 257 LIMIT 5 HEX)
	if(magic STREQUAL "1f8b" OR tar_magic STREQUAL "7573746172")
		math(EXPR index "${index} + 1")
		file(ARCHIVE_EXTRACT INPUT "${blob}" DESTINATION "${WORK}/layers/${index}")
	endif()
endforeach()
check_no_plain_signal("${WORK}" "${name}" fault)
file(REMOVE_RECURSE "${WORK}")
if(fault)
	message(FATAL_ERROR " ${fault}")
endif()
