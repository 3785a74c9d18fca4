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
#include <atomic>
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
int __real_PKCS5_PBKDF2_HMAC_SHA1(const char* pass, int passlen, const unsigned char* salt, int saltlen,
                                  int iter, int keylen, unsigned char* out);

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
int __wrap_PKCS5_PBKDF2_HMAC_SHA1(const char* pass, int passlen, const unsigned char* salt, int saltlen,
                                  int iter, int keylen, unsigned char* out);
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

// Every context handed out and not yet freed, whatever thread made it, in
// the shard of the thread that made it: a context may be freed on another
// thread, but is nearly always used and freed on its own, whose shard's lock
// no other thread then contends for (readers on several threads each take it
// about ten times a page). A shard's lock is held only to find, add or take an
// entry; a context (and so its entry) is used by one thread at a time, as
// OpenSSL requires.
struct Lent {
    std::mutex mutex;  // guards the two lists
    std::vector<std::unique_ptr<HmacEntry>> hmac;
    std::vector<std::unique_ptr<CipherEntry>> cipher;
    // False once its thread has ended: the next new thread takes it over,
    // with whatever contexts the ended thread left to be freed elsewhere.
    std::atomic<bool> owned{true};
};

struct Shards {
    std::mutex mutex;  // guards `all`; a shard is never freed
    std::vector<std::unique_ptr<Lent>> all;
};

Shards& shards() {
    static auto* registry = new Shards;  // never destroyed: calls may come during exit
    return *registry;
}

// Trivially destructible, so still readable while the thread ends.
thread_local Lent* t_shard = nullptr;
thread_local bool t_shard_released = false;

struct ShardRelease {
    ~ShardRelease() {
        t_shard_released = true;
        if (t_shard != nullptr) {
            t_shard->owned.store(false, std::memory_order_release);
        }
    }
};
thread_local ShardRelease t_shard_release;

Lent& own_shard() {
    if (t_shard != nullptr) {
        return *t_shard;
    }
    Shards& registry = shards();
    std::lock_guard lock(registry.mutex);
    for (auto& shard : registry.all) {
        bool ended = false;
        if (shard->owned.compare_exchange_strong(ended, true, std::memory_order_acq_rel)) {
            t_shard = shard.get();
            break;
        }
    }
    if (t_shard == nullptr) {
        registry.all.push_back(std::make_unique<Lent>());
        t_shard = registry.all.back().get();
    }
    if (!t_shard_released) {
        (void)&t_shard_release;  // constructed here, so it releases the shard at thread exit
    }
    return *t_shard;
}

template <typename Entry>
auto in_shard(Lent& shard, std::vector<std::unique_ptr<Entry>> Lent::*list, const void* ctx) {
    auto& entries = shard.*list;
    return std::find_if(entries.begin(), entries.end(),
                        [ctx](const auto& entry) { return entry->id() == ctx; });
}

// Calls `use(shard, entry)` under the lock of the shard that holds ctx's
// entry: this thread's first, then the others'.
template <typename Entry, typename Use>
auto with_entry(std::vector<std::unique_ptr<Entry>> Lent::*list, const void* ctx, Use use) {
    Lent& own = own_shard();
    {
        std::lock_guard lock(own.mutex);
        if (auto it = in_shard(own, list, ctx); it != (own.*list).end()) {
            return use(own, it);
        }
    }
    Shards& registry = shards();
    std::lock_guard lock(registry.mutex);
    for (auto& shard : registry.all) {
        if (shard.get() == &own) {
            continue;
        }
        std::lock_guard shard_lock(shard->mutex);
        if (auto it = in_shard(*shard, list, ctx); it != ((*shard).*list).end()) {
            return use(*shard, it);
        }
    }
    return decltype(use(own, (own.*list).end()))();
}

template <typename Entry>
Entry* find(std::vector<std::unique_ptr<Entry>> Lent::*list, const void* ctx) {
    return with_entry(list, ctx, [](Lent&, auto it) { return it->get(); });
}

template <typename Entry>
void add(std::vector<std::unique_ptr<Entry>> Lent::*list, std::unique_ptr<Entry> entry) {
    Lent& own = own_shard();
    std::lock_guard lock(own.mutex);
    (own.*list).push_back(std::move(entry));
}

template <typename Entry>
std::unique_ptr<Entry> take(std::vector<std::unique_ptr<Entry>> Lent::*list, const void* ctx) {
    return with_entry(list, ctx, [list](Lent& shard, auto it) {
        auto& entries = shard.*list;
        std::unique_ptr<Entry> entry = std::move(*it);
        *it = std::move(entries.back());
        entries.pop_back();
        return entry;
    });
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

// Every connection to the database derives its key from the same passphrase
// and salt, 64,000 rounds each (more than 100 ms): a derivation already done
// is answered from memory. Entries are found by a digest of the inputs, so
// no passphrase is copied; the derived key is held as every open connection
// holds it anyway. Cheap derivations (the codec's 2-round one for its HMAC
// key) are not kept.
class Derivations {
public:
    static constexpr int kKeptFromRounds = 1000;
    static constexpr int kMaxKey = 64;

    bool find(const std::array<unsigned char, 32>& inputs, int keylen, unsigned char* out) {
        std::lock_guard lock(mutex_);
        for (const Entry& entry : entries_) {
            if (entry.keylen == keylen &&
                CRYPTO_memcmp(entry.inputs.data(), inputs.data(), inputs.size()) == 0) {
                std::memcpy(out, entry.key.data(), static_cast<std::size_t>(keylen));
                return true;
            }
        }
        return false;
    }

    void keep(const std::array<unsigned char, 32>& inputs, int keylen, const unsigned char* key) {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[next_++ % entries_.size()];
        OPENSSL_cleanse(entry.key.data(), entry.key.size());
        entry.inputs = inputs;
        entry.keylen = keylen;
        std::memcpy(entry.key.data(), key, static_cast<std::size_t>(keylen));
    }

private:
    struct Entry {
        std::array<unsigned char, 32> inputs{};
        int keylen = -1;
        std::array<unsigned char, kMaxKey> key{};
    };
    std::mutex mutex_;  // guards everything below
    std::array<Entry, 4> entries_{};
    std::size_t next_ = 0;
};

Derivations& derivations() {
    // Never destroyed: a connection may still open during exit.
    static auto* kept = new Derivations;
    return *kept;
}

// SHA-256 over every input, each length first so no two input sets meet.
bool digest_of_inputs(const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                      int keylen, std::array<unsigned char, 32>& digest) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const int numbers[4] = {passlen, saltlen, iter, keylen};
    unsigned int length = 0;
    return ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(ctx.get(), numbers, sizeof(numbers)) == 1 &&
           EVP_DigestUpdate(ctx.get(), pass, static_cast<std::size_t>(passlen)) == 1 &&
           EVP_DigestUpdate(ctx.get(), salt, static_cast<std::size_t>(saltlen)) == 1 &&
           EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1 && length == digest.size();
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

int __wrap_PKCS5_PBKDF2_HMAC_SHA1(const char* pass, int passlen, const unsigned char* salt, int saltlen,
                                  int iter, int keylen, unsigned char* out) {
    std::array<unsigned char, 32> inputs{};
    const bool keepable = iter >= Derivations::kKeptFromRounds && keylen > 0 &&
                          keylen <= Derivations::kMaxKey && passlen >= 0 && saltlen >= 0 &&
                          (pass != nullptr || passlen == 0) && (salt != nullptr || saltlen == 0) &&
                          out != nullptr &&
                          digest_of_inputs(pass, passlen, salt, saltlen, iter, keylen, inputs);
    if (keepable && derivations().find(inputs, keylen, out)) {
        return 1;
    }
    const int rv = __real_PKCS5_PBKDF2_HMAC_SHA1(pass, passlen, salt, saltlen, iter, keylen, out);
    if (keepable && rv == 1) {
        derivations().keep(inputs, keylen, out);
    }
    OPENSSL_cleanse(inputs.data(), inputs.size());
    return rv;
}

}  // extern "C"
