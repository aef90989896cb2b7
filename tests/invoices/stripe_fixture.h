#pragma once

// What the Stripe tests share: a runtime, a pinned zone, a fake Stripe account and a short
// per-request limit where a test waits for a silent server.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/runtime.h"
#include "data/connections.h"
#include "invoices/stripe_fetch.h"
#include "support/data_state_fixture.h"
#include "support/fake_stripe_server.h"
#include "support/run_task.h"

namespace welkinor::testing {

// Invoices "in_0001" ... numbered from 1, each 100 cents more than the one before, due on
// 2026-01-01 00:00 UTC, open.
inline std::vector<json::Json> numbered_invoices(int count)
{
    std::vector<json::Json> out;
    for (int i = 1; i <= count; ++i) {
        out.push_back(fake_stripe::invoice({ .id = fmt::format("in_{:04}", i),
            .number = fmt::format("F-{}", i),
            .customer = std::pair { std::optional<std::string>("Customer " + std::to_string(i)),
                std::optional<std::string>(fmt::format("c{}@example.com", i)) },
            .amount_remaining = i * 100,
            .due_date = 1767225600 }));
    }
    return out;
}

// What a kill while the key was being stored leaves: the row, its entry name, no entry.
inline Result<std::int64_t> insert_keyless_stripe_row(DataState& data)
{
    return data.db.with([](Database& db) -> Result<std::int64_t> {
        TRY(db.exec(R"(INSERT INTO connections(kind, name, config_json) VALUES ('stripe', 'Stripe', '{"mode":"live","restricted":true}'))"));
        auto const id = db.last_insert_rowid();
        TRY(set_connection_secret_ref(db, id, testing::fresh_entry_name(db, id)));
        return id;
    });
}

class StripeTest : public ::testing::Test {
protected:
    StripeNetwork network(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return StripeNetwork { runtime, date::locate_zone("UTC"), limit };
    }

    Result<StripeInvoiceList> fetch(StripeAccess access, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        auto done = run_task(runtime, fetch_stripe_open_invoices(network(limit), std::move(access)), std::chrono::seconds(60));
        if (!done)
            return Error { "the fetch did not finish" };
        return std::move(*done);
    }

    StripeAccess account() const { return { stripe.accepted_key(), stripe.base_url() }; }

    Runtime runtime { RuntimeOptions { .task_threads = 2, .blocking_threads = 2 } };
    FakeStripeServer stripe { FakeStripeOptions { .accepted_key = "rk_test_51SecretKeyValue0001" } };
};

}
