# Sourced by ./run and ./test: EnsurePackages NAME... installs the Debian packages that are missing,
# with apt-get as root or through sudo, or names them and fails when it cannot.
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
  echo "rangemeter: installing ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2 ||
    { echo "rangemeter: could not install: ${missing[*]}" >&2; return 1; }
}
