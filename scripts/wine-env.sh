# Sourced by the scripts that run Windows binaries under Wine. Needs bash only.

# start_wine ARCH PREFIX: installs Wine for ARCH (i686 or x86_64) when missing, picks
# Debian's loader and server for it (the wine and wineserver wrappers on PATH prefer the
# 32-bit ones whenever they are installed), sets a headless environment with its own prefix,
# starts one persistent server and warms the prefix up, so later programs do not each pay
# Wine's start-up. Sets `wine` and `wineserver`; stop_wine ends the server it started.
start_wine() {
  local arch=$1 packages p sudo="" missing=()
  case "$arch" in
    i686) packages=(wine wine32:i386) wine=/usr/lib/wine/wine wineserver=/usr/lib/wine/wineserver32 ;;
    x86_64) packages=(wine wine64) wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver64 ;;
    *) echo "unknown architecture: $arch (i686 or x86_64)" >&2; return 2 ;;
  esac
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    if [ "$arch" = i686 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
      $sudo dpkg --add-architecture i386
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  if ! "$wineserver" --version >/dev/null 2>&1; then
    echo "$wineserver does not run here (a 32-bit program on a kernel without 32-bit support?);" \
      "the x86_64 build (--arch x86_64) tests the same sources" >&2
    return 1
  fi
  export WINEPREFIX=$2
  # The server changes into the prefix, so a fresh one must exist before it starts.
  mkdir -p "$WINEPREFIX"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installs in a fresh prefix
  unset DISPLAY
  # A server already running for the prefix (status 2) is used and left running.
  local server_rc=0
  wine_started_server=0
  "$wineserver" -p || server_rc=$?
  if [ "$server_rc" -eq 0 ]; then
    wine_started_server=1
  elif [ "$server_rc" -ne 2 ]; then
    return "$server_rc"
  fi
  "$wine" cmd /c exit 0
}

stop_wine() {
  if [ "${wine_started_server:-0}" -eq 1 ]; then
    "$wineserver" -k 2>/dev/null || true
    wine_started_server=0
  fi
}

# The Windows form of a Linux path (Wine's drive Z: is the Linux root).
windows_path() {
  local p=$1
  printf 'Z:%s\n' "${p//\//\\}"
}
