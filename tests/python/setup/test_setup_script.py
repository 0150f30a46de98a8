"""scripts/setup.sh on a simulated bare Debian machine: shims for dpkg-query,
apt-get, sudo, id and python3 on a PATH that holds nothing else but a few
basic tools, in a copy of the scripts it reads."""

import os
import pathlib
import re
import shutil
import subprocess
import textwrap

import pytest

REPO = pathlib.Path(__file__).resolve().parents[3]
PACKAGES = [
    line.strip()
    for line in (REPO / "scripts/debian-packages.txt").read_text().splitlines()
    if line.strip() and not line.startswith("#")
]
# What setup.sh may call besides the shims.
BASIC_TOOLS = ["bash", "env", "dirname", "mktemp", "rm", "grep", "tail", "tr", "mkdir", "chmod", "sort"]

# Each shim logs its arguments to $SHIM_LOG/<name> and behaves as the
# variables of the case say.
SHIMS = {
    # Knows no package, or (SHIM_INSTALLED) every one at SHIM_VERSION.
    "dpkg-query": """
        if [ -n "$SHIM_INSTALLED" ]; then printf 'install ok installed %s' "$SHIM_VERSION"; exit 0; fi
        echo "dpkg-query: no packages found matching ${@: -1}" >&2; exit 1
    """,
    "apt-get": """
        if [ "$1" = install ] && [ -n "$SHIM_APT_FAILS" ]; then
          echo "Reading package lists..."; echo "E: Unable to locate package $SHIM_APT_FAILS"; exit 100
        fi
        echo "as $(id -u) $DEBIAN_FRONTEND" >>"$SHIM_LOG/apt-get-as"
    """,
    # Knows no foreign architecture, as a fresh install.
    "dpkg": ":",
    "id": 'echo "${SHIM_UID:-0}"',
    # As sudo's env_reset does, only a few variables pass.
    "sudo": 'exec env -i PATH="$PATH" SHIM_LOG="$SHIM_LOG" SHIM_UID=0 "$@"',
    # python3 -m venv DIR makes DIR/bin/python, which only logs.
    "python3": """
        if [ "$1" = --version ]; then echo "Python 3.11.2"; exit 0; fi
        [ -z "$SHIM_VENV_FAILS" ] || { echo "Error: ensurepip is not available"; exit 1; }
        mkdir -p "$3/bin"
        printf '#!/bin/bash\\necho "$*" >>"$SHIM_LOG/venv-python"\\n%s\\n' \\
          '[ -z "$SHIM_PIP_FAILS" ] || { echo "ERROR: No matching distribution found for $SHIM_PIP_FAILS"; exit 1; }' \\
          >"$3/bin/python"
        chmod +x "$3/bin/python"
    """,
}


@pytest.fixture
def bare_machine(tmp_path):
    """Returns run(**case variables) -> (process, log of each shim)."""
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    for name in ["setup.sh", "debian-packages.txt"]:
        shutil.copy(REPO / "scripts" / name, checkout / "scripts" / name)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in BASIC_TOOLS:
        os.symlink(shutil.which(tool), bin_dir / tool)
    for name, body in SHIMS.items():
        shim = bin_dir / name
        shim.write_text(f'#!/bin/bash\necho "$*" >>"$SHIM_LOG/{name}"\n' + textwrap.dedent(body))
        shim.chmod(0o755)
    logs = tmp_path / "logs"
    logs.mkdir()

    def run(without=(), **case):
        for name in without:
            (bin_dir / name).unlink()
        env = {"PATH": str(bin_dir), "SHIM_LOG": str(logs), "HOME": str(tmp_path)}
        env.update({f"SHIM_{key.upper()}": str(value) for key, value in case.items()})
        process = subprocess.run([str(bin_dir / "bash"), str(checkout / "scripts/setup.sh")], env=env,
                                 capture_output=True, text=True, timeout=60)
        calls = {f.name: f.read_text().splitlines() for f in logs.iterdir()}
        return process, calls

    return run


def installs(calls):
    """The packages of each apt-get install call."""
    return [[word for word in call.split()[1:] if not word.startswith("-") and "::" not in word]
            for call in calls.get("apt-get", []) if call.startswith("install")]


@pytest.mark.parametrize("uid", [0, 1000], ids=["root", "user with sudo"])
def test_a_bare_machine_gets_every_package_and_the_script_goes_on(bare_machine, uid):
    process, calls = bare_machine(uid=uid)
    assert process.returncode == 0, process.stderr
    assert calls["apt-get"][0] == "update -qq"
    assert installs(calls) == [PACKAGES]
    assert ("sudo" in calls) == (uid != 0)
    # The arm64 packages' architecture made known before apt reads its lists.
    assert calls["dpkg"] == ["--print-foreign-architectures", "--add-architecture arm64"]
    assert calls["python3"][-1] == "-m venv .venv"
    # Through to its last step: the pinned tools, then the project itself.
    assert calls["venv-python"][-2:] == ["-m pip install -q -r scripts/requirements-dev.txt",
                                         "-m pip install -q ."]
    assert calls["apt-get-as"][-1] == "as 0 noninteractive"


PINNED = [p for p in PACKAGES if "=" in p]


@pytest.mark.skipif(len({p.split("=")[1] for p in PINNED}) != 1, reason="needs one pinned version in the list")
@pytest.mark.parametrize("version, asked", [("1.0", PINNED), (PINNED[0].split("=")[1] if PINNED else "", [])],
                         ids=["pinned at another version", "all as listed"])
def test_installed_packages_are_left_alone_unless_at_another_pinned_version(bare_machine, version, asked):
    process, calls = bare_machine(installed=1, version=version)
    assert process.returncode == 0, process.stderr
    assert installs(calls) == ([asked] if asked else [])
    assert calls["venv-python"][-1] == "-m pip install -q ."


@pytest.mark.parametrize("case, without, says", [
    ({"apt_fails": "python3-venv"}, (), "apt-get could not install .*E: Unable to locate package python3-venv"),
    ({"uid": 1000}, ("sudo",), "cannot install .*: not root and no sudo"),
    ({"venv_fails": 1}, (), "could not make .venv: Error: ensurepip is not available"),
    ({"installed": 1}, ("dpkg-query",), "no dpkg-query: not a Debian system"),
    ({"pip_fails": "numpy==2.4.6"}, (), "pip could not upgrade itself .*ERROR: No matching distribution .*numpy"),
], ids=["apt-get fails", "not root, no sudo", "no venv", "no dpkg", "pip fails"])
def test_what_it_cannot_do_is_one_line_and_a_failure(bare_machine, case, without, says):
    process, calls = bare_machine(without=without, **case)
    assert process.returncode != 0
    lines = process.stderr.splitlines()
    assert len(lines) == 1 and re.search(says, lines[0]), process.stderr
    assert len(calls.get("venv-python", [])) <= 1, "went on past what failed"
