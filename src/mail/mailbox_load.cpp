#include "mail/mailbox_load.h"

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "data/connections.h"
#include "mail/microsoft_client_id.h"
#include "mail/microsoft_tokens.h"

namespace welkinor {

namespace {

// A mailbox as stored, and for a Microsoft one what the refresh needs: the authority, the client
// id and the row as it was read, so that a rotated token lands only in the same connection.
struct StoredMailbox {
    Mailbox mailbox;
    ConnectionRow row;
    std::string client_id;
    std::string authority;
};

// The row's secret, read after the row in a read of its own: meanwhile the row may have been
// removed and its id given to another connection, whose secret must never go out with this
// row's settings.
Result<std::optional<std::string>> secret_of(DataState& data, ConnectionRow const& row)
{
    auto secret = TRY(connection_secret(data, row.id));
    if (!TRY(still_connected(data, identity_of(row))))
        return Error::format("mailbox #{} is not connected any more", row.id);
    return secret;
}

// Everything before the network: the row, its config, its stored secret. Blocks on the database
// lock and the credential store.
Result<StoredMailbox> read_stored_mailbox(DataState& data, std::optional<std::int64_t> id, std::string const& default_authority)
{
    auto const rows = TRY(load_connections(data));
    auto const* const row = find_mail_connection(rows, id);
    if (!row) {
        if (id)
            return Error::format("mailbox #{} is not connected any more", *id);
        return Error { "No mailbox is connected yet. Add one under Your mail." };
    }

    auto config = read_mail_config(row->config_json);
    if (config.is_error())
        return Error::format("the saved mailbox settings are damaged ({})", config.error().text);

    StoredMailbox stored { Mailbox { row->id, config.release_value(), {}, row->created_at }, *row, {}, {} };
    bool const microsoft = stored.mailbox.config.auth == MailAuth::Microsoft;
    if (microsoft) {
        auto client_id = ms_client_id(data);
        if (!client_id)
            return Error { "this copy of Welkinor has no Microsoft sign-in built in" };
        stored.client_id = std::move(*client_id);
    }

    auto secret = TRY(secret_of(data, stored.row));
    if (!secret) {
        if (microsoft)
            return Error { "the Microsoft sign-in is missing from the keychain: sign in with Microsoft again under Your mail" };
        return Error { "the mailbox password is missing from the keychain: connect the mailbox again" };
    }
    stored.mailbox.secret = std::move(*secret);
    if (microsoft)
        stored.authority = ms_authority(data, default_authority);
    return stored;
}

// Refreshes of one stored token run one at a time: Microsoft may accept a refresh token only
// once, so six sends at once that each refreshed it would leave all but one with "sign in again".
// Loads that find a refresh of the same token under way wait for its outcome instead, and a load
// that began reading the stored token before a successful refresh of it ended takes that
// refresh's access token rather than spending a token that may have been rotated since. A load
// that began after it ended asks Microsoft itself: whether the sign-in still holds is answered
// anew by every load, so a sign-in Microsoft has withdrawn fails at once.
struct RefreshKey {
    DataState const* data { nullptr };
    std::int64_t id { 0 };
    std::string created_at;
    std::string refresh_token;

    auto operator<=>(RefreshKey const&) const = default;
};

using RefreshChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<std::string>)>;

// One refresh: its outcome (the access token, or the load's error text) once known, and the loads
// waiting for it.
struct Refresh {
    std::mutex mutex;
    std::optional<Result<std::string>> outcome;
    std::vector<std::shared_ptr<RefreshChannel>> waiting;
    // Set once it succeeded: its place in the order of finished refreshes, and until when loads
    // that began reading before it may still come to take its outcome.
    std::optional<std::uint64_t> finished_as;
    std::optional<std::chrono::steady_clock::time_point> kept_until;
};

// How long a load may take from beginning to read the stored token to asking for its refresh;
// well inside an access token's lifetime (an hour or more).
constexpr std::chrono::seconds refresh_kept_for { 60 };

class RefreshFlights {
public:
    // Taken by a load before it reads the stored token: which refreshes had ended by then.
    std::uint64_t reading_ticket()
    {
        std::scoped_lock lock(m_mutex);
        return m_finished;
    }

    // The refresh for the key, and whether this caller started it (and so must run it). A load
    // whose ticket shows that it began reading after the key's refresh had ended starts its own.
    std::pair<std::shared_ptr<Refresh>, bool> join(RefreshKey const& key, std::uint64_t ticket)
    {
        std::scoped_lock lock(m_mutex);
        auto const now = std::chrono::steady_clock::now();
        std::erase_if(m_flights, [&](auto const& entry) { return entry.second->kept_until && *entry.second->kept_until <= now; });
        auto [position, added] = m_flights.try_emplace(key, nullptr);
        bool const start = added || (position->second->finished_as && ticket >= *position->second->finished_as);
        if (start)
            position->second = std::make_shared<Refresh>();
        return { position->second, start };
    }

    // Hands the outcome to every waiting load. A failed refresh is forgotten at once, so the next
    // load tries again.
    void finish(RefreshKey const& key, Result<std::string> outcome)
    {
        std::shared_ptr<Refresh> refresh;
        {
            std::scoped_lock lock(m_mutex);
            auto const position = m_flights.find(key);
            if (position == m_flights.end())
                return;
            refresh = position->second;
            if (outcome.is_error()) {
                m_flights.erase(position);
            } else {
                refresh->finished_as = ++m_finished;
                refresh->kept_until = std::chrono::steady_clock::now() + refresh_kept_for;
            }
        }
        std::vector<std::shared_ptr<RefreshChannel>> waiting;
        {
            std::scoped_lock lock(refresh->mutex);
            refresh->outcome = outcome;
            waiting.swap(refresh->waiting);
        }
        for (auto const& channel : waiting)
            (void)channel->try_send(boost::system::error_code {}, outcome);
    }

private:
    std::mutex m_mutex;
    std::map<RefreshKey, std::shared_ptr<Refresh>> m_flights;
    std::uint64_t m_finished { 0 };
};

// For the whole process: refreshes are shared by every caller that loads the same mailbox.
RefreshFlights& refresh_flights()
{
    static RefreshFlights flights;
    return flights;
}

asio::awaitable<Result<std::string>> wait_for(std::shared_ptr<Refresh> refresh)
{
    auto const executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<RefreshChannel>(executor, 1);
    {
        std::scoped_lock lock(refresh->mutex);
        if (refresh->outcome)
            co_return *refresh->outcome;
        refresh->waiting.push_back(channel);
    }
    auto received = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    auto& [error, outcome] = received;
    if (error)
        throw boost::system::system_error(error);
    co_return std::move(outcome);
}

// Publishes the refresh's outcome exactly once, also when the task ends by an exception (a stop).
class RefreshOutcome {
public:
    explicit RefreshOutcome(RefreshKey key)
        : m_key(std::move(key))
    {
    }
    RefreshOutcome(RefreshOutcome const&) = delete;
    RefreshOutcome& operator=(RefreshOutcome const&) = delete;
    ~RefreshOutcome()
    {
        if (!m_published)
            refresh_flights().finish(m_key, Error { "the Microsoft sign-in could not be refreshed: it was stopped" });
    }

    void publish(Result<std::string> outcome)
    {
        m_published = true;
        refresh_flights().finish(m_key, std::move(outcome));
    }

private:
    RefreshKey m_key;
    bool m_published { false };
};

// Runs as a task of its own, so that a load that gives up does not stop a refresh others wait for,
// nor leave a token that Microsoft has already rotated unstored.
asio::awaitable<void> run_refresh(
    Runtime& runtime, std::shared_ptr<DataState> data, StoredMailbox stored, MailboxLoadOptions options, RefreshKey key)
{
    RefreshOutcome outcome(std::move(key));
    auto refreshing = ms_token_request(runtime, stored.authority,
        {
            { "client_id", stored.client_id },
            { "grant_type", "refresh_token" },
            { "refresh_token", stored.mailbox.secret },
            { "scope", ms_scope_list(options.endpoints) },
        },
        options.token);
    auto tokens = co_await std::move(refreshing);
    if (tokens.is_error()) {
        outcome.publish(Error { ms_token_failure_display(tokens.error(), ms_refresh_refused_text) });
        co_return;
    }

    // An absent (or empty) refresh token in the answer keeps the stored one.
    auto const& rotated = tokens.value().refresh_token;
    if (rotated && *rotated != stored.mailbox.secret) {
        auto writing = run_blocking(runtime, [data, connection = identity_of(stored.row), token = *rotated] {
            return write_connection_secret(*data, connection, token);
        });
        auto written = co_await std::move(writing);
        if (written.is_error()) {
            outcome.publish(written.release_error());
            co_return;
        }
        if (written.value() == WriteBack::ConnectionGone) {
            outcome.publish(Error { "that connection no longer exists" });
            co_return;
        }
    }
    outcome.publish(std::move(tokens.value().access_token));
}

}

ConnectionRow const* find_mail_connection(std::vector<ConnectionRow> const& rows, std::optional<std::int64_t> id)
{
    auto const row = std::find_if(rows.begin(), rows.end(), [&](ConnectionRow const& candidate) {
        return candidate.kind == "mail" && (!id || candidate.id == *id);
    });
    return row == rows.end() ? nullptr : &*row;
}

ConnectionIdentity identity_of(Mailbox const& mailbox) { return ConnectionIdentity { mailbox.id, mailbox.created_at }; }

asio::awaitable<Result<Mailbox>> load_mailbox(
    Runtime& runtime, std::shared_ptr<DataState> data, std::optional<std::int64_t> id, MailboxLoadOptions options)
{
    auto const ticket = refresh_flights().reading_ticket();
    // Named first: g++ 12 destroys the temporaries of an awaited full-expression twice.
    auto reading = run_blocking(runtime, [data, id, fallback = options.endpoints.default_authority] {
        return read_stored_mailbox(*data, id, fallback);
    });
    auto read = co_await std::move(reading);
    if (read.is_error())
        co_return read.release_error();
    auto stored = read.release_value();
    if (stored.mailbox.config.auth == MailAuth::Password)
        co_return std::move(stored.mailbox);

    // The secret of a Microsoft mailbox is a refresh token; every load exchanges it afresh, or
    // takes the access token of a refresh of the same token that was under way while it read it.
    RefreshKey key { data.get(), stored.row.id, stored.row.created_at, stored.mailbox.secret };
    auto [refresh, started] = refresh_flights().join(key, ticket);
    if (started)
        spawn(runtime, "refreshing a Microsoft sign-in", run_refresh(runtime, data, stored, options, std::move(key)));
    auto waiting = wait_for(std::move(refresh));
    auto access = co_await std::move(waiting);
    if (access.is_error())
        co_return access.release_error();
    stored.mailbox.secret = std::move(access.value());
    co_return std::move(stored.mailbox);
}

asio::awaitable<Result<Mailbox>> load_mailbox(
    Runtime& runtime, std::shared_ptr<DataState> data, std::optional<std::int64_t> id)
{
    return load_mailbox(runtime, std::move(data), id, MailboxLoadOptions {});
}

}
