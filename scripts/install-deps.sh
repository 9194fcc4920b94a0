# Installs the Debian packages the build and the tests need, when missing and
# when run as root. Sourced by the other scripts (which call pop_install_deps)
# or run on its own. Every failure says what failed and returns non-zero.
#
# POP_POLICY_RC names the service policy file (the tests point it elsewhere).
pop_packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl dovecot-pop3d curl mpop time clang libclang-rt-14-dev python3-dev python3-pytest nlohmann-json3-dev)

pop_install_deps() {
  local policy=${POP_POLICY_RC:-/usr/sbin/policy-rc.d}
  local missing=() package
  for package in "${pop_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  if [ "$(id -u)" != 0 ]; then
    echo "install-deps: missing packages (run as root to install them): ${missing[*]}" >&2
    return 0
  fi
  echo "install-deps: installing ${missing[*]}"
  # Install the POP3 server without starting the system's own service; a
  # policy file already there is the machine's and stays as it is.
  local policy_added=no
  if [ ! -e "$policy" ]; then
    if ! printf '#!/bin/sh\nexit 101\n' > "$policy" || ! chmod +x "$policy"; then
      echo "install-deps: cannot write $policy" >&2
      return 1
    fi
    policy_added=yes
  fi
  local status=0
  if ! apt-get update -q >/dev/null; then
    echo "install-deps: apt-get update failed" >&2
    status=1
  elif ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null; then
    echo "install-deps: apt-get install failed for: ${missing[*]}" >&2
    status=1
  fi
  if [ "$policy_added" = yes ]; then
    rm -f "$policy"
  fi
  return "$status"
}

# Run directly rather than sourced: install and report.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  pop_install_deps
fi
