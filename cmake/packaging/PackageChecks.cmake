# What a package must be before it is handed out; each check sets its
# `fault` variable to a one-line reason, or leaves it empty.

include("${CMAKE_CURRENT_LIST_DIR}/Run.cmake")

# The paths that cmake/packaging/contents lists for packages of a kind
# (TGZ, DEB, ZIP), sorted.
function(package_contents kind out)
	file(STRINGS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/contents" rows REGEX "^[^#]")
	set(paths "")
	foreach(row IN LISTS rows)
		if(row MATCHES "^([^ |]+) *\\|.* ${kind}( |$)")
			list(APPEND paths "${CMAKE_MATCH_1}")
		endif()
	endforeach()
	list(SORT paths)
	set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# The package holds exactly the files listed for its kind under prefix: none
# missing, none astray.
function(check_contents prefix kind name fault)
	package_contents(${kind} expected)
	file(GLOB_RECURSE held RELATIVE "${prefix}" "${prefix}/*")
	list(SORT held)
	if(NOT held STREQUAL expected)
		set(missing ${expected})
		list(REMOVE_ITEM missing ${held})
		set(astray ${held})
		list(REMOVE_ITEM astray ${expected})
		set(${fault} "${name} does not hold what cmake/packaging/contents lists: missing [${missing}], not listed [${astray}]" PARENT_SCOPE)
	endif()
endfunction()

# True when the file's bytes hold the signal's, given in hexadecimal; a
# match must start on a whole byte.
function(holds_signal file signal_hex out)
	file(READ "${file}" hex HEX)
	set(${out} FALSE PARENT_SCOPE)
	while(TRUE)
		string(FIND "${hex}" "${signal_hex}" at)
		if(at EQUAL -1)
			return()
		endif()
		math(EXPR odd "${at} % 2")
		if(NOT odd)
			set(${out} TRUE PARENT_SCOPE)
			return()
		endif()
		math(EXPR at "${at} + 1")
		string(SUBSTRING "${hex}" ${at} -1 hex)
	endwhile()
endfunction()

# No file of the package holds the plain signal, compressed ones read
# uncompressed: not the program, not a document.  The example signal, whose
# answer the docs print, is refused outright unless its packing was asked for
# with VEXMOR_PACKAGE_EXAMPLE_SIGNAL=ON.
function(check_no_plain_signal tree name fault)
	if(CPACK_VEXMOR_SIGNAL_IS_EXAMPLE)
		if(NOT (CPACK_VEXMOR_PACKAGE_EXAMPLE_SIGNAL OR VEXMOR_PACKAGE_EXAMPLE_SIGNAL))
			set(${fault} "VEXMOR_SIGNAL is the example signal, whose answer the docs print: configure your own, or set VEXMOR_PACKAGE_EXAMPLE_SIGNAL=ON to package it anyway" PARENT_SCOPE)
		endif()
		return()
	endif()
	file(GLOB_RECURSE files RELATIVE "${tree}" "${tree}/*")
	foreach(file IN LISTS files)
		set(path "${tree}/${file}")
		# A link's bytes are its target's, which the package may not hold.
		if(IS_SYMLINK "${path}")
			continue()
		endif()
		if(file MATCHES "\\.gz$")
			execute_process(COMMAND gzip -dc "${path}" OUTPUT_FILE "${path}.plain" RESULT_VARIABLE status)
			if(NOT status EQUAL 0)
				set(${fault} "${file} of ${name} is not gzip data" PARENT_SCOPE)
				return()
			endif()
			holds_signal("${path}.plain" "${CPACK_VEXMOR_SIGNAL_HEX}" found)
			file(REMOVE "${path}.plain")
		else()
			holds_signal("${path}" "${CPACK_VEXMOR_SIGNAL_HEX}" found)
		endif()
		if(found)
			set(${fault} "VEXMOR_SIGNAL stands in plain in ${file} of ${name}, which would hand its answer out: choose a signal that no shipped file holds" PARENT_SCOPE)
			return()
		endif()
	endforeach()
endfunction()
