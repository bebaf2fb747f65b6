# Packs a folder as the release packs its archives, for the tools that make
# archives outside a CMake run (a team's handout, the image archive):
#
#   SOURCE_DATE_EPOCH=SECONDS cmake -D TREE=FOLDER -D ARCHIVE=OUT.tar[.gz] -P PackTree.cmake
#
# What FOLDER holds is packed, with the modes and times of its files set
# first (cmake/packaging/Reproducible.cmake says how).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/Reproducible.cmake")

if(NOT DEFINED TREE OR NOT DEFINED ARCHIVE)
	message(FATAL_ERROR " usage: cmake -D TREE=FOLDER -D ARCHIVE=OUT.tar[.gz] -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
# Either may be given relative to the folder cmake runs in.
file(REAL_PATH "${TREE}" tree)
file(REAL_PATH "${ARCHIVE}" archive)
if(NOT IS_DIRECTORY "${tree}")
	message(FATAL_ERROR " ${TREE}: no such folder")
endif()
pack_tar("${archive}" "${tree}")
