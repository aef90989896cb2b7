#pragma once

// A fake Telegram Bot API on 127.0.0.1, speaking the documented wire format: POST
// /bot<token>/<method> with a JSON body, answered {"ok":true,"result":…} or
// {"ok":false,"error_code":…,"description":…}. It knows getMe, getUpdates (honouring "offset",
// and holding the request up to its "timeout" in seconds until an update is queued),
// sendMessage (a message with a rising message_id), editMessageText and answerCallbackQuery.
// Only its own token is accepted (401 otherwise). Scripted replies answer a method's next call
// before the fake does: errors, an HTML page, a slow answer. Every call is recorded with its
// method and parsed body.
//
// Two control addresses serve tests that run the fake as a program of its own:
//   POST /__updates   queues the body: one update object or an array of them
//   GET  /__calls     every call so far, as [{"method":…, "body":…}, …]
//   POST /__hang      the body, a JSON text, names a method that from then on gets no answer

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "support/http_test_server.h"

namespace welkinor::testing {

struct TelegramCall {
    std::string method;
    // The request body as JSON; null when it did not parse.
    json::Json body;
    // The token the call was made with.
    std::string token;
    // The id of the message the fake itself sent for this call (sendMessage); none otherwise.
    std::optional<std::int64_t> message_id;
};

class FakeTelegramServer {
public:
    explicit FakeTelegramServer(std::string token);
    ~FakeTelegramServer();
    FakeTelegramServer(FakeTelegramServer const&) = delete;
    FakeTelegramServer& operator=(FakeTelegramServer const&) = delete;

    // "http://127.0.0.1:<port>", no trailing "/": the Bot API base.
    std::string base_url() const;

    // The getMe result's "username"; none leaves the field out.
    void set_username(std::optional<std::string> username);

    // Queues an update for getUpdates; without "update_id" it gets the next one. Wakes a held
    // getUpdates. Returns the update id.
    std::int64_t queue_update(json::Json update);
    // A text message from a chat, and a button press on a message (by its id) in a chat.
    std::int64_t queue_message(std::int64_t chat, std::string text);
    std::int64_t queue_button(
        std::int64_t chat, std::int64_t message, std::string data, std::string query_id = "query-1");

    // Every later call of `method` is read and recorded but never answered.
    void hang(std::string method);
    // The next call of `method` gets this reply instead of the fake's own answer.
    void script(std::string method, ScriptedReply reply);
    // {"ok":false,"error_code":status,"description":…} with that status.
    void script_error(std::string method, unsigned status, std::string description);

    std::vector<TelegramCall> calls() const;
    // The calls of one method, in order.
    std::vector<TelegramCall> calls(std::string_view method) const;
    // Every request as it arrived (control requests included).
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }

    struct State;

private:
    std::shared_ptr<State> m_state;
    HttpTestServer m_server;
};

}
