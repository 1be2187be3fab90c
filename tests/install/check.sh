#!/usr/bin/env bash
# Installs this build into a temporary prefix and packs it as a Debian
# package, then runs the program from each place: --version, and a chat whose
# code block is coloured by the highlighting module found beside the program.
# Usage: check.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "install check: $*" >&2; exit 1; }

# The program in bin says the version, and its chat colours code with the
# module under lib/navri of the same tree (the dynamic loader's own log says
# which file it opened).
check_tree() {
  local bin=$1 lib=$2
  [[ -x $bin/navri ]] || fail "no $bin/navri"
  [[ -f $lib/navri/libnavri_highlight.so ]] || fail "no $lib/navri/libnavri_highlight.so"
  local banner
  banner=$("$bin/navri" --version 2>&1) || fail "$bin/navri --version failed: $banner"
  grep -q -- "$version" <<<"$banner" || fail "$bin/navri --version does not show $version: $banner"
  mkdir -p "$tmp/ld"
  rm -f "$tmp/ld/"*
  NAVRI_BINARY_DIR=$bin LD_DEBUG=files LD_DEBUG_OUTPUT=$tmp/ld/trace \
    "$build/tests/test_tui" --gtest_filter=TerminalTest.CodeBlockInColour --gtest_brief=1 >"$tmp/tui.log" 2>&1 ||
    { cat "$tmp/tui.log" >&2; fail "the chat of $bin/navri shows no coloured code"; }
  grep -q "GTEST_SKIP\|SKIPPED" "$tmp/tui.log" && { cat "$tmp/tui.log" >&2; fail "the chat check was skipped"; }
  grep -lq "file=$lib/navri/libnavri_highlight.so" "$tmp/ld/"trace.* ||
    fail "$bin/navri did not open $lib/navri/libnavri_highlight.so"
}

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
check_tree "$tmp/prefix/bin" "$tmp/prefix/lib"

(cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb=$tmp/pkg/navri_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no $(basename "$deb") in: $(ls "$tmp/pkg")"
info=$(dpkg-deb --info "$deb")
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
recommends=$(sed -n 's/^ Recommends: //p' <<<"$info")
for lib in libcurl4 libsqlite3-0 libsource-highlight4v5 libsource-highlight-common; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
for p in libpq5 ripgrep; do
  grep -q "\b$p\b" <<<"$recommends" || fail "Recommends lacks $p: $recommends"
done
dpkg -x "$deb" "$tmp/root"
check_tree "$tmp/root/usr/bin" "$tmp/root/usr/lib"
echo "install check: ok ($(basename "$deb"))"
