#!/usr/bin/python3
"""Writes single-node networks with hostile inputs and attributes for every operator of the executor.

Usage: write_onnx_sweep_cases.py TABLE DIR [--seed N] [--per-version N] [--empty-layouts DIR --shards N]

TABLE is platform/ml/OperatorSchemaTable.cpp, whose operators are the executor's. For each operator
and each version of its schema in force at operator sets 7 to 17, and for the forms of sets 18 to 21
(imported as set 21), writes --per-version networks DIR/<operator>/<set>-<n>.onnx of one node named
'sweep', its inputs and attributes drawn at random (seeded) from the classes that break kernels: rank
0, empty and zero dimensions, 0, -1, INT64_MIN/MAX, 2^31, 2^32, 2^62, NaN, infinities, element types
the operator does not take, attributes of the wrong kind and length, inputs left out or added. Inputs
are initializers or graph inputs; the values of graph inputs go to <set>-<n>.feeds, a GraphProto whose
initializers hold them. Sequence and optional inputs come from a node named 'feed' before it.

Beside those small shapes, a share of inputs reach the runtime's bounds: empty tensors whose other
dimensions reach the volume bound, shapes at the rank bound, strings of a mebibyte, 100,000 copies
of one variadic input, and inputs a chain of two or three nodes named 'feed' makes large at run time
(ConstantOfShape, then perhaps Expand or Tile; or Range) where a file could not hold them.

With --empty-layouts, also writes the matrix of every operator at its newest set up to 17 given an
empty tensor in each of its inputs in turn, of every layout of ranks 1 to 5 with the zero at one
axis and 2^40 spread over the others (empty_layouts), its other inputs small values that fit it; into N shard
folders, <shard>/<operator>/<input>-<layout>.onnx, so that the shards run side by side.
"""
import argparse
import os
import random
import re
import shutil
import sys

import numpy as np
from onnx import AttributeProto, TensorProto, defs, helper, numpy_helper

NEWEST_SCHEMA_SET = 17
LATER_SET = 21

ELEMENT_TYPES = {
    "float": (TensorProto.FLOAT, np.float32), "double": (TensorProto.DOUBLE, np.float64),
    "float16": (TensorProto.FLOAT16, np.float16), "int8": (TensorProto.INT8, np.int8),
    "int16": (TensorProto.INT16, np.int16), "int32": (TensorProto.INT32, np.int32),
    "int64": (TensorProto.INT64, np.int64), "uint8": (TensorProto.UINT8, np.uint8),
    "uint16": (TensorProto.UINT16, np.uint16), "uint32": (TensorProto.UINT32, np.uint32),
    "uint64": (TensorProto.UINT64, np.uint64), "bool": (TensorProto.BOOL, np.bool_),
    "string": (TensorProto.STRING, object),
}

HOSTILE_INTEGERS = [0, -1, 1, 2, -(2**63), 2**63 - 1, 2**31, 2**31 - 1, -(2**31), 2**32, 2**62, -(2**62)]
HOSTILE_FLOATS = [float("nan"), float("inf"), float("-inf"), 0.0, -0.0, -1.0, 1e30, -1e30, 1e-45]
SHAPES = [[], [0], [2, 0], [1], [3], [2, 3], [2, 3], [1, 2, 3, 3], [1, 2, 3, 3], [2, 1, 4], [1, 1, 2, 2, 2]]
PARAMETER_SHAPES = [[], [1], [1], [2], [4], [0], [2, 1]]
FAR = 2**40  # the most positions a shape may span, zero dimensions counted as 1
MOST_RANK = 32
# Shapes a chain makes at run time: large, empty with the other dimensions at the volume bound, a
# dimension at that bound, at and past the rank bound.
MADE_DIMS = [[2**22], [2**11, 2**11], [FAR, 0], [0, FAR], [2**20, 2**20, 0], [2**13, 2**13, 2**14, 0], [FAR], [1] * MOST_RANK,
             [1] * (MOST_RANK + 1), [2**6] * 4, [2**24]]
MEBIBYTE = "a" * 2**20
WIDE_INPUTS = 100000
STRINGS = ["", "NOTSET", "SAME_UPPER", "VALID", "constant", "reflect", "edge", "wrap", "nearest", "linear", "cubic",
           "half_pixel", "asymmetric", "align_corners", "tf_crop_and_resize", "floor", "forward", "reverse",
           "bidirectional", "add", "mul", "max", "min", "none", "Sigmoid", "Tanh", "ij,jk->ik", "...i,...i",
           "i,j->ij", "LOWER", "DCR", "CRD", "stretch", "\xff"]

REDUCED_AT_18 = ["ReduceMean", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2", "ReduceLogSum",
                 "ReduceLogSumExp", "ReduceSumSquare"]


def later_form(op, inputs, attributes):
    """The signature at set 21 from that of set 17: inputs [(name, types, option)], attributes {name: type}."""
    inputs, attributes = list(inputs), dict(attributes)
    if op in REDUCED_AT_18:
        attributes.pop("axes", None)
        inputs.append(("axes", ["int64"], "optional"))
        attributes["noop_with_empty_axes"] = "INT"
    if op == "Split":
        attributes["num_outputs"] = "INT"
    if op == "Pad":
        inputs.append(("axes", ["int64"], "optional"))
    if op == "Resize":
        attributes.update(antialias="INT", axes="INTS", keep_aspect_ratio_policy="STRING")
    if op == "AveragePool":
        attributes["dilations"] = "INTS"
    if op in ("Cast", "CastLike", "QuantizeLinear"):
        attributes["saturate"] = "INT"
    if op == "DFT":
        attributes.pop("axis", None)
        inputs.append(("axis", ["int64"], "optional"))
    if op in ("QuantizeLinear", "DequantizeLinear"):
        attributes["block_size"] = "INT"
    if op == "QuantizeLinear":
        attributes["output_dtype"] = "INT"
    return inputs, attributes


def list_attribute(name, field, values):
    """A list attribute, also an empty one (which helper.make_attribute cannot type)."""
    attribute = AttributeProto(name=name, type={"ints": AttributeProto.INTS, "floats": AttributeProto.FLOATS,
                                                "strings": AttributeProto.STRINGS}[field])
    getattr(attribute, field).extend(values)
    return attribute


def element_of(type_str):
    match = re.fullmatch(r"tensor\((\w+)\)", type_str)
    return match.group(1) if match else None


def signature(schema):
    constraints = {c.type_param_str: list(c.allowed_type_strs) for c in schema.type_constraints}
    inputs = []
    for p in schema.inputs:
        option = {"Single": "single", "Optional": "optional", "Variadic": "variadic"}[p.option.name]
        inputs.append((p.name, constraints.get(p.typeStr, [p.typeStr]), option))
    attributes = {name: a.type.name for name, a in schema.attributes.items()}
    return inputs, attributes


class CaseWriter:
    def __init__(self, rng):
        self.rng = rng

    def chance(self, p):
        return self.rng.random() < p

    def hostile_integer(self):
        return self.rng.choice(HOSTILE_INTEGERS) if self.chance(0.7) else self.rng.randint(-8, 8)

    def array(self, element, shape, parameter):
        dtype = ELEMENT_TYPES[element][1]
        count = int(np.prod(shape)) if shape else 1
        if element == "string":
            words = ["a", "", "zz", "\u3042"] + ([MEBIBYTE] if count <= 2 and self.chance(0.3) else [])
            return np.array([self.rng.choice(words) for _ in range(count)], dtype=object).reshape(shape)
        if element == "bool":
            return np.array([self.chance(0.5) for _ in range(count)], dtype=np.bool_).reshape(shape)
        if np.issubdtype(dtype, np.integer):
            hostile = self.chance(0.3)
            values = [self.hostile_integer() if hostile and self.chance(0.5) else self.rng.randint(-1 if parameter else -3, 3)
                      for _ in range(count)]
            info = np.iinfo(dtype)
            # Out-of-range values wrap into the type, as a file holding those bytes would.
            values = [((v - int(info.min)) % (int(info.max) - int(info.min) + 1)) + int(info.min) for v in values]
            return np.array(values, dtype=dtype).reshape(shape)
        hostile = self.chance(0.3)
        values = [self.rng.choice(HOSTILE_FLOATS) if hostile and self.chance(0.5) else self.rng.uniform(-2, 2) for _ in range(count)]
        with np.errstate(over="ignore"):
            return np.array(values, dtype=dtype).reshape(shape)

    def tensor_type(self, types):
        supported = [e for e in (element_of(t) for t in types) if e in ELEMENT_TYPES]
        if not supported or self.chance(0.08):
            return self.rng.choice(list(ELEMENT_TYPES))  # perhaps one the operator does not take
        if "float" in supported and self.chance(0.5):
            return "float"
        return self.rng.choice(supported)

    def attribute(self, name, kind):
        if self.chance(0.08):
            kind = self.rng.choice(["INT", "INTS", "FLOAT", "FLOATS", "STRING", "TENSOR"])  # of the wrong kind
        hostile = self.chance(0.4)
        if kind == "INT":
            return helper.make_attribute(name, self.hostile_integer() if hostile else self.rng.choice([0, 1, 1, 2, -1]))
        if kind == "FLOAT":
            return helper.make_attribute(name, self.rng.choice(HOSTILE_FLOATS) if hostile else self.rng.choice([0.5, 1.0, 1e-5]))
        if kind == "STRING":
            return helper.make_attribute(name, self.rng.choice(STRINGS))
        if kind == "INTS":
            length = self.rng.choice([0, 7]) if hostile and self.chance(0.3) else self.rng.randint(1, 4)
            values = [self.hostile_integer() if hostile else self.rng.randint(0, 3) for _ in range(length)]
            return list_attribute(name, "ints", values)
        if kind == "FLOATS":
            length = self.rng.choice([0, 7]) if hostile and self.chance(0.3) else self.rng.randint(1, 4)
            values = [self.rng.choice(HOSTILE_FLOATS) if hostile else self.rng.uniform(0, 2) for _ in range(length)]
            return list_attribute(name, "floats", values)
        if kind == "STRINGS":
            return list_attribute(name, "strings", [self.rng.choice(STRINGS).encode() for _ in range(self.rng.randint(0, 3))])
        if kind == "TENSOR":
            element = self.rng.choice(["float", "int64", "int32", "bool"])
            shape = self.rng.choice(PARAMETER_SHAPES)
            return helper.make_attribute(name, numpy_helper.from_array(self.array(element, shape, True), name))
        return None

    def body(self, op, name, inputs):
        """A subgraph of Identity nodes that fits the node loosely."""
        if op == "If":
            value = numpy_helper.from_array(self.array("float", self.rng.choice(SHAPES), False), "c")
            node = helper.make_node("Constant", [], ["out"], value=value)
            return helper.make_graph([node], name, [], [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)])
        count = len(inputs) if op != "Loop" else max(len(inputs), 2)
        names = [f"{name}_in{k}" for k in range(count)]
        outputs = names[1:] if op == "Loop" else names
        if self.chance(0.2):
            outputs = outputs[: self.rng.randint(0, len(outputs))]
        nodes = [helper.make_node("Identity", [n], [f"{n}_out"]) for n in outputs]
        return helper.make_graph(nodes, name, [helper.ValueInfoProto(name=n) for n in names],
                                 [helper.ValueInfoProto(name=f"{n}_out") for n in outputs])

    def case(self, op, opset, schema, inputs, attributes):
        node_inputs, initializers, graph_inputs, feeds, nodes = [], [], [], [], []
        for index, (name, types, option) in enumerate(inputs):
            copies = self.rng.randint(1, 3) if option == "variadic" else 1
            if option == "optional" and self.chance(0.5):
                node_inputs.append("")
                continue
            if option == "single" and self.chance(0.04):
                node_inputs.append("")  # a required input left out
                continue
            if option == "variadic" and self.chance(0.03):
                # One value given many times over.
                node_inputs.extend([self.value(f"i{index}_wide", types, initializers, graph_inputs, feeds, nodes)] * WIDE_INPUTS)
                continue
            for copy in range(copies):
                node_inputs.append(self.value(f"i{index}_{copy}", types, initializers, graph_inputs, feeds, nodes))
        if self.chance(0.05):
            node_inputs.append(self.value("surplus", ["tensor(float)"], initializers, graph_inputs, feeds, nodes))
        while node_inputs and node_inputs[-1] == "":
            node_inputs.pop()
        outputs = schema.min_output + self.rng.randint(0, 2)
        if schema.max_output != 2147483647:
            outputs = min(outputs, schema.max_output)
        if self.chance(0.04):
            outputs += 1  # one more than it has
        outputs = max(outputs, 1)
        output_names = [f"y{k}" for k in range(outputs)]
        node_attributes = []
        for name, kind in sorted(attributes.items()):
            required = name in schema.attributes and schema.attributes[name].required
            if not required and self.chance(0.5):
                continue
            if required and self.chance(0.03):
                continue  # a required attribute left out
            if kind == "GRAPH":
                node_attributes.append(helper.make_attribute(name, self.body(op, name, node_inputs)))
            elif kind == "GRAPHS":
                continue
            else:
                attribute = self.attribute(name, kind)
                if attribute is not None:
                    node_attributes.append(attribute)
        if self.chance(0.04):
            node_attributes.append(self.attribute("sweep_unknown", "INT"))
        node = helper.make_node(op, node_inputs, output_names, name="sweep")
        node.attribute.extend(node_attributes)
        nodes.append(node)
        graph = helper.make_graph(nodes, "sweep", graph_inputs,
                                  [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in output_names], initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], ir_version=8)
        feeds_graph = helper.make_graph([], "feeds", [], [], feeds)
        return model, feeds_graph

    def value(self, name, types, initializers, graph_inputs, feeds, nodes):
        kinds = [t for t in types if not t.startswith("tensor(")]
        if kinds and (len(kinds) == len(types) or self.chance(0.5)):
            # A sequence or optional made by a node before this one.
            wanted = self.rng.choice(kinds)
            inner = re.findall(r"tensor\((\w+)\)", wanted)
            element = inner[0] if inner and inner[0] in ELEMENT_TYPES else "float"
            parts = [self.value(f"{name}_{k}", [f"tensor({element})"], initializers, graph_inputs, feeds, nodes)
                     for k in range(self.rng.randint(1, 2))]
            if wanted.startswith("optional"):
                nodes.append(helper.make_node("Optional", parts[:1], [name], name="feed"))
            elif self.chance(0.2):
                nodes.append(helper.make_node("SequenceEmpty", [], [name], name="feed"))
            else:
                nodes.append(helper.make_node("SequenceConstruct", parts, [name], name="feed"))
            return name
        element = self.tensor_type(types)
        parameter = all(element_of(t) in ("int64", "int32") for t in types)
        if element not in ("string",) and self.chance(0.15):
            return self.made(name, element, nodes, initializers)
        shape = self.rng.choice(PARAMETER_SHAPES if parameter else SHAPES)
        tensor = numpy_helper.from_array(self.array(element, shape, parameter), name)
        if self.chance(0.5):
            initializers.append(tensor)
        else:
            graph_inputs.append(helper.make_tensor_value_info(name, ELEMENT_TYPES[element][0], shape))
            feeds.append(tensor)
        return name


    def made(self, name, element, nodes, initializers):
        """A tensor of `element` a chain of 'feed' nodes makes at run time."""
        if element in ("float", "double", "int32", "int64") and self.chance(0.2):
            limits = [numpy_helper.from_array(np.array(v, dtype=ELEMENT_TYPES[element][1]), f"{name}_{k}")
                      for k, v in enumerate([0, self.rng.choice([2**22, 2**24, 2**31 - 1]), self.rng.choice([1, 3])])]
            initializers.extend(limits)
            nodes.append(helper.make_node("Range", [t.name for t in limits], [name], name="feed"))
            return name
        dims = self.rng.choice(MADE_DIMS)
        initializers.append(numpy_helper.from_array(np.array(dims, dtype=np.int64), f"{name}_dims"))
        value = numpy_helper.from_array(self.array(element, [1], False), "value")
        made = f"{name}_made"
        nodes.append(helper.make_node("ConstantOfShape", [f"{name}_dims"], [made], name="feed", value=value))
        then = self.rng.choice(["none", "none", "Expand", "Tile"])
        if then == "Expand":
            initializers.append(numpy_helper.from_array(np.array([2**11] + [1] * len(dims), dtype=np.int64), f"{name}_to"))
            nodes.append(helper.make_node("Expand", [made, f"{name}_to"], [name], name="feed"))
        elif then == "Tile":
            initializers.append(numpy_helper.from_array(np.array([self.rng.choice([1, 2**10])] * len(dims), dtype=np.int64), f"{name}_by"))
            nodes.append(helper.make_node("Tile", [made, f"{name}_by"], [name], name="feed"))
        else:
            nodes.append(helper.make_node("Identity", [made], [name], name="feed"))
        return name


def versions(op):
    """(set, schema, inputs, attributes) for each version in force at sets 7 to 17, and set 21."""
    history = sorted((s for s in defs.get_all_schemas_with_history() if s.name == op and s.domain == ""
                      and s.since_version <= NEWEST_SCHEMA_SET), key=lambda s: s.since_version)
    found = []
    for k, schema in enumerate(history):
        following = history[k + 1].since_version if k + 1 < len(history) else NEWEST_SCHEMA_SET + 1
        if following <= 7:
            continue  # replaced before set 7
        inputs, attributes = signature(schema)
        found.append((max(schema.since_version, 7), schema, inputs, attributes))
    if history:
        inputs, attributes = later_form(op, *signature(history[-1]))
        found.append((LATER_SET, history[-1], inputs, attributes))
    return found


def empty_layouts():
    """Each shape of ranks 1 to 5 with a zero at one axis and the other axes spanning FAR together:
    evenly, and up to rank 4 also all of it on one axis (loops over the dimensions before the zero)."""
    layouts = []
    for rank in range(1, 6):
        for zero in range(rank):
            others = rank - 1
            dims = [40 // others + (1 if k < 40 % others else 0) for k in range(others)] if others else []
            shape = [2**d for d in dims]
            shape.insert(zero, 0)
            layouts.append(shape)
            for far in range(others if 2 < rank < 5 else 0):
                shape = [FAR if k == far else 1 for k in range(others)]
                shape.insert(zero, 0)
                layouts.append(shape)
    return layouts


# Attribute values that let each operator reach its loops; required ones first.
EMPTY_ATTRIBUTES = {
    "Cast": {"to": 1}, "Concat": {"axis": 0}, "ConcatFromSequence": {"axis": 0}, "DepthToSpace": {"blocksize": 1},
    "SpaceToDepth": {"blocksize": 1}, "Scan": {"num_scan_inputs": 1},
    "LSTM": {"hidden_size": 1}, "GRU": {"hidden_size": 1}, "RNN": {"hidden_size": 1}, "Mod": {"fmod": 1},
    "Einsum": {"equation": "...,...->..."},
}
# Optional inputs given a value beside the empty one: without them the kernel refuses at once.
EMPTY_OPTIONALS_GIVEN = {"scales", "B", "bias", "M", "cond"}
# Gates of each recurrent layer.
GATES = {"LSTM": 4, "GRU": 3, "RNN": 1}
# More forms of one operator: each gets the whole matrix.
EMPTY_VARIANTS = {"Unique": [{}, {"axis": 0}, {"axis": -1}], "Compress": [{}, {"axis": 0}], "Split": [{}, {"axis": -1}],
                  "CumSum": [{}, {"reverse": 1}], "Flatten": [{"axis": 0}, {"axis": -1}]}


def partner(op, name, element, layout, empty_element):
    """A small value for the input `name` of `op` beside an empty input of `layout`."""
    rank = len(layout)
    ints = lambda values: np.array(values, dtype=np.int64)
    # A dimension of the layout a parameter must match, where a small parameter can.
    fit = lambda d: d if d <= 2**16 else 1
    zero_axis = layout.index(0)
    if name in ("axes",):
        return ints([zero_axis])
    if name == "shape" and op == "Reshape":
        return ints([-1])
    if name == "shape":
        return ints([1] * rank)
    if name == "repeats":
        return ints([1] * rank)
    if name == "pads" and op == "Pad":
        pads = [0] * (2 * rank)
        pads[rank + zero_axis] = 1
        return ints(pads)
    if name in ("starts", "steps"):
        return ints([0 if name == "starts" else 1])
    if name == "ends":
        return ints([2**40])
    if name in ("indices", "updates") and op in ("Gather", "GatherND", "ScatterND"):
        return ints([0]) if name == "indices" else None
    if name == "k":
        return ints([1])
    if op == "OneHot" and name == "values":
        return np.array([0, 1], dtype=np.float32)
    if op == "OneHot" and name == "depth":
        return np.array(2, dtype=np.float32)
    if name == "sequence_lens" and rank > 1:
        return np.zeros([fit(layout[1])], dtype=np.int32 if op == "LSTM" or op in GATES else np.int64)
    if op in GATES and name in ("W", "R"):
        return np.ones([1, GATES[op], fit(layout[-1]) if name == "W" else 1], dtype=np.float32)
    if name == "split":
        return ints([fit(layout[-1])])
    if name in ("scales",) and op in ("Resize", "Upsample"):
        return np.ones([rank], dtype=np.float32)
    if name in ("roi", "sizes"):
        return None
    if element == "bool" and name == "cond":
        return np.array(True)
    if element == "bool":
        return np.ones([1] * rank if name in ("condition",) and op == "Where" else [1], dtype=np.bool_)
    if op in ("Conv", "ConvInteger", "QLinearConv") and name in ("W", "w"):
        return np.ones([1, fit(layout[1]) if rank > 1 else 1] + [1] * max(rank - 2, 0), dtype=ELEMENT_TYPES[element][1])
    if op == "ConvTranspose" and name == "W":
        return np.ones([fit(layout[1]) if rank > 1 else 1, 1] + [1] * max(rank - 2, 0), dtype=np.float32)
    if op in ("BatchNormalization", "InstanceNormalization") and rank > 1:
        return np.ones([fit(layout[1])], dtype=np.float32)
    if op in ("LayerNormalization",):
        return np.ones([fit(layout[-1])], dtype=np.float32)
    if op in ("MatMul", "Gemm", "MatMulInteger") and name in ("B", "b"):
        return np.ones([fit(layout[-1]), 1], dtype=ELEMENT_TYPES[element][1])
    if element in ("int64", "int32") and empty_element not in ("int64", "int32"):
        return np.array(0, dtype=ELEMENT_TYPES[element][1])  # a scalar parameter: an axis, a count, a depth
    if element == "string":
        return np.array(["a"], dtype=object)
    return np.ones([1] * rank, dtype=ELEMENT_TYPES[element][1])


def passing_body(op):
    """A body that hands its values on: Loop (trip, condition, one carried value), Scan (one state, one slice)."""
    names = ["trip", "go", "carried"] if op == "Loop" else ["state", "slice"]
    passed = names[1:] if op == "Loop" else names
    nodes = [helper.make_node("Identity", [n], [f"{n}_out"]) for n in passed]
    return helper.make_graph(nodes, "body", [helper.ValueInfoProto(name=n) for n in names],
                             [helper.ValueInfoProto(name=f"{n}_out") for n in passed])


def empty_layout_case(op, opset, schema, inputs, attributes, target, layout, variant):
    """The network of `op` whose input `target` is an empty tensor of `layout` made at run time."""
    writer = CaseWriter(random.Random(f"{op}/{target}"))
    nodes, initializers, node_inputs = [], [], []

    def element_for(types):
        kinds = [t for t in types if not t.startswith("tensor(")]
        tensors = [e for e in (element_of(t) for t in types) if e in ELEMENT_TYPES]
        if not tensors:
            inner = [m for t in kinds for m in re.findall(r"tensor\((\w+)\)", t) if m in ELEMENT_TYPES]
            tensors = inner or ["float"]
        return "float" if "float" in tensors else tensors[0]

    empty_element = element_for(inputs[target][1])
    for index, (name, types, option) in enumerate(inputs):
        kinds = [t for t in types if not t.startswith("tensor(")]
        element = element_for(types)
        if index == target:
            initializers.append(numpy_helper.from_array(np.array(layout, dtype=np.int64), "empty_dims"))
            value = numpy_helper.from_array(np.zeros([1], dtype=ELEMENT_TYPES[element][1]) if element != "string" else
                                            np.array([""], dtype=object), "value")
            nodes.append(helper.make_node("ConstantOfShape", ["empty_dims"], ["empty"], name="feed", value=value))
            value_name = "empty"
        else:
            if option == "optional" and name not in EMPTY_OPTIONALS_GIVEN:
                node_inputs.append("")
                continue
            array = partner(op, name, element, layout, empty_element)
            if array is None:
                node_inputs.append("")
                continue
            value_name = f"i{index}"
            initializers.append(numpy_helper.from_array(array, value_name))
        if kinds and len(kinds) == len(types):
            nodes.append(helper.make_node("Optional" if kinds[0].startswith("optional") else "SequenceConstruct", [value_name],
                                          [f"{value_name}_wrapped"], name="feed"))
            value_name = f"{value_name}_wrapped"
        # Two of a variadic input, the empty one and its copy; a Loop's carried values one.
        node_inputs.extend([value_name] * (2 if option == "variadic" and op != "Loop" else 1))
    while node_inputs and node_inputs[-1] == "":
        node_inputs.pop()
    outputs = [f"y{k}" for k in range(2 if op == "Scan" else max(schema.min_output, 1))]
    node = helper.make_node(op, node_inputs, outputs, name="sweep")
    values = dict(EMPTY_ATTRIBUTES.get(op, {}), **variant)
    for name, kind in sorted(attributes.items()):
        if op in ("Loop", "Scan") and name == "body":
            node.attribute.append(helper.make_attribute(name, passing_body(op)))
        elif kind in ("GRAPH",) and name in schema.attributes and schema.attributes[name].required:
            node.attribute.append(helper.make_attribute(name, writer.body(op, name, node_inputs)))
        elif kind == "INTS" and name == "kernel_shape":
            node.attribute.append(helper.make_attribute(name, [1] * max(len(layout) - 2, 1)))
    for name, value in values.items():
        node.attribute.append(helper.make_attribute(name, value))
    graph = helper.make_graph(nodes + [node], "sweep", [], [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in outputs],
                              initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], ir_version=8)


def write_empty_layouts(operators, folder, shards):
    shutil.rmtree(folder, ignore_errors=True)
    total = 0
    for number, op in enumerate(operators):
        found = [v for v in versions(op) if v[0] <= NEWEST_SCHEMA_SET]
        if not found:
            continue
        opset, schema, inputs, attributes = found[-1]
        opset = max(opset, 9)  # where ConstantOfShape, which makes the empty input, exists
        if not inputs:
            continue
        where = os.path.join(folder, f"shard-{number % shards}", op)
        os.makedirs(where, exist_ok=True)
        for target in range(len(inputs)):
            for v, variant in enumerate(EMPTY_VARIANTS.get(op, [{}])):
                for layout in empty_layouts():
                    model = empty_layout_case(op, opset, schema, inputs, attributes, target, layout, variant)
                    name = f"{target}-{v}-" + "x".join(str(d) for d in layout)
                    with open(os.path.join(where, name + ".onnx"), "wb") as f:
                        f.write(model.SerializeToString())
                    total += 1
    print(f"{total} empty-layout cases in {shards} shards")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("table")
    parser.add_argument("folder")
    parser.add_argument("--seed", type=int, default=20261212)
    parser.add_argument("--per-version", type=int, default=24)
    parser.add_argument("--empty-layouts")
    parser.add_argument("--shards", type=int, default=4)
    args = parser.parse_args()
    with open(args.table, encoding="utf-8") as f:
        operators = sorted(set(re.findall(r'^      \{"([A-Za-z0-9]+)", ', f.read(), re.M)))
    if not operators:
        sys.exit(f"no operators in {args.table}")
    shutil.rmtree(args.folder, ignore_errors=True)
    total = 0
    for op in operators:
        folder = os.path.join(args.folder, op)
        os.makedirs(folder, exist_ok=True)
        for opset, schema, inputs, attributes in versions(op):
            writer = CaseWriter(random.Random(f"{args.seed}/{op}/{opset}"))
            for n in range(args.per_version):
                model, feeds = writer.case(op, opset, schema, inputs, attributes)
                with open(os.path.join(folder, f"{opset}-{n}.onnx"), "wb") as f:
                    f.write(model.SerializeToString())
                with open(os.path.join(folder, f"{opset}-{n}.feeds"), "wb") as f:
                    f.write(feeds.SerializeToString())
                total += 1
    print(f"{total} cases of {len(operators)} operators, seed {args.seed}")
    if args.empty_layouts:
        write_empty_layouts(operators, args.empty_layouts, args.shards)
    return 0


if __name__ == "__main__":
    sys.exit(main())
