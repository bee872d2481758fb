# shellcheck shell=bash
# Sourced by ./run and ./test: EnsurePackages NAME... installs the Debian packages that are missing,
# with apt-get as root or through sudo, or names them and fails when it cannot. It prints one line
# for each install; apt-get's own output goes to build/apt-get.log.
EnsurePackages() {
  local missing=() name
  for name in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$name")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "rangemeter: please install these Debian packages: ${missing[*]}" >&2
      return 1
    fi
  fi
  mkdir -p build
  local log="$PWD/build/apt-get.log"
  echo "rangemeter: installing ${missing[*]} (apt-get's output in $log)" >&2
  { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      "${missing[@]}"; } >>"$log" 2>&1 </dev/null ||
    { echo "rangemeter: could not install ${missing[*]}; apt-get's output is in $log" >&2; return 1; }
}
