# Sourced by the scripts: installs the Debian packages they need when they
# are missing (as root; otherwise it prints the line to run and exits with
# status 2), and gives them the virtual desktop they run on.
velquorin_require() {
	local missing=() package
	for package in "$@"; do
		if [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != installed ]; then
			missing+=("$package")
		fi
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	if [ "$(id -u)" -ne 0 ]; then
		echo "missing packages; install them with:" >&2
		echo "apt-get install --no-install-recommends ${missing[*]}"
		exit 2
	fi
	echo "installing: ${missing[*]}" >&2
	export DEBIAN_FRONTEND=noninteractive
	apt-get update -qq
	apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Runs a command on a virtual X server with a D-Bus session of its own, and
# so an accessibility bus of its own; dbus-daemon's notices are left out.
# xvfb-run looks for a free display by its lock file alone, which another
# system's X server on this machine (a chroot's, say) does not share with
# us; their sockets are shared, so the first number with neither is taken.
velquorin_virtual_desktop() {
	local number=99
	while [ -e "/tmp/.X$number-lock" ] || grep -q "@/tmp/.X11-unix/X$number\$" /proc/net/unix 2>/dev/null; do
		number=$((number + 1))
	done
	xvfb-run -a -n "$number" -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- "$@" \
		2> >(grep --line-buffered -v '^dbus-daemon\[' >&2)
}

# What building and running the program needs.
VELQUORIN_BUILD_PACKAGES=(cmake make g++ pkg-config libgtk-3-dev fonts-dejavu-core)
# What the virtual desktop of the scripts and tests needs.
VELQUORIN_DESKTOP_PACKAGES=(xvfb xauth dbus dbus-bin at-spi2-core libatk-adaptor python3 python3-xlib python3-pyatspi
	python3-gi gir1.2-atspi-2.0)
# What the tests need besides.
VELQUORIN_TEST_PACKAGES=(googletest librsvg2-common libgtest-dev libgmock-dev libxtst-dev tzdata desktop-file-utils appstream dpkg-dev
	file binutils weston lintian man-db libgl1-mesa-dri)
