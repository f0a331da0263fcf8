"""Every method of the Python classes carries documentation; each module class words its own where it
registers a method again, and shows the base documentation elsewhere."""
import json
import math
import pydoc
import re

import pytest

from oxmira.core import _core
from oxmira.core._core import _tracing

BASE_METHODS = {"execute", "trigger", "finished", "finish", "progress", "clear", "read", "get", "getInt",
                "getDouble", "getString", "getStringUnicode", "set", "subscribe", "unsubscribe", "save", "help",
                "listNodes", "listNodesJSON"}
PARAMETER_METHODS = {"get", "getInt", "getDouble", "getString", "getStringUnicode", "set", "subscribe",
                     "unsubscribe", "help", "listNodes", "listNodesJSON"}
NOT_APPLICABLE = {"execute": "if it is not yet running", "trigger": "Not applicable", "subscribe": "Not relevant",
                  "unsubscribe": "Not relevant", "save": "Not relevant"}

# class: (methods registered again, phrases of the class's own texts, argument name of save)
MODULE_CLASSES = {
    "SweeperModule": (BASE_METHODS, {"execute": "Starts the sweep", "read": "sweep data recorded so far",
                                     "save": "Saves sweeper data"}, "filename"),
    "ZoomFFTModule": (BASE_METHODS, {"execute": "Starts the zoom FFT", "read": "zoom FFT data so far",
                                     "save": "Saves zoom FFT data"}, "filename"),
    "RecorderModule": (BASE_METHODS, {"execute": "any trigger starts a measurement",
                                      "trigger": "Executes a manual trigger", "read": "recorded data so far"},
                       "filename"),
    "PidAdvisorModule": (BASE_METHODS, {"execute": "if it is not yet running", "trigger": "Not applicable",
                                        "read": "simulation data so far"}, "filename"),
    "DeviceSettingsModule": (BASE_METHODS, {"execute": "save or load command", "trigger": "Not applicable",
                                            "read": "only for the save command", "subscribe": "Not relevant",
                                            "unsubscribe": "Not relevant", "save": "Not relevant"}, "path"),
    "PrecompensationAdvisorModule": (PARAMETER_METHODS, {"get": "precompensation advisor",
                                                         "listNodes": "precompensation advisor"}, None),
    "AwgModule": (BASE_METHODS - {"read"}, NOT_APPLICABLE, "path"),
    "ImpedanceModule": (BASE_METHODS - {"read"}, NOT_APPLICABLE, "filename"),
    "MultiDeviceSyncModule": (BASE_METHODS - {"read"}, NOT_APPLICABLE, "filename"),
    "ScopeModule": (BASE_METHODS, {"execute": "if it is not yet running", "trigger": "Not applicable",
                                   "finished": "always runs. Use progress instead", "read": "scope data"},
                    "filename"),
    "DataAcquisitionModule": (BASE_METHODS, {"execute": "any trigger starts a measurement",
                                             "trigger": "Executes a manual trigger",
                                             "read": "acquired data so far"}, "filename"),
    "DataStreamingModule": (BASE_METHODS, {"execute": "Starts the acquisition", "trigger": "Not supported",
                                           "save": "Not supported"}, "filename"),
    "TimelineModule": (set(), {}, None),
    "QuantumAnalyzerModule": (set(), {}, None),
}


def doc_texts(member):
    """The documentation of a bound function without its signature lines, one text per overload."""
    texts, current = [], None
    for line in (member.__doc__ or "").splitlines():
        if re.match(r"^(\d+\. )?\w+\(.*\)( -> .*)?$", line):
            if current is not None:
                texts.append(" ".join(current))
            current = []
        elif line == "Overloaded function.":
            current = None
        elif current is not None and line.strip():
            current.append(line.strip())
    if current is not None:
        texts.append(" ".join(current))
    return texts


def own_members(cls):
    """The methods and properties a class registers itself (constructors included, Python's slots not)."""
    return {name: member for name, member in vars(cls).items()
            if isinstance(member, property) or type(member).__name__ == "instancemethod"}


@pytest.mark.parametrize("cls", [
    _core.vxDAQServer, _core.vxDiscovery, _core.ModuleBase,
    *[getattr(_core, name) for name in MODULE_CLASSES],
    _tracing.OtlpHttpExporter, _tracing.OstreamExporter, _tracing.BatchSpanProcessor, _tracing.NoopSpan,
    _tracing.TelemetrySpan, _tracing.NoopTracer, _tracing.TelemetryTracer,
], ids=lambda cls: cls.__name__)
def test_every_method_is_documented(cls):
    for name, member in own_members(cls).items():
        if isinstance(member, property):
            assert member.__doc__, f"{cls.__name__}.{name}"
        else:
            texts = doc_texts(getattr(cls, name))
            assert texts and all(texts), f"{cls.__name__}.{name} lacks documentation: {member.__doc__!r}"


@pytest.mark.parametrize("name", MODULE_CLASSES)
def test_module_classes_word_their_own_documentation(name):
    cls = getattr(_core, name)
    registered, phrases, save_argument = MODULE_CLASSES[name]
    own = {method for method in own_members(cls) if not method.startswith("__")}
    assert own == registered
    for method in BASE_METHODS:
        texts, base = doc_texts(getattr(cls, method)), doc_texts(getattr(_core.ModuleBase, method))
        if method in registered:
            assert texts != base, f"{name}.{method} repeats the base documentation"
        else:
            assert getattr(cls, method) is getattr(_core.ModuleBase, method)
    for method, phrase in phrases.items():
        assert phrase in " ".join(doc_texts(getattr(cls, method))), f"{name}.{method}"
    argument = save_argument or "filename"
    assert re.search(rf"save\(self: [\w.]+, {argument}: str\)", cls.save.__doc__)


def test_factory_documentation_names_the_class():
    for factory, cls in [("sweep", "SweeperModule"), ("record", "RecorderModule"), ("awgModule", "AwgModule"),
                         ("dataStreamingModule", "DataStreamingModule")]:
        text = doc_texts(getattr(_core.vxDAQServer, factory))[0]
        assert text == (f"Creates a {cls} object, starts a thread for running the asynchronous module, and "
                        "returns the created module instance.")


def class_text_parameters(text):
    """path -> {"Description", "Properties", "Type", "Default", "Unit"} of the parameter entries of a class text."""
    entries, path, description = {}, None, []
    for line in text.split("Parameters", 1)[1].splitlines()[1:]:
        if path is None:
            if line.startswith("/"):
                path, description = line, []
                entries[path] = {}
            continue
        field = re.match(r"^(Properties|Type|Default|Unit): (.*)$", line)
        if field:
            entries[path][field[1]] = field[2]
            if field[1] == "Unit":
                entries[path]["Description"] = " ".join(description)
                path = None
        else:
            description.append(line.strip())
    return entries


def factory_of(cls_name):
    for name, member in vars(_core.vxDAQServer).items():
        if doc_texts(member) and doc_texts(member)[0].startswith(f"Creates a {cls_name} object"):
            return name
    raise LookupError(cls_name)


SCALAR_TYPES = ("Double", "Integer (64 bit)", "Integer (enumerated)", "String")


def live_value(module, path, kind):
    if kind == "Double":
        return module.getDouble(path)
    if kind.startswith("Integer"):
        return module.getInt(path)
    return module.getString(path)


def shown_value(text, kind):
    """The value a Default line shows; a long text shows its start and its length."""
    if kind == "Double":
        return float(text)
    if kind.startswith("Integer"):
        return int(text)
    long_text = re.fullmatch(r'"(.*)\.\.\." \((\d+) characters\)', text)
    if long_text:
        return (long_text[1], int(long_text[2]))
    assert text.startswith('"') and text.endswith('"'), text
    return text[1:-1]


def same(shown, live):
    if isinstance(shown, tuple):
        return live.startswith(shown[0]) and len(live) == shown[1] and len(shown[0]) <= 60
    return shown == live or (isinstance(shown, float) and math.isnan(shown) and math.isnan(live))


@pytest.mark.parametrize("name", MODULE_CLASSES)
def test_module_class_text_lists_the_modules_own_parameter_table(name, sim_server):
    """The class text lists every parameter of a live module of its kind, each with the type, unit, description and
    default value the module has; read without a session, also for modules that make inner modules."""
    cls = getattr(_core, name)
    text = cls.__doc__
    summary = text.split("\n\n", 1)[0]
    assert len(summary) > 40 and "Parameters" in text, text[:300]
    documented = class_text_parameters(text)
    module = getattr(sim_server, factory_of(name))()
    try:
        if name == "SweeperModule":
            # The sweeper answers gets only once it knows its device: its values are those it starts with.
            module.set("device", "dev1234")
        table = json.loads(module.listNodesJSON("*"))
        assert table and set(documented) == set(table), name
        for path, entry in table.items():
            shown = documented[path]
            assert shown["Type"] == entry["Type"], path
            assert shown["Unit"] == entry["Unit"], path
            assert shown["Properties"] == entry["Properties"], path
            assert shown["Description"].split() == entry["Description"].split(), path
            if entry["Type"] not in SCALAR_TYPES:
                assert shown["Default"] == "(empty)", path
                continue
            default = shown_value(shown["Default"], entry["Type"])
            if name == "SweeperModule" and path.lstrip("/") == "device":
                assert default == "", path
                continue
            assert same(default, live_value(module, path, entry["Type"])), (path, shown["Default"])
    finally:
        module.clear()


def test_help_of_the_package_shows_every_module_class_with_its_parameters():
    import oxmira.core as core
    text = pydoc.render_doc(core, renderer=pydoc.plaintext)
    for name in MODULE_CLASSES:
        section = text.split(f"class {name}(", 1)[1].split("\n    class ", 1)[0].replace("|", " ")
        summary = getattr(_core, name).__doc__.split("\n\n", 1)[0].split()
        assert " ".join(section.split()).find(" ".join(summary)) >= 0, name
        assert "Default: " in section and "Type: " in section, name
        assert "client session" not in section and "Default values:" not in section, name


@pytest.mark.parametrize("name", MODULE_CLASSES)
def test_help_describes_every_module_parameter(name, server, capsys):
    # A leaf of the parameter document that its branch rules do not reach falls back to the "[empty]" default.
    assert "[empty]" not in getattr(_core, name).__doc__
    module = getattr(server, factory_of(name))()
    try:
        table = json.loads(module.listNodesJSON("*"))
        assert table, name
        undescribed = sorted(path for path, entry in table.items()
                             if entry["Description"].strip() in ("", "[empty]"))
        assert not undescribed, f"{name}: {undescribed}"
        capsys.readouterr()
        module.help()
        shown = capsys.readouterr().out
        assert all(path in shown for path in table) and "[empty]" not in shown, name
    finally:
        module.clear()
