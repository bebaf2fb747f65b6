# Finds Wine, which runs Windows programs here, and its server, which
# outlives the programs it ran and is stopped with `wineserver -k`: the one
# place that looks for them.  The Windows toolchain runs its tests under
# VEXMOR_WINE and publishes both in the build's facts; this machine's test
# suite hands them to the tests that run Windows programs.
find_program(VEXMOR_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
find_program(VEXMOR_WINESERVER NAMES wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
