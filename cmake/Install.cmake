# What `cmake --install` puts in place, and what cpack packs: vexmor,
# stripped, in bin/; the header of check_flag for outside callers; the
# manual page; the README, licence and changelog.  The licence and changelog
# come in two forms, each an install component: `licence` for the archives
# (LICENSE and CHANGELOG as they are) and `debian` for a .deb (Debian's
# `copyright` and `changelog.gz`, and the lintian overrides).
# cmake/packaging/contents lists what each package ends up holding.
include(GNUInstallDirs)

set(VEXMOR_PACKAGE_MAINTAINER "Unnamed Packager <set-VEXMOR_PACKAGE_MAINTAINER@packager.invalid>"
	CACHE STRING "Maintainer field of the .deb: whoever builds the package for others names themselves here")
set(packaging_source "${PROJECT_SOURCE_DIR}/cmake/packaging")
set(packaging_dir "${PROJECT_BINARY_DIR}/packaging")

# A configure with another signal leaves the built vexmor answering the old
# one until the next build; installing or packing builds first, so that what
# is installed is always what is configured.  A built tree builds nothing.
install(CODE "
	execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${PROJECT_BINARY_DIR}\" RESULT_VARIABLE status)
	if(NOT status EQUAL 0)
		message(FATAL_ERROR \" the build as configured failed, so nothing is installed\")
	endif()")

install(TARGETS vexmor RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# The build tree keeps its symbols for debugging; what is installed or packed
# loses the symbol table and the compilers' notes, as Debian's own packages
# do.  The dynamic symbol table, which holds check_flag, stays.
if(CMAKE_STRIP)
	set(VEXMOR_STRIP_OPTIONS --strip-unneeded --remove-section=.comment --remove-section=.note)
	install(CODE "
		execute_process(COMMAND \"${CMAKE_STRIP}\" ${VEXMOR_STRIP_OPTIONS}
			\"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:vexmor>\"
			RESULT_VARIABLE status)
		if(NOT status EQUAL 0)
			message(FATAL_ERROR \"${CMAKE_STRIP} could not strip the installed vexmor\")
		endif()")
endif()

install(FILES "${VEXMOR_CHECK_FLAG_HEADER}" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/vexmor")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/CHANGELOG"
	DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT licence)

set(manual "${PROJECT_SOURCE_DIR}/man/vexmor.1")
if(WIN32)
	install(FILES "${manual}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
	return()
endif()

# The manual page and Debian's changelog, compressed where they are read
# compressed; gzip -n leaves out the name and time, for the same bytes from
# the same page.
find_program(VEXMOR_GZIP gzip REQUIRED)
add_custom_command(OUTPUT "${packaging_dir}/vexmor.1.gz" "${packaging_dir}/changelog.gz"
	COMMAND "${VEXMOR_GZIP}" -9n -c "${manual}" > "${packaging_dir}/vexmor.1.gz"
	COMMAND "${CMAKE_COMMAND}" "-DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG"
		"-DOUTPUT=${packaging_dir}/changelog" -DPACKAGE=vexmor
		"-DMAINTAINER=${VEXMOR_PACKAGE_MAINTAINER}"
		-P "${packaging_source}/DebianChangelog.cmake"
	COMMAND "${VEXMOR_GZIP}" -9nf "${packaging_dir}/changelog"
	DEPENDS "${manual}" "${PROJECT_SOURCE_DIR}/CHANGELOG" "${packaging_source}/DebianChangelog.cmake"
	COMMENT "Compressing the manual page, and the changelog in Debian's form"
	VERBATIM)
add_custom_target(compressed_documents ALL DEPENDS "${packaging_dir}/vexmor.1.gz" "${packaging_dir}/changelog.gz")
install(FILES "${packaging_dir}/vexmor.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# Debian's copyright file: a header, then the licence text of LICENSE from
# its permission notice on, as one continued field.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
string(FIND "${licence}" "Permission is hereby granted" notice_start)
string(SUBSTRING "${licence}" ${notice_start} -1 notice)
string(STRIP "${notice}" notice)
string(REPLACE "\n\n" "\n.\n" notice "${notice}")
string(REPLACE "\n" "\n " notice "${notice}")
configure_file("${packaging_source}/copyright.in" "${packaging_dir}/copyright" @ONLY)

install(FILES "${packaging_dir}/copyright" "${packaging_dir}/changelog.gz"
	DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES "${packaging_source}/lintian-overrides" RENAME vexmor
	DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" COMPONENT debian EXCLUDE_FROM_ALL)
