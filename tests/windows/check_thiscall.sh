#!/bin/sh
# 32-bit x86 only: checks from the disassembly that each interface operation of
# the module's camera class is thiscall, the convention of MSVC hosts: the
# callee pops exactly its arguments (`this` comes in ECX, so it is not among
# them). A cdecl method would pop nothing, a stdcall one 4 bytes more.
# Usage: check_thiscall.sh OBJDUMP DLL INTERFACE_HEADER
objdump=$1
dll=$2
header=$3
"$objdump" -d --no-show-raw-insn "$dll" > "$dll.disassembly" || exit 2
exec awk '
# Stack bytes of the parameters in an Itanium-mangled parameter list. The
# interface passes no struct by value, so every substitution is a pointer.
function skip_type(p,   c, n) {
  c = substr(p, 1, 1)
  if (c ~ /[0-9]/) { match(p, /^[0-9]+/); n = substr(p, 1, RLENGTH) + 0; return substr(p, RLENGTH + 1 + n) }
  if (c == "S") return substr(p, index(p, "_") + 1)
  return substr(p, 2)
}
function argument_bytes(p,   c, total) {
  total = 0
  while (length(p) > 0) {
    c = substr(p, 1, 1)
    if (c == "v") { p = substr(p, 2) }
    else if (c == "P") { total += 4; p = substr(p, 2); if (substr(p, 1, 1) == "K") p = substr(p, 2); p = skip_type(p) }
    else if (c == "S") { total += 4; p = substr(p, index(p, "_") + 1) }
    else if (c ~ /[ijstlm]/) { total += 4; p = substr(p, 2) }
    else if (c ~ /[dxy]/) { total += 8; p = substr(p, 2) }
    else return -1
  }
  return total
}
function hex(s,   i, v) {
  v = 0
  for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
  return v
}
# First file: the operation names declared in the interface.
FNR == NR {
  if (match($0, /virtual [^(~]* [A-Za-z0-9_]+\(/)) {
    decl = substr($0, RSTART, RLENGTH - 1); sub(/.* /, "", decl); wanted[decl] = 1; wanted_count++
  }
  next
}
/^[0-9a-f]+ <.*>:$/ {
  operation = ""
  if (match($0, /CSimulatorPlugIn[0-9]+[A-Za-z0-9_]+E/)) {
    rest = substr($0, RSTART + length("CSimulatorPlugIn"))
    match(rest, /^[0-9]+/); n = substr(rest, 1, RLENGTH) + 0
    name = substr(rest, RLENGTH + 1, n)
    if (name in wanted) {
      params = substr(rest, RLENGTH + 1 + n + 1); sub(/>:$/, "", params)
      operation = name; expected[name] = argument_bytes(params); found[name] = 1
    }
  }
  next
}
operation != "" && ($2 == "ret" || ($2 ~ /^repz?$/ && $3 == "ret")) {
  operand = ($2 == "ret") ? $3 : $4
  popped = (operand ~ /^\$0x/) ? hex(substr(operand, 4)) : 0
  if (popped != expected[operation]) {
    printf "%s pops %d bytes, thiscall pops %d\n", operation, popped, expected[operation]; bad++
  }
  checked[operation] = 1
}
END {
  for (name in wanted) if (!(name in checked)) { printf "no return of %s found\n", name; bad++ }
  if (bad) exit 1
  printf "%d operations pop exactly their arguments, as thiscall does\n", wanted_count
}' "$header" "$dll.disassembly"
