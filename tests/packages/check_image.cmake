# The search of a container image for the plain signal
# (cmake/packaging/CheckImage.cmake), on small images made here in the OCI
# layout: a clean one passes; one whose layer holds the signal in a file,
# or in a gzip'd file of a layer, or in the image's records, is refused
# naming the image.  A link in a layer is not followed out of it.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P check_image.cmake
cmake_minimum_required(VERSION 3.25)
set(signal "ci{image_search_signal_x}!")
string(HEX "${signal}" signal_hex)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/CPackConfig.cmake"
	"set(CPACK_VEXMOR_SIGNAL_HEX \"${signal_hex}\")\nset(CPACK_VEXMOR_SIGNAL_IS_EXAMPLE OFF)\n")

# An image whose one layer holds the files given as name=content pairs, and
# whose config record holds the text given.
function(make_image name record)
	set(root "${WORK_DIR}/${name}")
	file(MAKE_DIRECTORY "${root}/layer/usr/bin" "${root}/oci/blobs/sha256")
	foreach(pair IN LISTS ARGN)
		string(REGEX MATCH "^([^=]*)=(.*)$" _ "${pair}")
		set(file "${root}/layer/${CMAKE_MATCH_1}")
		file(WRITE "${file}" "${CMAKE_MATCH_2}")
		if(file MATCHES "\\.gz$")
			file(RENAME "${file}" "${root}/plain")
			execute_process(COMMAND gzip -c "${root}/plain" OUTPUT_FILE "${file}")
		endif()
	endforeach()
	# A link out of the layer, to a file of this machine that holds the signal.
	file(WRITE "${WORK_DIR}/outside" "${signal}")
	file(CREATE_LINK "${WORK_DIR}/outside" "${root}/layer/usr/bin/link" SYMBOLIC)
	execute_process(COMMAND "${CMAKE_COMMAND}" -E chdir "${root}/layer" "${CMAKE_COMMAND}" -E tar czf
		"${root}/oci/blobs/sha256/layer" usr COMMAND_ERROR_IS_FATAL ANY)
	file(WRITE "${root}/oci/blobs/sha256/config" "{\"config\": \"${record}\"}")
	file(WRITE "${root}/oci/index.json" "{}")
	file(WRITE "${root}/oci/oci-layout" "{\"imageLayoutVersion\": \"1.0.0\"}")
	execute_process(COMMAND "${CMAKE_COMMAND}" -E chdir "${root}/oci" "${CMAKE_COMMAND}" -E tar cf
		"${WORK_DIR}/${name}.oci.tar" blobs index.json oci-layout COMMAND_ERROR_IS_FATAL ANY)
endfunction()

function(search name want)
	execute_process(COMMAND "${CMAKE_COMMAND}" -DIMAGE=${WORK_DIR}/${name}.oci.tar
		-DCONFIG=${WORK_DIR}/CPackConfig.cmake -DWORK=${WORK_DIR}/search
		-P "${SOURCE_DIR}/cmake/packaging/CheckImage.cmake"
		RESULT_VARIABLE status ERROR_VARIABLE said)
	if(want STREQUAL "clean")
		if(NOT status EQUAL 0)
			message(FATAL_ERROR "${name}: refused, though it holds no signal: ${said}")
		endif()
	elseif(status EQUAL 0 OR NOT said MATCHES "VEXMOR_SIGNAL stands in plain in [^\n]*${want} of ${name}.oci.tar")
		message(FATAL_ERROR "${name}: not refused for ${want}: ${status} ${said}")
	endif()
endfunction()

make_image(clean "plain record" "usr/bin/vexmor=scrambled" "usr/share/doc.gz=a document")
make_image(in-file "plain record" "usr/bin/vexmor=xx${signal}xx")
make_image(in-gzip "plain record" "usr/share/doc.gz=the signal is ${signal}")
make_image(in-record "${signal}" "usr/bin/vexmor=scrambled")
search(clean clean)
search(in-file "usr/bin/vexmor")
search(in-gzip "usr/share/doc.gz")
search(in-record "config")
file(REMOVE_RECURSE "${WORK_DIR}")
