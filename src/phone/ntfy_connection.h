#pragma once

// The ntfy connection: one `connections` row of kind "ntfy" holding {"server"}; the topic is the
// row's secret and lives only in the credential store. Anyone who knows a topic can read its
// pushes, and the topic is part of every publish address, so it never appears in a reply, an
// error text or a log row. Nothing is cached: every push reads the connection again.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "data/data_state.h"

namespace welkinor {

inline constexpr std::string_view ntfy_connection_kind = "ntfy";
// Used when the server field is left empty; the window pre-fills the same address.
inline constexpr std::string_view ntfy_public_server = "https://ntfy.sh";
inline constexpr std::string_view ntfy_bad_server_text = "The ntfy server address must start with https://";
inline constexpr std::string_view ntfy_bad_topic_text
    = "The topic must be 16-64 letters, digits, - or _. Use the suggested one: anyone who knows it can read the pushes.";
inline constexpr std::string_view ntfy_topic_missing_text = "the ntfy topic is missing from the keychain";
inline constexpr std::string_view ntfy_not_set_up_text = "ntfy is not set up.";
inline constexpr std::chrono::seconds ntfy_time_limit { 20 };
// Only the status of a publish is read; its answer is the message echoed back as a short JSON.
inline constexpr std::size_t ntfy_answer_limit = 64 * 1024;

struct NtfyConfig {
    // Without trailing "/".
    std::string server;
    std::string topic;
};

// The newest row of kind "ntfy" with its topic; none when ntfy is not set up. A config that does
// not read gives the empty server, which then fails as unreachable.
Result<std::optional<NtfyConfig>> load_ntfy_config(DataState& data);

enum class NtfyPublish {
    NotSetUp,
    Accepted,
};

// One POST of `message` to "<server>/<topic>" with the headers Title and Tags.
asio::awaitable<Result<NtfyPublish>> ntfy_publish(
    Runtime& runtime, std::shared_ptr<DataState> data, std::string title, std::string message);

// The Title header's value: line breaks and other control characters become spaces (they would
// split the header), and a title outside ASCII goes as one RFC 2047 base64 word, which ntfy
// decodes.
std::string ntfy_title_header(std::string_view title);

// The server as it is stored, or the refusal: https, or plain http only to this computer.
Result<std::string> check_ntfy_server(std::string_view server);

// Commands.
Result<void> ntfy_setup(DataState& data, std::string const& server, std::string const& topic);
asio::awaitable<Result<void>> ntfy_test(AppHandle& app, std::shared_ptr<DataState> data);
Result<void> ntfy_disconnect(DataState& data);
// "welkinor-" and 20 characters of a-z and 0-9 from the system random source.
Result<json::OrderedJson> ntfy_suggest_topic();

// The topic the window suggests while ntfy is not set up: drawn at the first ask and given again
// at every later one until a topic is saved, so a phone subscribed to what the panel showed gets
// the pushes however often the panel is drawn. Held in memory only (a new start draws a new one):
// once saved it is the secret that reads the pushes, and the data file holds no secret. Safe to
// use from any thread.
class NtfyTopicSuggestion {
public:
    Result<json::OrderedJson> topic();
    // A topic was saved: the next ask draws a new one.
    void forget();

private:
    std::mutex m_mutex;
    std::optional<std::string> m_topic;
};

// ntfy_setup, after which the suggestion is spent.
Result<void> ntfy_setup_suggested(DataState& data, NtfyTopicSuggestion& suggestion, std::string const& server,
    std::string const& topic);

}
