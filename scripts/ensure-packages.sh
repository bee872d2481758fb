# shellcheck shell=bash
# Sourced by ./run and ./test: EnsurePackages WORD... installs the Debian packages that are
# missing, each word a package or a choice as scripts/packages.list writes them, with apt-get as
# root or through sudo, or names them and fails when it cannot. It prints one line for each
# install; apt-get's own output goes to build/apt-get.log.
# shellcheck source=scripts/packages.sh
. "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

# Installed WORD: succeeds when one of the word's packages is installed.
Installed() {
  local word=${1%\?} choices choice
  IFS='|' read -r -a choices <<<"$word"
  for choice in "${choices[@]}"; do
    dpkg-query -W -f='${Status}' "$choice" 2>/dev/null | grep -q 'install ok installed' && return 0
  done
  return 1
}

EnsurePackages() {
  local missing=() word
  for word in "$@"; do
    Installed "$word" || missing+=("$word")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  # apt's lists may be there (an installed system) or not yet (a fresh root or container): where
  # they are, what apt does not offer is left out before deciding to install anything.
  if apt-cache show --no-all-versions dpkg >/dev/null 2>&1; then
    mapfile -t missing < <(OfferedPackages "${missing[@]}")
    [ ${#missing[@]} -eq 0 ] && return 0
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "rangemeter: please install these Debian packages: ${missing[*]%\?}" >&2
      return 1
    fi
  fi
  mkdir -p build
  local log="$PWD/build/apt-get.log"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >>"$log" 2>&1 </dev/null ||
    { echo "rangemeter: could not update apt's lists; apt-get's output is in $log" >&2; return 1; }
  mapfile -t missing < <(OfferedPackages "${missing[@]}")
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "rangemeter: installing ${missing[*]} (apt-get's output in $log)" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >>"$log" 2>&1 </dev/null ||
    { echo "rangemeter: could not install ${missing[*]}; apt-get's output is in $log" >&2; return 1; }
}
