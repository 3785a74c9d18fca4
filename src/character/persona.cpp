#include "character/persona.h"

#include <fmt/core.h>

#include "character/clip_scenes.h"
#include "util/result.h"
#include "util/strict_json.h"

namespace orvane::character {

namespace strict_json = util::strict_json;
namespace {

using strict_json::Document;
using strict_json::Field;
using strict_json::Node;
using strict_json::Read;

Read read_i64_pair(const Document& doc, const Node& node, const std::string& path,
                   std::pair<std::int64_t, std::int64_t>& out) {
    return strict_json::read_pair(doc, node, path, out,
                                  [&](const Node& item, const std::string& item_path, std::int64_t& value) {
                                      return strict_json::read_i64(doc, item, item_path, value);
                                  });
}

Read read_relationship(const Document& doc, const Node& node, const std::string& path, Relationship& out) {
    return strict_json::read_record(doc, node, path, "struct Relationship",
                                    {{"name", true, [&](const Node& v, const std::string& p) {
                                          return strict_json::read_string(doc, v, p, out.name);
                                      }}});
}

// Missing and null both leave the override out.
template <typename T, typename Reader>
Field optional_field(std::string_view name, std::optional<T>& out, Reader reader) {
    return {name, false, [&out, reader](const Node& v, const std::string& p) -> Read {
                if (v.kind == Node::Kind::Null) {
                    out.reset();
                    return {};
                }
                T value{};
                if (auto ok = reader(v, p, value); !ok) {
                    return ok;
                }
                out = value;
                return {};
            }};
}

Read read_drive_tuning(const Document& doc, const Node& node, const std::string& path, DriveTuning& out) {
    auto f64 = [&](const Node& v, const std::string& p, double& value) {
        return strict_json::read_f64(doc, v, p, value);
    };
    auto u64 = [&](const Node& v, const std::string& p, std::uint64_t& value) {
        return strict_json::read_u64(doc, v, p, value);
    };
    return strict_json::read_record(
        doc, node, path, "struct DriveTuning",
        {optional_field("threshold", out.threshold, f64), optional_field("gain", out.gain, f64),
         optional_field("decay_per_hour", out.decay_per_hour, f64),
         optional_field("refractory_secs", out.refractory_secs, u64)});
}

Read read_drive_tunings(const Document& doc, const Node& node, const std::string& path, DriveTunings& out) {
    auto tuning = [&](DriveTuning& target) {
        return [&doc, &target](const Node& v, const std::string& p) {
            return read_drive_tuning(doc, v, p, target);
        };
    };
    return strict_json::read_record(doc, node, path, "struct DriveTunings",
                                    {{"social", false, tuning(out.social)},
                                     {"fun", false, tuning(out.fun)},
                                     {"connection", false, tuning(out.connection)},
                                     {"hunger", false, tuning(out.hunger)}});
}

Read read_income(const Document& doc, const Node& node, const std::string& path, IncomeProfile& out) {
    return strict_json::read_record(
        doc, node, path, "struct IncomeProfile",
        {{"mode", false,
          [&](const Node& v, const std::string& p) { return strict_json::read_string(doc, v, p, out.mode); }},
         optional_field("salary_day", out.salary_day,
                        [&](const Node& v, const std::string& p, std::uint32_t& value) {
                            return strict_json::read_u32(doc, v, p, value);
                        }),
         {"salary_amount", false,
          [&](const Node& v, const std::string& p) { return read_i64_pair(doc, v, p, out.salary_amount); }},
         {"commission_range", false,
          [&](const Node& v, const std::string& p) {
              return read_i64_pair(doc, v, p, out.commission_range);
          }},
         {"deposit_rate", false, [&](const Node& v, const std::string& p) {
              return strict_json::read_f64(doc, v, p, out.deposit_rate);
          }}});
}

Read read_expense(const Document& doc, const Node& node, const std::string& path, ExpenseProfile& out) {
    return strict_json::read_record(
        doc, node, path, "struct ExpenseProfile",
        {{"rent_day", false,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_u32(doc, v, p, out.rent_day);
          }},
         {"rent", false,
          [&](const Node& v, const std::string& p) { return strict_json::read_i64(doc, v, p, out.rent); }},
         {"daily_base", false,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_i64(doc, v, p, out.daily_base);
          }},
         {"subscriptions_monthly", false, [&](const Node& v, const std::string& p) {
              return strict_json::read_i64(doc, v, p, out.subscriptions_monthly);
          }}});
}

Read read_traits(const Document& doc, const Node& node, const std::string& path, TraitProfile& out) {
    return strict_json::read_record(
        doc, node, path, "struct TraitProfile",
        {{"spender", false,
          [&](const Node& v, const std::string& p) { return strict_json::read_f64(doc, v, p, out.spender); }},
         {"reserve_floor", false, [&](const Node& v, const std::string& p) {
              return strict_json::read_i64(doc, v, p, out.reserve_floor);
          }}});
}

Read read_economic_profile(const Document& doc, const Node& node, const std::string& path,
                           EconomicProfile& out) {
    return strict_json::read_record(
        doc, node, path, "struct EconomicProfile",
        {{"income", false,
          [&](const Node& v, const std::string& p) {
              // A given income object starts from the plain defaults, not from
              // the missing-object ones.
              out.income = IncomeProfile{};
              return read_income(doc, v, p, out.income);
          }},
         {"expense", false,
          [&](const Node& v, const std::string& p) { return read_expense(doc, v, p, out.expense); }},
         {"traits", false,
          [&](const Node& v, const std::string& p) { return read_traits(doc, v, p, out.traits); }},
         {"start_balance", false, [&](const Node& v, const std::string& p) {
              return strict_json::read_i64(doc, v, p, out.start_balance);
          }}});
}

Read read_persona(const Document& doc, const Node& node, Persona& out) {
    auto string_field = [&](std::string_view name, std::string& target, bool required = false) -> Field {
        return {name, required, [&doc, &target](const Node& v, const std::string& p) {
                    return strict_json::read_string(doc, v, p, target);
                }};
    };
    return strict_json::read_record(
        doc, node, "", "struct Persona",
        {string_field("id", out.id),
         string_field("name", out.name, true),
         string_field("city", out.city),
         string_field("life_track", out.life_track),
         {"hobbies", false,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_string_list(doc, v, p, out.hobbies);
          }},
         {"friends", false,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_list(
                  doc, v, p, out.friends, [&](const Node& item, const std::string& ip, Relationship& value) {
                      return read_relationship(doc, item, ip, value);
                  });
          }},
         {"clips", false,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_list(
                  doc, v, p, out.clips, [&](const Node& item, const std::string& ip, ClipChoice& value) {
                      return read_clip_entry(doc, item, ip, "struct ClipChoice", value);
                  });
          }},
         {"pat_phrases", false,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_string_list(doc, v, p, out.pat_phrases);
          }},
         {"drives", false,
          [&](const Node& v, const std::string& p) { return read_drive_tunings(doc, v, p, out.drives); }},
         optional_field("economic_profile", out.economic_profile,
                        [&](const Node& v, const std::string& p, EconomicProfile& value) {
                            return read_economic_profile(doc, v, p, value);
                        }),
         optional_field(
             "sleep_window", out.sleep_window, [&](const Node& v, const std::string& p, SleepWindow& value) {
                 std::pair<std::uint8_t, std::uint8_t> hours{};
                 auto ok = strict_json::read_pair(
                     doc, v, p, hours, [&](const Node& item, const std::string& ip, std::uint8_t& hour) {
                         return strict_json::read_u8(doc, item, ip, hour);
                     });
                 value = SleepWindow{hours.first, hours.second};
                 return ok;
             })});
}

}  // namespace

IncomeProfile default_income_profile() {
    IncomeProfile income;
    income.commission_range = {800, 8000};
    return income;
}

util::Result<Persona, std::string> parse_persona(std::string_view document) {
    auto doc = Document::parse(document);
    if (!doc) {
        return std::unexpected(fmt::format("人设 JSON 解析失败：{}", doc.error()));
    }
    Persona persona;
    if (auto ok = read_persona(*doc, doc->root(), persona); !ok) {
        return std::unexpected(fmt::format("人设 JSON 解析失败：{}", ok.error()));
    }
    return persona;
}

}  // namespace orvane::character
