# The compiler and linker flags of a build, joined from the flag sets that
# the presets choose, one concern each (CMakePresets.json):
#
#   VEXMOR_WARNING_FLAGS         every build
#   VEXMOR_HARDENING_FLAGS       Release builds: the protections for any target
#   VEXMOR_ELF_HARDENING_FLAGS   Release builds for Linux: stack clash probes
#   VEXMOR_ARCH_HARDENING_FLAGS  Release builds: the processor's own protection
#   VEXMOR_HARDENING_LINK_FLAGS  every executable of a hardened build
#   VEXMOR_SANITIZER_FLAGS       the Sanitize build type
#   VEXMOR_FUZZER_FLAGS          the Sanitize build type of the fuzz targets
#
# They become CMAKE_<LANG>_FLAGS_INIT and its kin, the values CMake starts
# the flags from; CMake adds CFLAGS, CXXFLAGS and LDFLAGS from the
# environment to them, so a packager's own flags are kept.  Included before
# project(), which reads them.

# The checkout's path stays out of every build, for reproducible bytes.
set(vexmor_common_flags ${VEXMOR_WARNING_FLAGS} "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")
set(vexmor_release_flags ${VEXMOR_HARDENING_FLAGS} ${VEXMOR_ELF_HARDENING_FLAGS} ${VEXMOR_ARCH_HARDENING_FLAGS})

foreach(lang C CXX)
	string(JOIN " " CMAKE_${lang}_FLAGS_INIT ${vexmor_common_flags})
	string(JOIN " " CMAKE_${lang}_FLAGS_RELEASE_INIT ${vexmor_release_flags})
	# A build type of its own: the sanitizers, with enough optimisation to
	# keep the suite quick and enough debug information for their reports.
	string(JOIN " " CMAKE_${lang}_FLAGS_SANITIZE "-O1 -g -fno-omit-frame-pointer"
		${VEXMOR_SANITIZER_FLAGS} ${VEXMOR_FUZZER_FLAGS})
	set(CMAKE_${lang}_FLAGS_SANITIZE "${CMAKE_${lang}_FLAGS_SANITIZE}" CACHE STRING
		"Flags of the Sanitize build type")
endforeach()
string(JOIN " " CMAKE_EXE_LINKER_FLAGS_INIT ${VEXMOR_HARDENING_LINK_FLAGS})

# Under CI a warning is an error (cmake/UnderCI.cmake says when that is),
# unless the configure says otherwise.
include("${CMAKE_CURRENT_LIST_DIR}/UnderCI.cmake")
if(NOT DEFINED CACHE{CMAKE_COMPILE_WARNING_AS_ERROR})
	vexmor_under_ci(CMAKE_COMPILE_WARNING_AS_ERROR)
endif()

# Whether this build is sanitized, for what runs differently then.
if(VEXMOR_SANITIZER_FLAGS AND CMAKE_BUILD_TYPE STREQUAL "Sanitize")
	set(VEXMOR_SANITIZED ON)
else()
	set(VEXMOR_SANITIZED OFF)
endif()
