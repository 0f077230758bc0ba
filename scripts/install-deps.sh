#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the server need.
# What each is for:
#   build-essential cmake ninja-build  the C++20 compiler (g++), CMake and Ninja
#   libssl-dev                         OpenSSL 3: TLS and the ciphers (the server's libssl3)
#   ca-certificates                    the system CAs that check the Elavon gateway's certificate
#   qt6-base-dev                       Qt 6 Widgets (the window, the offscreen platform of a
#                                      service, the tray) and Qt Test; it brings the OpenGL
#                                      headers Qt's CMake files ask for
#   libxcb1-dev pkgconf                the X protocol library the status bar reads the lock
#                                      keys' lights through (Qt's X platform uses it too), and
#                                      pkg-config, through which CMake finds it (the configure
#                                      stops when either is missing)
#   libgtest-dev libgmock-dev          GoogleTest and GoogleMock, which every test links
#   clang libclang-rt-14-dev           clang and its sanitizer and libFuzzer runtimes:
#                                      scripts/fuzz.sh and the ThreadSanitizer build with its
#                                      lock analysis (scripts/test-thread-sanitized.sh)
#   xvfb openbox xdotool x11-utils     the window's end-to-end test: an X server of its own, a
#                                      window manager, and the tools that find, press and read
#                                      the windows (xdotool; xprop and xwininfo of x11-utils)
#   trayer                             a small stand-alone tray (openbox has none), started by
#                                      the window test to show the icon added when a tray appears
#   systemd                            systemd-analyze, with which the install test verifies
#                                      the installed unit and measures its sandbox
#   locales                            the de_DE.UTF-8 locale of the tests of locale-independent
#                                      number texts
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps.sh installs Debian packages and needs root: run it as root (su -c 'bash scripts/install-deps.sh'), or install sudo first." >&2
    exit 1
  fi
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

# apt's own output goes to a file, shown only when a step fails; a line a step says
# what is being done.
apt_log="$(mktemp "${TMPDIR:-/tmp}/install-deps.XXXXXX")"
trap 'rm -f "$apt_log"' EXIT
step() {
  local what="$1"
  shift
  echo "install-deps: $what"
  if ! "$@" >"$apt_log" 2>&1; then
    echo "install-deps: failed while $what; its output:" >&2
    cat "$apt_log" >&2
    exit 1
  fi
}

# Another package manager may hold apt's locks, e.g. the unattended upgrades of a
# fresh system's first boot: then a step says so and waits for it, up to
# INSTALL_DEPS_LOCK_TIMEOUT seconds (10 minutes unless set). apt waits for the dpkg
# locks itself (DPkg::Lock::Timeout), but apt 2.6 fails at once on the package lists'
# lock (apt-get update) and on the downloads' lock (apt-get install): for those the
# script waits itself.
lock_timeout="${INSTALL_DEPS_LOCK_TIMEOUT:-600}"
if ! [[ "$lock_timeout" =~ ^[0-9]+$ ]]; then
  echo "install-deps: INSTALL_DEPS_LOCK_TIMEOUT must be a number of seconds, not '$lock_timeout'" >&2
  exit 1
fi
lists_lock=/var/lib/apt/lists/lock
dpkg_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/cache/apt/archives/lock)

# Prints "FILE is held by process PID (COMMAND)" for the first of the files another
# process holds a lock on, the way apt and dpkg lock them (fcntl), found in /proc/locks;
# prints nothing when they are free. (flock(1) cannot tell: on Linux its locks and
# fcntl's do not see each other.)
lock_holder() {
  local file dev ino kind pid id comm
  for file in "$@"; do
    [ -e "$file" ] || continue
    read -r dev ino < <(stat -L -c '%Hd:%Ld %i' "$file") || continue
    # A line: "1: POSIX  ADVISORY  WRITE 1234 fe:00:408225 0 EOF" (device's major and
    # minor in hex, inode); "1: -> POSIX ..." is one waiting for that lock.
    while read -r _ kind _ _ pid id _; do
      [ "$kind" = POSIX ] || [ "$kind" = OFDLCK ] || continue
      [[ "$id" =~ ^([0-9a-f]+):([0-9a-f]+):([0-9]+)$ ]] || continue
      [ "${BASH_REMATCH[3]}" = "$ino" ] || continue
      [ "$((16#${BASH_REMATCH[1]})):$((16#${BASH_REMATCH[2]}))" = "$dev" ] || continue
      if [[ "$pid" =~ ^[0-9]+$ ]] && [ "$pid" -gt 0 ]; then
        comm="$(cat "/proc/$pid/comm" 2>/dev/null || true)"
        echo "$file is held by process $pid${comm:+ ($comm)}"
      else
        echo "$file is held by another process"
      fi
      return 0
    done </proc/locks
  done
  return 0
}

seconds_text() {
  if [ "$1" -ge 120 ] && [ $(($1 % 60)) -eq 0 ]; then
    echo "$(($1 / 60)) minutes"
  elif [ "$1" -eq 1 ]; then
    echo "1 second"
  else
    echo "$1 seconds"
  fi
}

# apt_step WHAT APT-GET-ARGUMENTS...: a step of apt-get that first waits for the locks
# it needs while another package manager holds them.
apt_step() {
  local what="$1"
  shift
  local locks=("$lists_lock")
  [ "$1" = update ] || locks=("${dpkg_locks[@]}")
  echo "install-deps: $what"
  local start=$SECONDS holder told="" seen="" left
  while :; do
    holder="$(lock_holder "${locks[@]}")"
    if [ -z "$holder" ]; then
      if [ -n "$seen" ]; then
        echo "install-deps: the other package manager is done (waited $(seconds_text $((SECONDS - start)))); going on"
        seen=""
        told=""
      fi
      # Should another package manager take the dpkg locks now, apt waits for them
      # itself for the time that is left.
      left=$((lock_timeout - (SECONDS - start)))
      [ "$left" -ge 0 ] || left=0
      if $SUDO apt-get -o DPkg::Lock::Timeout="$left" "$@" >"$apt_log" 2>&1; then
        return 0
      fi
      # It failed. When on a lock that another package manager took after the look
      # above, it waits again: apt's error line names the lock's file and the holder's
      # pid (or "(11: Resource temporarily unavailable)").
      holder="$(lock_holder "${locks[@]}")"
      if [ -n "$holder" ]; then
        seen=1
      else
        holder="$(grep -m1 -E '^E: .*/lock.*([0-9] \(|\(11: |[0-9]$)' "$apt_log" || true)"
        holder="${holder#E: Could not get lock }"
        holder="${holder#E: }"
        holder="${holder/. It is held by/ is held by}"
      fi
      if [ -z "$holder" ]; then
        echo "install-deps: failed while $what; its output:" >&2
        cat "$apt_log" >&2
        exit 1
      fi
    else
      seen=1
    fi
    if [ $((SECONDS - start)) -ge "$lock_timeout" ]; then
      echo "install-deps: failed: another package manager has held apt's lock for $(seconds_text "$lock_timeout"): ${holder%.}." >&2
      echo "install-deps: let it finish (it may be installing updates) and run scripts/install-deps.sh again, or let this wait longer, e.g. INSTALL_DEPS_LOCK_TIMEOUT=1800 bash scripts/install-deps.sh" >&2
      exit 1
    fi
    if [ "$holder" != "$told" ]; then
      echo "install-deps: waiting (up to $(seconds_text "$lock_timeout")) for another package manager to finish: $holder"
      told="$holder"
    fi
    sleep 2
  done
}

packages=(
  build-essential cmake ninja-build pkgconf
  libssl-dev ca-certificates
  qt6-base-dev libxcb1-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  xvfb openbox xdotool x11-utils trayer
  systemd
  locales
)
apt_step "updating package lists" update
apt_step "installing ${#packages[@]} packages with what they need (build tools, OpenSSL, Qt 6, libxcb, GoogleTest, clang, Xvfb and the X tools, systemd, locales); this takes a few minutes on a fresh system" \
  install -y --no-install-recommends "${packages[@]}"

# The package brings the locale sources only: make de_DE.UTF-8 (kept in
# /etc/locale.gen, so that a later locale-gen keeps it too).
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  $SUDO sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)$/\1/' /etc/locale.gen
  if ! grep -qx 'de_DE.UTF-8 UTF-8' /etc/locale.gen; then
    echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  step "making the de_DE.UTF-8 locale" $SUDO locale-gen
fi
echo "install-deps: done"
