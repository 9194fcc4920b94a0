"""cmake --install puts the package where the machine's Python finds it under
the prefix, and the installed package creates the installed control."""

import os
import subprocess
import sys

from servers import child_env

BUILD_DIR = os.environ["POP_TEST_BUILD_DIR"]
PACKAGE_DIR = os.environ["POP_PYTHON_INSTALL_DIR"]

SCRIPT = """
import popclient, sys
assert popclient.__file__.startswith(sys.argv[1]), popclient.__file__
pop = popclient.Dispatch("Vantrel.PopClientCtrl.1")
print(pop.Timeout, pop.Blocking)
"""


def test_the_installed_package_creates_the_installed_control(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)], check=True, capture_output=True)
    packages = prefix / PACKAGE_DIR
    assert (packages / "popclient" / "__init__.py").exists()
    env = dict(os.environ, POPCLIENT_CLASS_REGISTRY=str(tmp_path / "classes.reg"), PYTHONPATH=str(packages))
    subprocess.run([str(prefix / "bin" / "regsvr"), "-s", "POPCLIENTCTRL.DLL"], check=True,
                   env=child_env(env))
    assert str(prefix / "lib") in (tmp_path / "classes.reg").read_text()
    run = subprocess.run([sys.executable, "-c", SCRIPT, str(prefix)], env=env, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "60 True\n"
