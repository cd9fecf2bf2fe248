#!/usr/bin/env python3
"""Converts a TensorFlow Lite person-segmentation network into our OSEG model file.

Reads the TFLite flatbuffer by hand (Python standard library only), folds each
activation operator into the operator before it, turns float16 constants behind
DEQUANTIZE operators into the weights they stand for, reorders the weights into
OSEG's (ky, kx, ci, co) order and writes one OSEG file.

  tflite_to_oseg.py IN.tflite OUT.oseg     convert
  tflite_to_oseg.py --dump IN.tflite       list the operators and tensors
"""

import struct
import sys

# TFLite builtin operator codes (schema.fbs, BuiltinOperator).
ADD, AVERAGE_POOL_2D, CONV_2D, DEPTHWISE_CONV_2D, DEQUANTIZE = 0, 1, 3, 4, 6
LOGISTIC, MUL, RELU, RELU6, RESHAPE, RESIZE_BILINEAR = 14, 18, 19, 21, 22, 23
CUSTOM, MEAN, HARD_SWISH = 32, 40, 117
BUILTIN_NAMES = {ADD: "ADD", AVERAGE_POOL_2D: "AVERAGE_POOL_2D", CONV_2D: "CONV_2D",
                 DEPTHWISE_CONV_2D: "DEPTHWISE_CONV_2D", DEQUANTIZE: "DEQUANTIZE",
                 LOGISTIC: "LOGISTIC", MUL: "MUL", RELU: "RELU", RELU6: "RELU6", RESHAPE: "RESHAPE",
                 RESIZE_BILINEAR: "RESIZE_BILINEAR", CUSTOM: "CUSTOM", MEAN: "MEAN",
                 HARD_SWISH: "HARD_SWISH"}
FLOAT32, FLOAT16, INT32 = 0, 1, 2
PAD_SAME, PAD_VALID = 0, 1
# Fused activations (ActivationFunctionType) we can carry: NONE and RELU.
FUSED_NONE, FUSED_RELU = 0, 1

# OSEG op codes and activation codes.
O_CONV, O_DW, O_TCONV, O_ADD, O_MUL, O_POOL, O_RESIZE = 1, 2, 3, 4, 5, 9, 10
A_NONE, A_RELU, A_HSWISH, A_SIGMOID = 0, 1, 2, 3
NO_INPUT = 0xFFFFFFFF


class ConvertError(Exception):
    pass


class Table:
    """One flatbuffer table: fields by their number in the schema."""

    def __init__(self, buf, pos):
        self.buf, self.pos = buf, pos
        self.vt = pos - struct.unpack_from("<i", buf, pos)[0]
        self.vt_size = struct.unpack_from("<H", buf, self.vt)[0]

    def _field(self, n):
        at = 4 + 2 * n
        if at + 2 > self.vt_size:
            return 0
        off = struct.unpack_from("<H", self.buf, self.vt + at)[0]
        return self.pos + off if off else 0

    def scalar(self, n, fmt, default=0):
        p = self._field(n)
        return struct.unpack_from("<" + fmt, self.buf, p)[0] if p else default

    def _indirect(self, n):
        p = self._field(n)
        return p + struct.unpack_from("<I", self.buf, p)[0] if p else 0

    def table(self, n):
        p = self._indirect(n)
        return Table(self.buf, p) if p else None

    def vector(self, n):
        """(start, length) of a vector field, or (0, 0) when it is missing."""
        p = self._indirect(n)
        return (p + 4, struct.unpack_from("<I", self.buf, p)[0]) if p else (0, 0)

    def scalars(self, n, fmt):
        start, count = self.vector(n)
        size = struct.calcsize("<" + fmt)
        return [struct.unpack_from("<" + fmt, self.buf, start + i * size)[0] for i in range(count)]

    def tables(self, n):
        start, count = self.vector(n)
        out = []
        for i in range(count):
            p = start + 4 * i
            out.append(Table(self.buf, p + struct.unpack_from("<I", self.buf, p)[0]))
        return out

    def string(self, n):
        start, count = self.vector(n)
        return self.buf[start:start + count].decode("utf-8", "replace") if start else ""

    def raw(self, n):
        start, count = self.vector(n)
        return self.buf[start:start + count] if start else b""


class Graph:
    """The first subgraph of a TFLite model, decoded into plain records."""

    def __init__(self, data):
        if len(data) < 8 or data[4:8] != b"TFL3":
            raise ConvertError("not a TensorFlow Lite model")
        model = Table(data, struct.unpack_from("<I", data, 0)[0])
        codes = []
        for oc in model.tables(1):
            code = oc.scalar(3, "i", 0)
            if code == 0:
                code = oc.scalar(0, "b", 0)
            codes.append((max(code, oc.scalar(0, "b", 0)), oc.string(1)))
        self.buffers = [b.raw(0) for b in model.tables(4)]
        subgraphs = model.tables(2)
        if len(subgraphs) != 1:
            raise ConvertError("expected one subgraph, found %d" % len(subgraphs))
        sg = subgraphs[0]
        self.tensors = []
        for t in sg.tables(0):
            self.tensors.append({"shape": t.scalars(0, "i"), "type": t.scalar(1, "b", 0),
                                 "buffer": t.scalar(2, "I", 0), "name": t.string(3)})
        self.inputs = sg.scalars(1, "i")
        self.outputs = sg.scalars(2, "i")
        self.ops = []
        for op in sg.tables(3):
            code, custom = codes[op.scalar(0, "I", 0)]
            self.ops.append({"code": code, "custom": custom, "inputs": op.scalars(1, "i"),
                             "outputs": op.scalars(2, "i"), "options": op.table(4),
                             "custom_options": op.raw(5)})

    def const(self, index):
        """The constant behind a tensor as (shape, float16 bit patterns), or None."""
        t = self.tensors[index]
        data = self.buffers[t["buffer"]] if t["buffer"] < len(self.buffers) else b""
        if not data:
            return None
        if t["type"] == FLOAT16:
            return t["shape"], list(struct.unpack("<%dH" % (len(data) // 2), data))
        if t["type"] == FLOAT32:
            floats = struct.unpack("<%df" % (len(data) // 4), data)
            return t["shape"], [struct.unpack("<H", struct.pack("<e", f))[0] for f in floats]
        if t["type"] == INT32:
            return t["shape"], list(struct.unpack("<%di" % (len(data) // 4), data))
        raise ConvertError("tensor %s has an unsupported constant type %d" % (t["name"], t["type"]))


def op_name(op):
    return op["custom"] if op["code"] == CUSTOM else BUILTIN_NAMES.get(op["code"], str(op["code"]))


def same_pads(size, k, s):
    """TFLite's SAME rule: the output is ceil(size / s); the odd pixel goes after."""
    out = (size + s - 1) // s
    total = max((out - 1) * s + k - size, 0)
    return total // 2, total - total // 2


class Converter:
    def __init__(self, graph):
        self.g = graph
        self.consts = {}   # TFLite tensor -> (shape, values) of constants, through DEQUANTIZE
        self.slot = {}     # TFLite tensor -> OSEG tensor
        self.shape = {}    # OSEG tensor -> (h, w, c)
        self.records = []  # [code, in, in2, params, weights, activation param index]
        self.producer = {}  # OSEG tensor -> its record

    def convert(self):
        g = self.g
        if len(g.inputs) != 1 or len(g.outputs) != 1:
            raise ConvertError("expected one input and one output")
        shape = g.tensors[g.inputs[0]]["shape"]
        if len(shape) != 4 or shape[0] != 1 or shape[3] != 3:
            raise ConvertError("input must be 1 x H x W x 3, not %s" % shape)
        self.in_h, self.in_w = shape[1], shape[2]
        self.slot[g.inputs[0]] = 0
        self.shape[0] = (self.in_h, self.in_w, 3)
        for i, t in enumerate(g.tensors):
            c = g.const(i)
            if c is not None:
                self.consts[i] = c
        for op in g.ops:
            self.take(op)
        out = g.outputs[0]
        if out not in self.slot:
            raise ConvertError("the output tensor is never computed")
        if self.slot[out] != len(self.records):
            raise ConvertError("the output is not the last op's result")
        return self.write()

    def emit(self, op, code, src, src2, params, weights, out_shape, act_index):
        out = len(self.records) + 1
        rec = [code, src, src2, params, weights, act_index]
        self.records.append(rec)
        self.slot[op["outputs"][0]] = out
        self.shape[out] = out_shape
        self.producer[out] = rec

    def src(self, tfl):
        if tfl not in self.slot:
            raise ConvertError("tensor %s is used before it is computed" % self.g.tensors[tfl]["name"])
        return self.slot[tfl]

    def weights(self, tfl):
        if tfl not in self.consts:
            raise ConvertError("tensor %s should hold weights" % self.g.tensors[tfl]["name"])
        return self.consts[tfl]

    def fold_activation(self, op, act):
        """Folds a separate activation operator into the op that wrote its input."""
        src = self.src(op["inputs"][0])
        rec = self.producer.get(src)
        if rec is None or rec[5] is None or rec[3][rec[5]] != A_NONE:
            raise ConvertError("%s cannot be folded into the op before it" % op_name(op))
        if sum(1 for o in self.g.ops if op["inputs"][0] in o["inputs"]) != 1:
            raise ConvertError("%s follows a tensor that other ops read too" % op_name(op))
        rec[3][rec[5]] = act
        self.slot[op["outputs"][0]] = src

    def fused(self, code, what):
        if code == FUSED_NONE:
            return A_NONE
        if code == FUSED_RELU:
            return A_RELU
        raise ConvertError("%s has a fused activation %d that OSEG cannot carry" % (what, code))

    def take(self, op):
        g, code, ins = self.g, op["code"], op["inputs"]
        name = op_name(op)
        if code == DEQUANTIZE:
            if ins[0] not in self.consts:
                raise ConvertError("DEQUANTIZE of a computed tensor")
            self.consts[op["outputs"][0]] = self.consts[ins[0]]
        elif code in (CONV_2D, DEPTHWISE_CONV_2D):
            self.conv(op, code == DEPTHWISE_CONV_2D)
        elif code == CUSTOM and op["custom"] == "Convolution2DTransposeBias":
            self.tconv(op)
        elif code in (ADD, MUL):
            self.binary(op, O_ADD if code == ADD else O_MUL)
        elif code in (AVERAGE_POOL_2D, MEAN):
            self.pool(op)
        elif code == RESIZE_BILINEAR:
            self.resize(op)
        elif code == RELU:
            self.fold_activation(op, A_RELU)
        elif code == HARD_SWISH:
            self.fold_activation(op, A_HSWISH)
        elif code == LOGISTIC:
            self.fold_activation(op, A_SIGMOID)
        elif code == RESHAPE:
            # A reshape that keeps the pixel layout (1 x 1 x c in both) changes nothing here.
            src = self.src(ins[0])
            out_shape = g.tensors[op["outputs"][0]]["shape"]
            if int_product(out_shape) != int_product(self.shape[src]):
                raise ConvertError("RESHAPE changes the element count")
            self.slot[op["outputs"][0]] = src
        else:
            raise ConvertError("operator %s is not supported" % name)

    def conv(self, op, depthwise):
        ins, opt = op["inputs"], op["options"]
        src = self.src(ins[0])
        h, w, ci = self.shape[src]
        wshape, wvals = self.weights(ins[1])
        bias = self.weights(ins[2])[1] if len(ins) > 2 and ins[2] >= 0 else None
        # Conv2DOptions: padding, stride_w, stride_h, activation, dilation_w, dilation_h;
        # DepthwiseConv2DOptions has depth_multiplier before the activation.
        padding = opt.scalar(0, "b", 0)
        sw, sh = opt.scalar(1, "i", 1), opt.scalar(2, "i", 1)
        act_field = 4 if depthwise else 3
        dil = (opt.scalar(act_field + 1, "i", 1), opt.scalar(act_field + 2, "i", 1))
        if depthwise and opt.scalar(3, "i", 1) != 1:
            raise ConvertError("depthwise convolution with a depth multiplier")
        if dil != (1, 1):
            raise ConvertError("dilated convolutions are not supported")
        if sw != sh:
            raise ConvertError("convolution with different strides across and down")
        act = self.fused(opt.scalar(act_field, "b", 0), op_name(op))
        if depthwise:
            _, kh, kw, c = wshape
            if c != ci:
                raise ConvertError("depthwise weights for %d channels on %d" % (c, ci))
            co = ci
            kernel = wvals[:kh * kw * c]  # (1, kh, kw, c) is already OSEG's order
        else:
            co, kh, kw, wci = wshape
            if wci != ci:
                raise ConvertError("convolution weights for %d channels on %d" % (wci, ci))
            # TFLite stores (co, ky, kx, ci); OSEG wants (ky, kx, ci, co).
            kernel = [0] * (co * kh * kw * ci)
            for o in range(co):
                base = o * kh * kw * ci
                for j in range(kh * kw * ci):
                    kernel[j * co + o] = wvals[base + j]
        if bias is None:
            bias = [0] * co
        if padding == PAD_SAME:
            pt, pb = same_pads(h, kh, sh)
            pl, pr = same_pads(w, kw, sw)
        elif padding == PAD_VALID:
            pt = pb = pl = pr = 0
        else:
            raise ConvertError("unknown padding rule %d" % padding)
        oh = (h + pt + pb - kh) // sh + 1
        ow = (w + pl + pr - kw) // sw + 1
        expect = self.g.tensors[op["outputs"][0]]["shape"]
        if expect[1:] != [oh, ow, co]:
            raise ConvertError("convolution output %s, computed %s" % (expect, [oh, ow, co]))
        if depthwise:
            params = [kh, kw, sh, pt, pl, pb, pr, act]
            self.emit(op, O_DW, src, NO_INPUT, params, kernel + list(bias), (oh, ow, co), 7)
        else:
            params = [kh, kw, sh, pt, pl, pb, pr, co, act]
            self.emit(op, O_CONV, src, NO_INPUT, params, kernel + list(bias), (oh, ow, co), 8)

    def tconv(self, op):
        ins = op["inputs"]
        src = self.src(ins[0])
        h, w, ci = self.shape[src]
        wshape, wvals = self.weights(ins[1])
        bias = self.weights(ins[2])[1]
        # The custom options are TfLiteTransposeConvParams: padding, stride_width, stride_height.
        opts = op["custom_options"]
        if len(opts) < 12:
            raise ConvertError("Convolution2DTransposeBias without its parameters")
        _, sw, sh = struct.unpack_from("<3i", opts, 0)
        co, kh, kw, wci = wshape
        if wci != ci or sw != sh or kh != sh or kw != sw:
            raise ConvertError("only non-overlapping transposed convolutions are supported")
        kernel = [0] * (co * kh * kw * ci)
        for o in range(co):
            base = o * kh * kw * ci
            for j in range(kh * kw * ci):
                kernel[j * co + o] = wvals[base + j]
        out_shape = (h * sh, w * sw, co)
        expect = self.g.tensors[op["outputs"][0]]["shape"]
        if expect[1:] != list(out_shape):
            raise ConvertError("transposed convolution output %s, computed %s" % (expect, out_shape))
        self.emit(op, O_TCONV, src, NO_INPUT, [kh, kw, sh, co, A_NONE], kernel + list(bias), out_shape, 4)

    def binary(self, op, code):
        a, b = self.src(op["inputs"][0]), self.src(op["inputs"][1])
        sa, sb = self.shape[a], self.shape[b]
        # OSEG broadcasts only its second input: put a (1, 1, c) operand second.
        if sa[:2] == (1, 1) and sb[:2] != (1, 1):
            a, b, sa, sb = b, a, sb, sa
        if sb != sa and sb != (1, 1, sa[2]):
            raise ConvertError("add/mul of shapes %s and %s" % (sa, sb))
        act = self.fused(op["options"].scalar(0, "b", 0) if op["options"] else 0, op_name(op))
        self.emit(op, code, a, b, [act], [], sa, 0)

    def pool(self, op):
        src = self.src(op["inputs"][0])
        h, w, c = self.shape[src]
        if op["code"] == AVERAGE_POOL_2D:
            # Pool2DOptions: padding, stride_w, stride_h, filter_width, filter_height, activation.
            opt = op["options"]
            if (opt.scalar(3, "i", 0), opt.scalar(4, "i", 0)) != (w, h) or opt.scalar(5, "b", 0):
                raise ConvertError("only global average pooling is supported")
        else:
            axes = self.weights(op["inputs"][1])[1]
            if sorted(axes) != [1, 2]:
                raise ConvertError("MEAN over axes %s" % axes)
        self.emit(op, O_POOL, src, NO_INPUT, [], [], (1, 1, c), None)

    def resize(self, op):
        src = self.src(op["inputs"][0])
        h, w, c = self.shape[src]
        oh, ow = self.weights(op["inputs"][1])[1]
        opt = op["options"]
        # OSEG resizes with pixel centres at half-integers (TFLite: half_pixel_centers).
        if opt is not None and opt.scalar(2, "b", 0):
            raise ConvertError("RESIZE_BILINEAR with align_corners")
        self.half_pixel = opt.scalar(3, "b", 0) if opt is not None else 0
        vy, vx = round(oh * 1000 / h), round(ow * 1000 / w)
        self.emit(op, O_RESIZE, src, NO_INPUT, [vy, vx], [], (oh, ow, c), None)

    def write(self):
        out = bytearray()
        n = len(self.records)
        out += b"OSEG" + struct.pack("<7I", 1, 3, self.in_h, self.in_w, n + 1, n, n)
        for i, (code, src, src2, params, weights, _) in enumerate(self.records):
            out += struct.pack("<5I", code, i + 1, src, src2, len(params))
            out += struct.pack("<%dI" % len(params), *params)
            out += struct.pack("<I", len(weights))
            out += struct.pack("<%dH" % len(weights), *weights)
            if len(weights) % 2:
                out += b"\0\0"
        return bytes(out)


def int_product(values):
    p = 1
    for v in values:
        p *= v
    return p


def dump(graph):
    print("inputs", graph.inputs, "outputs", graph.outputs)
    for i, op in enumerate(graph.ops):
        ins = ["%d%s" % (t, graph.tensors[t]["shape"]) if t >= 0 else "-" for t in op["inputs"]]
        outs = ["%d%s" % (t, graph.tensors[t]["shape"]) for t in op["outputs"]]
        extra = ""
        opt = op["options"]
        if op["code"] in (CONV_2D, DEPTHWISE_CONV_2D) and opt:
            extra = " pad=%d s=%d,%d act=%d" % (opt.scalar(0, "b"), opt.scalar(1, "i"), opt.scalar(2, "i"),
                                                opt.scalar(4 if op["code"] == DEPTHWISE_CONV_2D else 3, "b"))
        elif op["code"] in (ADD, MUL) and opt:
            extra = " act=%d" % opt.scalar(0, "b")
        elif op["code"] == RESIZE_BILINEAR and opt:
            extra = " align=%d half=%d" % (opt.scalar(2, "b"), opt.scalar(3, "b"))
        elif op["code"] == AVERAGE_POOL_2D and opt:
            extra = " pad=%d s=%d,%d f=%d,%d act=%d" % tuple(
                [opt.scalar(0, "b"), opt.scalar(1, "i"), opt.scalar(2, "i"), opt.scalar(3, "i"),
                 opt.scalar(4, "i"), opt.scalar(5, "b")])
        elif op["code"] == CUSTOM:
            extra = " opts=%s" % op["custom_options"].hex()
        print("%3d %-28s %s -> %s%s" % (i, op_name(op), " ".join(ins), " ".join(outs), extra))


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "--dump":
            with open(argv[2], "rb") as f:
                dump(Graph(f.read()))
            return 0
        if len(argv) != 3:
            print(__doc__.strip(), file=sys.stderr)
            return 2
        with open(argv[1], "rb") as f:
            data = f.read()
        oseg = Converter(Graph(data)).convert()
        tmp = argv[2] + ".tmp"
        with open(tmp, "wb") as f:
            f.write(oseg)
        import os
        os.replace(tmp, argv[2])
        return 0
    except (ConvertError, struct.error, IndexError, KeyError, ValueError) as e:
        print("tflite_to_oseg: %s: %s" % (argv[-2] if len(argv) == 3 else "?", e), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
