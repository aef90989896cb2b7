/*
 * Reads a job manifest from TOML text into a Manifest, reporting each fault with the line and
 * column of the node at fault. A table is described as an array of Field entries. Each entry pairs
 * a key with a reader that writes into a member of the result through `into`. read_table walks the
 * table's members in source order, hands each key to its field, and then checks the required
 * fields. A schedule is a tagged table: read_schedule reads its `type` first, and that value
 * chooses the field list. A toml++ parse error is turned into the same fault form.
 */
#include "jobs/manifest.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/json.h"
#include "jobs/field_names.h"

namespace welkinor {
namespace {

// --- fault texts, in the style of the JSON record reader ---

Error fault_at(std::string_view description, toml::source_region const& where)
{
    return Error::format("{} at line {} column {}", description, where.begin.line, where.begin.column);
}

std::string describe(toml::node const& node)
{
    switch (node.type()) {
    case toml::node_type::string:
        // The string is shown JSON-encoded, so its quotes and control characters appear escaped in
        // the message.
        return "string " + json::dump(json::Json(node.as_string()->get()));
    case toml::node_type::integer:
        return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
        return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
        return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date:
        return "date";
    case toml::node_type::time:
        return "time";
    case toml::node_type::date_time:
        return "date-time";
    case toml::node_type::array:
        return "array";
    case toml::node_type::table:
        return "table";
    case toml::node_type::none:
        break;
    }
    return "nothing";
}

Error type_fault(toml::node const& node, std::string_view expected)
{
    return fault_at(fmt::format("invalid type: {}, expected {}", describe(node), expected), node.source());
}

// --- values ---

Result<std::string> read_string(toml::node const& node)
{
    if (auto const* value = node.as_string())
        return value->get();
    return type_fault(node, "a string");
}

Result<bool> read_bool(toml::node const& node)
{
    if (auto const* value = node.as_boolean())
        return value->get();
    return type_fault(node, "a boolean");
}

Result<std::uint32_t> read_u32(toml::node const& node)
{
    auto const* value = node.as_integer();
    if (!value)
        return type_fault(node, "u32");
    auto const number = value->get();
    // toml++ holds integers as 64-bit signed, so the range is checked before narrowing. For
    // example, -1 and 4294967296 are both refused, with the value in the text.
    if (number < 0 || number > std::numeric_limits<std::uint32_t>::max())
        return fault_at(fmt::format("invalid value: integer `{}`, expected u32", number), node.source());
    return static_cast<std::uint32_t>(number);
}

Result<std::vector<std::string>> read_strings(toml::node const& node)
{
    auto const* array = node.as_array();
    if (!array)
        return type_fault(node, "an array of strings");
    std::vector<std::string> out;
    for (auto const& element : *array)
        out.push_back(TRY(read_string(element)));
    return out;
}

// --- tables ---

struct Field {
    std::string_view key;
    std::function<Result<void>(toml::node const&)> read;
    json::Presence presence { json::Presence::Optional };
};

// A field reader that stores what `reader` makes of the member's value into `out`.
template<typename T, typename Reader>
std::function<Result<void>(toml::node const&)> into(T& out, Reader reader)
{
    // `out` is captured by reference, so the reader must not outlive its target. Here every target
    // is a local or a member that lives through the read_table call.
    return [&out, reader](toml::node const& value) -> Result<void> {
        out = TRY(reader(value));
        return ok();
    };
}

// Visits the members in document order (the first bad one is the one reported), refuses keys
// that are not fields, then names the first missing required field in declaration order.
// `where` places the missing-field message; the top-level table has no place of its own.
Result<void> read_table(toml::table const& table, std::span<Field const> fields,
    std::optional<toml::source_region> const& where)
{
    std::vector<std::pair<toml::key const*, toml::node const*>> members;
    for (auto const& [key, node] : table)
        members.emplace_back(&key, &node);
    // Sorting by where each key begins in the text makes the reported fault the first one in the
    // document, whatever order the table iterates in.
    std::sort(members.begin(), members.end(), [](auto const& a, auto const& b) {
        auto const& left = a.first->source().begin;
        auto const& right = b.first->source().begin;
        return std::pair(left.line, left.column) < std::pair(right.line, right.column);
    });

    std::vector<std::string_view> keys;
    for (auto const& field : fields)
        keys.push_back(field.key);
    std::vector<bool> seen(fields.size(), false);
    for (auto const& [key, node] : members) {
        auto const found = std::find(keys.begin(), keys.end(), key->str());
        if (found == keys.end())
            return fault_at(fmt::format("unknown field `{}`, expected {}", key->str(), one_of(keys)), key->source());
        auto const index = static_cast<std::size_t>(found - keys.begin());
        seen[index] = true;
        // A field's reader runs as soon as its key is met, so a bad value stops the read before
        // later keys or missing fields are checked.
        TRY(fields[index].read(*node));
    }
    // Missing fields are checked only after every present member has read cleanly, and they are
    // checked in declaration order.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].presence == json::Presence::Optional || seen[i])
            continue;
        auto const description = fmt::format("missing field `{}`", fields[i].key);
        // For example, a daily schedule without `at` gives "missing field `at`" at the schedule
        // table's own place.
        if (where)
            return fault_at(description, *where);
        return Error { description };
    }
    return ok();
}

Result<Schedule> read_schedule(toml::node const& node)
{
    auto const* table = node.as_table();
    if (!table)
        return type_fault(node, "a table");

    // `type` is read before the other fields because its value decides which fields are allowed. A
    // missing tag is reported at the table's place.
    auto const* tag = table->get("type");
    if (!tag)
        return fault_at("missing field `type`", node.source());
    auto const type = TRY(read_string(*tag));
    // Read above; listed so that it counts as a field of every kind.
    auto const ignore = [](toml::node const&) { return ok(); };
    auto constexpr required = json::Presence::Required;

    // Every-hours takes three required fields besides the tag; an unknown extra key such as `at`
    // is refused by read_table.
    if (type == schedule_type_every_hours) {
        EveryHours every;
        Field const fields[] {
            { "type", ignore, required },
            { "n", into(every.n, read_u32), required },
            { "from", into(every.from, read_string), required },
            { "to", into(every.to, read_string), required },
        };
        TRY(read_table(*table, fields, node.source()));
        return Schedule { std::move(every) };
    }
    // Daily and weekdays share one field list and differ only in the variant built from `at`.
    if (type == schedule_type_daily || type == schedule_type_weekdays) {
        std::string at;
        Field const fields[] { { "type", ignore, required }, { "at", into(at, read_string), required } };
        TRY(read_table(*table, fields, node.source()));
        if (type == schedule_type_daily)
            return Schedule { Daily { std::move(at) } };
        return Schedule { Weekdays { std::move(at) } };
    }
    std::string_view const types[] { schedule_type_every_hours, schedule_type_daily, schedule_type_weekdays };
    // An unknown kind is reported at the tag's own place and lists all three known kinds.
    return fault_at(fmt::format("unknown variant `{}`, expected {}", type, one_of(types)), tag->source());
}

}

Result<Manifest> read_manifest(std::string_view text)
{
    toml::table document;
    try {
        // toml::parse throws on malformed text; the catch turns that into a fault at the parser's
        // reported place.
        document = toml::parse(text);
    } catch (toml::parse_error const& error) {
        return fault_at(error.description(), error.source());
    }

    Manifest manifest;
    auto constexpr required = json::Presence::Required;
    // Only id and default_schedule are required. The other fields keep whatever Manifest holds by
    // default when they are absent.
    Field const fields[] {
        { "id", into(manifest.id, read_string), required },
        { "connectors", into(manifest.connectors, read_strings) },
        { "uses_ai", into(manifest.uses_ai, read_bool) },
        { "default_schedule", into(manifest.default_schedule, read_schedule), required },
        { "default_trust", into(manifest.default_trust, read_string) },
        { "timeout_minutes", into(manifest.timeout_minutes, read_u32) },
    };
    // The top level has no place of its own, so a missing top-level field is reported as a plain
    // "missing field `id`".
    TRY(read_table(document, fields, std::nullopt));
    return manifest;
}

}
