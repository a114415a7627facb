#!/usr/bin/env bash
# Compares the export and import tables of Kfrasu.dll with the module's fixed lists:
#   exports: exactly 1 fltInfo, 2 fltLoad, 3 fltSave, 4 _KOVRA_Load@0
#   imports: Kvkrnu.dll by ordinal only, exactly 135 137 183 184 185 187 188 216 1402;
#            msvcrt.dll memory functions (by name) at most; no other library.
#   with OBJECT_DIR, the module's objects (*.obj under it, the DLL's only code):
#            they reference nothing but the kernel's nine operations, the
#            msvcrt memory functions and each other; a compiler helper routine
#            (___divdi3, ___udivdi3, ___moddi3, ___umoddi3, ___chkstk_ms, ...)
#            is named. The DLL is linked without libgcc, so such a helper is a
#            link error already; this says which and where.
# Usage: check_tables.sh path/to/Kfrasu.dll [OBJECT_DIR]
set -euo pipefail

dll=${1:?usage: check_tables.sh Kfrasu.dll [OBJECT_DIR]}
objects=${2:-}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
nm=${NM:-i686-w64-mingw32-nm}
[ -f "$dll" ] || { echo "FAIL: $dll does not exist (build the Windows build first)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$objdump" -p "$dll" >"$work/dump"

grep -q 'file format pei-i386' "$work/dump" || { echo "FAIL: $dll is not a 32-bit x86 PE image"; exit 1; }

# ---------------------------------------------------------------- exports
# "ordinal name" for every named export, and "ordinal" for every address slot.
awk '
  /^Export Address Table -- Ordinal Base/ { base = $NF; addr = 1; next }
  /^\[Ordinal\/Name Pointer\] Table/ { addr = 0; names = 1; next }
  addr && /^\t\[ *[0-9]+\] \+base\[ *[0-9]+\]/ {
    s = $0; sub(/^.*\+base\[ */, "", s); sub(/\].*$/, "", s); print "slot " s >"/dev/stderr"; next }
  names && /^\t\[ *[0-9]+\] / {
    s = $0; sub(/^\t\[ */, "", s); idx = s; sub(/\].*$/, "", idx); sub(/^[0-9]+\] /, "", s)
    print (idx + base) " " s; next }
  names && !/^\t/ { names = 0 }
' "$work/dump" >"$work/exports" 2>"$work/slots"

cat >"$work/exports.want" <<'EOF'
1 fltInfo
2 fltLoad
3 fltSave
4 _KOVRA_Load@0
EOF
printf 'slot %s\n' 1 2 3 4 >"$work/slots.want"

status=0
# expect_same LABEL WANT HAVE WHY PASS-TEXT: HAVE must equal WANT line for line.
expect_same() {
  if ! diff -u "$2" "$3" >"$work/diff"; then
    echo "FAIL $1: $4 (--- want, +++ have)"
    cat "$work/diff"
    status=1
  else
    echo "PASS $1: $5"
  fi
}
# expect_none LABEL FILE WHY PASS-TEXT: FILE holds what is not allowed and must be empty.
expect_none() {
  if [ -s "$2" ]; then
    echo "FAIL $1: $3; found:"
    sed 's/^/+ /' "$2"
    status=1
  else
    echo "PASS $1: $4"
  fi
}

sort -n "$work/exports" -o "$work/exports"
expect_same exports "$work/exports.want" "$work/exports" "named export table differs" \
  "$(tr '\n' ' ' <"$work/exports")"
sort -n -k2 "$work/slots" -o "$work/slots"
expect_same "export slots" "$work/slots.want" "$work/slots" "export address table differs" \
  "ordinals 1-4, no unnamed exports"

# ---------------------------------------------------------------- imports
# One line per imported entry: "dll ordinal N" or "dll name NAME".
awk '
  /^The Import Tables/ { on = 1; next }
  /^There is an export table|^The Export Tables|^PE File Base Relocations/ { on = 0 }
  on && /DLL Name:/ { dll = $NF; next }
  on && dll != "" && /^\t[0-9a-f]+\t/ {
    n = split($0, f, /[ \t]+/)
    # f[2] = thunk value, f[3] = hint or ordinal, f[4] = name or <none>
    if (f[4] == "<none>") print dll " ordinal " f[3]; else print dll " name " f[4]
  }
' "$work/dump" >"$work/imports"

[ -s "$work/imports" ] || { echo "FAIL imports: no import table found"; exit 1; }

grep '^Kvkrnu.dll ' "$work/imports" | sort -k3,3n >"$work/kernel" || true
printf 'Kvkrnu.dll ordinal %s\n' 135 137 183 184 185 187 188 216 1402 >"$work/kernel.want"
expect_same "Kvkrnu.dll imports" "$work/kernel.want" "$work/kernel" \
  "not exactly the nine kernel ordinals, by ordinal" "ordinals $(awk '{print $3}' "$work/kernel" | tr '\n' ' ')"

grep '^msvcrt.dll ' "$work/imports" | sort >"$work/crt" || true
grep -v -E '^msvcrt.dll name (memchr|memcmp|memcpy|memmove|memset)$' "$work/crt" >"$work/crt.bad" || true
expect_none "msvcrt.dll imports" "$work/crt.bad" \
  "only memchr memcmp memcpy memmove memset (by name) are allowed" "$(awk '{print $3}' "$work/crt" | tr '\n' ' ')"

grep -v -E '^(Kvkrnu|msvcrt)\.dll ' "$work/imports" >"$work/other" || true
expect_none "other imports" "$work/other" "only Kvkrnu.dll and msvcrt.dll may be imported" none

# ---------------------------------------------------------------- object references
if [ -n "$objects" ]; then
  find "$objects" -name '*.obj' | sort >"$work/objects"
  if [ ! -s "$work/objects" ]; then
    echo "FAIL object references: no *.obj under $objects"
    status=1
  else
    : >"$work/defined"
    : >"$work/undefined"
    while IFS= read -r obj; do
      "$nm" --defined-only "$obj" | awk 'NF == 3 { print $3 }' >>"$work/defined"
      "$nm" -u "$obj" | awk -v o="$(basename "$obj")" '{ print $NF " " o }' >>"$work/undefined"
    done <"$work/objects"
    sort -u "$work/defined" -o "$work/defined"
    # What the objects take from outside: the kernel's nine operations, the
    # memory functions; anything else (a compiler helper above all) is named.
    awk 'NR == FNR { have[$1] = 1; next } !($1 in have)' "$work/defined" "$work/undefined" |
      grep -v -E '^(_kv(OpenFile@12|CloseFile@4|ReadFile@12|WriteFile@12|SeekFile@16|Allocate@16|Release@12|SetPalette@12|OnModuleLoad@4)|_(memchr|memcmp|memcpy|memmove|memset)) ' \
      >"$work/foreign" || true
    expect_none "object references" "$work/foreign" \
      "the module's objects reference a routine that is neither the kernel's nor msvcrt's memory functions" \
      "$(wc -l <"$work/objects") objects: kernel operations and memory functions only"
  fi
fi

# ---------------------------------------------------------------- entry point
entry=$(awk '/^AddressOfEntryPoint/ { print $2 }' "$work/dump")
if [ -z "$entry" ] || [ $((16#$entry)) -eq 0 ]; then
  echo "FAIL entry point: have ${entry:-none}, want a nonzero entry (rasDllEntry)"
  status=1
else
  echo "PASS entry point: RVA 0x$entry"
fi

exit $status
