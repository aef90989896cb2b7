/*
 * Builds the Invoices overview reply. It loads the connections and the stored CSV invoices, then,
 * if a Stripe connection exists, fetches that account's open invoices and appends them to the same
 * list. Today's date is read once, after both sources, and the combined list is filtered to
 * overdue positive amounts, sorted by days overdue and summed per currency through the money
 * helpers. A Stripe key or fetch failure is kept as text while the rest of the reply is still
 * built; a failure to load connections, CSV invoices or the time zone fails the whole call.
 */
#include "invoices/invoice_overview.h"

#include <algorithm>

#include "data/connections.h"
#include "invoices/money.h"
#include "invoices/stored_invoices.h"
#include "invoices/stripe_connection.h"

namespace welkinor {

namespace {

CalendarDate local_today(time::Clock const& clock, date::time_zone const& zone)
{
    // Converts the clock's instant into the zone's local time, so the date changes at local
    // midnight rather than UTC midnight.
    auto const local = zone.to_local(clock.now());
    // Flooring to whole days drops the time of day; the local day count is then reinterpreted as
    // sys_days only to build the calendar date.
    return CalendarDate { std::chrono::sys_days(date::floor<date::days>(local).time_since_epoch()) };
}

json::OrderedJson overdue_row(Invoice const& invoice, CalendarDate today)
{
    json::OrderedJson row = json::OrderedJson::object();
    row["source"] = invoice.source;
    row["number"] = invoice.number;
    row["customer"] = json::or_null(invoice.customer_name);
    row["email"] = json::or_null(invoice.email);
    row["amount"] = format_money(invoice.amount_minor, invoice.currency);
    // Rows are made only from the overdue list, built with the same today, so days_overdue always
    // has a value here and the 0 fallback is not reached.
    row["daysOverdue"] = days_overdue(invoice, today).value_or(0);
    return row;
}

}

asio::awaitable<Result<json::OrderedJson>> read_invoices_overview(
    StripeNetwork network, std::shared_ptr<DataState> data, std::shared_ptr<time::Clock const> clock)
{
    // The first connection of the Stripe kind supplies the id and name, the same row that
    // stripe_connection_key picks with the same search.
    auto const connections = CO_TRY(load_connections(*data));
    auto const stripe = std::find_if(connections.begin(), connections.end(),
        [](ConnectionRow const& row) { return row.kind == stripe_connection_kind; });

    auto invoices = CO_TRY(load_csv_invoices(*data));
    // Counted before the Stripe invoices are appended, so csvCount and csvOpen cover CSV rows
    // only; csvCount includes paid ones.
    auto const csv_count = static_cast<std::int64_t>(invoices.size());
    auto const csv_open = std::count_if(invoices.begin(), invoices.end(), [](Invoice const& i) { return i.open; });

    std::optional<std::string> stripe_error;
    if (stripe != connections.end()) {
        // Reads the connection list again. An error here, such as a key missing from the
        // credential store, becomes stripeError; a result of none, when no Stripe row is found on
        // this read, adds no invoices and no error.
        auto access = stripe_connection_key(*data);
        if (access.is_error()) {
            stripe_error = access.error().text;
        } else if (access.value()) {
            auto fetching = fetch_stripe_open_invoices(network, std::move(*access.value()));
            auto fetched = co_await std::move(fetching);
            if (fetched.is_error()) {
                stripe_error = fetched.error().text;
            } else {
                auto& list = fetched.value().invoices;
                // Stripe invoices are moved in after the CSV ones; that order matters for the
                // stable sort below.
                invoices.insert(invoices.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
            }
        }
    }

    auto const today = local_today(*clock, *network.zone);
    std::vector<Invoice> overdue;
    std::copy_if(invoices.begin(), invoices.end(), std::back_inserter(overdue),
        [&](Invoice const& invoice) { return invoice.amount_minor > 0 && days_overdue(invoice, today).has_value(); });
    // stable_sort keeps invoices with equal days in list order: CSV before Stripe, and CSV by due
    // date then number. For 12, 3 and 12 days, the two 12s come first in their original order.
    std::stable_sort(overdue.begin(), overdue.end(), [&](Invoice const& a, Invoice const& b) {
        return days_overdue(a, today).value_or(0) > days_overdue(b, today).value_or(0);
    });
    // Totals follow the sorted order, so the currencies appear in the order of their most overdue
    // invoice.
    auto const totals = currency_totals(overdue);

    json::OrderedJson reply = json::OrderedJson::object();
    // Null id and name mean no Stripe row exists; a connected account whose read failed still has
    // both, with stripeError set.
    reply["stripeId"] = stripe == connections.end() ? json::OrderedJson(nullptr) : json::OrderedJson(stripe->id);
    reply["stripeName"] = stripe == connections.end() ? json::OrderedJson(nullptr) : json::OrderedJson(stripe->name);
    reply["stripeError"] = json::or_null(stripe_error);
    reply["csvCount"] = csv_count;
    reply["csvOpen"] = csv_open;
    json::OrderedJson rows = json::OrderedJson::array();
    for (auto const& invoice : overdue)
        rows.push_back(overdue_row(invoice, today));
    reply["overdue"] = std::move(rows);
    json::OrderedJson total_rows = json::OrderedJson::array();
    for (auto const& total : totals) {
        json::OrderedJson row = json::OrderedJson::object();
        row["currency"] = total.currency;
        row["amount"] = format_total(total);
        row["count"] = total.count;
        total_rows.push_back(std::move(row));
    }
    reply["totals"] = std::move(total_rows);
    co_return reply;
}

asio::awaitable<Result<json::OrderedJson>> invoices_overview(AppHandle& app, std::shared_ptr<DataState> data)
{
    auto const zone = CO_TRY(time::choose_time_zone_from_environment());
    // The system clock is built here; read_invoices_overview takes the clock as a parameter, so a
    // different clock can be passed in.
    auto reading = read_invoices_overview(StripeNetwork { app.runtime(), zone.zone }, std::move(data),
        std::make_shared<time::SystemClock>());
    auto read = co_await std::move(reading);
    co_return read;
}

}
