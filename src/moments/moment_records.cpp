#include "moments/moment_records.h"

#include <span>

#include "util/strict_json.h"

namespace orvane::moments {

namespace {

namespace sj = util::strict_json;
using sj::member_field;
using sj::Need;

const std::vector<sj::RecordField<DailySlot>>& slot_fields() {
    static const std::vector<sj::RecordField<DailySlot>> fields = {
        member_field("kind", &DailySlot::kind, Need::Required),
        member_field("due", &DailySlot::due, Need::Required),
        member_field("expires", &DailySlot::expires, Need::Required),
        member_field("consumed", &DailySlot::consumed, Need::Required),
    };
    return fields;
}

const std::vector<sj::RecordField<Generation>>& generation_fields() {
    static const std::vector<sj::RecordField<Generation>> fields = {
        member_field("key", &Generation::key, Need::Required),
        member_field("kind", &Generation::kind, Need::Required),
        member_field("created_at", &Generation::created_at, Need::Required),
        member_field("expires_at", &Generation::expires_at, Need::Required),
        member_field("historical", &Generation::historical, Need::Required),
        member_field("arrival", &Generation::arrival),
    };
    return fields;
}

const std::vector<sj::RecordField<Draft>>& draft_fields() {
    static const std::vector<sj::RecordField<Draft>> fields = {
        member_field("text", &Draft::text, Need::Required),
        member_field("image_prompt", &Draft::image_prompt, Need::Required),
        member_field("image", &Draft::image),
    };
    return fields;
}

const std::vector<sj::RecordField<Initialization>>& initialization_fields() {
    static const std::vector<sj::RecordField<Initialization>> fields = {
        member_field("pid", &Initialization::pid, Need::Required),
        member_field("anchor", &Initialization::anchor, Need::Required),
        member_field("done", &Initialization::done, Need::Required),
        member_field("last_enqueue", &Initialization::last_enqueue),
    };
    return fields;
}

// The record of the text, or the reader's error text.
template <class Record>
util::Result<Record, std::string> read_text(std::string_view text, std::string_view name,
                                            std::span<const sj::RecordField<Record>> fields) {
    auto doc = sj::Document::parse(text);
    if (!doc) {
        return std::unexpected(std::move(doc.error()));
    }
    Record out{};
    if (auto read = sj::read_fields<Record>(*doc, doc->root(), "", name, fields, out); !read) {
        return std::unexpected(std::move(read.error()));
    }
    return out;
}

template <class Record>
std::string write_text(std::span<const sj::RecordField<Record>> fields, const Record& record) {
    return sj::record_text<Record>(fields, record);
}

}  // namespace

std::string moment_slot_json(const std::vector<DailySlot>& slots) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const DailySlot& slot : slots) {
        list.push_back(sj::write_record<DailySlot>(slot_fields(), slot));
    }
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

util::Result<std::vector<DailySlot>, std::string> parse_moment_slots(std::string_view text) {
    auto doc = sj::Document::parse(text);
    if (!doc) {
        return std::unexpected(std::move(doc.error()));
    }
    std::vector<DailySlot> slots;
    const sj::Document& document = *doc;
    auto read = sj::read_list<DailySlot>(
        document, document.root(), "", slots,
        [&document](const sj::Node& node, const std::string& path, DailySlot& out) {
            return sj::read_fields<DailySlot>(document, node, path, "struct DailySlot", slot_fields(), out);
        });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return slots;
}

std::string generation_json(const Generation& generation) {
    return write_text<Generation>(generation_fields(), generation);
}

util::Result<Generation, std::string> parse_generation(std::string_view text) {
    return read_text<Generation>(text, "struct Generation", generation_fields());
}

std::string moment_draft_json(const Draft& draft) {
    return write_text<Draft>(draft_fields(), draft);
}

util::Result<Draft, std::string> parse_moment_draft(std::string_view text) {
    return read_text<Draft>(text, "struct Draft", draft_fields());
}

std::string initial_history_state_json(const Initialization& state) {
    return write_text<Initialization>(initialization_fields(), state);
}

util::Result<Initialization, std::string> parse_initial_history_state(std::string_view text) {
    return read_text<Initialization>(text, "struct Initialization", initialization_fields());
}

}  // namespace orvane::moments
