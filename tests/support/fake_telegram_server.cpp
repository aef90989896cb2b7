/*
 * Fakes the Bot API with all its state in one State, guarded by its mutex and shared by the public
 * methods and the request handler. Each request that no script answered goes to answer. answer
 * serves the control paths and records each bot call, then applies hanging methods, per-method
 * scripts and the token check before reaching bot_answer. A getUpdates with a timeout and nothing
 * to return is answered later by hold_updates, which parks a timer in waiters. Queuing an update
 * cancels those timers, so the held request replies at once.
 */
#include "support/fake_telegram_server.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.h"

namespace welkinor::testing {

namespace asio = boost::asio;

// Shared by the public methods, the handler and held getUpdates coroutines; every field is touched
// only under mutex.
struct FakeTelegramServer::State {
    std::mutex mutex;
    std::string token;
    std::optional<std::string> username { "welkinor_test_bot" };
    // Every update queued, in order; getUpdates hands out those at or past its offset.
    std::vector<json::Json> updates;
    // The id given to an update queued without one; it is raised past any explicit id.
    std::int64_t next_update_id { 700000001 };
    std::int64_t next_message_id { 1 };
    // Per-method queues of scripted replies; each call of a method consumes the front one.
    std::map<std::string, std::deque<ScriptedReply>, std::less<>> scripts;
    std::vector<TelegramCall> calls;
    // Held getUpdates requests, woken when an update is queued.
    std::vector<std::weak_ptr<asio::steady_timer>> waiters;
    // Methods whose every call from now on gets no answer while the fake runs.
    std::set<std::string, std::less<>> hanging;
};

namespace {

using State = FakeTelegramServer::State;

ScriptedReply json_reply(unsigned status, json::Json const& body)
{
    return ScriptedReply { status, { { "Content-Type", "application/json" } }, json::dump(body) };
}

ScriptedReply ok_reply(json::Json result)
{
    json::Json body = json::Json::object();
    body["ok"] = true;
    body["result"] = std::move(result);
    return json_reply(200, body);
}

ScriptedReply error_reply(unsigned status, std::string description)
{
    json::Json body = json::Json::object();
    body["ok"] = false;
    body["error_code"] = status;
    body["description"] = std::move(description);
    return json_reply(status, body);
}

// Falls back when the body is not an object, lacks the key, or holds a non-integer there, so a
// null body reads offset and timeout as 0.
std::int64_t integer_or(json::Json const& body, std::string_view key, std::int64_t fallback)
{
    if (!body.is_object())
        return fallback;
    auto const found = body.find(key);
    return found != body.end() && found->is_number_integer() ? found->get<std::int64_t>() : fallback;
}

// Caller holds the lock.
ScriptedReply updates_reply(State& state, std::int64_t offset)
{
    json::Json result = json::Json::array();
    // Handing updates out does not remove them; only a later getUpdates with a higher offset does.
    for (auto const& update : state.updates) {
        if (update["update_id"].get<std::int64_t>() >= offset)
            result.push_back(update);
    }
    return ok_reply(std::move(result));
}

bool has_updates(State const& state, std::int64_t offset)
{
    return std::any_of(state.updates.begin(), state.updates.end(),
        [&](json::Json const& update) { return update["update_id"].get<std::int64_t>() >= offset; });
}

// The timer's deadline is the request's timeout. It is held through a shared pointer so that
// wake_waiters can reach it through the weak pointer in waiters.
asio::awaitable<ScriptedReply> hold_updates(std::shared_ptr<State> state, std::int64_t offset, std::int64_t seconds)
{
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::seconds(seconds));
    {
        std::lock_guard lock(state->mutex);
        // Checked again under the lock, because an update may have been queued between bot_answer
        // deciding to hold and this coroutine running.
        if (has_updates(*state, offset))
            co_return updates_reply(*state, offset);
        state->waiters.push_back(timer);
    }
    boost::system::error_code error;
    // Expiry and cancellation both end here, with the error captured rather than thrown. Either
    // way the reply is built from what is queued at that moment, which may be an empty array.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
    std::lock_guard lock(state->mutex);
    // Removes this timer, along with any waiters whose timers no longer exist.
    std::erase_if(state->waiters, [&](auto const& waiter) {
        auto const held = waiter.lock();
        return !held || held == timer;
    });
    co_return updates_reply(*state, offset);
}

std::optional<ScriptedReply> text_too_long(json::Json const& body)
{
    auto const text = body.is_object() && body.contains("text") && body["text"].is_string()
        ? body["text"].get<std::string>()
        : std::string();
    if (text.empty())
        return error_reply(400, "Bad Request: message text is empty");
    // Length counts UTF-16 code units, so 4096 is allowed and 4097 refused; a character outside
    // the basic plane counts as two.
    if (text::utf16_length(text) > 4096)
        return error_reply(400, "Bad Request: message is too long");
    return std::nullopt;
}

json::Json chat_of(std::int64_t id)
{
    return json::Json { { "id", id }, { "type", "private" }, { "first_name", "Ann" } };
}

// A Telegram that has stopped answering: the request is read and never answered.
asio::awaitable<ScriptedReply> never_answer()
{
    // No reply goes out until this timer expires, so the connection stays open and unanswered.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);
    co_return ScriptedReply {};
}

// Caller holds the lock.
ScriptedReply bot_answer(State& state, std::shared_ptr<State> const& shared, std::string const& method, json::Json const& body)
{
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    if (method == "getMe") {
        json::Json me { { "id", 7000001 }, { "is_bot", true }, { "first_name", "Welkinor test" } };
        if (state.username)
            me["username"] = *state.username;
        return ok_reply(std::move(me));
    }
    if (method == "getUpdates") {
        auto const offset = integer_or(body, "offset", 0);
        auto const timeout = integer_or(body, "timeout", 0);
        // Asking from an offset confirms every update before it: Telegram forgets them.
        std::erase_if(state.updates, [&](json::Json const& update) { return update["update_id"].get<std::int64_t>() < offset; });
        // With no timeout, or with something already at or past the offset, the reply is
        // immediate. Otherwise the reply's later runs hold_updates.
        if (timeout <= 0 || has_updates(state, offset))
            return updates_reply(state, offset);
        ScriptedReply held;
        // Captures the shared State rather than the reference, so the held coroutine keeps it
        // alive after answer returns.
        held.later = [shared, offset, timeout] { return hold_updates(shared, offset, timeout); };
        return held;
    }
    if (method == "sendMessage" || method == "editMessageText") {
        if (!body.is_object() || !body.contains("chat_id"))
            return error_reply(400, "Bad Request: chat not found");
        if (auto const refused = text_too_long(body))
            return *refused;
        // sendMessage takes the next rising id. editMessageText must name a positive message_id,
        // so a missing one gets "message to edit not found".
        auto const id = method == "sendMessage" ? state.next_message_id++ : integer_or(body, "message_id", 0);
        if (id <= 0)
            return error_reply(400, "Bad Request: message to edit not found");
        if (method == "sendMessage")
            state.calls.back().message_id = id;
        // The text is echoed as sent. chat_id is read as an integer, so a string chat_id yields
        // chat id 0.
        json::Json message { { "message_id", id }, { "date", now }, { "chat", chat_of(integer_or(body, "chat_id", 0)) },
            { "text", body["text"] } };
        if (body.contains("reply_markup"))
            message["reply_markup"] = body["reply_markup"];
        return ok_reply(std::move(message));
    }
    if (method == "answerCallbackQuery")
        return ok_reply(true);
    return error_reply(404, "Not Found");
}

std::int64_t queue_locked(State& state, json::Json update)
{
    // A non-object update is replaced by an empty object, which then gets an id.
    if (!update.is_object())
        update = json::Json::object();
    if (!update.contains("update_id") || !update["update_id"].is_number_integer())
        update["update_id"] = state.next_update_id;
    auto const id = update["update_id"].get<std::int64_t>();
    // With next_update_id at 700000001, an update carrying 700000010 raises it to 700000011, while
    // one carrying 5 leaves it alone. Automatic ids therefore land above every id seen.
    state.next_update_id = std::max(state.next_update_id, id + 1);
    state.updates.push_back(std::move(update));
    return id;
}

// Caller holds the lock; the timers are cancelled on the server's thread.
void wake_waiters(State& state)
{
    for (auto const& waiter : state.waiters) {
        if (auto const timer = waiter.lock())
            asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
}

json::Json calls_json(State const& state)
{
    json::Json out = json::Json::array();
    for (auto const& call : state.calls)
        out.push_back(json::Json { { "method", call.method }, { "body", call.body } });
    return out;
}

ScriptedReply answer(std::shared_ptr<State> const& shared, RecordedRequest const& request)
{
    auto& state = *shared;
    std::lock_guard lock(state.mutex);
    // Control paths match the whole target, so a query string on them falls through to the bot
    // path and gets 404.
    if (request.target == "/__updates" && request.method == "POST") {
        auto parsed = json::parse(request.body);
        if (parsed.is_error())
            return json_reply(400, json::Json { { "error", parsed.error().text } });
        json::Json ids = json::Json::array();
        auto const& value = parsed.value();
        // A single update is wrapped in an array, so both forms queue in order and return their
        // ids as an array.
        for (auto const& update : value.is_array() ? value : json::Json::array({ value }))
            ids.push_back(queue_locked(state, update));
        wake_waiters(state);
        return json_reply(200, ids);
    }
    if (request.target == "/__calls")
        return json_reply(200, calls_json(state));
    if (request.target == "/__hang" && request.method == "POST") {
        auto parsed = json::parse(request.body);
        if (parsed.is_error() || !parsed.value().is_string())
            return json_reply(400, json::Json { { "error", "the body names one method as a JSON text" } });
        state.hanging.insert(parsed.value().get<std::string>());
        return json_reply(200, true);
    }

    // "/bot<token>/<method>", a query left off.
    std::string_view target = request.target;
    target = target.substr(0, target.find('?'));
    auto const slash = target.find('/', 1);
    // "/botABC/getMe" gives token "ABC" and method "getMe"; a target with no second slash gets
    // 404.
    if (!target.starts_with("/bot") || slash == std::string_view::npos)
        return error_reply(404, "Not Found");
    std::string const token(target.substr(4, slash - 4));
    std::string const method(target.substr(slash + 1));
    auto parsed = json::parse(request.body);
    auto body = parsed.is_error() ? json::Json(nullptr) : parsed.release_value();
    // Each bot call is recorded before hanging, scripts or the token check, so calls that are
    // refused or never answered still appear in calls().
    state.calls.push_back(TelegramCall { method, body, token, std::nullopt });
    // Hanging wins over scripts, and a scripted reply for a hung method stays queued.
    if (state.hanging.contains(method)) {
        ScriptedReply silent;
        silent.later = [] { return never_answer(); };
        return silent;
    }

    auto const scripted = state.scripts.find(method);
    // Scripts answer even when the token is wrong, because the token check comes after them.
    if (scripted != state.scripts.end() && !scripted->second.empty()) {
        auto reply = std::move(scripted->second.front());
        scripted->second.pop_front();
        return reply;
    }
    if (token != state.token)
        return error_reply(401, "Unauthorized");
    return bot_answer(state, shared, method, body);
}

}

FakeTelegramServer::FakeTelegramServer(std::string token)
    : m_state(std::make_shared<State>())
{
    m_state->token = std::move(token);
    // The handler holds its own reference, so State lives as long as the handler or any held
    // coroutine does.
    m_server.answer_unscripted_with([state = m_state](RecordedRequest const& request) { return answer(state, request); });
}

FakeTelegramServer::~FakeTelegramServer() = default;

std::string FakeTelegramServer::base_url() const
{
    auto address = m_server.url("/");
    address.pop_back();
    return address;
}

void FakeTelegramServer::set_username(std::optional<std::string> username)
{
    std::lock_guard lock(m_state->mutex);
    m_state->username = std::move(username);
}

std::int64_t FakeTelegramServer::queue_update(json::Json update)
{
    std::lock_guard lock(m_state->mutex);
    auto const id = queue_locked(*m_state, std::move(update));
    // Held getUpdates requests reply right away instead of at their timeout.
    wake_waiters(*m_state);
    return id;
}

std::int64_t FakeTelegramServer::queue_message(std::int64_t chat, std::string text)
{
    // The message id and date are fixed, so queued messages differ only in chat and text.
    return queue_update(json::Json { { "message",
        { { "message_id", 900 }, { "date", 1765000000 }, { "chat", chat_of(chat) }, { "text", std::move(text) } } } });
}

std::int64_t FakeTelegramServer::queue_button(
    std::int64_t chat, std::int64_t message, std::string data, std::string query_id)
{
    // `message` is the id of the pressed message, for instance a message_id taken from
    // calls("sendMessage"); `data` is the button's callback data.
    return queue_update(json::Json { { "callback_query",
        { { "id", std::move(query_id) }, { "from", { { "id", chat }, { "is_bot", false }, { "first_name", "Ann" } } },
            { "message", { { "message_id", message }, { "date", 1765000000 }, { "chat", chat_of(chat) } } },
            { "data", std::move(data) } } } });
}

void FakeTelegramServer::hang(std::string method)
{
    std::lock_guard lock(m_state->mutex);
    m_state->hanging.insert(std::move(method));
}

void FakeTelegramServer::script(std::string method, ScriptedReply reply)
{
    std::lock_guard lock(m_state->mutex);
    m_state->scripts[std::move(method)].push_back(std::move(reply));
}

void FakeTelegramServer::script_error(std::string method, unsigned status, std::string description)
{
    script(std::move(method), error_reply(status, std::move(description)));
}

std::vector<TelegramCall> FakeTelegramServer::calls() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->calls;
}

// Copies the calls under the lock through calls(), then filters the copy without the lock.
std::vector<TelegramCall> FakeTelegramServer::calls(std::string_view method) const
{
    std::vector<TelegramCall> matching;
    for (auto& call : calls()) {
        if (call.method == method)
            matching.push_back(std::move(call));
    }
    return matching;
}

}
