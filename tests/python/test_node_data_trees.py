"""Node trees and node lists as flat or nested dictionaries, and arrays that view the chunks they were given."""
import collections
import gc

import numpy as np
import pytest

from node_data_tables import check_chunk
from oxmira.core import _core_testkit as kit

PATHS = ["/dev1/demods/0/sample", "/dev1/demods/10/sample", "/dev1/demods/2/sample", "/dev1/x.y/value"]


def nodes():
    return [(p, kit.make_node("double", name=p)) for p in PATHS]


@pytest.mark.parametrize("take", [False, True])
def test_flat_tree_in_byte_order_of_paths(take):
    result = kit.convert_tree(nodes(), flat=True, take=take)
    assert type(result) is dict
    assert list(result) == sorted(PATHS)
    for value in result.values():
        check_chunk("double", value)


@pytest.mark.parametrize("take", [False, True])
def test_nested_tree_in_natural_order_of_segments(take):
    result = kit.convert_tree(nodes(), flat=False, take=take)
    assert list(result) == ["dev1"]
    assert list(result["dev1"]) == ["demods", "x.y"]
    assert list(result["dev1"]["demods"]) == ["0", "2", "10"]
    check_chunk("double", result["dev1"]["demods"]["10"]["sample"])
    check_chunk("double", result["dev1"]["x.y"]["value"])


@pytest.mark.parametrize("take", [False, True])
def test_node_list_flat_is_ordered_dict_in_list_order(take):
    listed = [kit.make_node("integer", name=p) for p in reversed(PATHS)]
    result = kit.convert_list(listed, flat=True, take=take)
    assert type(result) is collections.OrderedDict
    assert list(result) == list(reversed(PATHS))
    check_chunk("integer", result[PATHS[0]])
    nested = kit.convert_list(listed, flat=False, take=take)
    assert list(nested["dev1"]["demods"]) == ["0", "2", "10"]


def test_empty_inputs():
    assert kit.convert_tree([], flat=True) == {}
    assert kit.convert_tree([], flat=False) == {}
    empty = kit.convert_list([], flat=True)
    assert type(empty) is collections.OrderedDict and not empty
    assert kit.convert_list([], flat=False) == {}


def test_nodes_without_data():
    entries = [("/a/none", kit.make_node("none")), ("/a/empty", kit.make_node("double", chunks=0)),
               ("/a/grid", kit.make_node("signalgrid"))]
    flat = kit.convert_tree(entries, flat=True)
    assert flat == {"/a/empty": [], "/a/grid": None, "/a/none": []}
    nested = kit.convert_tree(entries, flat=False)
    assert nested == {"a": {"empty": {}, "grid": None, "none": {}}}


def test_root_path_alone_and_beside_others():
    only = kit.convert_tree([("/", kit.make_node("double"))], flat=False)
    check_chunk("double", only)
    assert kit.convert_tree([("/", kit.make_node("double", chunks=0))], flat=False) == {}
    both = kit.convert_tree([("/", kit.make_node("double")), ("/a", kit.make_node("integer"))], flat=False)
    assert list(both) == ["a"]


def test_deeper_path_wins_over_its_prefix_node():
    result = kit.convert_tree([("/a/b", kit.make_node("double")), ("/a/b/c", kit.make_node("integer"))],
                              flat=False)
    assert list(result["a"]["b"]) == ["c"]
    check_chunk("integer", result["a"]["b"]["c"])


def test_segments_equal_but_for_leading_zeros_fold_into_one_key():
    entries = [("/ch01/x", kit.make_node("double")), ("/ch1/x", kit.make_node("integer"))]
    nested = kit.convert_tree(entries, flat=False)
    assert list(nested) == ["ch01"]
    check_chunk("integer", nested["ch01"]["x"])
    assert list(kit.convert_tree(entries, flat=True)) == ["/ch01/x", "/ch1/x"]


def test_malformed_path_raises_unicode_error():
    with pytest.raises(UnicodeDecodeError):
        kit.convert_tree([(b"/a/\xff", kit.make_node("double"))], flat=True)
    with pytest.raises(UnicodeDecodeError):
        kit.convert_tree([(b"/a/\xff", kit.make_node("double"))], flat=False)


# --- zero copy ---

def owns_its_data(array):
    return array.base is None and array.flags.owndata


@pytest.mark.parametrize("flat", [True, False])
def test_chunks_of_a_handed_over_tree_are_viewed_not_copied(flat):
    result = kit.convert_tree([("/dev1/demod", kit.make_node("demod", count=5))], flat=flat, take=True)
    chunk = result["/dev1/demod"] if flat else result["dev1"]["demod"]
    x = chunk["x"]
    assert not owns_its_data(x)
    # strided inside the records: the array views one field of each sample
    assert x.strides[0] > x.itemsize
    check_chunk("demod", chunk, count=5)
    # the chunk outlives the tree and its node: the arrays stay valid and unchanged
    del result
    gc.collect()
    check_chunk("demod", chunk, count=5)
    chunk["x"][0] = 99.0
    assert chunk["y"][0] == 0.0


def test_shared_chunks_and_trees_in_use_are_copied():
    node = kit.make_node("demod")
    keeper = node.share()  # another holder keeps the node: its chunks must not be viewed
    result = kit.convert_tree([("/a", node)], flat=True, take=True)
    assert owns_its_data(result["/a"]["x"])
    tree_in_use = kit.convert_tree([("/a", keeper)], flat=True, take=False)
    assert owns_its_data(tree_in_use["/a"]["x"])
    assert owns_its_data(keeper.convert()["x"])


def test_handed_over_node_list_and_single_node_are_viewed():
    listed = kit.convert_list([kit.make_node("impedance", name="/a/z")], flat=False, take=True)
    z = listed["a"]["z"]["z"]
    assert not owns_its_data(z) and z.dtype == np.complex128
    check_chunk("impedance", listed["a"]["z"])
    single = kit.make_node("counter").take()
    assert not owns_its_data(single["trigger"])
    check_chunk("counter", single)


def test_viewed_grid_arrays_keep_row_order():
    chunk = kit.make_node("trigger", count=6, header={"rows": 3, "cols": 2}).take()
    assert not owns_its_data(chunk["sampletick"])
    check_chunk("trigger", chunk, count=6, shape=(3, 2), header=True)
