# Sourced by each measurement in bench/: the build it measures, where the
# results go, and the programs.  bench/run.sh builds the preset first.
build=build/bench
results=$build/results
vexmor=$build/vexmor
bench=$build/bench/check_flag_bench
least=$build/bench/least_dialogue
unhardened=$build/bench/least_dialogue_unhardened
mkdir -p "$results"
for program in "$vexmor" "$bench" "$least" "$unhardened"; do
	[[ -x $program ]] || { echo "bench: $program is missing; run bench/run.sh, which builds it" >&2; exit 2; }
done
