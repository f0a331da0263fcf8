import oxmira.core as core


def test_module_imports_from_build_tree():
    assert core._core.__file__.endswith(".so")
    assert core.__doc__


def test_version_is_calendar_version_text():
    parts = core.__version__.split(".")
    assert len(parts) == 3 and all(p.isdigit() for p in parts)
    assert int(parts[0]) >= 20 and 1 <= int(parts[1]) <= 12
    assert core.__commit__


def test_version_text_names_the_build_commit():
    text = core.version_with_commit()
    version, commit = text.split(" ")
    assert version.split(".")[:2] == [f"{int(p):02d}" for p in core.__version__.split(".")[:2]]
    assert commit == f"({core.__commit__[:12]})"
