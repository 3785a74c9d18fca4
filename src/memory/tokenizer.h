#pragma once
// A reader of the standard tokenizer.json for BERT-type encoders: it applies
// the normaliser, pre-tokeniser, WordPiece model, post-processor, added
// tokens, truncation and padding that the file declares. A part of the file
// it does not support fails the load with a message that names it, so a model
// never runs with a silently different tokenisation.
//
// Threading: a loaded Tokenizer is immutable; encode() may run on any number
// of threads at once. Ownership: move-only; it owns its compiled regexes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvane::memory {

struct Encoding {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> attention_mask;  // 1 for a token, 0 for declared padding
};

class Tokenizer {
public:
    // Parses the whole file; the error names the unsupported or broken part.
    static util::Result<Tokenizer, std::string> from_json(std::string_view json_text);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // The text's encoding with the post-processor's special tokens, truncated
    // and padded as the file declares. When the file declares no truncation,
    // `fallback_max_length` (0: none) caps the length, specials included.
    util::Result<Encoding, std::string> encode(std::string_view text,
                                               std::size_t fallback_max_length = 0) const;

    // Whether the file declares truncation.
    bool truncates() const;

    struct Impl;

private:
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::memory
