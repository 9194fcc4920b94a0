"""Shared set-up for the Python host's tests: where the build put things,
and objects of the sample class made straight from its module."""

import gc
import os
import shutil
import subprocess
import tempfile

import pytest

import popclient
from servers import Certificates, child_env

BIN_DIR = os.environ["POP_TEST_BIN_DIR"]
MODULE_DIR = os.environ["POP_TEST_MODULE_DIR"]
SAMPLE_MODULE = os.path.join(MODULE_DIR, "libsampleobj.so")
SAMPLE_CLSID = "{6E1F3C20-52A4-4B7E-9A10-3D55217C8001}"
SAMPLE_PROGID = "Sample.Object.1"
CONTROL_MODULE = os.path.join(BIN_DIR, "libpopclientctrl.so")
PROGID = "Vantrel.PopClientCtrl.1"


def control_can_unload():
    return popclient._popclient._can_unload_now(CONTROL_MODULE)


def sample_can_unload():
    return popclient._popclient._can_unload_now(SAMPLE_MODULE)


@pytest.fixture
def make_sample():
    """Makes sample objects; every one of them is gone when the test ends."""

    def make(handler_class=None):
        obj = popclient.Dispatch(SAMPLE_PROGID)
        return obj if handler_class is None else popclient._with_events(obj, handler_class)

    yield make
    gc.collect()  # frames a caught exception kept
    assert sample_can_unload(), "a sample object outlived its test"


@pytest.fixture(scope="session", autouse=True)
def class_registry():
    """A class registry of the run's own, with the built control registered
    as a person registers the installed one, and the sample class (which
    has no self-registration) written in by hand."""
    directory = tempfile.mkdtemp(prefix="popclient-registry-")
    path = os.path.join(directory, "classes.reg")
    os.environ["POPCLIENT_CLASS_REGISTRY"] = path
    subprocess.run([os.path.join(BIN_DIR, "regsvr"), "-s", CONTROL_MODULE], check=True,
                   env=child_env())
    with open(path, "a") as registry:
        registry.write(f"[CLSID\\{SAMPLE_CLSID}\\InprocServer32]\n@={os.path.abspath(SAMPLE_MODULE)}\n"
                       f"[{SAMPLE_PROGID}\\CLSID]\n@={SAMPLE_CLSID}\n")
    yield path
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture(scope="module")
def certificates():
    """A test CA and a server certificate it signed, for a module's TLS servers."""
    made = Certificates()
    yield made
    made.remove()
