#!/usr/bin/python3
"""Runs the embedding benchmark rows of bench/embedding_bench beside PyTorch
(Debian's python3-torch) and ONNX Runtime (onnxruntime-node, from
bench/reference) on the same weights, interleaved round by round, with
single-threaded OpenBLAS sgemm on 512x512 matrices as the yardstick, and
prints every ratio (medians over the rounds).

Run by hand, never in CI:
    (cd bench/reference && npm ci --ignore-scripts)
(onnxruntime-node's install script downloads from outside the machine; the
CPU library it needs ships in the package.)
    cmake --build build --target embedding_bench
    /usr/bin/python3 bench/embedding_compare.py [--bench build/bench/embedding_bench] [--rounds 5]
        [--rows 1x16,1x64] [--threads 8]
"""
import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "memory", "reference"))
import reference  # noqa: E402  the independent forward pass of the tests

ROWS = [(1, 16), (1, 64), (1, 256), (32, 16), (32, 64)]
THREADS = [1, 8]
# One short query as retrieval embeds it: its latency on the few threads it may use.
QUERY_THREADS = [1, 2, 4]


def flops_per_sentence(config, length):
    h, inner, layers = config["hidden_size"], config["intermediate_size"], config["num_hidden_layers"]
    return layers * (2 * length * (4 * h * h + 2 * h * inner) + 4 * length * length * h)


def executed_flops(config, length):
    """Ours: the last layer works on the first position only, its attention through the key and value weights."""
    h, inner, layers = config["hidden_size"], config["intermediate_size"], config["num_hidden_layers"]
    heads = config["num_attention_heads"]
    full = 2 * length * (4 * h * h + 2 * h * inner) + 4 * length * length * h
    last = 4 * 2 * h * h + 4 * heads * h * length + 4 * h * inner
    return (layers - 1) * full + last


class Encoder(torch.nn.Module):
    def __init__(self, weights, config):
        super().__init__()
        self.config = config
        for name, tensor in weights.items():
            self.register_buffer(name.replace(".", "__"), tensor)
        self.names = list(weights)

    def forward(self, ids, mask):
        weights = {name: getattr(self, name.replace(".", "__")) for name in self.names}
        return reference.forward(weights, self.config, ids, mask)


def inputs(batch, length):
    ids = (torch.arange(batch * length, dtype=torch.long).reshape(batch, length) * 7) % 1000 + 5
    return ids, torch.ones(batch, length, dtype=torch.long)


# This torch does its products in the system BLAS (OpenBLAS here), whose own
# thread count torch.set_num_threads does not set.
try:
    _openblas = ctypes.CDLL("libopenblas.so.0")
except OSError:
    _openblas = None


def set_threads(threads):
    torch.set_num_threads(threads)
    if _openblas is not None:
        _openblas.openblas_set_num_threads(threads)


def time_torch(module, batch, length, threads, seconds):
    set_threads(threads)
    ids, mask = inputs(batch, length)
    with torch.inference_mode():
        module(ids, mask)
        calls, start = 0, time.perf_counter()
        while time.perf_counter() - start < seconds or calls < 2:
            module(ids, mask)
            calls += 1
        return (time.perf_counter() - start) / calls


def run_ours(bench, model_dir, name, seconds):
    out = subprocess.run([bench, f"--benchmark_filter=^{name}$", f"--benchmark_min_time={seconds}",
                          "--benchmark_format=json"], check=True, capture_output=True,
                         env=dict(os.environ, ORVANE_EMBED_BENCH_MODEL=model_dir))
    # An older build may lack the row: then it prints nothing.
    rows = json.loads(out.stdout)["benchmarks"] if out.stdout.strip() else []
    return rows[0] if rows else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "bench", "embedding_bench"))
    parser.add_argument("--model", default="/tmp/orvane-embed-bench-model")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--rows", default=",".join(f"{b}x{l}" for b, l in ROWS),
                        help="the rows to run, e.g. 1x16,1x64")
    parser.add_argument("--threads", default=",".join(str(t) for t in THREADS),
                        help="the thread counts to run the rows on, e.g. 8")
    args = parser.parse_args()
    rows = [tuple(int(x) for x in row.split("x")) for row in args.rows.split(",")]
    thread_counts = [int(t) for t in args.threads.split(",")]

    if not os.path.exists(os.path.join(args.model, "model.safetensors")):
        subprocess.run([sys.executable, os.path.join(ROOT, "tests", "memory", "reference", "make_models.py"),
                        "bench", args.model], check=True)
    with open(os.path.join(args.model, "config.json")) as f:
        config = json.load(f)
    module = Encoder(reference.read_safetensors(os.path.join(args.model, "model.safetensors")), config).eval()

    onnx_dir = tempfile.mkdtemp(prefix="orvane-embed-onnx-")
    onnx_models = {}
    for batch, length in rows:
        path = os.path.join(onnx_dir, f"encoder_{batch}x{length}.onnx")
        with torch.no_grad():
            torch.onnx.export(module, inputs(batch, length), path, input_names=["input_ids", "attention_mask"],
                              output_names=["embedding"], opset_version=14)
        onnx_models[(batch, length)] = path
    ort = subprocess.Popen(["node", os.path.join(HERE, "reference", "ort_worker.cjs")], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)

    def time_ort(batch, length, threads):
        ort.stdin.write(json.dumps({"model": onnx_models[(batch, length)], "threads": threads, "batch": batch,
                                    "length": length, "seconds": args.seconds}) + "\n")
        ort.stdin.flush()
        return json.loads(ort.stdout.readline())["per_call"]

    samples = {}
    sgemm = []
    query = {threads: [] for threads in QUERY_THREADS}
    for round_number in range(args.rounds):
        sgemm.append(run_ours(args.bench, args.model, "BM_Sgemm512", args.seconds)["GFLOP/s"])
        for threads in QUERY_THREADS:
            ours = run_ours(args.bench, args.model, f"BM_Embed/1/16/{threads}/real_time", args.seconds)
            if ours is not None:
                query[threads].append(1000.0 / ours["sentences/s"])
        for threads in thread_counts:
            for batch, length in rows:
                key = (batch, length, threads)
                ours = run_ours(args.bench, args.model, f"BM_Embed/{batch}/{length}/{threads}/real_time", args.seconds)
                row = samples.setdefault(key, {"ours": [], "torch": [], "ort": []})
                row["ours"].append(ours["sentences/s"])
                row["torch"].append(batch / time_torch(module, batch, length, threads, args.seconds))
                row["ort"].append(batch / time_ort(batch, length, threads))
        print(f"round {round_number + 1}/{args.rounds} done", file=sys.stderr)
    ort.stdin.close()
    ort.wait()

    yardstick = statistics.median(sgemm)
    print(f"OpenBLAS sgemm 512x512, 1 thread: {yardstick:.1f} GFLOP/s (median of {args.rounds} rounds)")
    print("GFLOP/s count 2·L·layers·(4H² + 2HI) + 4·L²·H·layers per sentence for all three; "
          "'ours executed' counts only what our pass computes")
    print(f"{'row':>16} {'thr':>3} | {'sentences/s: ours':>17} {'torch':>8} {'ORT':>8} | "
          f"{'ours/torch':>10} {'ours/ORT':>8} {'ORT/torch':>9} | {'GFLOP/s ours':>12} {'torch':>6} {'ORT':>6} | "
          f"{'of sgemm: ours':>14} {'torch':>6} {'ORT':>6} {'ours executed':>13}")
    goals = []
    for threads in thread_counts:
        for batch, length in rows:
            row = samples[(batch, length, threads)]
            ours, pt, ort_rate = (statistics.median(row[k]) for k in ("ours", "torch", "ort"))
            flops = flops_per_sentence(config, length) / 1e9
            name = f"{batch}x{length}, {threads} thread{'s' if threads > 1 else ''}"
            goals.append((f"{name}: ours >= ORT", ours / ort_rate, 1.0))
            if batch == 1 and threads == 1:
                goals.append((f"{name}: ours >= 1.5x PyTorch", ours / pt, 1.5))
            if (batch, length, threads) == (32, 64, 1):
                goals.append((f"{name}: ours >= 75 % of sgemm", ours * flops / yardstick, 0.75))
            print(f"{batch:>4} x {length:>3} tok {threads:>3} | {ours:>17.1f} {pt:>8.1f} {ort_rate:>8.1f} | "
                  f"{ours / pt:>10.2f} {ours / ort_rate:>8.2f} {ort_rate / pt:>9.2f} | "
                  f"{ours * flops:>12.1f} {pt * flops:>6.1f} {ort_rate * flops:>6.1f} | "
                  f"{ours * flops / yardstick:>14.2f} {pt * flops / yardstick:>6.2f} "
                  f"{ort_rate * flops / yardstick:>6.2f} "
                  f"{ours * executed_flops(config, length) / 1e9 / yardstick:>13.2f}")
    print("one query of 16 tokens, ours, ms (median): " +
          ", ".join(f"{threads} thread{'s' if threads > 1 else ''} "
                    + (f"{statistics.median(query[threads]):.2f}" if query[threads] else "n/a")
                    for threads in QUERY_THREADS))
    print("goals (ratio, needed):")
    for name, ratio, needed in goals:
        print(f"  {'met ' if ratio >= needed else 'MISS'} {name}: {ratio:.2f} (>= {needed})")


if __name__ == "__main__":
    main()
