# Read by cpack before it packs each kind of package: which install
# components go in, and the time that every packed file carries.
#
# Every package holds the Unspecified component (the program, its header,
# manual page and README); a .deb adds `debian`, the licence and changelog
# in Debian's forms, and the archives add `licence`, them as they are.
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
list(GET CPACK_INSTALL_CMAKE_PROJECTS 1 project)
if(CPACK_GENERATOR STREQUAL "DEB")
	set(licence_component debian)
else()
	set(licence_component licence)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS
	"${build_dir}" "${project}" Unspecified /
	"${build_dir}" "${project}" ${licence_component} /)

# SOURCE_DATE_EPOCH, when unset, is the time of the source's last commit, so
# that any checkout of a commit packs the same bytes (tools/source_date_epoch.sh).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
	execute_process(COMMAND bash "${CPACK_VEXMOR_SOURCE_DIR}/tools/source_date_epoch.sh"
		OUTPUT_VARIABLE epoch ERROR_VARIABLE why RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE
		ERROR_STRIP_TRAILING_WHITESPACE)
	if(NOT status EQUAL 0)
		message(FATAL_ERROR " ${why}: set it to the time the packaged files should carry")
	endif()
	set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
