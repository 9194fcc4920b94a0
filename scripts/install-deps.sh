# Installs the Debian packages the build and the tests need, when missing and
# when run as root. Sourced by the other scripts.
pop_packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl dovecot-pop3d curl)
pop_missing=()
for package in "${pop_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || pop_missing+=("$package")
done
if [ ${#pop_missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "installing: ${pop_missing[*]}"
    # Install the POP3 server without starting the system's own service.
    policy_added=no
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
      chmod +x /usr/sbin/policy-rc.d
      policy_added=yes
    fi
    apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${pop_missing[@]}" >/dev/null
    [ "$policy_added" = yes ] && rm -f /usr/sbin/policy-rc.d
  else
    echo "missing packages (run as root to install them): ${pop_missing[*]}" >&2
  fi
fi
