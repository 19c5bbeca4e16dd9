#!/bin/sh
# Installs the build into a temporary prefix, builds the C example against the
# installed header and library through pkg-config alone, and runs it against the
# simulated data server.
#   check_c_install.sh <build dir> <example source> <vorlix-simserver>
set -eu
build=$1
source=$2
server=$3
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"

pc=$(find "$work/prefix" -name vorlix.pc)
[ -n "$pc" ] || { echo "vorlix.pc was not installed" >&2; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
flags=$(pkg-config --cflags --libs vorlix)
gcc -std=c99 -Wall -Werror "$source" $flags -o "$work/qzapi-example"

libdir=$(pkg-config --variable=libdir vorlix)
LD_LIBRARY_PATH="$libdir" "$here/with_simserver.sh" "$server" "$work/qzapi-example"
