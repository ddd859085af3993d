# Sourced by the scripts that run Windows binaries under Wine. Needs bash only.

# start_wine ARCH PREFIX: picks Debian's loader and server for ARCH (i686 or x86_64; the
# wine and wineserver wrappers on PATH prefer the 32-bit ones whenever they are installed),
# sets a headless environment with its own prefix, starts one persistent server and warms the
# prefix up, so later programs do not each pay Wine's start-up. Sets `wine` and `wineserver`.
start_wine() {
  local arch=$1
  case "$arch" in
    i686) wine=/usr/lib/wine/wine wineserver=/usr/lib/wine/wineserver32 ;;
    x86_64) wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver64 ;;
    *) echo "unknown architecture: $arch (i686 or x86_64)" >&2; return 2 ;;
  esac
  export WINEPREFIX=$2
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installs in a fresh prefix
  unset DISPLAY
  # A server already running for this prefix refuses to start a second one: that is fine.
  "$wineserver" -p 2>/dev/null || true
  "$wine" cmd /c exit 0
}

stop_wine() {
  [ -n "${wineserver:-}" ] && "$wineserver" -k 2>/dev/null || true
}

# The Windows form of a Linux path (Wine's drive Z: is the Linux root).
windows_path() {
  local p=$1
  printf 'Z:%s\n' "${p//\//\\}"
}
