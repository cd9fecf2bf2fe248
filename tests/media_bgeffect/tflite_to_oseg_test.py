"""The TensorFlow Lite to OSEG converter: padding rule, refusals of bad files, and the
networks of the npm package converted to the structure the program expects."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(ROOT, "scripts", "tflite_to_oseg.py")
PACKAGE = os.path.join(ROOT, ".deps", "npm", "node_modules", "@mediapipe", "selfie_segmentation")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import tflite_to_oseg  # noqa: E402


def convert(data):
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.tflite"), os.path.join(d, "out.oseg")
        with open(src, "wb") as f:
            f.write(data)
        r = subprocess.run([sys.executable, SCRIPT, src, dst], capture_output=True, text=True)
        out = open(dst, "rb").read() if os.path.exists(dst) else None
        return r.returncode, r.stderr, out, sorted(os.listdir(d))


class PaddingRule(unittest.TestCase):
    def test_same_padding_puts_the_odd_pixel_after(self):
        # (size, kernel, stride) -> (before, after), as TensorFlow Lite pads SAME.
        cases = {(256, 3, 2): (0, 1), (144, 3, 2): (0, 1), (32, 5, 2): (1, 2), (18, 5, 2): (1, 2),
                 (16, 5, 1): (2, 2), (32, 3, 1): (1, 1), (16, 1, 1): (0, 0), (9, 5, 1): (2, 2)}
        for (size, k, s), want in cases.items():
            self.assertEqual(tflite_to_oseg.same_pads(size, k, s), want, (size, k, s))


class BadFiles(unittest.TestCase):
    def test_refused_with_a_clear_error_and_no_output(self):
        model = os.path.join(PACKAGE, "selfie_segmentation.tflite")
        self.assertTrue(os.path.exists(model), model + " is missing: run scripts/install-deps.sh")
        good = open(model, "rb").read()
        cases = {
            "empty": (b"", "not a TensorFlow Lite model"),
            "other": (b"PK\x03\x04" + b"\0" * 60, "not a TensorFlow Lite model"),
            "cut short": (good[:4096], ""),
            "cut in the middle": (good[:len(good) // 2], ""),
        }
        for name, (data, text) in cases.items():
            code, err, out, files = convert(data)
            self.assertEqual(code, 1, name)
            self.assertTrue(err.startswith("tflite_to_oseg: "), (name, err))
            self.assertIn(text, err, name)
            self.assertIsNone(out, name)
            self.assertEqual(files, ["in.tflite"], name)  # no temporary file left


class PackageNetworks(unittest.TestCase):
    def test_both_networks_convert_to_the_expected_structure(self):
        for name, height in (("selfie_segmentation", 256), ("selfie_segmentation_landscape", 144)):
            model = os.path.join(PACKAGE, name + ".tflite")
            self.assertTrue(os.path.exists(model), model + " is missing: run scripts/install-deps.sh")
            code, err, out, _ = convert(open(model, "rb").read())
            self.assertEqual(code, 0, err)
            self.assertEqual(len(out), 217084)
            self.assertEqual(struct.unpack_from("<4s7I", out, 0), (b"OSEG", 1, 3, height, 256, 93, 92, 92))


if __name__ == "__main__":
    unittest.main()
