"""Creation through a class registry the host may not trust: the error says
the registry was refused and why, not that no class is registered."""

import os
import shutil

import pytest

import popclient
from conftest import PROGID, SAMPLE_CLSID


@pytest.mark.parametrize(
    "folder_mode, file_mode, reason",
    [
        (0o777, 0o600, "other users may write its folder {folder}"),
        (0o770, 0o600, "other users may write its folder {folder}"),
        (0o700, 0o666, "other users may write it"),
    ],
    ids=["world-writable folder", "group-writable folder", "world-writable file"],
)
@pytest.mark.parametrize("name", [PROGID, SAMPLE_CLSID], ids=["by ProgID", "by class identifier"])
def test_a_refused_registry_is_named_as_the_reason(class_registry, tmp_path, monkeypatch, folder_mode, file_mode,
                                                    reason, name):
    folder = tmp_path / "registry"
    folder.mkdir()
    path = folder / "classes.reg"
    shutil.copyfile(class_registry, path)
    os.chmod(path, file_mode)
    os.chmod(folder, folder_mode)
    monkeypatch.setenv("POPCLIENT_CLASS_REGISTRY", str(path))
    try:
        with pytest.raises(popclient.ComError) as refused:
            popclient.Dispatch(name)
    finally:
        os.chmod(folder, 0o700)
    assert refused.value.code == 0x80040150  # the registry cannot be read
    assert refused.value.description == f"the class registry {path} is refused: " + reason.format(folder=folder)
