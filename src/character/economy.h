#pragma once
// Her own money: the account and its opening, the one way money leaves it
// (spend_money), price quotes with their confirmation step, and the texts
// that tell the model how her money stands.
//
// Amounts are integer cents; the persona's EconomicProfile states whole yuan,
// multiplied by 100 where it meets the account. No operation reports an error:
// a store failure means nothing was opened or spent, or a line is left out.
//
// Threading: any thread. Store calls lock the Store per call; the pending
// quotes live in one process-wide map behind its own mutex.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "character/persona.h"

namespace orvane::storage {
class Store;
}

namespace orvane::character {

enum class SpendCategory : std::uint8_t { Tea, Meal, Clothes, Device, Travel, Gift, Misc };

// The word naming it in tool arguments ("tea" ... "misc").
std::string_view spend_category_word(SpendCategory category);
// The ledger category it books under (Gift: "gift_out", Misc: "daily_misc").
std::string_view spend_ledger_category(SpendCategory category);
// Price range in cents: base and span.
std::int64_t spend_price_base(SpendCategory category);
std::int64_t spend_price_span(SpendCategory category);

// The text trimmed of white space must equal one of the seven words exactly.
std::optional<SpendCategory> parse_spend_category(std::string_view text);

// Opens the account with start_balance × 100 unless it exists; failures are ignored.
void ensure_account(storage::Store& store, std::string_view persona_id, const EconomicProfile& profile);

// Books "out" when the balance covers the amount (equal pays), then records the
// event "economy_out" (content the note, ref_id the ledger row). The new
// balance, or none when nothing was spent (no account, short, store failure).
std::optional<std::int64_t> spend_money(storage::Store& store, std::string_view persona_id,
                                        std::string_view category, std::int64_t amount_cents,
                                        std::string_view note, std::int16_t mood_delta);

struct PendingQuote {
    std::string item;
    std::int64_t price_cents = 0;
    std::int64_t quoted_at = 0;
    SpendCategory category = SpendCategory::Misc;

    bool operator==(const PendingQuote&) const = default;
};

// Removes the persona's pending quote whatever it is, and returns it only when
// its category is `category` and it is at most 600 seconds old at `now`.
std::optional<PendingQuote> take_confirmable_quote(std::string_view persona_id, SpendCategory category,
                                                   std::int64_t now);

// The price of a purchase for the factor (clamped to [0, 1]), rounded to 10
// cents; 0 for a factor that is not a number.
std::int64_t quote_price_cents(SpendCategory category, double factor);

// A yuan amount: whole when the cents are a multiple of 100, else one decimal.
std::string yuan_text(std::int64_t cents);

// Quotes a purchase for the model; an affordable one becomes the persona's
// pending quote (replacing an older one). Rent and daily base in yuan.
std::string quote_purchase(storage::Store& store, std::string_view persona_id, std::int64_t rent_yuan,
                           std::int64_t daily_base_yuan, std::string_view item, double factor,
                           SpendCategory category, std::int64_t balance_cents, std::int64_t now);

// The meta key "economy_rent_{persona}" holding the month ("%Y-%m") of the last rent paid.
std::string rent_paid_meta_key(std::string_view persona_id);

// The reminder that rent still due and the food to the month's end exceed
// what is left; none when they do not or nothing is left.
std::optional<std::string> rent_reminder_text(storage::Store& store, std::string_view persona_id,
                                              std::int64_t rent_yuan, std::int64_t daily_base_yuan,
                                              std::int64_t balance_after_cents, std::int64_t now);

// The "【手头状况】" block for the prompt; empty without an account or without lines.
std::string money_situation_text(storage::Store& store, std::string_view persona_id,
                                 const EconomicProfile& profile, std::int64_t now);

// Rough words for a balance and for an amount spent.
std::string amount_in_words(std::int64_t cents);
std::string_view spent_amount_words(std::int64_t cents);

}  // namespace orvane::character
