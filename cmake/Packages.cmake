# The packages cpack makes of what cmake/Install.cmake installs: a .tar.gz
# and a .deb on Linux, a .zip on Windows, named for their platform.  cpack
# runs cmake/packaging/BeforePacking.cmake before it packs each kind and
# cmake/packaging/AfterPacking.cmake after, which checks every package and
# packs it again the same way on any machine.

# The example signal is fine for a try, and the quick start uses it: a
# notice here; cpack refuses to pack it (cmake/packaging/PackageChecks.cmake).
if(VEXMOR_SIGNAL STREQUAL VEXMOR_EXAMPLE_SIGNAL)
	set(VEXMOR_SIGNAL_IS_EXAMPLE ON)
	message(NOTICE " VEXMOR_SIGNAL is the example signal, whose answer the docs print; fine for a try, not for a handout")
else()
	set(VEXMOR_SIGNAL_IS_EXAMPLE OFF)
endif()
option(VEXMOR_PACKAGE_EXAMPLE_SIGNAL
	"Let cpack package a build of the example signal, whose answer the docs print" OFF)

set(CPACK_PACKAGE_NAME vexmor)
set(CPACK_PACKAGE_VENDOR "the vexmor authors")
set(CPACK_PACKAGE_CONTACT "${VEXMOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of at most 72 characters, as Debian's control files want them, and
# no double quotes, which CPack mangles; CPack indents them and marks the
# blank line.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
	"vexmor asks for a secret string, the signal, reads one line from"
	"standard input and answers correct, wrong or missing input, with an"
	"exit status that says the same. The signal is chosen when vexmor is"
	"built and is never in the program in plain form: it holds a scrambled"
	"copy and scrambles the answer the same way. The judging function,"
	"check_flag, is exported by name, so debuggers, preloaded libraries,"
	"fuzzers and scripts can call it directly."
	""
	"It is made for reverse-engineering challenges: an author builds it"
	"with a signal of their own and hands it out, or serves it over the"
	"network, and players recover the signal by reading the program.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
# File names say the platform: vexmor-VERSION-linux-aarch64.tar.gz,
# vexmor-VERSION-windows-x86_64.zip.  A .deb keeps Debian's name, which ends in
# the Debian architecture: vexmor_VERSION_amd64.deb.
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)

if(WIN32)
	set(CPACK_GENERATOR ZIP)
else()
	set(CPACK_GENERATOR TGZ DEB)
	set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
	set(CPACK_DEBIAN_PACKAGE_SECTION misc)
	# dpkg-shlibdeps reads the dependencies off the executable, where it
	# knows the libraries: on this machine, for this machine's architecture.
	# Otherwise the C library is all that vexmor links.
	# Its postinst makes the user vexmor with adduser.
	find_program(VEXMOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
	if(VEXMOR_DPKG_SHLIBDEPS AND NOT CMAKE_CROSSCOMPILING)
		set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
		set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
	else()
		set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, adduser")
	endif()
	set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/packaging/postinst")
	set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
	# A cross-build's .deb is for the compiler's architecture.
	if(CMAKE_CROSSCOMPILING)
		execute_process(COMMAND "${CMAKE_C_COMPILER}" -dumpmachine
			OUTPUT_VARIABLE triplet OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
		execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH "-t${triplet}"
			OUTPUT_VARIABLE debian_arch RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
		if(NOT status EQUAL 0 OR debian_arch STREQUAL "")
			message(FATAL_ERROR " no Debian architecture for ${triplet}: dpkg-architecture (package dpkg-dev) names it")
		endif()
		set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${debian_arch}")
	endif()
endif()

# What the hooks need to know, handed over in CPackConfig.cmake.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/packaging/BeforePacking.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/packaging/AfterPacking.cmake")
set(CPACK_VEXMOR_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_VEXMOR_SIGNAL_HEX "${VEXMOR_SIGNAL_HEX}")
set(CPACK_VEXMOR_SIGNAL_IS_EXAMPLE ${VEXMOR_SIGNAL_IS_EXAMPLE})
set(CPACK_VEXMOR_PACKAGE_EXAMPLE_SIGNAL ${VEXMOR_PACKAGE_EXAMPLE_SIGNAL})
include(CPack)
