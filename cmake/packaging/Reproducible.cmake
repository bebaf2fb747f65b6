# pack_again(PACKAGE TREE KIND) packs the unpacked TREE of PACKAGE (of cpack
# generator KIND) over it again, so that the bytes depend on the files alone,
# not on the order, sizes or modes that the staging folder gives them:
# members sorted by name, owned by root, with fixed modes, every time that of
# SOURCE_DATE_EPOCH, and a .deb's Installed-Size counted as dpkg-gencontrol
# counts it.
include("${CMAKE_CURRENT_LIST_DIR}/Run.cmake")

# Every path under dir, relative to it, sorted byte by byte.
function(sorted_tree dir out)
	file(GLOB_RECURSE paths LIST_DIRECTORIES true RELATIVE "${dir}" "${dir}/*")
	list(SORT paths)
	set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# Modes as an install makes them with the usual umask, whatever the builder's.
function(fix_modes_and_times dir)
	sorted_tree("${dir}" paths)
	list(TRANSFORM paths PREPEND "${dir}/")
	run(chmod u+rwX,go+rX,go-w ${paths})
	run(touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${paths})
endfunction()

# pack_tar(ARCHIVE TREE) packs what TREE holds into ARCHIVE: a .tar, or a
# .tar.gz gzip'd with no name or time.  It is the one packer of every
# archive made of files (a release's, a team's handout, the image archive),
# so the same files give the same bytes whoever packs them.  The archive is
# written beside itself and put in place whole.
function(pack_tar archive tree)
	if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
		message(FATAL_ERROR " ${archive}: SOURCE_DATE_EPOCH is \"$ENV{SOURCE_DATE_EPOCH}\", not a time in seconds")
	endif()
	if(archive MATCHES "\\.tar\\.gz$")
		set(gzip COMMAND gzip -9n)
	elseif(NOT archive MATCHES "\\.tar$")
		message(FATAL_ERROR " ${archive}: an archive is named .tar or .tar.gz")
	endif()
	file(GLOB tops RELATIVE "${tree}" "${tree}/*")
	if(NOT tops)
		message(FATAL_ERROR " ${tree}: no files to pack")
	endif()
	list(SORT tops)
	fix_modes_and_times("${tree}")
	set(partial "${archive}.partial")
	execute_process(
		COMMAND tar --sort=name --format=gnu --owner=root:0 --group=root:0
			"--mtime=@$ENV{SOURCE_DATE_EPOCH}" -C "${tree}" -cf - ${tops}
		${gzip}
		OUTPUT_FILE "${partial}" RESULTS_VARIABLE statuses ERROR_VARIABLE said)
	if(NOT statuses MATCHES "^0(;0)*$")
		file(REMOVE "${partial}")
		message(FATAL_ERROR " ${archive}: cannot pack ${tree} (${statuses}):\n${said}")
	endif()
	file(RENAME "${partial}" "${archive}")
endfunction()

# zip keeps local times, so it is told that the zone is UTC; -X leaves out
# the owner and the extra time fields.
function(pack_zip package tree)
	fix_modes_and_times("${tree}")
	sorted_tree("${tree}" paths)
	list(JOIN paths "\n" listing)
	file(WRITE "${tree}.list" "${listing}\n")
	file(REMOVE "${package}")
	run("${CMAKE_COMMAND}" -E env TZ=UTC0 "${CMAKE_COMMAND}" -E chdir "${tree}"
		zip -X -q -9 -@ "${package}" INPUT_FILE "${tree}.list")
	file(REMOVE "${tree}.list")
endfunction()

# CPack counts a directory by its size on disk, which the file system sets:
# 4 KiB on ext4, less on tmpfs.  dpkg-gencontrol counts each file's size in
# whole KiB, and 1 KiB for anything else, the package's root folder included.
function(pack_deb package tree)
	sorted_tree("${tree}" paths)
	set(kib 1)
	foreach(path IN LISTS paths)
		if(path MATCHES "^DEBIAN(/|$)")
			continue()
		endif()
		if(IS_DIRECTORY "${tree}/${path}" OR IS_SYMLINK "${tree}/${path}")
			math(EXPR kib "${kib} + 1")
		else()
			file(SIZE "${tree}/${path}" bytes)
			math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
		endif()
	endforeach()
	file(READ "${tree}/DEBIAN/control" control)
	string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
	file(WRITE "${tree}/DEBIAN/control" "${control}")
	fix_modes_and_times("${tree}")
	run(dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${package}")
endfunction()

function(pack_again package tree kind)
	if(kind STREQUAL "TGZ")
		pack_tar("${package}" "${tree}")
	elseif(kind STREQUAL "ZIP")
		pack_zip("${package}" "${tree}")
	elseif(kind STREQUAL "DEB")
		pack_deb("${package}" "${tree}")
	else()
		message(FATAL_ERROR " ${package}: no way known to pack a ${kind} package reproducibly")
	endif()
endfunction()
