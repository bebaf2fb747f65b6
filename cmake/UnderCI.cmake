# The one rule for what CI changes: a warning is an error
# (cmake/CompilerFlags.cmake), and a test that lacks what it needs fails:
# outside CI it is skipped, saying what is missing; under CI, which installs
# everything, the configure fails.  CI is on when the environment's
# CI is set to anything but empty, 0, false, no or off (in any case);
# tests/support/ci_rule.py holds the same rule for the tests in Python
# (docs/development.md).
include_guard(GLOBAL)

# Sets out to ON under CI, else OFF.
function(vexmor_under_ci out)
	string(STRIP "$ENV{CI}" ci)
	string(TOLOWER "${ci}" ci)
	if(ci MATCHES "^(|0|false|no|off)$")
		set(${out} OFF PARENT_SCOPE)
	else()
		set(${out} ON PARENT_SCOPE)
	endif()
endfunction()

# Something a group of tests needs is missing, as reason says: under CI the
# configure fails; elsewhere command_var becomes a command that skips the
# tests (CTest's status 77), saying reason.  The command holds no semicolon,
# which would split it wherever the list is expanded.
function(vexmor_missing command_var reason)
	vexmor_under_ci(ci)
	if(ci)
		message(FATAL_ERROR " ${reason}")
	endif()
	set(${command_var} sh -c "echo \"SKIPPED: $1\"\nexit 77" -- "${reason}" PARENT_SCOPE)
endfunction()
