"""The module as Python sees it: registration rows, class options, the stubs,
module entry (version check, single-phase init, failed registration)."""

import ast
import os
import pydoc
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import kestrelvid

ROWS = [
    ("NDISender", "__init__", "__init__(self: kestrelvid.NDISender, arg0: str) -> None"),
    ("NDISender", "send", "send(self: kestrelvid.NDISender, arg0: numpy.ndarray[numpy.uint8]) -> None"),
    ("NDISender", "setName", "setName(self: kestrelvid.NDISender, arg0: str) -> None"),
    ("NDIReceiver", "__init__", "__init__(self: kestrelvid.NDIReceiver) -> None"),
    ("NDIReceiver", "getSourceList", "getSourceList(self: kestrelvid.NDIReceiver) -> List[str]"),
    ("NDIReceiver", "setSource", "setSource(self: kestrelvid.NDIReceiver, arg0: str) -> bool"),
    ("NDIReceiver", "getCurrentFrame",
     "getCurrentFrame(self: kestrelvid.NDIReceiver) -> numpy.ndarray[numpy.uint8]"),
    ("NDIReceiver", "addHandler",
     "addHandler(self: kestrelvid.NDIReceiver, arg0: str, "
     "arg1: Callable[[numpy.ndarray[numpy.uint8]], None]) -> None"),
    ("NDIReceiver", "removeHandler", "removeHandler(self: kestrelvid.NDIReceiver, arg0: str) -> None"),
]


# The methods beside the nine rows: named parameters, defaults, a docstring.
ADDED = [
    ("NDISender", "close", "close(self: kestrelvid.NDISender) -> None"),
    ("NDISender", "__enter__", "__enter__(self: kestrelvid.NDISender) -> object"),
    ("NDISender", "__exit__", "__exit__(self: kestrelvid.NDISender, exc_type: object, exc_value: object, "
                              "traceback: object) -> None"),
    ("NDISender", "isUsable", "isUsable(self: kestrelvid.NDISender) -> bool"),
    ("NDISender", "setFrameRate",
     "setFrameRate(self: kestrelvid.NDISender, numerator: int, denominator: int) -> None"),
    ("NDISender", "setClocked", "setClocked(self: kestrelvid.NDISender, on: bool) -> None"),
    ("NDISender", "setGroups", "setGroups(self: kestrelvid.NDISender, groups: str) -> None"),
    ("NDISender", "getConnectionCount",
     "getConnectionCount(self: kestrelvid.NDISender, timeout: float = 0.0) -> int"),
    ("NDISender", "getTally", "getTally(self: kestrelvid.NDISender, timeout: float = 0.0) -> tuple[bool, bool]"),
    ("NDISender", "sendAudio",
     "sendAudio(self: kestrelvid.NDISender, samples: numpy.ndarray[numpy.float32], sampleRate: int) -> None"),
    ("NDISender", "sendMetadata", "sendMetadata(self: kestrelvid.NDISender, text: str) -> None"),
    ("NDISender", "addMetadataHandler",
     "addMetadataHandler(self: kestrelvid.NDISender, name: str, handler: Callable[[str], None]) -> None"),
    ("NDISender", "removeMetadataHandler", "removeMetadataHandler(self: kestrelvid.NDISender, name: str) -> None"),
    ("NDISender", "sendAs", "sendAs(self: kestrelvid.NDISender, frame: object, fourCC: str) -> None"),
    ("NDISender", "setColorInfo",
     "setColorInfo(self: kestrelvid.NDISender, transfer: Optional[str] = None, primaries: Optional[str] = None, "
     "matrix: Optional[str] = None) -> None"),
    # The studio methods.
    ("NDISender", "setFailover", "setFailover(self: kestrelvid.NDISender, name: str) -> None"),
    ("NDIReceiver", "close", "close(self: kestrelvid.NDIReceiver) -> None"),
    ("NDIReceiver", "__enter__", "__enter__(self: kestrelvid.NDIReceiver) -> object"),
    ("NDIReceiver", "__exit__", "__exit__(self: kestrelvid.NDIReceiver, exc_type: object, exc_value: object, "
                                "traceback: object) -> None"),
    ("NDIReceiver", "isUsable", "isUsable(self: kestrelvid.NDIReceiver) -> bool"),
    ("NDIReceiver", "setGroups", "setGroups(self: kestrelvid.NDIReceiver, groups: str) -> None"),
    ("NDIReceiver", "findSources",
     "findSources(self: kestrelvid.NDIReceiver, timeout: float = 0.0) -> List[str]"),
    ("NDIReceiver", "getFrameInfo", "getFrameInfo(self: kestrelvid.NDIReceiver) -> object"),
    ("NDIReceiver", "getStats", "getStats(self: kestrelvid.NDIReceiver) -> dict"),
    ("NDIReceiver", "addAudioHandler",
     "addAudioHandler(self: kestrelvid.NDIReceiver, name: str, "
     "handler: Callable[[numpy.ndarray[numpy.float32], int, int], None]) -> None"),
    ("NDIReceiver", "removeAudioHandler", "removeAudioHandler(self: kestrelvid.NDIReceiver, name: str) -> None"),
    ("NDIReceiver", "addMetadataHandler",
     "addMetadataHandler(self: kestrelvid.NDIReceiver, name: str, handler: Callable[[str], None]) -> None"),
    ("NDIReceiver", "removeMetadataHandler",
     "removeMetadataHandler(self: kestrelvid.NDIReceiver, name: str) -> None"),
    ("NDIReceiver", "sendMetadata", "sendMetadata(self: kestrelvid.NDIReceiver, text: str) -> bool"),
    ("NDIReceiver", "setTally", "setTally(self: kestrelvid.NDIReceiver, program: bool, preview: bool) -> None"),
    ("NDIReceiver", "setChannelOrder", "setChannelOrder(self: kestrelvid.NDIReceiver, order: str) -> None"),
    ("NDIReceiver", "read",
     "read(self: kestrelvid.NDIReceiver, timeout: Optional[float] = None, out: object = None) -> object"),
    ("NDIReceiver", "setNativeFormat", "setNativeFormat(self: kestrelvid.NDIReceiver, on: bool) -> None"),
    ("NDIReceiver", "readPlanes",
     "readPlanes(self: kestrelvid.NDIReceiver, timeout: Optional[float] = None) -> object"),
    ("NDIReceiver", "readAsync",
     "readAsync(self: kestrelvid.NDIReceiver, timeout: Optional[float] = None, out: object = None) -> object"),
    ("NDIReceiver", "readAudio",
     "readAudio(self: kestrelvid.NDIReceiver, timeout: Optional[float] = None) -> object"),
    ("NDIReceiver", "setBandwidth", "setBandwidth(self: kestrelvid.NDIReceiver, bandwidth: str) -> None"),
    # The frame-synced form.
    ("NDIReceiver", "captureSynced",
     "captureSynced(self: kestrelvid.NDIReceiver) -> Optional[numpy.ndarray[numpy.uint8]]"),
    ("NDIReceiver", "captureSyncedAudio",
     "captureSyncedAudio(self: kestrelvid.NDIReceiver, sampleRate: int, channels: int, samples: int) "
     "-> numpy.ndarray[numpy.float32]"),
]


@pytest.mark.parametrize("cls, method, signature", ROWS, ids=[f"{c}.{m}" for c, m, _ in ROWS])
def test_registration_row(cls, method, signature):
    function = getattr(kestrelvid, cls).__dict__[method]
    assert function.__doc__ == signature + "\n"
    assert function.__name__ == method


@pytest.mark.parametrize("cls, method, signature", ADDED, ids=[f"{c}.{m}" for c, m, _ in ADDED])
def test_added_method_has_named_parameters_and_says_what_it_does(cls, method, signature):
    function = getattr(kestrelvid, cls).__dict__[method]
    first, _, text = function.__doc__.partition("\n")
    assert first == signature
    assert len(text.strip()) > 30, "a docstring beyond the signature"
    assert text.strip().splitlines()[0] in pydoc.render_doc(getattr(kestrelvid, cls), renderer=pydoc.plaintext)


def test_each_class_has_exactly_its_rows_and_the_added_methods():
    for cls in ("NDISender", "NDIReceiver"):
        own = {name for name, value in vars(getattr(kestrelvid, cls)).items()
               if callable(value) and not name.startswith("_") or name in ("__init__", "__enter__", "__exit__")}
        assert own == {m for c, m, _ in ROWS + ADDED if c == cls}


def test_module_holds_only_the_two_classes():
    assert kestrelvid.__doc__ == "Python binding of NDI"
    assert {name for name in vars(kestrelvid) if not name.startswith("__")} == {"NDISender", "NDIReceiver"}


@pytest.mark.parametrize("cls", ["NDISender", "NDIReceiver"])
def test_class_options(cls):
    klass = getattr(kestrelvid, cls)
    assert klass.__module__ == "kestrelvid"
    assert klass.__qualname__ == cls
    assert klass.__doc__ is None
    assert klass.__bases__ != (object,) and len(klass.__bases__) == 1
    assert klass.__dictoffset__ == 0
    with pytest.raises(TypeError):
        memoryview(klass.__new__(klass))

    class Sub(klass):
        pass

    assert issubclass(Sub, klass)


@pytest.mark.parametrize("cls", ["NDISender", "NDIReceiver"])
def test_subclass_that_skips_base_init_is_refused(cls):
    klass = getattr(kestrelvid, cls)

    class Forgetful(klass):
        def __init__(self, *args):
            pass

    with pytest.raises(TypeError) as error:
        Forgetful("x") if cls == "NDISender" else Forgetful()
    assert str(error.value) == f"kestrelvid.{cls}.__init__() must be called when overriding __init__"


MISMATCHES = [
    ("sender-int", lambda: kestrelvid.NDISender(5),
     "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
     "    1. kestrelvid.NDISender(arg0: str)\n\nInvoked with: 5"),
    ("sender-keyword", lambda: kestrelvid.NDISender(name="x"),
     "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
     "    1. kestrelvid.NDISender(arg0: str)\n\nInvoked with: kwargs: name='x'"),
    ("sender-two-args", lambda: kestrelvid.NDISender("a", "b"),
     "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
     "    1. kestrelvid.NDISender(arg0: str)\n\nInvoked with: 'a', 'b'"),
    ("receiver-arg", lambda: kestrelvid.NDIReceiver(1),
     "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
     "    1. kestrelvid.NDIReceiver()\n\nInvoked with: 1"),
]


@pytest.mark.parametrize("call, message", [m[1:] for m in MISMATCHES], ids=[m[0] for m in MISMATCHES])
def test_constructor_mismatch_message(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


def test_reimport_returns_the_same_classes():
    # Single-phase init: the interpreter keeps the first module's contents and
    # hands them out again rather than running the registration a second time.
    code = """
        import importlib, sys
        import kestrelvid
        first = kestrelvid
        del sys.modules["kestrelvid"]
        second = importlib.import_module("kestrelvid")
        assert second.NDISender is first.NDISender and second.NDIReceiver is first.NDIReceiver
    """
    subprocess.run([sys.executable, "-c", code.replace("\n        ", "\n")], check=True, timeout=60)


def test_second_copy_of_the_extension_fails_as_import_error(tmp_path, run_python):
    copy = tmp_path / pathlib.Path(kestrelvid.__file__).name
    shutil.copy(kestrelvid.__file__, copy)
    result = run_python(f"""
        import importlib.util, sys
        import kestrelvid
        module_spec = importlib.util.spec_from_file_location("kestrelvid", {str(copy)!r})
        try:
            importlib.util.module_from_spec(module_spec)
        except ImportError as error:
            print(error)
        else:
            print("imported")
    """)
    assert result.stdout == 'generic_type: type "NDISender" is already registered!\n'


SHIM = r"""
#include <stdlib.h>
const char* Py_GetVersion(void) { return getenv("FAKE_PY_VERSION"); }
"""


@pytest.fixture(scope="module")
def version_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to build the Py_GetVersion shim")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(SHIM)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(folder / "shim.so"), str(folder / "shim.c")],
                   check=True, timeout=60)
    # An interpreter with libpython linked in (Debian's /usr/bin/python3)
    # finds its own Py_GetVersion before any preloaded one.
    probe = subprocess.run(
        [sys.executable, "-c", "import ctypes; f = ctypes.pythonapi.Py_GetVersion; f.restype = ctypes.c_char_p; "
                               "print(f().decode())"],
        env={**os.environ, "LD_PRELOAD": str(folder / "shim.so"), "FAKE_PY_VERSION": "9.9 (probe)"},
        capture_output=True, text=True, timeout=60)
    if probe.stdout.strip() != "9.9 (probe)":
        pytest.skip(f"{sys.executable} has libpython linked in: a preloaded Py_GetVersion cannot stand in for its own")
    return folder / "shim.so"


BUILT_FOR = f"{sys.version_info[0]}.{sys.version_info[1]}"
NEXT_MINOR = f"{sys.version_info[0]}.{sys.version_info[1] + 1}"
VERSIONS = [
    ("same-minor", f"{BUILT_FOR}.10 (main, fake)", True),
    ("exact", BUILT_FOR, True),
    ("same-minor-plus", f"{BUILT_FOR}+ (heads/main)", True),
    ("next-minor", f"{NEXT_MINOR}.1 (fake)", False),
    ("longer-minor", f"{BUILT_FOR}0.0 (fake)", False),
    ("shorter", f"{sys.version_info[0]}.", False),
    ("other-major", "2.7.18", False),
]


@pytest.mark.parametrize("fake, imports", [v[1:] for v in VERSIONS], ids=[v[0] for v in VERSIONS])
def test_version_check(version_shim, run_python, fake, imports):
    result = run_python("""
        import sys
        try:
            import kestrelvid
        except ImportError as error:
            print("ImportError:", error)
        print("left in sys.modules:", "kestrelvid" in sys.modules)
    """, env={"LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(version_shim)])),
              "FAKE_PY_VERSION": fake})
    if imports:
        assert result.stdout == "left in sys.modules: True\n"
    else:
        assert result.stdout == (
            f"ImportError: Python version mismatch: module was compiled for Python {BUILT_FOR}, "
            f"but the interpreter version is incompatible: {fake}.\nleft in sys.modules: False\n")


def _stub_functions():
    stub = pathlib.Path(kestrelvid.__file__).parent / "kestrelvid-stubs" / "__init__.pyi"
    if not stub.exists():  # a build tree: the stubs are installed from the source
        stub = pathlib.Path(__file__).resolve().parents[3] / "module" / "kestrelvid-stubs" / "__init__.pyi"
    tree = ast.parse(stub.read_text())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[(node.name, item.name)] = item
    return found


def test_stubs_match_the_registration():
    stubs = _stub_functions()
    assert set(stubs) == {(c, m) for c, m, _ in ROWS + ADDED}
    for cls, method, signature in ADDED:
        stub = stubs[(cls, method)]
        names = re.findall(r"(?:\(|, )(\w+): ", signature)
        assert [a.arg for a in stub.args.args] == names and not stub.args.posonlyargs
        defaults = re.findall(r" = ([^,)]+)", signature)
        assert [ast.unparse(d) for d in stub.args.defaults] == defaults
    returns = {"None": "None", "bool": "bool", "List[str]": "List[str]",
               "numpy.ndarray[numpy.uint8]": "_FrameArray"}
    for cls, method, signature in ROWS:
        stub = stubs[(cls, method)]
        names = re.findall(r"(?:\(|, )(\w+): ", signature)
        assert [a.arg for a in stub.args.posonlyargs + stub.args.args] == names
        assert not stub.args.kwonlyargs and not stub.args.defaults
        assert ast.unparse(stub.returns) == returns[signature.split(" -> ")[1]]


def test_every_stub_method_has_a_docstring():
    # Editors show the stubs' text: the seed's nine carry none at run time.
    missing = [name for name, stub in _stub_functions().items() if not ast.get_docstring(stub)]
    assert not missing


def test_numpy_is_loaded_on_first_use_and_retried_after_failure(run_python, tmp_path):
    result = run_python("""
        import sys
        import kestrelvid
        print("numpy after import:", "numpy" in sys.modules)
        sys.modules["numpy"] = None
        sender = kestrelvid.NDISender("lazy")
        for attempt in (lambda: sender.send([[[1, 2, 3]]]), kestrelvid.NDIReceiver):
            try:
                attempt()
            except ImportError as error:
                print(type(error).__name__)
        del sys.modules["numpy"]
        sender.send([[[1, 2, 3]]])
        print(kestrelvid.NDIReceiver().getCurrentFrame().shape)
    """, env={"KESTREL_NDI_REGISTRY": str(tmp_path / "registry")})
    assert result.stdout == ("numpy after import: False\nModuleNotFoundError\nModuleNotFoundError\n"
                             "(780, 960, 4)\n")
