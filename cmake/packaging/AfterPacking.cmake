# Run by cpack when it has made its packages (CPACK_PACKAGE_FILES).  Each
# package is unpacked, checked, and packed again so that its bytes depend on
# its files and SOURCE_DATE_EPOCH alone.  A package that fails a check is
# refused: every package of the run is deleted, those of kinds already
# packed included, and cpack fails.
include("${CMAKE_CURRENT_LIST_DIR}/PackageChecks.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/Reproducible.cmake")

function(refuse reason)
	file(GLOB packed "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_NAME}[-_]*")
	file(REMOVE ${CPACK_PACKAGE_FILES} ${packed})
	message(FATAL_ERROR " ${reason}")
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
	get_filename_component(name "${package}" NAME)
	set(work "${package}.repack")
	file(REMOVE_RECURSE "${work}")
	file(MAKE_DIRECTORY "${work}")

	# The tree of the package's files, and the folder its paths start from:
	# /usr in a .deb, the top folder in an archive.
	if(name MATCHES "\\.deb$")
		set(kind DEB)
		run(dpkg-deb -R "${package}" "${work}/root")
		set(tree "${work}/root")
		set(prefix "${tree}/usr")
	else()
		if(name MATCHES "\\.zip$")
			set(kind ZIP)
		else()
			set(kind TGZ)
		endif()
		run("${CMAKE_COMMAND}" -E chdir "${work}" "${CMAKE_COMMAND}" -E tar xf "${package}")
		set(tree "${work}")
		file(GLOB prefix LIST_DIRECTORIES true "${work}/*")
	endif()

	check_contents("${prefix}" ${kind} "${name}" fault)
	if(NOT fault)
		check_no_plain_signal("${tree}" "${name}" fault)
	endif()
	if(fault)
		file(REMOVE_RECURSE "${work}")
		refuse("${fault}")
	endif()

	pack_again("${package}" "${tree}" ${kind})
	file(REMOVE_RECURSE "${work}")
endforeach()
