# vexmor_header_constant(OUT FILE NAME): sets OUT to the number that FILE
# defines as `inline constexpr std::size_t NAME = N;`.  The sizes the
# program is built around live in its headers; the build, its scripts and
# the facts file read them from there rather than writing them again.
function(vexmor_header_constant out file name)
	file(STRINGS "${file}" lines REGEX "constexpr std::size_t ${name} = [0-9]+;")
	if(NOT lines MATCHES "${name} = ([0-9]+)")
		message(FATAL_ERROR " ${file} defines no ${name}")
	endif()
	set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
