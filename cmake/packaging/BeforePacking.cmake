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
# that any checkout of a commit packs the same bytes.  The organisers' tool
# keeps the same rule (tools/vexmor_event/facts.py) and passes the time it
# chose, so this only decides for a cpack run by hand.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
	execute_process(COMMAND git -C "${CPACK_VEXMOR_SOURCE_DIR}" log -1 --format=%ct
		OUTPUT_VARIABLE epoch RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
	if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
		message(FATAL_ERROR " SOURCE_DATE_EPOCH is unset, and there is no git history to take the last commit's time from: set it to the time the packaged files should carry")
	endif()
	set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
