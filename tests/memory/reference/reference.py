#!/usr/bin/python3
"""Writes tests/memory/data/expected.json: for every case text and each test
model, the token ids and attention mask of the independent tokenizer (the
tokenizers library, tokenize.cjs) and the unit vector of an independent BERT
forward pass in PyTorch (Debian's python3-torch) on those ids.

Run by hand, once, after make_models.py (CI reads only its output):
    (cd bench/reference && npm ci --ignore-scripts)   # the tokenizers library
    /usr/bin/python3 tests/memory/reference/reference.py
"""
import json
import os
import struct
import subprocess

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")

CASES = [
    ["chinese", "今天天气很好，我们去喝咖啡吧！"],
    ["mixed", "我喜欢 hello world 和 Orvane 的memory测试"],
    ["english_subwords", "Tokenizer embedding tests, testing the tokenizers."],
    ["accents", "Café naïve Ångström résumé"],
    ["combining_marks", "cafe\u0301 n\u0303o a\u0308\u0323b"],
    ["capital_i_dot", "İstanbul İ"],
    ["emoji", "晚安😀🥰 ok👍🏽 👨‍👩‍👧 ❤️"],
    ["fullwidth", "ＡＢＣ１２３，！？（好）「猫」～"],
    ["control_format", "a\u0000b\u0007c\u200bd\u00ade\u200df\ufeffg\u2028h\ufffdi\tj\r\nk"],
    ["literal_specials", "[CLS] 你好 [SEP] a[MASK]b [cls] [PAD][UNK]"],
    ["numbers_punct", "3.14 + 2 = 5.14!? (a,b) x_y $100 #tag @me"],
    ["long_word_101", "a" * 101],
    ["long_word_100", "b" * 100],
    ["long_word_then_more", "x" * 120 + " hello"],
    ["empty", ""],
    ["white_space_only", "   \t\n \u3000 "],
    ["links_and_memo", "see https://example.com/a?b=1 now <memo> 123abc456 AND<memo>end"],
    ["long_text", "今天" * 30 + "测试结束"],
    ["unknown_chars", "龘靐齉 ∑∂ Ωmega"],
]

BATCH = ["短", "今天天气很好，我们去喝咖啡吧！", "", "我喜欢 hello world 和 Orvane 的memory测试" * 2]


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    base = 8 + n
    out = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        array = np.frombuffer(data[base + begin:base + end], dtype="<f4").reshape(entry["shape"])
        out[name] = torch.from_numpy(array.copy())
    return out


def forward(weights, config, ids, mask):
    """The BERT encoder, first-token pooling and the normalisation; ids and mask are [n, L]."""
    h = config["hidden_size"]
    heads = config["num_attention_heads"]
    d = h // heads
    eps = config["layer_norm_eps"]
    w = weights
    n, length = ids.shape
    x = (F.embedding(ids, w["embeddings.word_embeddings.weight"])
         + w["embeddings.position_embeddings.weight"][:length][None]
         + w["embeddings.token_type_embeddings.weight"][0][None, None])
    x = F.layer_norm(x, (h,), w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)
    extended = (1.0 - mask[:, None, None, :].to(torch.float32)) * torch.finfo(torch.float32).min
    for i in range(config["num_hidden_layers"]):
        p = f"encoder.layer.{i}."

        def lin(name, t):
            return F.linear(t, w[p + name + ".weight"], w[p + name + ".bias"])

        def split(t):
            return t.view(n, length, heads, d).transpose(1, 2)

        q, k, v = (split(lin("attention.self." + part, x)) for part in ("query", "key", "value"))
        scores = q @ k.transpose(-1, -2) / (d ** 0.5) + extended
        context = (torch.softmax(scores, dim=-1) @ v).transpose(1, 2).reshape(n, length, h)
        x = F.layer_norm(lin("attention.output.dense", context) + x, (h,),
                         w[p + "attention.output.LayerNorm.weight"], w[p + "attention.output.LayerNorm.bias"], eps)
        inner = F.gelu(lin("intermediate.dense", x))
        x = F.layer_norm(lin("output.dense", inner) + x, (h,), w[p + "output.LayerNorm.weight"],
                         w[p + "output.LayerNorm.bias"], eps)
    pooled = x[:, 0]
    return pooled / (torch.sqrt((pooled * pooled).sum(dim=-1, keepdim=True)) + 1e-12)


def main():
    requests = []
    models = {}
    for model in ("plain", "declared"):
        directory = os.path.join(DATA, model)
        with open(os.path.join(directory, "config.json")) as f:
            config = json.load(f)
        with open(os.path.join(directory, "tokenizer.json")) as f:
            declares_truncation = json.load(f)["truncation"] is not None
        models[model] = (directory, config, read_safetensors(os.path.join(directory, "model.safetensors")),
                         declares_truncation)
        for _, text in CASES + [[None, t] for t in BATCH]:
            requests.append({"dir": directory, "text": text, "max_length": None})
            # What the embedder feeds the encoder: without declared truncation, cut to the positions.
            requests.append({"dir": directory, "text": text,
                             "max_length": None if declares_truncation else config["max_position_embeddings"]})
    node = subprocess.run(["node", os.path.join(HERE, "tokenize.cjs")], check=True, capture_output=True,
                          input="\n".join(json.dumps(r, ensure_ascii=False) for r in requests).encode())
    answers = iter(json.loads(line) for line in node.stdout.decode().splitlines())

    expected = {"cases": [name for name, _ in CASES], "models": {}}
    torch.set_num_threads(1)
    for model in ("plain", "declared"):
        directory, config, weights, _ = models[model]
        cases = []
        for name, text in CASES + [[None, t] for t in BATCH]:
            raw = next(answers)
            fed = next(answers)
            ids = torch.tensor([fed["ids"]], dtype=torch.long)
            mask = torch.tensor([fed["attention_mask"]], dtype=torch.long)
            with torch.no_grad():
                vector = forward(weights, config, ids, mask)[0]
            cases.append({"name": name, "text": text, "ids": raw["ids"], "attention_mask": raw["attention_mask"],
                          "fed_ids": fed["ids"], "vector": [float(v) for v in vector.tolist()]})
        expected["models"][model] = {"cases": [c for c in cases if c["name"] is not None],
                                     "batch": [c for c in cases if c["name"] is None]}
    with open(os.path.join(DATA, "expected.json"), "w", encoding="utf-8") as out:
        json.dump(expected, out, ensure_ascii=False, indent=1)
        out.write("\n")


if __name__ == "__main__":
    main()
