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
step "updating package lists" $SUDO apt-get update
step "installing ${#packages[@]} packages with what they need (build tools, OpenSSL, Qt 6, libxcb, GoogleTest, clang, Xvfb and the X tools, systemd, locales); this takes a few minutes on a fresh system" \
  $SUDO apt-get install -y --no-install-recommends "${packages[@]}"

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
