#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/ from the same kinds of
files the tests build: conversations, hub listings, WAV and MPEG-4 files, a Voice Memos library, a
feed, archives and small ONNX networks. Deterministic; run it again after changing a seed."""

import gzip
import io
import json
import math
import os
import sqlite3
import struct
import sys
import tarfile
import tempfile
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Conversations ---------------------------------------------------------------------------------

SEGMENT = {"id": "11111111-1111-4111-8111-111111111111", "text": "おはようございます", "start": 1.5,
           "end": 3.25, "speaker": 0, "speakerLocked": False, "edited": False}
TASK = {"id": "22222222-2222-4222-8222-222222222222", "title": "資料を送る", "assignee": "田中",
        "due": "金曜", "sourceStart": 12.5, "done": False, "manual": False,
        "parentID": "33333333-3333-4333-8333-333333333333", "collapsed": True}
TOPIC = {"id": "44444444-4444-4444-8444-444444444444", "title": "予算",
         "startSegmentID": SEGMENT["id"], "points": ["増額"], "decisions": ["承認"]}


def conversations():
    minimal = {"id": "ABCDEFAB-CDEF-4ABC-8DEF-ABCDEFABCDEF", "title": "定例会", "startedAt": 733000000.0,
               "segments": [], "speakerNames": {}}
    full = dict(minimal, duration=61.5, audioFile="rec.m4a", markdownFile="2024-04-01 0905 定例会.md",
                segments=[SEGMENT, dict(SEGMENT, id="55555555-5555-4555-8555-555555555555", text="はい",
                                        start=None, speaker=None)],
                speakerNames={"0": "司会", "1": " 話者 "}, tasks=[TASK, dict(TASK, parentID=None)],
                tasksScannedThrough=30.0, topics=[TOPIC], segmentsBackup=[SEGMENT], memo="メモ\n二行目")
    put("conversation_json", "minimal.json", json.dumps(minimal, ensure_ascii=False))
    put("conversation_json", "full.json", json.dumps(full, ensure_ascii=False, indent=2, sort_keys=True))
    put("conversation_json", "empty-lists.json", json.dumps(dict(minimal, tasks=[], topics=[], segmentsBackup=[])))
    put("conversation_json", "lower-case-id.json", json.dumps(dict(minimal, id=minimal["id"].lower())))
    put("conversation_json", "missing-title.json", json.dumps({k: v for k, v in minimal.items() if k != "title"}))
    put("conversation_json", "wrong-type.json", json.dumps(dict(minimal, startedAt="yesterday")))
    put("conversation_json", "legacy.md", "# 定例会\n- 開始: 2024/4/1 9:05:00\n[00:05] 司会：おはようございます\n"
                                          "続きの行\n[1:02:03] 話者B：はい\n[--:--] 時刻なし\n")
    put("conversation_json", "legacy-labels.md", "# t\n\n前置き\n[00:01] 話者B：a\n[00:02] 話者A：b\n[ 01:05] c\n")


# Hub answers -----------------------------------------------------------------------------------

def hub():
    page = [{"type": "file", "path": "config.json", "size": 512, "oid": "a" * 40},
            {"type": "file", "path": "Model.mlmodelc/model.onnx", "size": 1 << 20, "oid": "b" * 40,
             "lfs": {"oid": "c" * 64, "size": 1 << 20}},
            {"type": "directory", "path": "Model.mlmodelc", "size": 0, "oid": "d" * 40}]
    put("hub_json", "listing.json", json.dumps(page))
    put("hub_json", "listing-nested.json", json.dumps([{"type": "directory", "path": "a"},
                                                       {"type": "file", "path": "a/b/c.bin", "size": 3}]))
    put("hub_json", "listing-unsafe.json", json.dumps([{"type": "file", "path": "../escape", "size": 1}]))
    put("hub_json", "listing-empty.json", "[]")
    put("hub_json", "not-a-list.json", json.dumps({"error": "Repository not found"}))
    put("hub_json", "html.txt", "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>")
    put("hub_json", "retry-seconds.txt", "120")
    put("hub_json", "retry-date.txt", "Wed, 21 Oct 2015 07:28:00 GMT")
    put("hub_json", "link.txt", '<https://huggingface.co/api/models/org/model/tree/main?cursor=abc>; rel="next"')
    put("hub_json", "metadata.json", json.dumps({
        "author": "org", "description": "encoder", "versionString": "1.0", "license": "MIT",
        "creatorDefined": {"config": "{\"sampleRate\": 16000}"}, "states": ["cache"],
        "functions": {"main": "model.onnx"}, "defaultFunctionName": "main",
        "inputs": {"x": {"enumeratedShapes": [[1, 80, 100], [1, 80, 200]]},
                   "y": {"shapeRange": [[1, 1], [80, 80], [1, -1]]}}}))


# Audio -----------------------------------------------------------------------------------------

def wav_bytes(rate, channels, samples, width=2):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        frames = b"".join(struct.pack("<h", int(8000 * math.sin(i / 10))) * channels for i in range(samples))
        w.writeframes(frames if width == 2 else frames[: samples * channels * width])
    return out.getvalue()


def chunk(tag, body):
    return tag + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def audio():
    mono = wav_bytes(16000, 1, 400)
    put("wav_header", "mono-16k.wav", mono)
    put("wav_header", "stereo-16k.wav", wav_bytes(16000, 2, 200))
    put("wav_header", "mono-48k.wav", wav_bytes(48000, 1, 200))
    put("wav_header", "cut.wav", mono[:60])
    fmt_ext = struct.pack("<HHIIHHHHI", 0xFFFE, 1, 16000, 32000, 2, 16, 22, 16, 0) + \
        struct.pack("<H", 1) + b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
    body = b"WAVE" + chunk(b"LIST", b"INFOodd") + chunk(b"fmt ", fmt_ext) + chunk(b"data", b"\x01\x02" * 50)
    put("wav_header", "extensible-with-list.wav", b"RIFF" + struct.pack("<I", len(body)) + body)
    for name in ("mono-16k.wav", "stereo-16k.wav"):
        put("audio_file", name, open(os.path.join(CORPUS, "wav_header", name), "rb").read())
    put("audio_file", "float.wav", b"RIFF" + struct.pack("<I", 4 + 24 + 8 + 40) + b"WAVE" +
        chunk(b"fmt ", struct.pack("<HHIIHH", 3, 1, 8000, 32000, 4, 32)) +
        chunk(b"data", struct.pack("<10f", *[i / 10 for i in range(10)])))
    put("audio_file", "cut.wav", mono[:100])


# Voice Memos movie atoms -------------------------------------------------------------------------

def atom(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind + body


def transcript_document():
    return json.dumps({"attributedString": {"runs": ["こんにちは", 0, "世界", 1],
                                            "attributeTable": [{"timeRange": [0.0, 1.5]}, {}]},
                       "locale": {"identifier": "ja_JP"}}, ensure_ascii=False).encode()


def movies():
    mvhd0 = atom(b"mvhd", b"\0" * 4 + b"\0" * 8 + struct.pack(">II", 1000, 61500) + b"\0" * 80)
    mvhd1 = atom(b"mvhd", b"\x01" + b"\0" * 3 + b"\0" * 16 + struct.pack(">IQ", 44100, 44100 * 90) + b"\0" * 80)
    document = transcript_document()
    udta = atom(b"trak", atom(b"udta", atom(b"tsrp", document)))
    mdia = atom(b"trak", atom(b"mdia", atom(b"udta", atom(b"tsrp", document))))
    key = b"com.apple.VoiceMemos.tsrp"
    keys = atom(b"keys", b"\0" * 4 + struct.pack(">I", 1) + struct.pack(">I", 8 + len(key)) + b"mdta" + key)
    ilst = atom(b"ilst", atom(struct.pack(">I", 1), atom(b"data", struct.pack(">II", 1, 0) + document)))
    meta = atom(b"trak", atom(b"meta", b"\0" * 4 + atom(b"hdlr", b"\0" * 8 + b"mdta" + b"\0" * 12) + keys + ilst))
    ftyp = atom(b"ftyp", b"M4A \0\0\0\0M4A isom")
    put("movie_header", "track-udta.m4a", ftyp + atom(b"mdat", b"\0" * 32) + atom(b"moov", mvhd0 + udta))
    put("movie_header", "media-udta.m4a", ftyp + atom(b"moov", mvhd1 + mdia))
    put("movie_header", "meta-keys.m4a", ftyp + atom(b"moov", mvhd0 + meta))
    put("movie_header", "large-size.m4a", ftyp + struct.pack(">I", 1) + b"mdat" + struct.pack(">Q", 24) + b"\0" * 8 +
        atom(b"moov", mvhd0))
    put("movie_header", "moov-to-end.m4a", ftyp + struct.pack(">I", 0) + b"moov" + mvhd0)
    put("movie_header", "transcript-plain.json", json.dumps({"attributedString": "ただのテキスト", "locale": "ja_JP"},
                                                            ensure_ascii=False))
    put("movie_header", "transcript-array.json", json.dumps({"attributedString": ["a", {"timeRange": [0, 1.5]},
                                                                                  "b", {}]}))
    put("movie_header", "transcript-table.json", document)


# Voice Memos library ---------------------------------------------------------------------------

def libraries():
    with tempfile.TemporaryDirectory() as folder:
        def build(name, script):
            path = os.path.join(folder, name)
            connection = sqlite3.connect(path)
            connection.executescript(script)
            connection.commit()
            connection.close()
            put("voicememos_db", name, open(path, "rb").read())

        full = """
        CREATE TABLE ZCLOUDRECORDING (Z_PK INTEGER PRIMARY KEY, ZDATE TIMESTAMP, ZPATH VARCHAR,
          ZEVICTIONDATE TIMESTAMP, ZUNIQUEID VARCHAR, ZENCRYPTEDTITLE VARCHAR, ZCUSTOMLABEL VARCHAR,
          ZDURATION FLOAT, ZFOLDER INTEGER);
        CREATE TABLE ZFOLDER (Z_PK INTEGER PRIMARY KEY, ZENCRYPTEDNAME VARCHAR, ZRANK INTEGER);
        INSERT INTO ZFOLDER VALUES (1, '会議', 0), (2, NULL, NULL);
        INSERT INTO ZCLOUDRECORDING VALUES
          (1, 700000000.5, '20230101 090000.m4a', NULL, 'u1', '定例会', NULL, 61.5, 1),
          (2, NULL, 'b.m4a', 710000000, 'u2', NULL, 'ラベル', NULL, NULL),
          (3, 'text', 42, X'00', 7, 3.5, 1, 'long', 'x'),
          (4, 720000000, NULL, NULL, NULL, NULL, NULL, -1, 2);
        """
        build("full.db", full)
        build("required-only.db", """
        CREATE TABLE ZCLOUDRECORDING (Z_PK INTEGER PRIMARY KEY, ZDATE, ZPATH, ZEVICTIONDATE);
        INSERT INTO ZCLOUDRECORDING VALUES (1, 1.0, 'a.m4a', NULL), (2, 2.0, 'b.m4a', NULL), (3, 2.0, 'c.m4a', NULL);
        """)
        build("missing-column.db", "CREATE TABLE ZCLOUDRECORDING (Z_PK INTEGER PRIMARY KEY, ZDATE);")
        build("no-tables.db", "PRAGMA user_version = 3;")


# Update feed and archives ----------------------------------------------------------------------

def feeds():
    release = ('<release version="{v}" displayVersion="1.{v}.0" url="https://example.com/VeltoVoice-1.{v}.0.tar.gz" '
               'length="1234567" signature="c2lnbmF0dXJl"/>')
    put("appcast", "two-releases.xml", "<updates>" + release.format(v=41) + release.format(v=42) + "</updates>")
    put("appcast", "declaration.xml", '<?xml version="1.0"?><!DOCTYPE updates [<!ENTITY x "y">]><updates>&x;</updates>')
    put("appcast", "no-releases.xml", "<updates/>")
    put("appcast", "http.xml", "<updates>" + release.format(v=1).replace("https", "http") + "</updates>")
    put("appcast", "bad-length.xml", "<updates>" + release.format(v=1).replace("1234567", "-5") + "</updates>")


def tar_gz(entries):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.GNU_FORMAT) as archive:
        for name, kind, content in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                archive.addfile(info)
            elif kind == "file":
                info.size = len(content)
                info.mode = 0o755
                archive.addfile(info, io.BytesIO(content))
            else:
                info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
                info.linkname = content
                archive.addfile(info)
    # A fixed gzip header time keeps the seed the same from run to run.
    raw = gzip.decompress(out.getvalue())
    return gzip.compress(raw, mtime=0)


def archives():
    put("archive", "release.tar.gz", tar_gz([("VeltoVoice", "dir", None), ("VeltoVoice/bin", "dir", None),
                                             ("VeltoVoice/bin/veltovoice", "file", b"#!/bin/sh\n"),
                                             ("VeltoVoice/.veltovoice-install", "file", b""),
                                             ("VeltoVoice/lib", "symlink", "bin"),
                                             ("VeltoVoice/bin/again", "hardlink", "VeltoVoice/bin/veltovoice")]))
    put("archive", "dot-dot.tar.gz", tar_gz([("../escape", "file", b"x")]))
    put("archive", "absolute.tar.gz", tar_gz([("/tmp/escape", "file", b"x")]))
    put("archive", "link-out.tar.gz", tar_gz([("out", "symlink", "../../.."), ("out/x", "file", b"x")]))
    put("archive", "hardlink-out.tar.gz", tar_gz([("h", "hardlink", "../sentinel")]))
    put("archive", "not-gzip.tar.gz", b"plain text")


# ONNX networks ---------------------------------------------------------------------------------

def networks():
    import numpy
    from onnx import TensorProto, helper, numpy_helper

    def model(nodes, inputs, outputs, initializers=(), opset=17):
        graph = helper.make_graph(nodes, "g", inputs, outputs, list(initializers))
        return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]).SerializeToString()

    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])
    w = numpy_helper.from_array(numpy.arange(16, dtype=numpy.float32).reshape(4, 4), "w")
    b = numpy_helper.from_array(numpy.ones(4, dtype=numpy.float32), "b")
    put("onnx_model", "gemm.onnx", model([helper.make_node("Gemm", ["x", "w", "b"], ["y"])], [x], [y], [w, b]))
    put("onnx_model", "relu.onnx", model([helper.make_node("Relu", ["x"], ["y"])], [x], [y]))
    open_x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T"])
    put("onnx_model", "open-shape.onnx", model([helper.make_node("Softmax", ["x"], ["y"], axis=-1)], [open_x],
                                               [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "T"])]))
    shape = numpy_helper.from_array(numpy.array([2, 2], dtype=numpy.int64), "shape")
    put("onnx_model", "reshape.onnx", model([helper.make_node("Reshape", ["x", "shape"], ["y"])], [x],
                                            [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 2])], [shape]))
    i = helper.make_tensor_value_info("i", TensorProto.INT64, [3])
    put("onnx_model", "constant-of-shape.onnx", model([helper.make_node("ConstantOfShape", ["i"], ["y"])], [i],
                                                      [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)]))
    put("onnx_model", "matmul-cast.onnx", model([helper.make_node("MatMul", ["x", "w"], ["m"]),
                                                 helper.make_node("Cast", ["m"], ["y"], to=TensorProto.INT32)],
                                                [x], [helper.make_tensor_value_info("y", TensorProto.INT32, [1, 4])], [w]))
    then = helper.make_graph([helper.make_node("Identity", ["x"], ["t"])], "then", [],
                             [helper.make_tensor_value_info("t", TensorProto.FLOAT, [1, 4])])
    other = helper.make_graph([helper.make_node("Neg", ["x"], ["e"])], "else", [],
                              [helper.make_tensor_value_info("e", TensorProto.FLOAT, [1, 4])])
    c = helper.make_tensor_value_info("c", TensorProto.BOOL, [])
    put("onnx_model", "if.onnx", model([helper.make_node("If", ["c"], ["y"], then_branch=then, else_branch=other)],
                                       [c, x], [y]))
    state = helper.make_tensor_value_info("cache", TensorProto.FLOAT, [1, 4])
    put("onnx_model", "state.onnx", model([helper.make_node("Add", ["x", "cache"], ["y"]),
                                           helper.make_node("Identity", ["y"], ["cache_out"])],
                                          [x, state], [y, helper.make_tensor_value_info("cache_out", TensorProto.FLOAT, [1, 4])]))


def construction_findings():
    """Networks a review of the runtime found crashing or undefined: each is kept as fuzz/FOUND.md says."""
    import numpy
    from onnx import TensorProto, helper, numpy_helper

    def model(nodes, initializers=(), opset=17, inputs=(), outputs=("y",)):
        outs = [helper.make_tensor_value_info(name, TensorProto.UNDEFINED, None) for name in outputs]
        graph = helper.make_graph(nodes, "g", list(inputs), outs, list(initializers))
        return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)]).SerializeToString()

    def const(name, values, dtype):
        return numpy_helper.from_array(numpy.array(values, dtype=dtype), name)

    def found(name, data):
        put("onnx_model", f"found-{name}.onnx", data)

    big = numpy.iinfo(numpy.int64).max
    x4 = const("x", numpy.arange(16).reshape(1, 1, 4, 4), numpy.float32)
    x1 = const("x", [[[1, 2, 3, 4]]], numpy.float32)
    w1 = const("w", [[[1]]], numpy.float32)
    text = helper.make_tensor("value", TensorProto.STRING, [1], [b"x" * 48])
    found("constant-of-shape-string-value", model(
        [helper.make_node("ConstantOfShape", ["s"], ["t"], value=text), helper.make_node("Size", ["t"], ["y"])],
        [const("s", [4], numpy.int64)]))
    found("depth-to-space-block-2-32", model(
        [helper.make_node("DepthToSpace", ["x"], ["y"], blocksize=1 << 32)], [const("x", numpy.ones((1, 4, 2, 2)), numpy.float32)]))
    body = helper.make_graph([helper.make_node("SequenceConstruct", ["row"], ["n"])], "body",
                             [helper.make_tensor_value_info("s", TensorProto.FLOAT, None),
                              helper.make_tensor_value_info("row", TensorProto.FLOAT, None)],
                             [helper.make_tensor_sequence_value_info("n", TensorProto.FLOAT, None)])
    found("scan-8-state-sequence", model(
        [helper.make_node("Scan", ["", "state", "rows"], ["y"], body=body, num_scan_inputs=1)],
        [const("state", numpy.zeros((2, 3)), numpy.float32), const("rows", numpy.ones((2, 2, 3)), numpy.float32)], opset=8))
    found("maxpool-dilated-window-overflow", model(
        [helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[3], dilations=[1 << 62])], [x1]))
    found("conv-pads-overflow", model([helper.make_node("Conv", ["x", "w"], ["y"], pads=[big, big])], [x1, w1]))
    found("conv-transpose-stride-overflow", model([helper.make_node("ConvTranspose", ["x", "w"], ["y"], strides=[1 << 62])], [x1, w1]))
    found("tile-repeats-overflow", model(
        [helper.make_node("Tile", ["x", "r"], ["y"])], [const("x", numpy.zeros((2, 0)), numpy.float32), const("r", [1 << 62, 1], numpy.int64)]))
    found("pad-overflow", model(
        [helper.make_node("Pad", ["x", "p"], ["y"])], [const("x", numpy.ones((2, 2)), numpy.float32), const("p", [big, 0, 0, 0], numpy.int64)]))
    found("gemm-int32-overflow", model(
        [helper.make_node("Gemm", ["a", "b"], ["y"], alpha=1e30)], [const("a", [[1 << 30]], numpy.int32), const("b", [[4]], numpy.int32)]))
    found("cumsum-int32-overflow", model(
        [helper.make_node("CumSum", ["x", "a"], ["y"])], [const("x", [2**31 - 1, 1], numpy.int32), const("a", 0, numpy.int64)]))
    found("matmul-int64-overflow", model(
        [helper.make_node("MatMul", ["a", "b"], ["y"])], [const("a", [[big, big]], numpy.int64), const("b", [[2], [1]], numpy.int64)]))
    found("matmul-integer-overflow", model(
        [helper.make_node("MatMulInteger", ["a", "b"], ["y"])],
        [const("a", numpy.full((1, 33028), 255), numpy.uint8), const("b", numpy.full((33028, 1), 255), numpy.uint8)]))
    found("einsum-int64-overflow", model(
        [helper.make_node("Einsum", ["a", "b"], ["y"], equation="i,i->")], [const("a", [big, 2], numpy.int64), const("b", [2, 1], numpy.int64)]))
    found("range-minus-infinity", model(
        [helper.make_node("Range", ["s", "l", "d"], ["y"])],
        [const("s", -numpy.inf, numpy.float32), const("l", 0, numpy.float32), const("d", -1, numpy.float32)]))
    found("range-int64-span", model(
        [helper.make_node("Range", ["s", "l", "d"], ["y"])],
        [const("s", numpy.iinfo(numpy.int64).min, numpy.int64), const("l", big, numpy.int64), const("d", 1 << 62, numpy.int64)]))
    two = const("x", numpy.ones((2, 2)), numpy.float32)
    found("concat-float-axis", model([helper.make_node("Concat", ["x", "x"], ["y"], axis=1.0)], [two]))
    found("leaky-relu-int-alpha", model([helper.make_node("LeakyRelu", ["x"], ["y"], alpha=2)], [two]))
    found("split-float-sizes", model([helper.make_node("Split", ["x"], ["y", "z"], split=[1.0, 1.0])], [two], opset=11,
                                     outputs=("y", "z")))
    found("conv-2d-short-strides", model(
        [helper.make_node("Conv", ["x", "w"], ["y"], strides=[2])], [x4, const("w", numpy.ones((1, 1, 2, 2)), numpy.float32)]))
    found("maxpool-2d-short-pads", model([helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], pads=[1, 1])], [x4]))
    found("duplicate-initializers", model([helper.make_node("Identity", ["w"], ["y"])], [const("w", [1], numpy.float32), const("w", [2], numpy.float32)]))

    def external(entries):
        w = TensorProto(name="w", data_type=TensorProto.FLOAT, dims=[2])
        w.data_location = TensorProto.EXTERNAL
        for key, value in entries:
            entry = w.external_data.add()
            entry.key, entry.value = key, value
        return model([helper.make_node("Identity", ["w"], ["y"])], [w])

    found("external-offset-12abc", external([("location", "model.onnx"), ("offset", "12abc"), ("length", "8")]))
    found("external-negative-length", external([("location", "model.onnx"), ("offset", "0"), ("length", "-8")]))
    found("external-location-folder", external([("location", "."), ("offset", "0")]))


def main():
    conversations()
    hub()
    audio()
    movies()
    libraries()
    feeds()
    archives()
    networks()
    construction_findings()


if __name__ == "__main__":
    sys.exit(main())
