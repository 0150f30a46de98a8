"""Checks that a wheel or an sdist carries the project's licence and the
notices of the libraries linked into libndi.so.4, byte for byte as in the
checkout, and that its metadata names the licence.

    python tests/wheel/notices.py DIST_FILE...
"""

import pathlib
import sys
import tarfile
import zipfile

REPO = pathlib.Path(__file__).resolve().parents[2]
LICENCE = "Apache-2.0"
# libjpeg-turbo, zlib and OpenH264 are linked in statically (codec/CMakeLists.txt).
NOTICES = ["LICENSE", "licenses/libjpeg-turbo.txt", "licenses/openh264.txt", "licenses/zlib.txt"]


def members(path):
    """{name inside the archive's top folder: bytes} of a wheel or an sdist."""
    if path.suffix == ".whl":
        with zipfile.ZipFile(path) as wheel:
            dist_info = next(n.split("/")[0] for n in wheel.namelist() if n.split("/")[0].endswith(".dist-info"))
            files = {n[len(dist_info) + len("/licenses/"):]: wheel.read(n)
                     for n in wheel.namelist() if n.startswith(dist_info + "/licenses/")}
            return files, wheel.read(dist_info + "/METADATA").decode()
    with tarfile.open(path) as sdist:
        top = sdist.getnames()[0].split("/")[0]
        files = {m.name[len(top) + 1:]: sdist.extractfile(m).read() for m in sdist.getmembers() if m.isfile()}
        return files, files["PKG-INFO"].decode()


def problems(path):
    files, metadata = members(path)
    found = []
    if f"License-Expression: {LICENCE}" not in metadata.splitlines():
        found.append(f"no License-Expression: {LICENCE}")
    for notice in NOTICES:
        if notice not in files:
            found.append(f"no {notice}")
        elif files[notice] != (REPO / notice).read_bytes():
            found.append(f"{notice} differs from the checkout's")
    return found


def main(paths):
    failed = False
    for path in map(pathlib.Path, paths):
        said = problems(path)
        print(f"{path.name}: {'; '.join(said) if said else 'licence and notices carried'}")
        failed |= bool(said)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
