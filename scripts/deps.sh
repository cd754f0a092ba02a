# Sourced by the scripts: makes sure what they need is there, and gives them
# the virtual desktop they run on.
#
#     velquorin_require GROUP...     (build, desktop, test, bench, system)
#
# On Debian it installs the group's missing packages (as root; otherwise it
# prints the apt-get line to run and exits with status 2). Elsewhere, where
# dpkg or apt-get is missing, it installs nothing: it checks the commands,
# pkg-config modules and Python modules the groups need, names those that
# are missing in terms that hold on any distribution, and exits with
# status 2 if any is; with all of them there, it goes on.
velquorin_require() {
	velquorin_step "check: what it needs ($*)"
	if command -v dpkg-query >/dev/null && command -v apt-get >/dev/null; then
		velquorin_install_packages "$@"
	else
		velquorin_check_needs "$@"
	fi
}

velquorin_install_packages() {
	local missing=() group package
	for group in "$@"; do
		local -n packages="VELQUORIN_${group^^}_PACKAGES"
		for package in "${packages[@]}"; do
			if [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != installed ]; then
				missing+=("$package")
			fi
		done
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	if [ "$(id -u)" -ne 0 ]; then
		echo "missing packages; install them with:" >&2
		echo "apt-get install --no-install-recommends ${missing[*]}"
		exit 2
	fi
	velquorin_step "install: ${missing[*]}"
	export DEBIAN_FRONTEND=noninteractive
	velquorin_step "install: reading the package lists"
	velquorin_apt_get update -qq
	velquorin_step "install: unpacking and setting up ${#missing[@]} packages and what they need"
	velquorin_apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# apt-get with its arguments, waiting for another apt at work (the system's
# daily update, another run's install) rather than failing on its lock: apt
# waits for no lock on the package lists, and on Debian 12 neither does
# DPkg::Lock::Timeout. Said once; past VELQUORIN_APT_WAIT seconds (600) it
# stops with apt's own message and status.
velquorin_apt_get() {
	local bound=${VELQUORIN_APT_WAIT:-600} errors status said=false start
	# The clock is date's, which a test can stand in for.
	start=$(date +%s)
	errors=$(mktemp)
	while :; do
		status=0
		LC_ALL=C apt-get "$@" 2>"$errors" || status=$?
		if [ $status -eq 0 ] || ! grep -qE 'Could not get lock|Unable to acquire|Unable to lock' "$errors"; then
			break
		fi
		if [ $(($(date +%s) - start)) -ge "$bound" ]; then
			echo "another apt still holds its lock after ${bound} s; try again once it is done:" >&2
			break
		fi
		if ! $said; then
			echo "waiting for another apt to finish (up to ${bound} s)" >&2
			said=true
		fi
		sleep 2
	done
	cat "$errors" >&2
	rm -f "$errors"
	return $status
}

velquorin_check_needs() {
	local commands=() modules=() pythons=() group need
	for group in "$@"; do
		local -n needs="VELQUORIN_${group^^}_NEEDS"
		for need in "${needs[@]}"; do
			case "$need" in
			command:*) command -v "${need#command:}" >/dev/null || commands+=("${need#command:}") ;;
			pkg-config:*)
				command -v pkg-config >/dev/null && pkg-config --exists "${need#pkg-config:}" ||
					modules+=("${need#pkg-config:}")
				;;
			python3:*)
				/usr/bin/python3 -c "import ${need#python3:}" 2>/dev/null || pythons+=("${need#python3:}")
				;;
			esac
		done
	done
	[ ${#commands[@]} -eq 0 ] && [ ${#modules[@]} -eq 0 ] && [ ${#pythons[@]} -eq 0 ] && return 0
	echo "missing; install them with your distribution's packages:" >&2
	[ ${#commands[@]} -eq 0 ] || echo "  commands: ${commands[*]}" >&2
	[ ${#modules[@]} -eq 0 ] || echo "  pkg-config modules (development files): ${modules[*]}" >&2
	[ ${#pythons[@]} -eq 0 ] || echo "  modules of /usr/bin/python3: ${pythons[*]}" >&2
	exit 2
}

# Says the step the script starts, on standard error, which a step's own
# output shares.
velquorin_step() {
	echo "== $*" >&2
}

# Configures and builds a preset in build/PRESET, one job a core, showing
# the build's progress (its "[ n%]" lines) as it goes, on a terminal or not;
# a failed build shows its whole output and ends the script with status 1.
velquorin_build() {
	local log
	velquorin_step "build: $1, in build/$1"
	log=$(mktemp)
	if ! { cmake --preset "$1" && cmake --build --preset "$1" -j "$(nproc)" -- --no-print-directory; } 2>&1 |
		tee "$log" | { grep --line-buffered -E '^\[ *[0-9]+%\]' >&2 || true; }; then
		velquorin_step "build: $1 failed; its whole output:"
		cat "$log" >&2
		rm -f "$log"
		exit 1
	fi
	rm -f "$log"
}

# Runs a command on a virtual desktop of its own (scripts/desktop.py): an X
# server, a session bus and an accessibility bus.
velquorin_virtual_desktop() {
	/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/desktop.py" "$@"
}

# What building and running the program needs.
VELQUORIN_BUILD_PACKAGES=(cmake make g++ pkg-config libgtk-3-dev fonts-dejavu-core)
VELQUORIN_BUILD_NEEDS=(command:cmake command:make command:c++ command:pkg-config command:gzip
	pkg-config:gtk+-3.0 pkg-config:x11)
# What the virtual desktop of the scripts and tests needs.
VELQUORIN_DESKTOP_PACKAGES=(xvfb xauth dbus dbus-bin at-spi2-core libatk-adaptor python3 python3-xlib python3-pyatspi
	python3-gi gir1.2-atspi-2.0)
VELQUORIN_DESKTOP_NEEDS=(command:Xvfb command:xauth command:dbus-run-session
	python3:Xlib python3:pyatspi python3:gi)
# What the tests need besides.
VELQUORIN_TEST_PACKAGES=(googletest librsvg2-common libgtest-dev libgmock-dev libxtst-dev libxrender-dev tzdata desktop-file-utils appstream dpkg-dev
	file binutils weston lintian man-db libgl1-mesa-dri util-linux locales)
VELQUORIN_TEST_NEEDS=(pkg-config:gtest pkg-config:gmock pkg-config:xtst pkg-config:xrender command:desktop-file-validate
	command:appstreamcli command:dpkg-deb command:dpkg-shlibdeps command:file command:objdump command:weston
	command:lintian command:man command:prlimit command:setpriv command:localedef)
# What the benchmark needs besides the program and the desktop: Mesa's GL
# driver, as on every desktop, since plain GTK probes it on X11; strace for
# the system calls a tick.
VELQUORIN_BENCH_PACKAGES=(valgrind strace weston libgl1-mesa-dri)
VELQUORIN_BENCH_NEEDS=(command:valgrind command:strace command:weston)
# What making another Debian system for CI needs.
VELQUORIN_SYSTEM_PACKAGES=(debootstrap)
VELQUORIN_SYSTEM_NEEDS=(command:debootstrap)
