// SQLCipher's codec makes a new HMAC and cipher context for every page it
// reads or writes, passes OpenSSL's legacy algorithm objects (which OpenSSL 3
// fetches again, under locks, on every call) and sets the same keys up again
// each time: most of a page's cost was that set-up, not the hashing. The link
// routes the codec's calls here (ld --wrap, see CMakeLists.txt); these
// wrappers keep released contexts per thread with their keys in place, use
// algorithms fetched once, and re-initialise with a key already in place
// without setting it up again. The bytes produced are OpenSSL's own.
//
// Contract: a wrapped function gives what OpenSSL's gives for every sequence
// that initialises a context before using it. A kept context handed out by
// *_CTX_new behaves as a new one for the wrapped calls; unwrapped getters on a
// context never initialised by its caller are not emulated (nothing in our
// link calls them: the codec is the only user of these contexts).
//
// Key material: a kept context, and our copy of its key for the comparison,
// is cleansed when it is really released (OpenSSL's free cleanses the
// context) and at thread exit.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

// OpenSSL 3 deprecates the HMAC_* functions; SQLCipher 3.4.1 calls them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

extern "C" {
HMAC_CTX* __real_HMAC_CTX_new();
void __real_HMAC_CTX_free(HMAC_CTX* ctx);
int __real_HMAC_CTX_reset(HMAC_CTX* ctx);
int __real_HMAC_CTX_copy(HMAC_CTX* dctx, HMAC_CTX* sctx);
int __real_HMAC_Init_ex(HMAC_CTX* ctx, const void* key, int len, const EVP_MD* md, ENGINE* impl);
EVP_CIPHER_CTX* __real_EVP_CIPHER_CTX_new();
void __real_EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx);
int __real_EVP_CIPHER_CTX_reset(EVP_CIPHER_CTX* ctx);
int __real_EVP_CIPHER_CTX_copy(EVP_CIPHER_CTX* out, const EVP_CIPHER_CTX* in);
int __real_EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX* ctx, int pad);
int __real_EVP_CipherInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                             const unsigned char* key, const unsigned char* iv, int enc);

HMAC_CTX* __wrap_HMAC_CTX_new();
void __wrap_HMAC_CTX_free(HMAC_CTX* ctx);
int __wrap_HMAC_CTX_reset(HMAC_CTX* ctx);
int __wrap_HMAC_CTX_copy(HMAC_CTX* dctx, HMAC_CTX* sctx);
int __wrap_HMAC_Init_ex(HMAC_CTX* ctx, const void* key, int len, const EVP_MD* md, ENGINE* impl);
EVP_CIPHER_CTX* __wrap_EVP_CIPHER_CTX_new();
void __wrap_EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx);
int __wrap_EVP_CIPHER_CTX_reset(EVP_CIPHER_CTX* ctx);
int __wrap_EVP_CIPHER_CTX_copy(EVP_CIPHER_CTX* out, const EVP_CIPHER_CTX* in);
int __wrap_EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX* ctx, int pad);
int __wrap_EVP_CipherInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                             const unsigned char* key, const unsigned char* iv, int enc);
}

namespace {

// Longest key we keep a copy of for the comparison; longer ones are set up
// in full every time.
constexpr int kMaxKeptKey = 64;
// Kept contexts per thread and kind: the codec holds one of each at a time.
constexpr std::size_t kKeptPerThread = 2;

struct KeyCopy {
    std::array<unsigned char, kMaxKeptKey> bytes{};
    int length = -1;  // -1: none

    ~KeyCopy() { clear(); }
    void clear() {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        length = -1;
    }
    bool set(const void* key, int len) {
        if (key == nullptr || len < 0 || len > kMaxKeptKey) {
            clear();
            return false;
        }
        std::memcpy(bytes.data(), key, static_cast<std::size_t>(len));
        length = len;
        return true;
    }
    bool equals(const void* key, int len) const {
        return key != nullptr && length >= 0 && len == length &&
               CRYPTO_memcmp(bytes.data(), key, static_cast<std::size_t>(len)) == 0;
    }
};

// OpenSSL 3 fetches a provider implementation for a legacy algorithm object
// on every init; fetch it once here, by the same name and with the same
// (default) properties, so the implementation used is the same one.
template <typename Algo, typename Fetch>
const Algo* fetched(const Algo* algo, const char* name, Fetch fetch) {
    struct Known {
        const Algo* legacy;
        const Algo* fetched;
    };
    // The codec uses one of each: a thread's last answer saves the lock.
    thread_local Known last{nullptr, nullptr};
    if (last.legacy == algo) {
        return last.fetched;
    }
    static std::mutex mutex;
    // A handful at most, kept (and reachable) for the whole process: calls
    // may come during exit.
    static auto* known = new std::vector<Known>;
    std::lock_guard lock(mutex);
    auto it = std::find_if(known->begin(), known->end(), [algo](const Known& k) { return k.legacy == algo; });
    if (it == known->end()) {
        const Algo* got = name != nullptr ? fetch(name) : nullptr;
        it = known->insert(known->end(), Known{algo, got != nullptr ? got : algo});
    }
    last = *it;
    return it->fetched;
}

const EVP_MD* provided(const EVP_MD* md) {
    if (md == nullptr || EVP_MD_get0_provider(md) != nullptr) {
        return md;
    }
    return fetched(md, EVP_MD_get_type(md) != NID_undef ? OBJ_nid2sn(EVP_MD_get_type(md)) : nullptr,
                   [](const char* name) -> const EVP_MD* { return EVP_MD_fetch(nullptr, name, ""); });
}

const EVP_CIPHER* provided(const EVP_CIPHER* cipher) {
    if (cipher == nullptr || EVP_CIPHER_get0_provider(cipher) != nullptr) {
        return cipher;
    }
    return fetched(cipher,
                   EVP_CIPHER_get_nid(cipher) != NID_undef ? OBJ_nid2sn(EVP_CIPHER_get_nid(cipher)) : nullptr,
                   [](const char* name) -> const EVP_CIPHER* { return EVP_CIPHER_fetch(nullptr, name, ""); });
}

struct HmacEntry {
    HMAC_CTX* ctx = nullptr;
    // The context holds `key` under `md`, set up by a full init.
    const EVP_MD* md = nullptr;
    KeyCopy key;
    // Handed out again while holding a key: to its caller it is new.
    bool looks_new = false;
    // Used with an engine: released for real at the end.
    bool dirty = false;

    const void* id() const { return ctx; }
    bool worth_keeping() const { return !dirty && md != nullptr && key.length >= 0; }
    void handed_out_again() { looks_new = true; }
    void forget_key() {
        md = nullptr;
        key.clear();
    }
};

struct CipherEntry {
    // How far the caller is through the codec's opening sequence: the cipher
    // with no key, padding off, then key and iv. Those calls are held back
    // until the key comes; then only what the context lacks is done.
    enum class Step { fresh, cipher_set, padding_off, in_use };

    EVP_CIPHER_CTX* ctx = nullptr;
    // The context holds this cipher with padding off (null: none, a new context) ...
    const EVP_CIPHER* held = nullptr;
    // ... and this key, set up for this direction.
    KeyCopy key;
    int key_enc = -1;
    Step step = Step::fresh;
    const EVP_CIPHER* wanted = nullptr;
    int wanted_enc = 0;
    // Used in a way not followed here: released for real at the end.
    bool dirty = false;

    const void* id() const { return ctx; }
    bool worth_keeping() const { return !dirty && held != nullptr; }
    void handed_out_again() { step = Step::fresh; }
    void forget_held() {
        held = nullptr;
        key.clear();
        key_enc = -1;
    }
};

// Every context handed out and not yet freed, whatever thread made it: a
// context may be freed on another thread than the one that made it. The lock
// is held only to find, add or take an entry; a context (and so its entry) is
// used by one thread at a time, as OpenSSL requires.
struct Lent {
    std::mutex mutex;
    std::vector<std::unique_ptr<HmacEntry>> hmac;
    std::vector<std::unique_ptr<CipherEntry>> cipher;
};

Lent& lent() {
    static Lent* registry = new Lent;  // never destroyed: calls may come during exit
    return *registry;
}

template <typename Entry>
Entry* find(std::vector<std::unique_ptr<Entry>> Lent::*list, const void* ctx) {
    Lent& registry = lent();
    std::lock_guard lock(registry.mutex);
    for (auto& entry : registry.*list) {
        if (entry->id() == ctx) {
            return entry.get();
        }
    }
    return nullptr;
}

template <typename Entry>
void add(std::vector<std::unique_ptr<Entry>> Lent::*list, std::unique_ptr<Entry> entry) {
    Lent& registry = lent();
    std::lock_guard lock(registry.mutex);
    (registry.*list).push_back(std::move(entry));
}

template <typename Entry>
std::unique_ptr<Entry> take(std::vector<std::unique_ptr<Entry>> Lent::*list, const void* ctx) {
    Lent& registry = lent();
    std::lock_guard lock(registry.mutex);
    auto& entries = registry.*list;
    auto it =
        std::find_if(entries.begin(), entries.end(), [ctx](const auto& entry) { return entry->id() == ctx; });
    if (it == entries.end()) {
        return nullptr;
    }
    std::unique_ptr<Entry> entry = std::move(*it);
    *it = std::move(entries.back());
    entries.pop_back();
    return entry;
}

// The released contexts kept by one thread; released for real at its exit.
struct Kept {
    std::vector<std::unique_ptr<HmacEntry>> hmac;
    std::vector<std::unique_ptr<CipherEntry>> cipher;

    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept();
};

enum class KeptState : unsigned char { unused, alive, gone };
thread_local KeptState t_kept_state = KeptState::unused;
thread_local Kept t_kept;

Kept::~Kept() {
    t_kept_state = KeptState::gone;
    for (auto& entry : hmac) {
        __real_HMAC_CTX_free(entry->ctx);
    }
    for (auto& entry : cipher) {
        __real_EVP_CIPHER_CTX_free(entry->ctx);
    }
}

// Null once this thread's store is destroyed (a call from a later destructor).
Kept* kept() {
    if (t_kept_state == KeptState::gone) {
        return nullptr;
    }
    t_kept_state = KeptState::alive;
    return &t_kept;
}

// *_CTX_new: a context this thread kept, else a really new one.
template <typename Entry, typename Ctx>
Ctx* lend(std::vector<std::unique_ptr<Entry>> Lent::*lent_list,
          std::vector<std::unique_ptr<Entry>> Kept::*kept_list, Ctx* (*make)()) {
    std::unique_ptr<Entry> entry;
    if (Kept* store = kept(); store != nullptr && !(store->*kept_list).empty()) {
        entry = std::move((store->*kept_list).back());
        (store->*kept_list).pop_back();
        entry->handed_out_again();
    } else {
        entry = std::make_unique<Entry>();
        entry->ctx = make();
        if (entry->ctx == nullptr) {
            return nullptr;
        }
    }
    Ctx* ctx = entry->ctx;
    add(lent_list, std::move(entry));
    return ctx;
}

// *_CTX_free: kept on this thread if it is worth it and there is room, else
// really released (which cleanses it).
template <typename Entry, typename Ctx>
void give_back(std::vector<std::unique_ptr<Entry>> Lent::*lent_list,
               std::vector<std::unique_ptr<Entry>> Kept::*kept_list, Ctx* ctx, void (*release)(Ctx*)) {
    std::unique_ptr<Entry> entry = take(lent_list, ctx);
    Kept* store = kept();
    if (entry != nullptr && entry->worth_keeping() && store != nullptr &&
        (store->*kept_list).size() < kKeptPerThread) {
        (store->*kept_list).push_back(std::move(entry));
        return;
    }
    release(ctx);
}

// --- HMAC ------------------------------------------------------------------

// A kept context that looks new to its caller becomes really new.
void make_really_new(HmacEntry& entry) {
    if (entry.looks_new) {
        // HMAC_CTX_reset leaves a context as HMAC_CTX_new makes it.
        __real_HMAC_CTX_reset(entry.ctx);
        entry.looks_new = false;
        entry.forget_key();
    }
}

int hmac_init(HmacEntry& entry, const void* key, int len, const EVP_MD* md, ENGINE* impl) {
    const EVP_MD* use = provided(md);
    if (entry.looks_new && (key == nullptr || md == nullptr || len < 0 || impl != nullptr)) {
        make_really_new(entry);
    }
    entry.looks_new = false;
    if (impl == nullptr && entry.md != nullptr && (use == nullptr || use == entry.md) &&
        entry.key.equals(key, len)) {
        // The inner and outer states already hold this key: an init without
        // a key only starts again from them.
        return __real_HMAC_Init_ex(entry.ctx, nullptr, 0, nullptr, nullptr);
    }
    const int rv = __real_HMAC_Init_ex(entry.ctx, key, len, use, impl);
    if (impl != nullptr) {
        entry.dirty = true;
    }
    if (rv != 1 || impl != nullptr) {
        entry.forget_key();
    } else if (key != nullptr) {
        const EVP_MD* now = use != nullptr ? use : entry.md;
        entry.forget_key();
        if (now != nullptr && entry.key.set(key, len)) {
            entry.md = now;
        }
    }
    return rv;
}

// --- Cipher ----------------------------------------------------------------

// Does for real what the held-back calls asked, leaving the context exactly
// as the caller's calls would have; from then on calls pass straight through.
int catch_up(CipherEntry& entry) {
    if (entry.step == CipherEntry::Step::in_use) {
        return 1;
    }
    if (entry.held != nullptr) {
        // EVP_CIPHER_CTX_reset leaves a context as EVP_CIPHER_CTX_new makes it.
        __real_EVP_CIPHER_CTX_reset(entry.ctx);
        entry.forget_held();
    }
    int rv = 1;
    if (entry.step != CipherEntry::Step::fresh) {
        rv = __real_EVP_CipherInit_ex(entry.ctx, entry.wanted, nullptr, nullptr, nullptr, entry.wanted_enc);
    }
    if (rv == 1 && entry.step == CipherEntry::Step::padding_off) {
        rv = __real_EVP_CIPHER_CTX_set_padding(entry.ctx, 0);
    }
    entry.step = CipherEntry::Step::in_use;
    entry.dirty = true;
    return rv;
}

// The key and iv of the opening sequence.
int cipher_key(CipherEntry& entry, const unsigned char* key, const unsigned char* iv, int enc) {
    const int direction = enc == -1 ? entry.wanted_enc : (enc != 0 ? 1 : 0);
    const int key_length = EVP_CIPHER_get_key_length(entry.wanted);
    entry.step = CipherEntry::Step::in_use;
    if (entry.held == entry.wanted && entry.key_enc == direction && entry.key.equals(key, key_length)) {
        // The key schedule for this direction is in place: only the iv.
        return __real_EVP_CipherInit_ex(entry.ctx, nullptr, nullptr, nullptr, iv, direction);
    }
    int rv = 1;
    if (entry.held != entry.wanted) {
        if (entry.held != nullptr) {
            __real_EVP_CIPHER_CTX_reset(entry.ctx);
            entry.forget_held();
        }
        rv = __real_EVP_CipherInit_ex(entry.ctx, entry.wanted, nullptr, nullptr, nullptr, entry.wanted_enc);
        if (rv == 1) {
            rv = __real_EVP_CIPHER_CTX_set_padding(entry.ctx, 0);
        }
        if (rv != 1) {
            entry.dirty = true;
            return rv;
        }
        entry.held = entry.wanted;
    }
    entry.key.clear();
    entry.key_enc = -1;
    rv = __real_EVP_CipherInit_ex(entry.ctx, nullptr, nullptr, key, iv, direction);
    if (rv != 1) {
        entry.dirty = true;
    } else if (entry.key.set(key, key_length)) {
        entry.key_enc = direction;
    }
    return rv;
}

int cipher_init(CipherEntry& entry, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                const unsigned char* iv, int enc) {
    using Step = CipherEntry::Step;
    const EVP_CIPHER* use = provided(cipher);
    if (entry.step == Step::fresh && use != nullptr && EVP_CIPHER_get0_provider(use) != nullptr &&
        impl == nullptr && key == nullptr && iv == nullptr && (enc == 0 || enc == 1)) {
        entry.step = Step::cipher_set;
        entry.wanted = use;
        entry.wanted_enc = enc;
        return 1;
    }
    if (entry.step == Step::padding_off && cipher == nullptr && impl == nullptr && key != nullptr &&
        iv != nullptr && (enc == -1 || (enc != 0 ? 1 : 0) == entry.wanted_enc)) {
        return cipher_key(entry, key, iv, enc);
    }
    if (const int rv = catch_up(entry); rv != 1) {
        return 0;
    }
    return __real_EVP_CipherInit_ex(entry.ctx, use, impl, key, iv, enc);
}

}  // namespace

extern "C" {

HMAC_CTX* __wrap_HMAC_CTX_new() {
    return lend(&Lent::hmac, &Kept::hmac, __real_HMAC_CTX_new);
}

void __wrap_HMAC_CTX_free(HMAC_CTX* ctx) {
    give_back(&Lent::hmac, &Kept::hmac, ctx, __real_HMAC_CTX_free);
}

int __wrap_HMAC_CTX_reset(HMAC_CTX* ctx) {
    if (HmacEntry* entry = find(&Lent::hmac, ctx)) {
        entry->looks_new = false;
        entry->forget_key();
    }
    return __real_HMAC_CTX_reset(ctx);
}

int __wrap_HMAC_CTX_copy(HMAC_CTX* dctx, HMAC_CTX* sctx) {
    HmacEntry* from = find(&Lent::hmac, sctx);
    HmacEntry* to = find(&Lent::hmac, dctx);
    if (from != nullptr) {
        make_really_new(*from);
    }
    const int rv = __real_HMAC_CTX_copy(dctx, sctx);
    if (to != nullptr) {
        to->looks_new = false;
        to->forget_key();
        if (rv == 1 && from != nullptr && from->md != nullptr &&
            to->key.set(from->key.bytes.data(), from->key.length)) {
            to->md = from->md;
        }
    }
    return rv;
}

int __wrap_HMAC_Init_ex(HMAC_CTX* ctx, const void* key, int len, const EVP_MD* md, ENGINE* impl) {
    if (HmacEntry* entry = find(&Lent::hmac, ctx)) {
        return hmac_init(*entry, key, len, md, impl);
    }
    return __real_HMAC_Init_ex(ctx, key, len, provided(md), impl);
}

EVP_CIPHER_CTX* __wrap_EVP_CIPHER_CTX_new() {
    return lend(&Lent::cipher, &Kept::cipher, __real_EVP_CIPHER_CTX_new);
}

void __wrap_EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx) {
    give_back(&Lent::cipher, &Kept::cipher, ctx, __real_EVP_CIPHER_CTX_free);
}

int __wrap_EVP_CIPHER_CTX_reset(EVP_CIPHER_CTX* ctx) {
    if (CipherEntry* entry = find(&Lent::cipher, ctx)) {
        // Really new afterwards, whatever it held.
        entry->forget_held();
        entry->step = CipherEntry::Step::fresh;
        entry->dirty = false;
    }
    return __real_EVP_CIPHER_CTX_reset(ctx);
}

int __wrap_EVP_CIPHER_CTX_copy(EVP_CIPHER_CTX* out, const EVP_CIPHER_CTX* in) {
    CipherEntry* from = find(&Lent::cipher, in);
    CipherEntry* to = find(&Lent::cipher, out);
    if (from != nullptr && catch_up(*from) != 1) {
        return 0;
    }
    if (to != nullptr && catch_up(*to) != 1) {
        return 0;
    }
    return __real_EVP_CIPHER_CTX_copy(out, in);
}

int __wrap_EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX* ctx, int pad) {
    CipherEntry* entry = find(&Lent::cipher, ctx);
    if (entry == nullptr) {
        return __real_EVP_CIPHER_CTX_set_padding(ctx, pad);
    }
    if (entry->step == CipherEntry::Step::cipher_set && pad == 0) {
        entry->step = CipherEntry::Step::padding_off;
        return 1;
    }
    if (catch_up(*entry) != 1) {
        return 0;
    }
    return __real_EVP_CIPHER_CTX_set_padding(ctx, pad);
}

int __wrap_EVP_CipherInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                             const unsigned char* key, const unsigned char* iv, int enc) {
    if (CipherEntry* entry = find(&Lent::cipher, ctx)) {
        return cipher_init(*entry, cipher, impl, key, iv, enc);
    }
    return __real_EVP_CipherInit_ex(ctx, provided(cipher), impl, key, iv, enc);
}

}  // extern "C"
