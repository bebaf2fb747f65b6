# Included into a handouts build's configure (CMAKE_PROJECT_INCLUDE).  At the
# end of the top directory it writes what tools/handouts needs to know of the
# platform into facts.json: the emulator and binutils that the toolchain file
# chose, and how an install strips the program, so the handouts are stripped
# the same way.  Nothing of the build itself changes.
function(_handouts_write_facts)
	set(json "{}")
	foreach(name IN ITEMS CMAKE_CROSSCOMPILING_EMULATOR CMAKE_STRIP CMAKE_NM CMAKE_OBJDUMP
			CMAKE_C_COMPILER VEXMOR_STRIP_OPTIONS CMAKE_SYSTEM_NAME CMAKE_EXECUTABLE_SUFFIX
			PROJECT_VERSION)
		set(value "${${name}}")
		# Lists (an emulator and its options) become JSON arrays.
		set(items "[]")
		set(index 0)
		foreach(item IN LISTS value)
			string(JSON items SET "${items}" ${index} "\"${item}\"")
			math(EXPR index "${index} + 1")
		endforeach()
		string(JSON json SET "${json}" "${name}" "${items}")
	endforeach()
	file(WRITE "${CMAKE_BINARY_DIR}/handouts-facts.json" "${json}\n")
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _handouts_write_facts)
