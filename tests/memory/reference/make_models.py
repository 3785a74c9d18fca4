#!/usr/bin/env python3
"""Writes the synthetic embedding models in the model directory layout
(config.json, tokenizer.json, model.safetensors), deterministically.

    make_models.py tests DIR   the small test models (committed under tests/memory/data)
    make_models.py bench DIR   one model of the real shape, for bench/embedding_bench

Needs only numpy. The same seed gives the same bytes on every run.
"""
import json
import os
import struct
import sys

import numpy as np

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
ASCII = [chr(c) for c in range(0x21, 0x7F) if not ("A" <= chr(c) <= "Z")]
WORDS = ["hello", "world", "the", "token", "##izer", "emb", "##ed", "##ding", "##s", "##ing", "cafe",
         "naive", "angstrom", "istanbul", "orvane", "memory", "is", "a", "test", "##er", "##ly", "##ion"]
CHINESE = ("的一是了我不人在他有这个上们来到时大地为子中你说生国年着就那和要她出也得里后自以会家可下而过天去能对"
           "小多然于心学么之都好看起发当没成只如事把还用第样道想作种开美总从无情己面最女但现前些所同日手又行意动"
           "方期它头经长儿回位分爱老因很给名法间斯知世什两次使身者被高已亲其进此话常与活正感见明问力理尔点文几定"
           "本公特做外孩相西果走将月十实向声车全信重三机工物气每并别真打太新比才便夫再书部水像眼等体却加电主界门"
           "利海受听表德少克代员许先口由死安写性马光白或住难望教命花结乐色更拉东神记处让母父应直字场平报友关放至"
           "张认接告入笑内英军候民岁往何度山觉路带万男边风解叫任金快原吃妈变通师立象数四失满战远格士音轻目条呢病"
           "今喜欢苹果气很茶咖啡晚安早上午睡觉猫狗朋圈记忆向量模型测试")
FULLWIDTH = ["，", "。", "！", "？", "：", "；", "、", "（", "）", "「", "」", "…", "～"]


def vocab_for(extra_chinese):
    vocab, seen = [], set()
    for token in (list(SPECIALS) + ASCII + ["##" + c for c in "abcdefghijklmnopqrstuvwxyz0123456789"] + WORDS
                  + list(CHINESE) + FULLWIDTH + extra_chinese):
        if token not in seen:
            seen.add(token)
            vocab.append(token)
    return {token: i for i, token in enumerate(vocab)}


def tokenizer_json(vocab, normalizer, pre_tokenizer, post_processor, truncation=None, padding=None,
                   extra_added=()):
    added = [{"id": vocab[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for t in SPECIALS]
    added.extend(extra_added)
    return {
        "version": "1.0",
        "truncation": truncation,
        "padding": padding,
        "added_tokens": added,
        "normalizer": normalizer,
        "pre_tokenizer": pre_tokenizer,
        "post_processor": post_processor,
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def bert_template(vocab):
    return {
        "type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                   {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
        "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                 {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                 {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
        "special_tokens": {t: {"id": t, "ids": [vocab[t]], "tokens": [t]} for t in ("[CLS]", "[SEP]")},
    }


BERT_NORMALIZER = {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                   "strip_accents": None, "lowercase": True}


def weights(rng, vocab_size, hidden, layers, inner, positions, scale):
    """BERT weights with the standard names, as float32 arrays."""
    def normal(shape, std):
        return (rng.standard_normal(shape) * std).astype(np.float32)

    def norm(name, width):
        tensors[name + ".weight"] = (1.0 + normal((width,), 0.1)).astype(np.float32)
        tensors[name + ".bias"] = normal((width,), 0.1)

    def linear(name, n_in, n_out):
        tensors[name + ".weight"] = normal((n_out, n_in), scale / np.sqrt(n_in))
        tensors[name + ".bias"] = normal((n_out,), 0.1)

    tensors = {}
    tensors["embeddings.word_embeddings.weight"] = normal((vocab_size, hidden), 1.0)
    tensors["embeddings.position_embeddings.weight"] = normal((positions, hidden), 0.5)
    tensors["embeddings.token_type_embeddings.weight"] = normal((2, hidden), 0.5)
    norm("embeddings.LayerNorm", hidden)
    for i in range(layers):
        base = f"encoder.layer.{i}."
        for part in ("query", "key", "value"):
            linear(base + "attention.self." + part, hidden, hidden)
        linear(base + "attention.output.dense", hidden, hidden)
        norm(base + "attention.output.LayerNorm", hidden)
        linear(base + "intermediate.dense", hidden, inner)
        linear(base + "output.dense", inner, hidden)
        norm(base + "output.LayerNorm", hidden)
    # The pooler is in every BERT checkpoint; the embedding reads only position 0 of the last layer.
    linear("pooler.dense", hidden, hidden)
    return tensors


def write_safetensors(path, tensors):
    header, offset, blobs = {}, 0, []
    for name in sorted(tensors):
        data = np.ascontiguousarray(tensors[name], dtype="<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(tensors[name].shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for blob in blobs:
            out.write(blob)


def write_model(directory, config, tokenizer, tensors):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "config.json"), "w", encoding="utf-8") as out:
        json.dump(config, out, indent=2, sort_keys=True)
        out.write("\n")
    with open(os.path.join(directory, "tokenizer.json"), "w", encoding="utf-8") as out:
        json.dump(tokenizer, out, ensure_ascii=False, indent=1)
        out.write("\n")
    write_safetensors(os.path.join(directory, "model.safetensors"), tensors)


def config_for(vocab_size, hidden, layers, heads, inner, positions):
    return {"architectures": ["BertModel"], "model_type": "bert", "hidden_act": "gelu",
            "hidden_size": hidden, "num_hidden_layers": layers, "num_attention_heads": heads,
            "intermediate_size": inner, "max_position_embeddings": positions, "vocab_size": vocab_size,
            "type_vocab_size": 2, "layer_norm_eps": 1e-12, "position_embedding_type": "absolute",
            "hidden_dropout_prob": 0.1, "attention_probs_dropout_prob": 0.1, "pad_token_id": 0}


def make_tests(root):
    vocab = vocab_for([])
    rng = np.random.RandomState(20261219)
    hidden, layers, heads, inner, positions = 32, 2, 4, 64, 40
    tensors = weights(rng, len(vocab), hidden, layers, inner, positions, scale=1.5)
    config = config_for(len(vocab), hidden, layers, heads, inner, positions)

    # "plain": the layout of the real model's tokenizer.json, no truncation or padding declared.
    write_model(os.path.join(root, "plain"), config,
                tokenizer_json(vocab, BERT_NORMALIZER, {"type": "BertPreTokenizer"}, bert_template(vocab)),
                tensors)

    # "declared": the same weights; truncation, padding to a multiple, BertProcessing, regex
    # Replace and Split, and added tokens that are matched after normalisation.
    vocab_declared = dict(vocab)
    vocab_declared["<memo>"] = len(vocab_declared)
    vocab_declared["[LINK]"] = len(vocab_declared)
    declared_config = dict(config, vocab_size=len(vocab_declared))
    tensors_declared = dict(tensors)
    tensors_declared["embeddings.word_embeddings.weight"] = np.concatenate(
        [tensors["embeddings.word_embeddings.weight"],
         (rng.standard_normal((2, hidden))).astype(np.float32)])
    normalizer = {"type": "Sequence", "normalizers": [
        {"type": "Replace", "pattern": {"Regex": "https?://\\S+"}, "content": "[LINK]"},
        {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
         "strip_accents": True, "lowercase": False}]}
    pre = {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": "\\d+"}, "behavior": "Isolated", "invert": False},
        {"type": "BertPreTokenizer"}]}
    post = {"type": "BertProcessing", "sep": ["[SEP]", vocab["[SEP]"]], "cls": ["[CLS]", vocab["[CLS]"]]}
    added = [
        {"id": vocab_declared["<memo>"], "content": "<memo>", "single_word": False, "lstrip": True,
         "rstrip": True, "normalized": True, "special": False},
        {"id": vocab_declared["[LINK]"], "content": "[LINK]", "single_word": False, "lstrip": False,
         "rstrip": False, "normalized": True, "special": False},
    ]
    write_model(os.path.join(root, "declared"), declared_config,
                tokenizer_json(vocab_declared, normalizer, pre, post,
                               truncation={"direction": "Right", "max_length": 12, "strategy": "LongestFirst",
                                           "stride": 0},
                               padding={"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": 8,
                                        "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"},
                               extra_added=added),
                tensors_declared)


def make_bench(root):
    # A vocabulary of a few thousand entries: the test vocabulary and the first CJK block.
    extra = [chr(c) for c in range(0x4E00, 0x4E00 + 4000)]
    vocab = vocab_for(extra)
    rng = np.random.RandomState(512)
    hidden, layers, heads, inner, positions = 512, 4, 8, 2048, 512
    write_model(root, config_for(len(vocab), hidden, layers, heads, inner, positions),
                tokenizer_json(vocab, BERT_NORMALIZER, {"type": "BertPreTokenizer"}, bert_template(vocab)),
                weights(rng, len(vocab), hidden, layers, inner, positions, scale=1.0))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("tests", "bench"):
        sys.exit(__doc__)
    (make_tests if sys.argv[1] == "tests" else make_bench)(sys.argv[2])
