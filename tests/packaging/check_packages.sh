#!/usr/bin/env bash
# The packages as users meet them. Usage: check_packages.sh BUILD_DIR (the
# `package` preset's folder, after `cmake --workflow --preset package`).
#  1. each cross build that the preset names has left its packages; lintian on
#     every .deb, failing on errors; every ELF file of the target's
#     architecture, none naming the build or the source folder, and each
#     foreign architecture's packages laid out alike;
#  2. `cmake --install` lays out exactly the files of the native packages, and
#     the installed ccdhost finds the installed module;
#  3. the zips hold what they should, no Windows binary naming the build or
#     the source folder; the x86_64 zip's ccdhost.exe (once the build has one)
#     describes the camera under Wine from the unpacked folder;
#  4. the native packages in a fresh Debian 12 minbase chroot (in_chroot.sh),
#     then purged, leaving nothing behind.
# Needs root for debootstrap and chroot. Logs go to BUILD_DIR/package-test/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: check_packages.sh BUILD_DIR}" && pwd)
[ "$(id -u)" -eq 0 ] || exec sudo "$0" "$@"

packages=$build/packages
work=$build/package-test
# The chroot's pristine tree is kept between runs beside the build folders.
cache=${CCDSIM_CHROOT_CACHE:-$build/../debian12-minbase.tar}
# A run that was stopped may have left the chroot's /proc mounted.
umount "$work/chroot/proc" 2>/dev/null || true
rm -rf --one-file-system "$work"
mkdir -p "$work"

fail() {
  echo "check_packages: $*" >&2
  exit 1
}
step() { printf '==> %s\n' "$*"; }
# Runs a command with its output in a log file, which an error names.
logged() {
  local log=$work/$1.log
  shift
  "$@" >"$log" 2>&1 || { tail -n 20 "$log" >&2; fail "$* failed; its log: $log"; }
}

# An installed program must never reach into, or tell of, the folders it was
# built from: a source file's path (__FILE__ in a log macro) names the machine.
source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
[ -n "$source" ] || fail "no source folder in $build/CMakeCache.txt"
# The build folder is usually inside the source folder: it is looked for first.
names_folder() {
  if grep -q -F "$build" "$2"; then
    fail "$1 names the build folder $build"
  elif grep -q -F "$source/" "$2"; then
    fail "$1 names the source folder $source: $(strings -n 8 "$2" | grep -F -m 3 "$source/" | tr '\n' ' ')"
  fi
}

arch=$(dpkg --print-architecture)
shopt -s nullglob
debs=("$packages"/*_"$arch".deb "$packages"/*_all.deb)
zips=("$packages"/*.zip)
[ ${#debs[@]} -gt 0 ] || fail "no .deb for $arch in $packages"
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
for wanted in ccdsim indi-ccdsim ccdsim-dev; do
  [[ " ${names[*]} " == *" $wanted "* ]] || fail "no $wanted package in $packages"
done
step "Packages for $arch: ${names[*]}"

# Every cross build the preset names must have left its packages: a Linux one
# the architecture-specific packages of the native build, for its own
# architecture; a Windows one its zip.
cpack_value() { sed -n "s/^set($2 \"\(.*\)\")\$/\1/p" "$1"; }
native_specific=$(for deb in "$packages"/*_"$arch".deb; do dpkg-deb -f "$deb" Package; done | sort)
cross_presets=$(sed -n 's/^CCDSIM_PACKAGE_CROSS_PRESETS:[A-Z]*=//p' "$build/CMakeCache.txt" | tr ';' ' ')
for preset in $cross_presets; do
  config=$build/cross/$preset/CPackConfig.cmake
  [ -f "$config" ] || fail "the preset names the cross build $preset, but $config is missing"
  case $(cpack_value "$config" CPACK_GENERATOR) in
    DEB)
      cross_arch=$(cpack_value "$config" CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
      # Without it cpack would label the cross build's binaries as this machine's.
      [[ -n $cross_arch && $cross_arch != "$arch" ]] ||
        fail "$preset: its packages' architecture is \"$cross_arch\", not a foreign one (no dpkg-architecture?)"
      cross_debs=("$packages"/*_"$cross_arch".deb)
      got=$(for deb in "${cross_debs[@]}"; do dpkg-deb -f "$deb" Package; done | sort)
      [ "$got" = "$native_specific" ] ||
        fail "$preset: packages for $cross_arch are [${got//$'\n'/ }], not [${native_specific//$'\n'/ }] as for $arch"
      echo "  $preset: ${got//$'\n'/ } for $cross_arch"
      ;;
    ZIP)
      zip=$packages/$(cpack_value "$config" CPACK_PACKAGE_FILE_NAME).zip
      [ -f "$zip" ] || fail "$preset: no $(basename "$zip")"
      echo "  $preset: $(basename "$zip")"
      ;;
    *) fail "$preset: no DEB or ZIP generator in $config" ;;
  esac
done

# --- 1. lintian, architectures and layouts ---------------------------------
step "lintian (fails on errors)"
for deb in "$packages"/*.deb; do
  status=0
  out=$(lintian --fail-on error "$deb" 2>&1) || status=$?
  out=$(grep -v 'running with root privileges' <<<"$out" || true)
  [ "$status" -eq 0 ] || { echo "$out" >&2; fail "lintian found errors in $(basename "$deb")"; }
  printf '  %-34s %s\n' "$(basename "$deb")" "${out:-clean}"
done

# What `file` calls each Debian architecture's ELF machine.
elf_machine() {
  case $1 in
    amd64) echo "x86-64" ;;
    arm64) echo "ARM aarch64" ;;
    i386) echo "Intel 80386" ;;
    *) fail "no ELF machine known for architecture $1" ;;
  esac
}
# The emulator's name for each foreign architecture.
uname_machine() {
  case $1 in
    arm64) echo aarch64 ;;
    i386) echo i386 ;;
    *) fail "no emulator known for architecture $1" ;;
  esac
}
# A package's files, without the multiarch folder, so that layouts compare.
layout() { dpkg-deb --contents "$1" | awk '{print $6}' | sed "s|/$2/|/MULTIARCH/|" | sort; }
step "ELF files of each architecture, and the layouts"
for deb in "$packages"/*.deb; do
  deb_arch=$(dpkg-deb -f "$deb" Architecture)
  [ "$deb_arch" = all ] && continue
  dir=$work/contents/$(basename "$deb" .deb)
  mkdir -p "$dir"
  dpkg-deb --extract "$deb" "$dir"
  machine=$(elf_machine "$deb_arch")
  count=0
  while IFS= read -r -d '' f; do
    if file -b "$f" | grep -q '^ELF'; then
      file -b "$f" | grep -q "$machine" || fail "$(basename "$deb"): ${f#"$dir"} is not $machine: $(file -b "$f")"
      names_folder "$(basename "$deb"): ${f#"$dir"}" "$f"
      count=$((count + 1))
    fi
  done < <(find "$dir" -type f -print0)
  [ "$count" -gt 0 ] || fail "$(basename "$deb") has no ELF file"
  printf '  %-34s %d ELF files, all %s\n' "$(basename "$deb")" "$count" "$machine"
  if [ "$deb_arch" != "$arch" ]; then
    name=$(dpkg-deb -f "$deb" Package)
    native=("$packages/${name}_"*"_$arch.deb")
    [ ${#native[@]} -eq 1 ] || fail "no $arch build of $name to compare $(basename "$deb") with"
    diff <(layout "${native[0]}" "$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH)") \
      <(layout "$deb" "$(dpkg-architecture -a "$deb_arch" -q DEB_HOST_MULTIARCH)") ||
      fail "$(basename "$deb") is laid out unlike ${native[0]##*/}"
    echo "  $(basename "$deb") is laid out as its $arch build"
    if [ "$name" = ccdsim ]; then
      # Its ccdhost, emulated, finds its module where the package put it.
      qemu=$(command -v "qemu-$(uname_machine "$deb_arch")") || fail "no qemu-$(uname_machine "$deb_arch") to run $(basename "$deb")'s ccdhost"
      found=$("$qemu" "$dir/usr/bin/ccdhost" describe | sed -n 's/^Module: *//p')
      module=$dir/usr/lib/$(dpkg-architecture -a "$deb_arch" -q DEB_HOST_MULTIARCH)/ccdsim/ccdsim.so
      [ "$found" = "$module" ] || fail "$(basename "$deb"): its ccdhost loaded \"$found\", not $module"
      echo "  its ccdhost describe under $(basename "$qemu") loads ${module#"$dir"}"
    fi
  fi
done

# --- 2. cmake --install against the packages --------------------------------
step "cmake --install lays out the packages' files"
stage=$work/stage
DESTDIR=$stage logged cmake-install cmake --install "$build"
for deb in "${debs[@]}"; do
  dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}'
done | sort >"$work/packaged.txt"
(cd "$stage" && find . ! -type d | sed "s|^\./|/|" | sort) >"$work/installed.txt"
diff "$work/packaged.txt" "$work/installed.txt" ||
  fail "cmake --install (<) and the packages (>) differ"
echo "  the same $(wc -l <"$work/installed.txt") files"
prefix=$(cmake -L -N "$build" | sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p')
found=$("$stage$prefix/bin/ccdhost" describe | sed -n 's/^Module: *//p')
[ "$found" = "$(cd "$stage" && realpath "./$(grep '/ccdsim\.so$' "$work/installed.txt")")" ] ||
  fail "the installed ccdhost loaded $found, not the installed module"
echo "  the installed ccdhost loads $found"

# --- 3. the zips ------------------------------------------------------------
step "Windows zips"
[ ${#zips[@]} -gt 0 ] || fail "no .zip in $packages"
for zip in "${zips[@]}"; do
  top=$(basename "$zip" .zip)
  case $top in
    *-windows-x86_64) pe="PE32+ executable (DLL) (console) x86-64" ;;
    *-windows-i686) pe="PE32 executable (DLL) (console) Intel 80386" ;;
    *) fail "$(basename "$zip"): no architecture in its name" ;;
  esac
  listed=$(unzip -Z1 "$zip" | grep -v '/$' | sed "s|^$top/||" | sort)
  # The programs are there when the Windows build has them.
  wanted=$({
    printf '%s\n' COPYRIGHT.txt README.txt ccdsim.dll ccdsim.expect.json telvo_ccd_plugin.h
    grep -xE '(ccdhost|ccdsim-alpaca)\.exe' <<<"$listed" || true
    # The Alpaca server runs its module in the module host beside it.
    if grep -qx ccdsim-alpaca.exe <<<"$listed"; then echo ccdsim-module-host.exe; fi
  } | sort)
  [ "$listed" = "$wanted" ] || fail "$(basename "$zip") holds:
$listed
instead of:
$wanted"
  dir=$work/unzipped
  unzip -q -o "$zip" -d "$dir"
  file -b "$dir/$top/ccdsim.dll" | grep -qF "$pe" || fail "$top/ccdsim.dll: $(file -b "$dir/$top/ccdsim.dll")"
  while IFS= read -r name; do
    case $name in *.exe | *.dll) names_folder "$top/$name" "$dir/$top/$name" ;; esac
  done <<<"$listed"
  # The how-to lists exactly the programs in the zip.
  for exe in ccdhost.exe ccdsim-alpaca.exe ccdsim-module-host.exe; do
    in_zip=no in_readme=no
    grep -qx "$exe" <<<"$listed" && in_zip=yes
    grep -q "^$exe " "$dir/$top/README.txt" && in_readme=yes
    [ "$in_zip" = "$in_readme" ] || fail "$top: $exe in the zip: $in_zip, in README.txt: $in_readme"
  done
  echo "  $(basename "$zip"): $(tr '\n' ' ' <<<"$listed")"
  if [[ $top == *-windows-x86_64 ]]; then
    if grep -qx ccdhost.exe <<<"$listed"; then
      # Debian's wine64 keeps its programs off PATH.
      wine64=$(PATH=/usr/lib/wine:$PATH command -v wine64) || fail "no wine64 to run $top/ccdhost.exe"
      wineserver=$(PATH=/usr/lib/wine:$PATH command -v wineserver) || fail "no wineserver beside $wine64"
      (cd "$dir/$top" && logged wine "$here/../windows/wine_run.sh" "$work/wine-prefix" "$wine64" ccdhost.exe describe)
      "$here/../windows/wine_stop.sh" "$work/wine-prefix" "$wineserver" >/dev/null 2>&1 || true
      grep -q "^Camera: *Simulator" "$work/wine.log" || fail "ccdhost.exe describe under Wine: $(cat "$work/wine.log")"
      echo "  ccdhost.exe describe under Wine, from the unpacked folder: $(grep '^Module:' "$work/wine.log")"
    else
      echo "  $top has no ccdhost.exe yet: its run under Wine is left out"
    fi
  fi
done

# --- 4. a fresh Debian 12 ---------------------------------------------------
root=$work/chroot
# The machine's own Debian mirror, read from its apt sources (one-line or deb822).
sources() {
  local lists=() deb822=() f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do [ -f "$f" ] && lists+=("$f"); done
  for f in /etc/apt/sources.list.d/*.sources; do [ -f "$f" ] && deb822+=("$f"); done
  cat "${lists[@]}" /dev/null | sed -E 's/\[[^]]*\]//' | awk '$1 == "deb" {print $2, $3}'
  cat "${deb822[@]}" /dev/null |
    awk 'BEGIN { RS = ""; FS = "\n" }
         { types = uris = suites = ""
           for (n = 1; n <= NF; n++) {
             if ($n ~ /^Types:/) types = $n
             if ($n ~ /^URIs:/) { uris = $n; sub(/^URIs: */, "", uris) }
             if ($n ~ /^Suites:/) { suites = $n; sub(/^Suites: */, "", suites) }
           }
           if (types ~ /(^| )deb( |$)/) {
             split(uris, u, " "); ns = split(suites, s, " ")
             for (k = 1; k <= ns; k++) print u[1], s[k]
           } }'
}
mapfile -t bookworm < <(sources | awk '$2 ~ /^bookworm(-updates|-security)?$/' | sort -u -k2,2)
mirror=$(printf '%s\n' "${bookworm[@]}" | awk '$2 == "bookworm" {print $1; exit}')
[ -n "$mirror" ] || fail "no bookworm mirror in /etc/apt/sources.list*"

cleanup() {
  umount "$root/proc" 2>/dev/null || true
}
trap cleanup EXIT

step "A fresh Debian 12 minbase chroot"
start=$SECONDS
if [ -f "$cache" ]; then
  mkdir -p "$root"
  tar -C "$root" -xf "$cache"
  echo "  unpacked from $cache ($((SECONDS - start)) s)"
else
  command -v debootstrap >/dev/null || fail "debootstrap is not installed"
  logged debootstrap debootstrap --variant=minbase bookworm "$root" "$mirror"
  tar -C "$root" -cf "$cache.part" . && mv "$cache.part" "$cache"
  echo "  debootstrap --variant=minbase bookworm ($((SECONDS - start)) s), kept in $cache"
fi
printf 'deb %s main\n' "${bookworm[@]}" >"$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The INDI tools reach the server as localhost.
printf '127.0.0.1 localhost\n::1 localhost\n' >"$root/etc/hosts"
mkdir -p "$root/tmp/ccdsim"
cp "${debs[@]}" "$root/tmp/ccdsim/"
cp "$here/in_chroot.sh" "$root/tmp/ccdsim/"
mount -t proc proc "$root/proc"
in_chroot() { chroot "$root" /bin/bash /tmp/ccdsim/in_chroot.sh "$@"; }

in_chroot install "${names[@]}"
# The INDI server listens on a loopback of its own, apart from the machine's.
unshare --net sh -c 'ip link set lo up && exec "$@"' sh chroot "$root" /bin/bash /tmp/ccdsim/in_chroot.sh run
in_chroot purge "${names[@]}"

umount "$root/proc"
rm -rf --one-file-system "$root"
step "Packages checked"
