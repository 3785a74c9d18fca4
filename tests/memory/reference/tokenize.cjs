// The independent tokenizer reference: the tokenizers library (the Rust
// implementation, through its Node binding, from bench/reference). Reads one
// JSON request per line on stdin: {"dir": MODEL_DIR, "text": TEXT, "max_length": N or null}
// and writes {"ids": [...], "attention_mask": [...]} per line. With
// max_length, truncation at that length is switched on first.
const path = require("path");
const readline = require("readline");
const { Tokenizer } = require(path.join(__dirname, "../../../bench/reference/node_modules/tokenizers"));

const cache = new Map();
function load(dir, maxLength) {
  const key = `${dir}\u0000${maxLength}`;
  if (!cache.has(key)) {
    const tokenizer = Tokenizer.fromFile(path.join(dir, "tokenizer.json"));
    if (maxLength != null) {
      tokenizer.setTruncation(maxLength);
    }
    cache.set(key, tokenizer);
  }
  return cache.get(key);
}

(async () => {
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    const request = JSON.parse(line);
    const encoding = await load(request.dir, request.max_length).encode(request.text);
    process.stdout.write(JSON.stringify({ ids: encoding.getIds(), attention_mask: encoding.getAttentionMask() }) + "\n");
  }
})();
