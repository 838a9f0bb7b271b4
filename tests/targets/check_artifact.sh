#!/usr/bin/env bash
# Checks a bridge built for its target machine the way it is shipped, with the
# target's own binutils:
#   - the file is a shared library for the target's processor,
#   - it exports exactly the native methods that the Java class declares (under
#     their unmangled, undecorated JNI names) and nothing else,
#   - the libraries it needs (ELF NEEDED, PE import table) are the allowed ones,
#     and the required ones are among them,
#   - nothing writes into its code at load time (ELF: no text relocations; PE: no
#     base relocation in code outside the linker's constructor tables), and its
#     stack and data are not executable (ELF: GNU_STACK without X; PE: NX compatible).
#
# check_artifact.sh --binutils <prefix> --format elf|pe --machine <name>
#                   --java <declaring .java> --count <n> [--soname <name>]
#                   --allowed '<regex of library names>' [--required '<names>'] <library>
set -uo pipefail

binutils="" format="" machine="" java="" count="" soname="" allowed="" required=""
while [ $# -gt 1 ]; do
  case $1 in
    --binutils) binutils=$2 ;;
    --format) format=$2 ;;
    --machine) machine=$2 ;;
    --java) java=$2 ;;
    --count) count=$2 ;;
    --soname) soname=$2 ;;
    --allowed) allowed=$2 ;;
    --required) required=$2 ;;
    *) echo "check_artifact.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
lib=${1:?usage: check_artifact.sh [options] <library>}
[ -n "$format" ] && [ -n "$machine" ] && [ -n "$java" ] && [ -n "$count" ] && [ -n "$allowed" ] || {
  echo "check_artifact.sh: --format, --machine, --java, --count and --allowed are required" >&2
  exit 2
}

passed=0 failed=0
check() {  # check <what> <status of the test: 0 passes>
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); echo "PASS $1"; else failed=$((failed + 1)); echo "FAIL $1"; fi
}
tool() { "${binutils}$1" "${@:2}"; }

# JNI names of the class's native methods: Java_ + package and class with dots as
# underscores + _ + method. Our method names hold no characters that JNI escapes.
expected_exports() {
  local package class
  package=$(sed -n 's/^package \([A-Za-z0-9_.]*\);.*/\1/p' "$java")
  class=$(basename "$java" .java)
  sed -nE 's/^[[:space:]]*([a-z]+[[:space:]]+)*native[[:space:]]+[][A-Za-z0-9_.<>]+[[:space:]]+([A-Za-z0-9]+)[[:space:]]*\(.*/\2/p' "$java" |
    sed "s/^/Java_${package//./_}_${class}_/" | sort
}

expected=$(expected_exports)
[ "$(grep -c . <<<"$expected")" -eq "$count" ]
check "$(basename "$java") declares $count native methods" $?

compare_exports() {
  local exported=$1
  if [ "$exported" = "$expected" ]; then return 0; fi
  diff <(echo "$expected") <(echo "$exported") | sed -n 's/^</  missing: /p; s/^>/  extra:   /p'
  return 1
}

compare_libraries() {  # compare_libraries <kind> <names, one a line>
  local kind=$1 names=$2 status=0 name
  [ -n "$names" ] || { echo "  no $kind read"; return 1; }
  while read -r name; do
    [[ $name =~ $allowed ]] || { echo "  $name is not allowed"; status=1; }
  done <<<"$names"
  for name in $required; do
    grep -qixF "$name" <<<"$names" || { echo "  $name is not among the $kind"; status=1; }
  done
  echo "  $kind: $(echo $names)"
  return $status
}

check_elf() {
  local header dynamic segments
  header=$(tool readelf -hW "$lib")
  dynamic=$(tool readelf -dW "$lib")
  segments=$(tool readelf -lW "$lib")

  grep -Eq "Class:[[:space:]]+ELF64" <<<"$header" && grep -Eq "Type:[[:space:]]+DYN" <<<"$header" &&
    grep -Eq "Machine:[[:space:]]+$machine\$" <<<"$header"
  check "64-bit shared object for $machine" $?

  compare_exports "$(tool nm -D --defined-only "$lib" | awk '{ print $NF }' | sort)"
  check "exports exactly the $count native methods" $?

  compare_libraries "needed libraries" "$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")"
  check "needs only the allowed libraries" $?

  if [ -n "$soname" ]; then
    grep -q "(SONAME).*\[$soname\]" <<<"$dynamic"
    check "shared-object name $soname" $?
  fi

  ! grep -Eq '\(TEXTREL\)|FLAGS.*TEXTREL' <<<"$dynamic"
  check "no text relocations" $?

  grep -Eq 'GNU_STACK.* RW +0x' <<<"$segments"
  check "stack not executable" $?
}

check_pe() {
  local private sections symbols
  private=$(tool objdump -p "$lib")
  sections=$(tool objdump -hw "$lib")
  symbols=$(tool objdump -t "$lib")

  grep -q "file format pei-x86-64" <<<"$private" && grep -q "(PE32+)" <<<"$private" &&
    grep -qx $'\tDLL' <<<"$private" && tool objdump -f "$lib" | grep -q "architecture: $machine,"
  check "PE32+ DLL for $machine" $?

  # The export name table lists each exported name as "[ordinal] name".
  compare_exports "$(awk '/\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
                         table && /^\t\[ *[0-9]+\]/ { print $NF; next }
                         table { table = 0 }' <<<"$private" | sort)"
  check "exports exactly the $count native methods, undecorated" $?

  compare_libraries "imported DLLs" "$(sed -n 's/^\tDLL Name: //p' <<<"$private")"
  check "imports only from the allowed DLLs" $?

  local characteristics
  characteristics=$(sed -n 's/^DllCharacteristics[[:space:]]*\([0-9a-fA-F]*\)$/\1/p' <<<"$private")
  [ -n "$characteristics" ] && (((16#$characteristics & 0x100) != 0))
  check "NX compatible (data and stack not executable)" $?

  code_relocations "$private" "$sections" "$symbols"
  check "no base relocation in code but the constructor tables" $?
}

# Base relocations are the loader's fixes when it moves a DLL; in code they would
# make it write to those pages. mingw-w64's linker places the constructor and
# destructor tables (pointers: __CTOR_LIST__ up to the end of .text) in .text, so
# those, and only those, are expected there.
code_relocations() {
  local private=$1 sections=$2 symbols=$3
  local image_base ranges="" tables_start="" tables_end="" rva start end bad=0
  image_base=$((16#$(sed -n 's/^ImageBase[[:space:]]*\([0-9a-fA-F]*\)$/\1/p' <<<"$private")))
  local idx name size vma flags text_index="" text_start=""
  while read -r idx name size vma _ _ _ flags; do
    [[ $flags == *CODE* ]] || continue
    start=$((16#$vma - image_base))
    ranges+="$start $((start + 16#$size))"$'\n'
    if [ "$name" = .text ]; then text_index=$((idx + 1)) tables_end=$((start + 16#$size)) text_start=$start; fi
  done < <(grep -E '^ *[0-9]+ ' <<<"$sections")
  [ -n "$ranges" ] || { echo "  no code section found"; return 1; }
  local offset
  offset=$(sed -n "s/.*(sec *$text_index).* 0x\([0-9a-f]*\) __CTOR_LIST__\$/\1/p" <<<"$symbols")
  [ -z "$offset" ] || tables_start=$((text_start + 16#$offset))

  local count=0
  while read -r rva; do
    rva=$((16#$rva))
    while read -r start end; do
      [ -n "$start" ] && [ "$rva" -ge "$start" ] && [ "$rva" -lt "$end" ] || continue
      count=$((count + 1))
      if [ -z "$tables_start" ] || [ "$rva" -lt "$tables_start" ] || [ "$rva" -ge "$tables_end" ]; then
        bad=$((bad + 1))
        [ "$bad" -gt 5 ] || printf '  base relocation in code at 0x%x\n' "$rva"
      fi
    done <<<"$ranges"
  done < <(sed -n 's/^\treloc .*\[\([0-9a-fA-F]*\)\] DIR64$/\1/p' <<<"$private")
  echo "  base relocations in code: $count, all in the constructor tables: $([ "$bad" -eq 0 ] && echo yes || echo "no, $bad outside")"
  [ "$bad" -eq 0 ]
}

case $format in
  elf) check_elf ;;
  pe) check_pe ;;
  *) echo "check_artifact.sh: unknown format $format" >&2; exit 2 ;;
esac

echo "$(basename "$lib"): $passed passed, $failed failed"
[ "$failed" -eq 0 ]
