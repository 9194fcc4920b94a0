"""Prints where, under the install prefix given, the popclient package goes
(relative to the prefix), then "found" when this interpreter finds it there
without any setting, else "not-found".

A prefix that holds one of the interpreter's own site directories (the
system's, such as /usr/local on Debian) gets that one; any other prefix gets
lib/pythonX.Y/site-packages, the directory a virtual environment at the
prefix, or PYTHONPATH, uses.
"""

import os
import site
import sys


def site_directory(prefix):
    prefix = os.path.realpath(prefix)
    lib = os.path.join(prefix, "lib") + os.sep
    for directory in site.getsitepackages():
        real = os.path.realpath(directory)
        # The prefix's own lib/pythonX[.Y]/..., not a deeper prefix's (/usr/local under /usr).
        if real.startswith(lib) and real.count(os.sep) - lib.count(os.sep) == 1:
            return os.path.relpath(real, prefix), True
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    return os.path.join("lib", version, "site-packages"), False


if __name__ == "__main__":
    directory, found = site_directory(sys.argv[1])
    print(directory)
    print("found" if found else "not-found")
