#pragma once

// Turning a stored mail connection into a Mailbox for one operation. Every mail operation starts
// here.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "data/data_state.h"
#include "mail/mail_config.h"

namespace welkinor {

// The first mail connection in id order, or with `id` the mail connection with that id; its
// config and its secret. The database and the credential store are reached on the blocking pool.
// Errors are the person-facing texts ("No mailbox is connected yet. Add one under Your mail.",
// "mailbox #{} is not connected any more", "the saved mailbox settings are damaged ({})", ...).
asio::awaitable<Result<Mailbox>> load_mailbox(
    Runtime& runtime, std::shared_ptr<DataState> data, std::optional<std::int64_t> id);

}
