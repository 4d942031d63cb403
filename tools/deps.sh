#!/usr/bin/env bash
# Installs the Debian packages that are missing, for the demo or for the tests:
#   tools/deps.sh demo   what tools/demo.sh needs (tools/packages-demo.txt)
#   tools/deps.sh        that, what the tests need (tools/packages.txt), a
#                        32-bit Wine for the i686 DLL's tests and the arm64
#                        cross compiler and libraries (tools/packages-arm64.txt)
# Each step prints one line; apt's own output goes to build/deps-apt.log. A
# step that fails stops the script, naming the step and that log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
task=${1:-test}
case "$task" in
  demo) lists=("$here/packages-demo.txt") ;;
  test) lists=("$here/packages-demo.txt" "$here/packages.txt") ;;
  *) echo "usage: tools/deps.sh [demo|test]" >&2; exit 2 ;;
esac

# One line per step here; apt's and dpkg's own output goes to the log.
log_dir="$here/../build"
mkdir -p "$log_dir"
log="$(cd "$log_dir" && pwd)/deps-apt.log"
: >"$log"
step() { echo "tools/deps.sh: $*"; }
fail() {
  echo "tools/deps.sh: step failed: $*; apt's log: $log" >&2
  tail -n 15 "$log" >&2
  exit 1
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine's automatic upgrades may hold dpkg's lock for a while: wait for it.
apt_get() { $sudo apt-get -q -o DPkg::Lock::Timeout=300 -o Dpkg::Use-Pty=0 "$@" >>"$log" 2>&1; }

mapfile -t wanted < <(cat "${lists[@]}" | grep -vE '^\s*(#|$)')
missing=()
for p in "${wanted[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "updating the package lists"
  apt_get update || fail "apt-get update"
  step "installing ${#missing[@]} missing packages: ${missing[*]}"
  apt_get install -y --no-install-recommends "${missing[@]}" || fail "apt-get install ${missing[*]}"
else
  step "all ${#wanted[@]} listed packages are installed"
fi

# The i686 DLL's tests run under a 32-bit Wine, from the i386 architecture;
# installing it also brings installed base packages (libc6, ...) to the
# versions of their i386 builds. The linux-aarch64 build links arm64 libraries
# from the multiarch archive. Both architectures share one update and install.
if [ "$task" = test ]; then
  foreign=()
  installed wine32:i386 || foreign+=(wine32:i386)
  mapfile -t arm64 < <(grep -vE '^\s*(#|$)' "$here/packages-arm64.txt")
  for p in "${arm64[@]}"; do
    installed "$p" || foreign+=("$p")
  done
  if [ ${#foreign[@]} -gt 0 ]; then
    for arch in i386 arm64; do
      if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        step "adding the $arch architecture"
        $sudo dpkg --add-architecture "$arch" >>"$log" 2>&1 || fail "dpkg --add-architecture $arch"
      fi
    done
    step "updating the package lists (with i386 and arm64)"
    apt_get update || fail "apt-get update (with i386 and arm64)"
    step "installing ${#foreign[@]} i386 and arm64 packages: ${foreign[*]}"
    apt_get install -y --no-install-recommends "${foreign[@]}" || fail "apt-get install ${foreign[*]}"
  else
    step "the 32-bit Wine and the arm64 set are installed"
  fi
fi
