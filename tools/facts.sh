# Sourced by the scripts that read what a build publishes of itself,
# BUILD/vexmor-facts.json (cmake/Facts.cmake), rather than knowing it again.
#
# fact BUILD KEY
#   Prints the value of KEY, a list's items one a line; nothing when BUILD
#   has no facts (it was never configured).
# stop_wine BUILD
#   Stops the Wine server of BUILD's Wine prefix, BUILD/wine, which outlives
#   the programs it ran; does nothing where the build runs nothing under Wine.

fact() {
	[[ -f $1/vexmor-facts.json ]] || return 0
	python3 -c 'import json, sys
value = json.load(open(sys.argv[1]))[sys.argv[2]]
print(*(value if isinstance(value, list) else [value]), sep="\n")' "$1/vexmor-facts.json" "$2"
}

stop_wine() {
	local server
	server=$(fact "$1" wineserver)
	[[ -n $server && -d $1/wine ]] || return 0
	WINEPREFIX=$(cd "$1/wine" && pwd) "$server" -k 2>/dev/null || true
}
