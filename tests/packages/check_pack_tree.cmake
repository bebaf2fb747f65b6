# The one packer of archives made of files (cmake/packaging/PackTree.cmake):
# two trees of the same files, made in a different order with other modes
# and times, give the same bytes, every member owned by root with the
# modes an install gives and the time of SOURCE_DATE_EPOCH; and a run it
# refuses leaves the last archive as it was.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P check_pack_tree.cmake
cmake_minimum_required(VERSION 3.25)
set(packer "${SOURCE_DIR}/cmake/packaging/PackTree.cmake")
set(epoch 1700000000)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# Runs the packer with SOURCE_DATE_EPOCH as given; the status and what it
# said are left in `status` and `said`.
function(pack when tree archive)
	execute_process(COMMAND "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${when}"
		"${CMAKE_COMMAND}" -D "TREE=${tree}" -D "ARCHIVE=${archive}" -P "${packer}"
		RESULT_VARIABLE status ERROR_VARIABLE said)
	set(status "${status}" PARENT_SCOPE)
	set(said "${said}" PARENT_SCOPE)
endfunction()

function(must_pack tree archive)
	pack(${epoch} "${tree}" "${archive}")
	if(NOT status EQUAL 0)
		message(FATAL_ERROR "${archive}: not packed (${status}): ${said}")
	endif()
endfunction()

# The same files, in the opposite order, modes and times.
set(names "top/b-file" "top/a/z" "top/a/b/deep" "top/a-c" "other")
set(one "${WORK_DIR}/one")
set(two "${WORK_DIR}/two")
foreach(name IN LISTS names)
	file(WRITE "${one}/${name}" "${name}\n")
endforeach()
list(REVERSE names)
foreach(name IN LISTS names)
	file(WRITE "${two}/${name}" "${name}\n")
endforeach()
file(CHMOD_RECURSE "${one}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(CHMOD "${one}/top/a/z" "${two}/top/a/z" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(CHMOD "${two}/other" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE WORLD_READ WORLD_WRITE)
execute_process(COMMAND touch -d @1 "${two}/top/a-c" COMMAND_ERROR_IS_FATAL ANY)

foreach(kind tar tar.gz)
	must_pack("${one}" "${WORK_DIR}/one.${kind}")
	must_pack("${two}" "${WORK_DIR}/two.${kind}")
	file(SHA256 "${WORK_DIR}/one.${kind}" first)
	file(SHA256 "${WORK_DIR}/two.${kind}" second)
	if(NOT first STREQUAL second)
		message(FATAL_ERROR "one.${kind} and two.${kind} differ, though they hold the same files")
	endif()
endforeach()
# Named relative to the folder the packer runs in.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${epoch}"
	"${CMAKE_COMMAND}" -D TREE=one -D ARCHIVE=relative.tar.gz -P "${packer}"
	WORKING_DIRECTORY "${WORK_DIR}" COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 "${WORK_DIR}/relative.tar.gz" relative)
if(NOT relative STREQUAL first)
	message(FATAL_ERROR "relative.tar.gz, packed from relative names, differs from one.tar.gz")
endif()
execute_process(COMMAND gzip -t "${WORK_DIR}/one.tar.gz" COMMAND_ERROR_IS_FATAL ANY)
file(READ "${WORK_DIR}/one.tar.gz" head LIMIT 10 HEX)
if(NOT head STREQUAL "1f8b0800000000000203")
	message(FATAL_ERROR "one.tar.gz: gzip header ${head} holds a name or a time")
endif()

execute_process(COMMAND tar --utc -tvf "${WORK_DIR}/one.tar" OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE " +" " " listing "${listing}")
set(want [[
-rw-r--r-- root/root 6 2023-11-14 22:13 other
drwxr-xr-x root/root 0 2023-11-14 22:13 top/
drwxr-xr-x root/root 0 2023-11-14 22:13 top/a/
drwxr-xr-x root/root 0 2023-11-14 22:13 top/a/b/
-rw-r--r-- root/root 13 2023-11-14 22:13 top/a/b/deep
-rwxr-xr-x root/root 8 2023-11-14 22:13 top/a/z
-rw-r--r-- root/root 8 2023-11-14 22:13 top/a-c
-rw-r--r-- root/root 11 2023-11-14 22:13 top/b-file
]])
if(NOT listing STREQUAL want)
	message(FATAL_ERROR "one.tar holds:\n${listing}\nnot:\n${want}")
endif()

# Refused runs: the last archive stays, and no partial one is left.
file(SHA256 "${WORK_DIR}/one.tar.gz" before)
foreach(case "|${one}|one.tar.gz|SOURCE_DATE_EPOCH" "${epoch}|${one}|one.zip|named .tar or .tar.gz"
		"${epoch}|${WORK_DIR}/none|one.tar.gz|no such folder" "${epoch}|${WORK_DIR}/empty|one.tar.gz|no files")
	string(REPLACE "|" ";" case "${case}")
	list(GET case 0 when)
	list(GET case 1 tree)
	list(GET case 2 archive)
	list(GET case 3 reason)
	file(MAKE_DIRECTORY "${WORK_DIR}/empty")
	pack("${when}" "${tree}" "${WORK_DIR}/${archive}")
	if(status EQUAL 0 OR NOT said MATCHES "${reason}")
		message(FATAL_ERROR "${tree} to ${archive} (SOURCE_DATE_EPOCH=${when}): not refused for '${reason}': ${status} ${said}")
	endif()
endforeach()
file(SHA256 "${WORK_DIR}/one.tar.gz" after)
file(GLOB partial "${WORK_DIR}/*.partial")
if(NOT before STREQUAL after OR partial)
	message(FATAL_ERROR "a refused run changed one.tar.gz or left ${partial}")
endif()
