# Sourced by the project's scripts.
#
# packages_for KIND...
#   Prints the Debian packages that tools/packages lists for those kinds.
# missing_packages PACKAGE...
#   Prints those of the Debian packages given that are not installed yet,
#   one a line, in order.
# install_missing PACKAGE...
#   Installs those of the Debian packages given that are not installed yet,
#   saying which, and nothing when all are.  As root it runs apt-get itself,
#   otherwise through sudo; with neither, or when the install fails, it
#   prints the one apt-get line that would install them and returns 1.

packages_for() {
	local kind
	for kind in "$@"; do
		grep -q "^$kind:" "${BASH_SOURCE[0]%/*}/packages" ||
			{ echo "tools/packages lists no kind $kind" >&2; return 1; }
		sed -n "s/^$kind: *//p" "${BASH_SOURCE[0]%/*}/packages"
	done | tr -s ' \n' '  '
}

missing_packages() {
	local package
	for package in $(printf '%s\n' "$@" | sort -u); do
		dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
			echo "$package"
	done
}

install_missing() {
	local missing=() sudo=()
	mapfile -t missing < <(missing_packages "$@")
	((${#missing[@]})) || return 0
	local line="apt-get install --no-install-recommends ${missing[*]}"
	if ((EUID != 0)); then
		if ! command -v sudo >/dev/null; then
			echo "missing Debian packages: ${missing[*]}; as root, run: $line" >&2
			return 1
		fi
		sudo=(sudo)
		line="sudo $line"
	fi
	echo "installing: ${missing[*]}"
	if ! { "${sudo[@]}" apt-get update -qq &&
		"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; }; then
		echo "could not install ${missing[*]}; run: $line" >&2
		return 1
	fi
}
