"""Import of the extension: module attributes, submodules, registration, the version checks."""
import re
import sys

import pytest

from conftest import run_python


def test_module_attributes_and_submodules():
    import oxmira.core as core
    from oxmira.core import _core
    assert _core.__doc__ == "Oxmira Kestro Python API Driver."
    assert re.fullmatch(r"\d\d\.\d\d\.\d+\.\d+", _core.__version__)
    assert re.fullmatch(r"[0-9a-f]{40}", _core.__commit_hash__)
    assert core.__version__ == _core.__version__
    import oxmira.core.errors as errors
    assert errors is _core.errors
    assert sys.modules["oxmira.core.errors"] is _core.errors
    assert _core.errors.__name__ == "oxmira.core._core.errors"


def test_registered_names_and_documentation():
    from oxmira.core import _core
    assert _core.vxDAQServer.__doc__
    assert _core.ModuleBase.__doc__ is None
    modules = ["RecorderModule", "SweeperModule", "ZoomFFTModule", "DeviceSettingsModule", "PidAdvisorModule",
               "PrecompensationAdvisorModule", "AwgModule", "ImpedanceModule", "MultiDeviceSyncModule",
               "ScopeModule", "DataAcquisitionModule", "DataStreamingModule", "TimelineModule",
               "QuantumAnalyzerModule"]
    for name in modules:
        cls = getattr(_core, name)
        assert issubclass(cls, _core.ModuleBase) and cls.__doc__  # what the module does and its parameters
    assert not hasattr(_core, "SaveEngineModule") and not hasattr(_core, "PllAdvisorModule")


def test_list_enum():
    from oxmira.core import vxListEnum
    assert vxListEnum.none == vxListEnum.all == 0
    assert vxListEnum.leafsonly == vxListEnum.leavesonly == 4
    assert (vxListEnum.recursive | vxListEnum.absolute) == 3
    assert vxListEnum.basechannel == 64 and not hasattr(vxListEnum, "basechannelonly")
    assert vxListEnum.excludestreaming == 0x100000 and vxListEnum.excludevectors == 0x1000000
    assert "recursive" not in dir(__import__("oxmira.core._core", fromlist=["x"]))


def test_help_lists_the_public_names_once_each():
    import pydoc
    import oxmira.core as core
    text = pydoc.render_doc(core, renderer=pydoc.plaintext)
    for name in core.__all__:
        assert getattr(core, name) is not None
        assert len(re.findall(rf"^    {name} +\S.*$", core.__doc__, re.M)) == 1, name
    assert "_core_testkit" not in text and "_demo_companion" not in text
    assert "class vxDAQServer" in text and "class PollFlags" in text
    # The poll flags as the API defines them, named in the docstrings of both polls.
    assert (core.PollFlags.DEFAULT, core.PollFlags.FILL, core.PollFlags.THROW, core.PollFlags.DETECT) == (0, 1, 4, 8)
    for method in (core.vxDAQServer.poll, core.vxDAQServer.pollEvent):
        assert all(f"PollFlags.{flag}" in method.__doc__ for flag in ("DETECT", "FILL", "THROW")), method.__doc__
    assert "/system/properties/timebase" in core.vxDAQServer.poll.__doc__


def test_import_warns_nothing_and_prints_nothing():
    result = run_python("""
        import warnings
        warnings.simplefilter("error")
        import oxmira.core
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""


def test_import_starts_no_thread_and_makes_no_folder(tmp_path):
    # The class texts list every module's parameters, taken from modules that are built but never started.
    result = run_python("""
        import os
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        import oxmira.core as core
        print(threads() - before)
        print("|".join(sorted(os.listdir(os.environ["HOME"]))))
        print(all("Parameters" in cls.__doc__ for cls in (core.ZoomFFTModule, core.RecorderModule,
                                                          core.QuantumAnalyzerModule, core.DeviceSettingsModule)))
        print("/bit" in core.ZoomFFTModule.__doc__ and "/save/directory" in core.RecorderModule.__doc__)
        """, env={"HOME": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["0", "", "True", "True"], result.stdout + result.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("interpreter, compatible", [
    ("3.11.7 (main, Dec  8 2023) [GCC 12.2.0]", True),
    ("3.11", True),
    ("3.110.0", False),
    ("3.1", False),
    ("3.12.1", False),
    ("2.11.0", False),
])
def test_version_check(testkit, interpreter, compatible):
    assert testkit.is_compatible_version(interpreter, testkit.built_for_python()) is compatible
    assert testkit.built_for_python() == "3.11"


def test_end_of_life_notice(testkit):
    dates = {(3, 7): "2023-06-27"}
    assert testkit.end_of_life_message(dates, 3, 11) == ""
    assert testkit.end_of_life_message(dates, 3, 7) == (
        "Python 3.7 reached its end of life on 2023-06-27.\n"
        "Please upgrade your Python version as it will not be maintained after that date.\n"
        "A future version of Kestro will drop support for Python 3.7.")
    result = run_python("""
        import warnings
        import _core_testkit
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            _core_testkit.check_end_of_life({(3, 7): "2023-06-27"}, 3, 7)
        assert caught[0].category is DeprecationWarning, caught
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("DEPRECATION: Python 3.7 reached its end of life on 2023-06-27.\n")
