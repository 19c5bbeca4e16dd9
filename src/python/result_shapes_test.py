"""Node trees and read results as flat and nested dictionaries; the node rule of the visitor."""
import collections

import pytest

import conversion_hooks as hooks


def doubles(*values, path="", **flags):
    """A double node with one chunk per value."""
    chunks = [{"samples": [{"timestamp": i, "value": float(v)}]} for i, v in enumerate(values)]
    return hooks.node("double", chunks, path=path, **flags)


def value_of(converted):
    return converted["value"].tolist()


def test_visitor_converts_the_last_chunk_or_every_chunk():
    assert value_of(hooks.convert(doubles(1, 2))) == [2.0]
    every = hooks.convert(doubles(1, 2, 3, all_chunks=True))
    assert isinstance(every, list) and [value_of(c) for c in every] == [[1.0], [2.0], [3.0]]
    assert [value_of(c) for c in hooks.convert(doubles(4, all_chunks=True))] == [[4.0]]


def test_nodes_without_data_give_an_empty_list():
    assert hooks.convert(hooks.node("demod", [])) == []
    assert hooks.convert(hooks.node("demod", [], all_chunks=True)) == []
    assert hooks.convert(hooks.node_none()) == []


def test_debug_changes_only_vector_results():
    node = hooks.node("demod", [{"samples": [{"timestamp": 1, "x": 1.0}], "header": {"flags": 8, "name": "n"}}])
    plain, debug = hooks.convert(node, False), hooks.convert(node, True)
    assert list(plain) == list(debug)
    assert repr(plain) == repr(debug)


def test_flat_tree_is_a_dict_in_path_order():
    result = hooks.tree_to_python([("/dev10/x", doubles(1)), ("/dev2/x", doubles(2))], flat=True)
    assert type(result) is dict
    assert list(result) == ["/dev10/x", "/dev2/x"]
    assert value_of(result["/dev2/x"]) == [2.0]


def test_nested_tree_follows_the_path_levels_in_natural_order():
    entries = [("/dev1/demods/1/sample", doubles(1)), ("/dev1/demods/0/sample", doubles(0)),
               ("/dev10/a", doubles(10)), ("/dev2/a", doubles(2))]
    result = hooks.tree_to_python(entries, flat=False)
    assert list(result) == ["dev1", "dev2", "dev10"]
    demods = result["dev1"]["demods"]
    assert list(demods) == ["0", "1"]
    assert value_of(demods["0"]["sample"]) == [0.0] and value_of(demods["1"]["sample"]) == [1.0]
    assert all(type(key) is str for key in demods)


def test_nested_tree_keeps_the_data_of_a_path_that_continues():
    # /a/b holds data and is also the parent of /a/b/c: both stay reachable.
    entries = [("/a/b", doubles(1)), ("/a/b/c", doubles(2)), ("/a/b/d/e", doubles(3))]
    for result in (hooks.tree_to_python(entries, flat=False),
                   hooks.get_result_to_python([doubles(1, path="/a/b"), doubles(2, path="/a/b/c"),
                                               doubles(3, path="/a/b/d/e")], flat=False)):
        branch = result["a"]["b"]
        assert list(branch) == ["#value", "c", "d"]
        assert value_of(branch["#value"]) == [1.0]
        assert value_of(branch["c"]) == [2.0] and value_of(branch["d"]["e"]) == [3.0]


def test_nested_leaves_without_data_give_an_empty_dict_and_branches_skip_them():
    empty = hooks.node("double", [])
    result = hooks.tree_to_python([("/a/b", empty), ("/a/c", empty), ("/a/c/d", doubles(1))], flat=False)
    assert result == {"a": {"b": {}, "c": {"d": result["a"]["c"]["d"]}}}
    # The flat form gives the visitor's empty list for the same node.
    assert hooks.tree_to_python([("/a/b", empty)], flat=True) == {"/a/b": []}


def test_empty_inputs():
    assert hooks.tree_to_python([], flat=True) == {}
    assert hooks.tree_to_python([], flat=False) == {}
    flat = hooks.get_result_to_python([], flat=True)
    assert type(flat) is collections.OrderedDict and flat == collections.OrderedDict()
    assert hooks.get_result_to_python([], flat=False) == {}


def test_flat_read_results_keep_the_order_of_the_read():
    nodes = [doubles(1, path="/dev2/b"), doubles(2, path="/dev10/a"), doubles(3, path="/dev2/b")]
    result = hooks.get_result_to_python(nodes, flat=True)
    assert type(result) is collections.OrderedDict
    # A repeated path keeps its first place and the later data.
    assert list(result) == ["/dev2/b", "/dev10/a"]
    assert value_of(result["/dev2/b"]) == [3.0]


def test_nested_read_results_are_plain_dicts():
    nodes = [doubles(1, path="/dev10/x"), doubles(2, path="/dev2/x")]
    result = hooks.get_result_to_python(nodes, flat=False)
    assert type(result) is dict and list(result) == ["dev2", "dev10"]


def test_paths_that_are_not_utf8_fail_to_decode():
    with pytest.raises(UnicodeDecodeError):
        hooks.tree_to_python([(b"/a\xff", doubles(1))], flat=True)
    with pytest.raises(UnicodeDecodeError):
        hooks.tree_to_python([(b"/a\xff/b", doubles(1))], flat=False)
