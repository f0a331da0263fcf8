import oxmira.core as core


def test_module_imports_from_build_tree():
    assert core._core.__file__.endswith(".so")
    assert core.__doc__


def test_version_is_calendar_version_text():
    parts = core.__version__.split(".")
    assert len(parts) == 3 and all(p.isdigit() for p in parts)
    assert int(parts[0]) >= 20 and 1 <= int(parts[1]) <= 12
    assert core.__commit__
