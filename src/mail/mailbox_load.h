#pragma once

// Turning a stored mail connection into a Mailbox for one operation. Every mail operation starts
// here.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "data/connections.h"
#include "data/data_state.h"
#include "mail/mail_config.h"
#include "mail/microsoft_endpoints.h"
#include "mail/microsoft_tokens.h"

namespace welkinor {

// The mail connection a load takes: with `id` the one with that id, else the first in id order.
// None when there is no such connection.
ConnectionRow const* find_mail_connection(std::vector<ConnectionRow> const& rows, std::optional<std::int64_t> id);

// The connection a loaded mailbox was read from.
ConnectionIdentity identity_of(Mailbox const& mailbox);

// What a load of a Microsoft mailbox reaches; the program's defaults unless a test says otherwise.
struct MailboxLoadOptions {
    MicrosoftEndpoints endpoints;
    TokenRequestOptions token;
};

// The first mail connection in id order, or with `id` the mail connection with that id; its
// config and its secret. The database and the credential store are reached on the blocking pool.
// Errors are the person-facing texts ("No mailbox is connected yet. Add one under Your mail.",
// "mailbox #{} is not connected any more", "the saved mailbox settings are damaged ({})", ...).
// A Microsoft mailbox's refresh token is exchanged for an access token on every load; a rotated
// refresh token is written back only while the connection is still the one that was read.
asio::awaitable<Result<Mailbox>> load_mailbox(Runtime& runtime, std::shared_ptr<DataState> data,
    std::optional<std::int64_t> id, MailboxLoadOptions options);
// The same with the program's own options. Not a default argument: g++ 12 destroys the
// temporaries of an awaited full-expression twice, and callers await this one directly.
asio::awaitable<Result<Mailbox>> load_mailbox(
    Runtime& runtime, std::shared_ptr<DataState> data, std::optional<std::int64_t> id);

}
