"""The stored timeline schemas as a second validator sees them: both are draft-07 schemas, and every row of
the schema table (tests/data/timeline/schema/cases.json) passes or fails as the table says, with an error at
the row's pointer. The C++ validator runs the same table (tests/timeline/timeline)."""
import json
import os

import jsonschema
import pytest

_root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
_schemas = os.path.join(_root, "src", "timeline", "timeline", "schemas")
_cases = os.path.join(_root, "tests", "data", "timeline", "schema", "cases.json")


def _load_schema(name):
    """The schema text without the first and last line, which make the file a C++ raw string."""
    with open(os.path.join(_schemas, name), encoding="utf-8") as f:
        lines = f.read().splitlines()
    assert lines[0] == 'R"json(' and lines[-1] == ')json"', name
    return json.loads("\n".join(lines[1:-1]))


ELEMENT_LIST = _load_schema("element_list_schema.json.inc")
BLOCK_TREE = _load_schema("block_tree_schema.json.inc")

with open(_cases, encoding="utf-8") as f:
    CASES = json.load(f)


def _pointer(path):
    return "".join("/" + str(token).replace("~", "~0").replace("/", "~1") for token in path)


def _pointers(errors):
    """Where every error and every error of a failed branch stands."""
    found = set()
    for error in errors:
        found.add(_pointer(error.absolute_path))
        found |= _pointers(error.context)
    return found


@pytest.mark.parametrize("schema", [ELEMENT_LIST, BLOCK_TREE], ids=["element list", "block tree"])
def test_schemas_are_draft_07(schema):
    jsonschema.Draft7Validator.check_schema(schema)
    assert schema["$schema"] == "http://json-schema.org/draft-07/schema#"
    assert schema["title"] == "Timeline definition schema"


# Integral floating-point numbers are integers to this validator; those rows are the strictly typed one's only.
@pytest.mark.parametrize("row", [row for row in CASES if not row.get("strictTypingOnly")], ids=lambda row: row["case"])
def test_schema_table(row):
    document = row["document"]
    is_block_tree = isinstance(document, dict) and "block" in document
    validator = jsonschema.Draft7Validator(BLOCK_TREE if is_block_tree else ELEMENT_LIST)
    errors = list(validator.iter_errors(document))
    if row["valid"]:
        assert errors == [], [error.message for error in errors]
    else:
        assert errors, "passes"
        assert row["pointer"] in _pointers(errors), sorted(_pointers(errors))
