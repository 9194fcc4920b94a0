"""cmake --install puts the package where the README says (the prefix's
lib/pythonX.Y/site-packages, unless the prefix holds the interpreter's own
site directory), the installed package creates the installed control, and
it says where it looks for it."""

import os
import re
import site
import subprocess
import sys

import pytest

from servers import child_env

BUILD_DIR = os.environ["POP_TEST_BUILD_DIR"]
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SITE_DIRECTORY = os.path.join(SOURCE_DIR, "python", "site_directory.py")

SCRIPT = """
import popclient, sys
prefix = sys.argv[1]
assert popclient.__file__.startswith(prefix), popclient.__file__
assert popclient.module_directory == prefix + "/lib/popclient", popclient.module_directory
assert popclient.class_registry() == sys.argv[2], popclient.class_registry()
try:
    popclient.Dispatch("Vantrel.PopClientCtrl.1")
except popclient.ComError as e:
    assert sys.argv[2] in e.description, e.description  # where it looked
else:
    raise AssertionError("created before registration")
"""

CREATE = """
import popclient
pop = popclient.Dispatch("Vantrel.PopClientCtrl.1")
print(pop.Timeout, pop.Blocking)
"""


def readme_python_path(prefix):
    """The PYTHONPATH the README's Python section says to set for a prefix."""
    text = open(os.path.join(SOURCE_DIR, "README.md")).read()
    found = re.search(r"^export PYTHONPATH=\$PREFIX(/lib/python3\.X/site-packages)$", text, re.M)
    assert found, "the README does not say what to set for a prefix of one's own"
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    return str(prefix) + found.group(1).replace("python3.X", version)


def test_the_installed_package_is_found_as_the_readme_says(tmp_path):
    prefix = tmp_path / "prefix"
    install = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)], capture_output=True,
                             text=True)
    assert install.returncode == 0, install.stderr
    python_path = readme_python_path(prefix)
    assert f"PYTHONPATH={python_path}" in install.stdout  # the install says what to set, too
    registry = str(tmp_path / "classes.reg")
    env = dict(os.environ, POPCLIENT_CLASS_REGISTRY=registry, PYTHONPATH=python_path)
    run = subprocess.run([sys.executable, "-c", SCRIPT, str(prefix), registry], env=env, capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    subprocess.run([str(prefix / "bin" / "regsvr"), "-s", "POPCLIENTCTRL.DLL"], check=True, env=child_env(env))
    assert str(prefix / "lib") in (tmp_path / "classes.reg").read_text()
    run = subprocess.run([sys.executable, "-c", CREATE], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "60 True\n"


def own_site_prefixes():
    """(prefix, directory under it) for the interpreter's own site directories."""
    found = []
    for directory in site.getsitepackages():
        parts = os.path.realpath(directory).split(os.sep)
        if len(parts) > 3 and parts[-3] == "lib":
            found.append((os.sep.join(parts[:-3]) or os.sep, os.sep.join(parts[-3:])))
    return found


@pytest.mark.parametrize("own", [True, False], ids=["the-interpreters-own-prefix", "a-prefix-of-ones-own"])
def test_where_the_package_goes(tmp_path, own):
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    if own:
        prefixes = own_site_prefixes()
        if not prefixes:
            pytest.skip("this interpreter has no site directory under a lib/ of a prefix")
        prefix, expected = prefixes[0]
    else:
        prefix, expected = str(tmp_path), os.path.join("lib", version, "site-packages")
    run = subprocess.run([sys.executable, SITE_DIRECTORY, prefix], capture_output=True, text=True, check=True)
    assert run.stdout.split("\n")[:2] == [expected, "found" if own else "not-found"]
