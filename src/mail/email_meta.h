#pragma once

// What a job stores with an email it proposes, so the approved mail goes out from the mailbox it
// was written for and in the right thread; and the one rule for which mailbox that is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "data/connections.h"

namespace welkinor {

struct EmailMeta {
    std::optional<std::int64_t> connection_id;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
    // The mailbox connection's creation time; emails stored before it was kept have none.
    std::optional<std::string> connection_created_at;

    bool operator==(EmailMeta const&) const = default;
};

// What a waiting email says once the mailbox it was written for is gone.
inline constexpr std::string_view mailbox_removed_text = "The mailbox it was written for was removed.";

// Any fault (not JSON, a wrong type, a null `references`, a repeated key, text after the object)
// gives the empty EmailMeta: the mail then goes from the first mailbox, unthreaded.
EmailMeta read_email_meta(std::string_view meta_json);

// {"connectionId","connectionCreatedAt","inReplyTo","references"}, absent values as null.
json::Json email_meta_json(EmailMeta const& meta);

// Whether the mail connection may send the email stored at `written_at` with this meta. An email
// written for no mailbox in particular goes from the first one, whichever that is.
bool sends_from(EmailMeta const& meta, std::string_view written_at, ConnectionIdentity const& mailbox);

}
