"""The twin's quantiser against the writer's: a checkpoint packed by `brisel pack` must hold
exactly the codes and scales the twin computes for it (that is what makes quantisation-aware
training lose nothing when packed)."""

from __future__ import annotations

import tempfile
import unittest
from pathlib import Path

import torch

from support import ROOT, brisel_program, run_brisel, small_model
from brisel_train import quantize as q
from brisel_train.checkpoint import save_config, save_safetensors
from brisel_train.tarn_file import pack_codes, read_tensors

VOCABULARY = ROOT / "tools" / "vocab" / "pieces_8000.jsonl"


@unittest.skipIf(brisel_program() is None, "the brisel program is not built (set BRISEL_PROGRAM)")
class PackTest(unittest.TestCase):
    def pack(self, model, directory: Path) -> list:
        config, weights, image = directory / "c.json", directory / "w.safetensors", directory / "m.tarn"
        save_config(model, config)
        save_safetensors(model, weights)
        done = run_brisel("pack", "--config", str(config), "--weights", str(weights), "--vocab",
                          str(VOCABULARY), "--out", str(image))
        self.assertEqual(done.returncode, 0, done.stderr)
        return read_tensors(image.read_bytes())

    def test_packed_codes_and_scales_are_the_twins(self) -> None:
        for width in (4, 3, 2, 5, 1):
            with self.subTest(width=width), tempfile.TemporaryDirectory() as tmp:
                # The output projection has 192 columns: one full group and one padded group.
                model = small_model(seed=width, v_head_dim=48,
                                    code_widths={"default": width})
                tensors = self.pack(model, Path(tmp))
                layer = model.layers[1]
                for name, weight in (("token_embedding", model.token_embedding),
                                     ("value_projection", layer.value_projection),
                                     ("output_projection", layer.output_projection),
                                     ("stream_projection_res", model.stream_projection_res)):
                    packed = [t for t in tensors if t.kind == 3 and t.dims == tuple(weight.shape)]
                    expected = pack_codes(q.quantiser(width).quantise(weight), width)
                    self.assertTrue(any(t.data == expected for t in packed), f"{name} differs")

    def test_a_refused_checkpoint_leaves_no_model(self) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            model = small_model()
            with torch.no_grad():
                model.layers[0].key_projection[3, 5] = float("nan")
            directory = Path(tmp)
            save_config(model, directory / "c.json")
            save_safetensors(model, directory / "w.safetensors")
            done = run_brisel("pack", "--config", str(directory / "c.json"), "--weights",
                              str(directory / "w.safetensors"), "--out", str(directory / "m.tarn"))
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("layers.0.key_projection", done.stderr)
            self.assertFalse((directory / "m.tarn").exists())


if __name__ == "__main__":
    unittest.main()
