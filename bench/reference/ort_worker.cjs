// ONNX Runtime (onnxruntime-node, its bundled CPU library) for
// bench/embedding_compare.py: one JSON request per line on stdin,
// {"model": PATH, "threads": N, "batch": B, "length": L, "seconds": S},
// answered with {"per_call": seconds} after running the model for about S
// seconds on fixed inputs (the first call is a warm-up and not counted).
const readline = require("readline");
const ort = require("onnxruntime-node");

const sessions = new Map();
async function session(model, threads) {
  const key = `${model}\u0000${threads}`;
  if (!sessions.has(key)) {
    sessions.set(key, await ort.InferenceSession.create(model, {
      intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: "sequential",
      graphOptimizationLevel: "all",
    }));
  }
  return sessions.get(key);
}

(async () => {
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    const r = JSON.parse(line);
    const s = await session(r.model, r.threads);
    const n = r.batch * r.length;
    const ids = new BigInt64Array(n);
    for (let i = 0; i < n; ++i) ids[i] = BigInt(5 + (i * 7) % 1000);
    const mask = new BigInt64Array(n).fill(1n);
    const feeds = {
      input_ids: new ort.Tensor("int64", ids, [r.batch, r.length]),
      attention_mask: new ort.Tensor("int64", mask, [r.batch, r.length]),
    };
    await s.run(feeds);
    let calls = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    while (elapsed < r.seconds || calls < 2) {
      await s.run(feeds);
      calls += 1;
      elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    }
    process.stdout.write(JSON.stringify({ per_call: elapsed / calls }) + "\n");
  }
})();
