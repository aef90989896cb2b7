/*
 * Keeps the ntfy push connection and publishes through it. Setup checks the server and topic, adds
 * a new "ntfy" row with the topic as its secret, then removes the ntfy rows that existed before.
 * Loading picks the ntfy row with the highest id and reads its topic from the secret, and each
 * publish loads it again before one POST to server/topic. A suggested topic is drawn once and kept
 * under a mutex until a setup through ntfy_setup_suggested succeeds.
 */
#include "phone/ntfy_connection.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "core/text.h"
#include "data/connections.h"
#include "mail/sasl.h"
#include "platform/system.h"

namespace welkinor {

namespace {

bool is_ntfy(ConnectionRow const& row) { return row.kind == ntfy_connection_kind; }

// The server text of a stored config; the empty text when it does not read.
std::string stored_server(std::string_view config_json)
{
    // A parse or read failure yields the empty server, so the publish address becomes "/topic" and
    // the send fails.
    auto document = json::parse_record(config_json);
    if (document.is_error())
        return {};
    std::string server;
    json::Record record = document.value().record();
    record.field("server", server);
    if (record.read("struct NtfyConfig").is_error())
        return {};
    return server;
}

bool is_topic_character(char c)
{
    // Only ASCII letters, digits, '-' and '_'; a space or '.' makes a topic invalid.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_ascii(std::string_view text)
{
    // The cast keeps bytes at or above 0x80 from comparing as negative where char is signed.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}

Result<std::optional<NtfyConfig>> load_ntfy_config(DataState& data)
{
    auto const rows = TRY(load_connections(data));
    std::optional<ConnectionRow> newest;
    for (auto const& row : rows) {
        // The highest id wins: with ntfy rows 3 and 7, row 7 is used.
        if (is_ntfy(row) && (!newest || row.id > newest->id))
            newest = row;
    }
    if (!newest)
        return std::optional<NtfyConfig>();
    auto topic = TRY(connection_secret(data, newest->id));
    // A row without its secret is an error, not "not set up", so the push fails visibly.
    if (!topic)
        return Error { std::string(ntfy_topic_missing_text) };
    return std::optional<NtfyConfig>(NtfyConfig { stored_server(newest->config_json), std::move(*topic) });
}

std::string ntfy_title_header(std::string_view title)
{
    auto const flat = text::one_line(title);
    if (is_ascii(flat))
        return flat;
    // The text is made valid UTF-8 before encoding, so the base64 word always decodes to valid
    // text.
    return fmt::format("=?UTF-8?B?{}?=", base64_encode(text::to_valid_utf8(flat)));
}

asio::awaitable<Result<NtfyPublish>> ntfy_publish(
    Runtime& runtime, std::shared_ptr<DataState> data, std::string title, std::string message)
{
    auto const config = CO_TRY(load_ntfy_config(*data));
    if (!config)
        co_return NtfyPublish::NotSetUp;
    HttpClient client(runtime);
    HttpRequest request;
    request.method = HttpMethod::Post;
    // The server is stored without a trailing slash, so the join has exactly one '/'.
    request.url = fmt::format("{}/{}", config->server, config->topic);
    request.headers.push_back({ "Title", ntfy_title_header(title) });
    request.headers.push_back({ "Tags", "inbox_tray" });
    request.body = std::move(message);
    request.time_limit = ntfy_time_limit;
    request.answer_limit = ntfy_answer_limit;
    auto sending = client.send(std::move(request));
    auto const outcome = co_await std::move(sending);
    // The client keeps the address (and with it the topic) out of its failure texts.
    if (auto const* failure = std::get_if<HttpFailure>(&outcome))
        co_return Error { fmt::format("could not reach the ntfy server: {}", failure->text) };
    // When no HttpFailure is held, the outcome holds the response.
    auto const status = std::get<HttpResponse>(outcome).status;
    // Only a 2xx status counts: 429 or 403 becomes an error naming the status, never the address.
    if (status < 200 || status > 299)
        co_return Error { fmt::format("the ntfy server answered HTTP {}", status) };
    co_return NtfyPublish::Accepted;
}

Result<std::string> check_ntfy_server(std::string_view server)
{
    // Surrounding whitespace is trimmed; an empty field means the public server.
    std::string address(text::trim(server));
    if (address.empty())
        return std::string(ntfy_public_server);
    while (!address.empty() && address.back() == '/')
        address.pop_back();
    // The prefix alone would take "https://push.example.com\r\nX" or "https://push example.com":
    // an address the HTTP client cannot read makes every push fail, so it is refused here.
    if (!url_host(address))
        return Error { std::string(ntfy_bad_server_text) };
    if (address.starts_with("https://"))
        return address;
    // Plain http passes only when the address names this computer; any other http address is
    // refused with the same text as a bad address.
    if (address.starts_with("http://") && names_this_computer(address))
        return address;
    return Error { std::string(ntfy_bad_server_text) };
}

Result<void> ntfy_setup(DataState& data, std::string const& server, std::string const& topic)
{
    auto const address = TRY(check_ntfy_server(server));
    std::string_view const trimmed = text::trim(topic);
    // Length is counted after trimming: 16 to 64 topic characters, so 15 characters or a dot is
    // refused.
    if (trimmed.size() < 16 || trimmed.size() > 64 || !std::all_of(trimmed.begin(), trimmed.end(), is_topic_character))
        return Error { std::string(ntfy_bad_topic_text) };

    // The old rows are listed before the add, so the loop below never removes the new row.
    auto const rows = TRY(load_connections(data));
    std::vector<ConnectionIdentity> old;
    for (auto const& row : rows) {
        if (is_ntfy(row))
            old.push_back(identity_of(row));
    }
    json::OrderedJson config = json::OrderedJson::object();
    config["server"] = address;
    // The new row goes in first; if adding fails, the old connection stays in place.
    TRY(add_connection(data, ntfy_connection_kind, "ntfy", json::dump(config), trimmed));
    // Only the rows read above go: one removed meanwhile may have given its id to the new row.
    for (auto const& connection : old)
        TRY(remove_connection_and_roles(data, connection));
    return ok();
}

asio::awaitable<Result<void>> ntfy_test(AppHandle& app, std::shared_ptr<DataState> data)
{
    auto publishing = ntfy_publish(app.runtime(), std::move(data), "Welkinor", "Test: pushes from Welkinor arrive here.");
    auto answer = co_await std::move(publishing);
    auto const published = CO_TRY(std::move(answer));
    // A test with nothing set up is reported as an error text instead of a silent success.
    if (published == NtfyPublish::NotSetUp)
        co_return Error { std::string(ntfy_not_set_up_text) };
    co_return ok();
}

Result<void> ntfy_disconnect(DataState& data)
{
    // Removes every ntfy row, not only the newest.
    auto const rows = TRY(load_connections(data));
    for (auto const& row : rows) {
        if (is_ntfy(row))
            TRY(remove_connection_and_roles(data, identity_of(row)));
    }
    return ok();
}

Result<json::OrderedJson> ntfy_suggest_topic()
{
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Each of the 20 bytes picks one of 36 characters, giving a topic of 29 characters, inside the
    // 16–64 range that setup accepts.
    auto const bytes = TRY(random_bytes(20));
    std::string topic = "welkinor-";
    for (auto const byte : bytes)
        topic.push_back(alphabet[byte % alphabet.size()]);
    return json::OrderedJson(topic);
}

Result<json::OrderedJson> NtfyTopicSuggestion::topic()
{
    std::lock_guard const lock(m_mutex);
    // A failed draw leaves m_topic empty, so the next ask draws again.
    if (!m_topic)
        m_topic = TRY(ntfy_suggest_topic()).get<std::string>();
    return json::OrderedJson(*m_topic);
}

void NtfyTopicSuggestion::forget()
{
    std::lock_guard const lock(m_mutex);
    m_topic.reset();
}

Result<void> ntfy_setup_suggested(DataState& data, NtfyTopicSuggestion& suggestion, std::string const& server,
    std::string const& topic)
{
    // The suggestion is forgotten only after setup succeeds; a refused server or topic keeps it
    // for the next ask.
    TRY(ntfy_setup(data, server, topic));
    suggestion.forget();
    return ok();
}

}
