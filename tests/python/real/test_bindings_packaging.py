"""The installed layout: the extension at the top level, its stub package beside it,
the project's libndi.so.4 in kestrelvid.libs, found through DT_RUNPATH so
that a library path set by the user (the vendor's runtime) wins."""

import pathlib
import shutil
import subprocess

import pytest

import kestrelvid

EXTENSION = pathlib.Path(kestrelvid.__file__)


def _loaded_libndi(run_python, env=None):
    result = run_python("""
        import kestrelvid
        with open("/proc/self/maps") as maps:
            paths = {line.split()[-1] for line in maps if line.rstrip().endswith("libndi.so.4")}
        print(*sorted(paths), sep="\\n")
    """, env=env)
    return result.stdout.split()


def test_layout_beside_the_extension():
    assert EXTENSION.parent.joinpath("kestrelvid-stubs", "__init__.pyi").is_file()
    assert EXTENSION.parent.joinpath("kestrelvid.libs", "libndi.so.4").is_file()


def test_library_found_through_runpath():
    readelf = shutil.which("readelf")
    if not readelf:
        pytest.skip("readelf is not installed")
    dynamic = subprocess.run([readelf, "-d", str(EXTENSION)], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    assert "(NEEDED)             Shared library: [libndi.so.4]" in dynamic
    assert "(RUNPATH)            Library runpath: [$ORIGIN/kestrelvid.libs]" in dynamic
    assert "(RPATH)" not in dynamic


def test_bundled_library_is_loaded(run_python):
    bundled = EXTENSION.parent.joinpath("kestrelvid.libs", "libndi.so.4").resolve()
    assert _loaded_libndi(run_python, env={"LD_LIBRARY_PATH": None}) == [str(bundled)]


def test_library_path_of_the_user_wins(run_python, build_dir):
    # The double stands in for another runtime with the same soname.
    folder = build_dir / "tests" / "double"
    if not folder.joinpath("libndi.so.4").exists():
        pytest.skip(f"no library to put first on the path: {folder} has no libndi.so.4")
    expected = folder.joinpath("libndi.so.4").resolve()
    assert _loaded_libndi(run_python, env={"LD_LIBRARY_PATH": str(folder)}) == [str(expected)]
