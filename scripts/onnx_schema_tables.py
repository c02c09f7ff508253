#!/usr/bin/python3
"""Tables the model runtime derives from the ONNX operator schemas that python3-onnx ships.

  scripts/onnx_schema_tables.py attribute-kinds > platform/ml/AttributeKindTable.inc

writes the kind of every attribute of every operator of the default domain, for operator sets 1 to 21.
Debian's python3-onnx (1.12) knows the schemas up to set 17; what sets 18 to 21 added or changed is
listed below by hand. Other generators may import this module and call attribute_kinds()."""

import collections
import sys

NEWEST_SET = 21

# Attributes that operator sets 18 to 21 added (the schemas shipped stop at 17): (operator, attribute,
# kind, set).
LATER_ATTRIBUTES = [
    ("Resize", "antialias", "INT", 18),
    ("Resize", "axes", "INTS", 18),
    ("Resize", "keep_aspect_ratio_policy", "STRING", 18),
    ("Split", "num_outputs", "INT", 18),
    *[(op, "noop_with_empty_axes", "INT", 18) for op in
      ("ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp", "ReduceMax", "ReduceMean", "ReduceMin", "ReduceProd",
       "ReduceSumSquare")],
    ("LpPool", "ceil_mode", "INT", 18),
    ("CenterCropPad", "axes", "INTS", 18),
    ("Col2Im", "dilations", "INTS", 18),
    ("Col2Im", "pads", "INTS", 18),
    ("Col2Im", "strides", "INTS", 18),
    ("GroupNormalization", "epsilon", "FLOAT", 18),
    ("GroupNormalization", "num_groups", "INT", 18),
    ("AveragePool", "dilations", "INTS", 19),
    ("Cast", "saturate", "INT", 19),
    ("CastLike", "saturate", "INT", 19),
    ("QuantizeLinear", "saturate", "INT", 19),
    ("DeformConv", "dilations", "INTS", 19),
    ("DeformConv", "group", "INT", 19),
    ("DeformConv", "kernel_shape", "INTS", 19),
    ("DeformConv", "offset_group", "INT", 19),
    ("DeformConv", "pads", "INTS", 19),
    ("DeformConv", "strides", "INTS", 19),
    ("AffineGrid", "align_corners", "INT", 20),
    ("Gelu", "approximate", "STRING", 20),
    ("GridSample", "align_corners", "INT", 20),
    ("GridSample", "mode", "STRING", 20),
    ("GridSample", "padding_mode", "STRING", 20),
    ("ImageDecoder", "pixel_format", "STRING", 20),
    ("RegexFullMatch", "pattern", "STRING", 20),
    ("StringSplit", "delimiter", "STRING", 20),
    ("StringSplit", "maxsplit", "INT", 20),
    ("QuantizeLinear", "block_size", "INT", 21),
    ("QuantizeLinear", "output_dtype", "INT", 21),
    ("DequantizeLinear", "block_size", "INT", 21),
    ("GroupNormalization", "stash_type", "INT", 21),
]

KIND_NAMES = {
    "FLOAT": "floatValue", "INT": "intValue", "STRING": "stringValue", "TENSOR": "tensor", "GRAPH": "graph",
    "FLOATS": "floats", "INTS": "ints", "STRINGS": "strings", "GRAPHS": "graphs", "TYPE_PROTO": "typeProto",
    "TENSORS": "other", "SPARSE_TENSOR": "other", "SPARSE_TENSORS": "other", "TYPE_PROTOS": "other",
}


def attribute_kinds():
    """{(operator, attribute): [(set, kind), ...]}: the kind from each set on where it changes, sets
    ascending, kinds as ONNX names them ("INT", "FLOATS", ...)."""
    from onnx import defs
    seen = collections.defaultdict(dict)
    for schema in defs.get_all_schemas_with_history():
        if schema.domain not in ("", "ai.onnx"):
            continue
        for name, attribute in schema.attributes.items():
            seen[(schema.name, name)][schema.since_version] = attribute.type.name
    for op, name, kind, since in LATER_ATTRIBUTES:
        seen[(op, name)][since] = kind
    kinds = {}
    for key, by_set in seen.items():
        changes = []
        for since in sorted(by_set):
            if not changes or changes[-1][1] != by_set[since]:
                changes.append((since, by_set[since]))
        kinds[key] = changes
    return kinds


def write_attribute_kinds(out):
    out.write("// Written by scripts/onnx_schema_tables.py attribute-kinds from the ONNX operator schemas: the kind\n"
              "// of each attribute of each operator of the default domain, from the operator set on where it\n"
              "// takes that kind (most never change).\n")
    for (op, name), changes in sorted(attribute_kinds().items()):
        for since, kind in changes:
            out.write(f'{{"{op}", "{name}", Attribute::Kind::{KIND_NAMES[kind]}, "{kind}", {since}}},\n')


def main(argv):
    if argv[1:] == ["attribute-kinds"]:
        write_attribute_kinds(sys.stdout)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
