#!/usr/bin/env bash
# Installs the Debian packages that are missing, for the demo or for the tests:
#   tools/deps.sh demo   what tools/demo.sh needs (tools/packages-demo.txt)
#   tools/deps.sh        that, what the tests need (tools/packages.txt), a
#                        32-bit Wine for the i686 DLL's tests and the arm64
#                        cross compiler and libraries (tools/packages-arm64.txt)
# A step that fails stops the script and names the step.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
task=${1:-test}
case "$task" in
  demo) lists=("$here/packages-demo.txt") ;;
  test) lists=("$here/packages-demo.txt" "$here/packages.txt") ;;
  *) echo "usage: tools/deps.sh [demo|test]" >&2; exit 2 ;;
esac

fail() {
  echo "tools/deps.sh: step failed: $*" >&2
  exit 1
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine's automatic upgrades may hold dpkg's lock for a while: wait for it.
apt=($sudo apt-get -qq -o DPkg::Lock::Timeout=300)

mapfile -t wanted < <(cat "${lists[@]}" | grep -vE '^\s*(#|$)')
missing=()
for p in "${wanted[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  "${apt[@]}" update || fail "apt-get update"
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}" || fail "apt-get install ${missing[*]}"
fi

# The i686 DLL's tests run under a 32-bit Wine, which comes from the i386
# architecture; installing it also brings installed base packages (libc6, ...)
# to the versions of their i386 builds.
if [ "$task" = test ] && ! installed wine32:i386; then
  echo "Installing a 32-bit Wine (wine32:i386) for the i686 tests"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386 || fail "dpkg --add-architecture i386"
  fi
  "${apt[@]}" update || fail "apt-get update (with i386)"
  "${apt[@]}" install -y --no-install-recommends wine32:i386 || fail "apt-get install wine32:i386"
fi

# The linux-aarch64 build links arm64 libraries from the multiarch archive.
if [ "$task" = test ]; then
  mapfile -t arm64 < <(grep -vE '^\s*(#|$)' "$here/packages-arm64.txt")
  missing=()
  for p in "${arm64[@]}"; do
    installed "$p" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing the arm64 cross compiler and libraries: ${missing[*]}"
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
      $sudo dpkg --add-architecture arm64 || fail "dpkg --add-architecture arm64"
    fi
    "${apt[@]}" update || fail "apt-get update (with arm64)"
    "${apt[@]}" install -y --no-install-recommends "${missing[@]}" || fail "apt-get install ${missing[*]}"
  fi
fi
