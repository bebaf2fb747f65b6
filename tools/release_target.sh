# Sourced by tools/release.sh: the making of one target of a release.
#
# release_target
#   For the row last read (target, preset, kinds), in $work/$target:
#   configures the preset with the release's options ("${options[@]}", and
#   the host build once there is one), builds, runs cpack and the build's
#   own tests, adds the packages to made, and sets build to the target's
#   build folder.  Dies, saying why, at the first step that fails.
# end_wine
#   Ends the Wine servers of the builds made so far.

# CMake's errors from a log, or the whole log when it has none.
show_errors() {
	grep -q '^CMake Error' "$1" && sed -n '/^CMake Error/,/^$/p' "$1" >&2 || cat "$1" >&2
}

# Wine servers started for the tests end with the release.
builds=()
end_wine() {
	local build
	for build in "${builds[@]}"; do
		stop_wine "$build"
	done
}

release_target() {
	build=$work/$target
	echo "release: $target: configure ($preset), build, pack, test"

	configured=0
	run_step cmake --preset "$preset" -B "$build" "${options[@]}" ${host:+"-DVEXMOR_HOST_BUILD=$PWD/$host"} \
		>"$build.configure.log" 2>&1 || configured=$?
	[[ ! -e $build/CMakeCache.txt ]] || chmod 600 "$build/CMakeCache.txt"
	((configured == 0)) || { show_errors "$build.configure.log"; die "$target: the configure failed"; }
	run_step cmake --build "$build" || die "$target: the build failed"

	# cpack refuses what must not be handed out (the example signal, a
	# signal that a shipped file prints, a package that lacks a file), so it
	# comes before the tests: a refusal stops the release at once.
	rm -rf "$build/packages"
	run_step cpack --config "$build/CPackConfig.cmake" -B "$build/packages" -G "${kinds// /;}" >"$build.cpack.log" 2>&1 ||
		{ show_errors "$build.cpack.log"; die "$target: cpack refused or failed"; }
	for kind in $kinds; do
		pattern=$(package_pattern "$kind" "$target") || die "$target: no file name known for packages of kind $kind"
		files=("$build"/packages/$pattern)
		[[ ${#files[@]} -eq 1 && -f ${files[0]} ]] ||
			die "$target: cpack made no single $pattern in $build/packages"
		made+=("${files[0]}")
	done

	export WINEPREFIX=$PWD/$build/wine WINEDEBUG=-all
	builds+=("$build")
	# Under load Wine's server now and then drops a program it runs
	# ("recvmsg: Connection reset by peer"), so a test that fails is run once
	# more; a fault of vexmor fails both runs.  The docs', the handouts' and the
	# entries' tests check the docs and tools/, not what is released.
	run_step ctest --test-dir "$build" --output-on-failure --no-tests=error -j2 --repeat until-pass:2 -LE '^(docs|handouts|entries)$' ||
		die "$target: its tests failed; none of its files goes into the release, and no release"
	end_wine

}
