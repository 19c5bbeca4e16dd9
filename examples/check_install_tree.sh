#!/bin/sh
# Installs the build into a temporary prefix and checks what arrived: every file
# the installation reports lies below the prefix, the programs and libraries are
# stripped unless the build is a debug build, and the interpreter the package is
# built for imports vorlix.core from the prefix alone.
#   check_install_tree.sh <build dir> <build type> <python> <package folder below the prefix>
set -eu
build=$1
build_type=$2
python=$3
package_dir=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"

# "-- Installing: PATH", "-- Up-to-date: PATH", "-- Set runtime path of "PATH" ..."
sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/install.log" > "$work/installed"
[ -s "$work/installed" ] || { echo "the installation reported no files" >&2; cat "$work/install.log" >&2; exit 1; }
echo "installed:"
sed "s|^$prefix/|  |" "$work/installed"
status=0
while IFS= read -r path; do
  case "$path" in
    "$prefix"/*) [ -e "$path" ] || { echo "reported but missing: $path" >&2; status=1; } ;;
    *) echo "installed outside the prefix: $path" >&2; status=1 ;;
  esac
done < "$work/installed"
[ "$status" -eq 0 ] || exit 1

if [ "$build_type" != Debug ]; then
  while IFS= read -r path; do
    [ -f "$path" ] && [ ! -L "$path" ] || continue
    head -c 4 "$path" | grep -q "ELF" || continue
    if readelf -S -W "$path" | grep -q -E ' \.(symtab|debug_info) '; then
      echo "not stripped: $path" >&2
      status=1
    fi
  done < "$work/installed"
  [ "$status" -eq 0 ] || exit 1
fi

where=$(cd / && PYTHONPATH="$prefix/$package_dir" PYTHONNOUSERSITE=1 PYTHONDONTWRITEBYTECODE=1 \
  "$python" -c 'import vorlix.core; print(vorlix.core.__file__)')
case "$where" in
  "$prefix/$package_dir"/vorlix/*) echo "vorlix.core imported from ${where#"$prefix"/}" ;;
  *) echo "vorlix.core came from $where, not from the prefix" >&2; exit 1 ;;
esac
