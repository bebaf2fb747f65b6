# Installs a built vexmor and packs it, then checks what lands where against
# cmake/packaging/contents, and the packages' bytes and metadata against what
# Debian's own tools make of them.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DVERSION=... -DSYSTEM=linux-x86_64 -DHARDENED=ON -P check_packages.cmake
# lintian's verdict is asked of a hardened build alone, the kind that ships.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/packaging/PackageChecks.cmake")

# The files (not folders) of a listing, one a line, that start with prefix,
# without it.
function(files_under listing prefix out)
	string(REPLACE "\n" ";" lines "${listing}")
	list(FILTER lines INCLUDE REGEX "^${prefix}.*[^/]$")
	list(TRANSFORM lines REPLACE "^${prefix}" "")
	list(SORT lines)
	set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(expect_same what held expected)
	if(NOT held STREQUAL expected)
		message(FATAL_ERROR " ${what} holds\n  ${held}\nwhere cmake/packaging/contents lists\n  ${expected}")
	endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")

# cmake --install puts in place what an archive holds.
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix")
file(GLOB_RECURSE installed RELATIVE "${WORK_DIR}/prefix" "${WORK_DIR}/prefix/*")
list(SORT installed)
package_contents(TGZ archive_paths)
expect_same("cmake --install" "${installed}" "${archive_paths}")

# The author of this build means to package it, whatever its signal.  Every
# packed file carries the epoch's time.
set(ENV{SOURCE_DATE_EPOCH} 1000000000)
run(cpack -D VEXMOR_PACKAGE_EXAMPLE_SIGNAL=ON --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}/packages")

# The archive: sorted, whatever order the staging folder's file system lists
# its members in, and all of one time.
set(top "vexmor-${VERSION}-${SYSTEM}")
run(tar -tzf "${WORK_DIR}/packages/${top}.tar.gz")
files_under("${out}" "${top}/" held)
expect_same("the .tar.gz" "${held}" "${archive_paths}")
string(REGEX REPLACE "\n$" "" members "${out}")
string(REPLACE "\n" ";" members "${members}")
set(sorted ${members})
list(SORT sorted)
if(NOT members STREQUAL sorted)
	message(FATAL_ERROR " the .tar.gz members are not sorted: ${members}")
endif()
run(tar --full-time -tvzf "${WORK_DIR}/packages/${top}.tar.gz")
string(REGEX MATCHALL "[0-9]+-[0-9]+-[0-9]+ [0-9:]+" times "${out}")
list(REMOVE_DUPLICATES times)
if(NOT times STREQUAL "2001-09-09 01:46:40")
	message(FATAL_ERROR " the .tar.gz members do not all carry SOURCE_DATE_EPOCH's time:\n${out}")
endif()

# The .deb, as dpkg lists it.
file(GLOB debs "${WORK_DIR}/packages/vexmor_${VERSION}_*.deb")
if(NOT debs)
	message(FATAL_ERROR " cpack made no vexmor_${VERSION}_*.deb")
endif()
run(dpkg-deb --contents ${debs})
string(REGEX REPLACE "(^|\n)[^\n]* \\./" "\\1" listing "${out}")
files_under("${listing}" "usr/" held)
package_contents(DEB deb_paths)
expect_same("the .deb" "${held}" "${deb_paths}")
# The description names all three answers.
run(dpkg-deb --field ${debs} Description)
string(REGEX REPLACE "\n *" " " description "${out}")
if(NOT description MATCHES "answers correct, wrong or missing input")
	message(FATAL_ERROR " the .deb's description leaves out an answer:\n${out}")
endif()
run(dpkg-deb --field ${debs} Version)
if(NOT out MATCHES "^${VERSION}\n$")
	message(FATAL_ERROR " the .deb says version ${out}, not ${VERSION}")
endif()

# Installed-Size as dpkg-gencontrol itself counts it, from the .deb's files,
# in a source folder made for the purpose.
run(dpkg-deb -x ${debs} "${WORK_DIR}/deb")
set(source "${WORK_DIR}/gencontrol")
file(WRITE "${source}/debian/control"
	"Source: vexmor\nMaintainer: Test <test@example.org>\n\nPackage: vexmor\nArchitecture: any\nDescription: test\n test\n")
file(WRITE "${source}/debian/changelog"
	"vexmor (${VERSION}) unstable; urgency=low\n\n  * test\n\n -- Test <test@example.org>  Sun, 09 Sep 2001 01:46:40 +0000\n")
execute_process(COMMAND dpkg-gencontrol -pvexmor "-P${WORK_DIR}/deb" -O WORKING_DIRECTORY "${source}"
	OUTPUT_VARIABLE control ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT control MATCHES "\nInstalled-Size: ([0-9]+)\n")
	message(FATAL_ERROR " dpkg-gencontrol gave no Installed-Size (${status}):\n${control}${errors}")
endif()
set(counted "${CMAKE_MATCH_1}")
run(dpkg-deb --field ${debs} Installed-Size)
if(NOT out STREQUAL "${counted}\n")
	message(FATAL_ERROR " the .deb says Installed-Size ${out}, where dpkg-gencontrol counts ${counted}")
endif()

file(READ "${WORK_DIR}/deb/usr/share/doc/vexmor/copyright" copyright)
if(NOT copyright MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
		OR NOT copyright MATCHES "\nLicense: Expat\n Permission is hereby granted")
	message(FATAL_ERROR " the .deb's copyright file is not the MIT licence in Debian's format:\n${copyright}")
endif()

# Everything lintian can say, down to info, pedantic and experimental tags
# and the overridden ones: the overrides of cmake/packaging/lintian-overrides,
# each with its reason, and nothing else.
if(NOT HARDENED)
	message(STATUS "lintian: not asked, as this build is not hardened")
	return()
endif()
# Shown, an overridden error would fail the run itself; the text is checked
# instead, to the tag.
run(lintian --allow-root --pedantic --display-info --display-experimental --show-overrides --fail-on none ${debs})
string(REGEX REPLACE "(^|\n)N: [^\n]*" "" tags "${out}")
string(STRIP "${tags}" tags)
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../../cmake/packaging/lintian-overrides" overrides REGEX "^vexmor: ")
list(TRANSFORM overrides PREPEND "O: ")
list(JOIN overrides "\n" expected)
if(NOT tags STREQUAL expected
		OR NOT out MATCHES "N: vexmor calls fgets only into buffers"
		OR NOT out MATCHES "N: vexmor-limits is built without the C library")
	message(FATAL_ERROR " lintian has more to say of the .deb than its overrides, with their reasons:\n${out}")
endif()
message(STATUS "lintian: nothing to say of ${debs} but its overrides")
