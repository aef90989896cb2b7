#include "app/update_check.h"

#include <charconv>
#include <cstdlib>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace welkinor {

namespace {

// The maker's web address is an option of the build, not a literal here.
constexpr std::string_view maker_address_option = WELKINOR_MAKER_URL;
static_assert(maker_address_option.starts_with("https://"), "WELKINOR_MAKER_URL must be an https address");

// Without a trailing "/", so the paths below join cleanly.
std::string_view maker_address()
{
    auto address = maker_address_option;
    while (address.ends_with('/'))
        address.remove_suffix(1);
    return address;
}

std::uint64_t version_number(std::string_view piece)
{
    piece = text::trim(piece);
    if (piece.starts_with('+'))
        piece.remove_prefix(1);
    if (piece.empty())
        return 0;
    std::uint64_t value = 0;
    // from_chars takes no sign of its own, so a second "+" or any "-" is refused here too.
    auto const [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc {} || end != piece.data() + piece.size())
        return 0;
    return value;
}

// The manifest's "version" text, or none when the manifest cannot be read: it must be one JSON
// object (a repeated key or text after it refused) whose "version" is a string.
std::optional<std::string> manifest_version(std::string_view body)
{
    auto document = json::parse_record(body);
    if (document.is_error() || !document.value().root().is_object())
        return std::nullopt;
    std::string version;
    auto record = document.value().record();
    record.field("version", version);
    if (record.read("struct Latest").is_error())
        return std::nullopt;
    return version;
}

}

std::vector<std::uint64_t> parse_version(std::string_view text)
{
    std::vector<std::uint64_t> numbers;
    while (true) {
        auto const dot = text.find('.');
        numbers.push_back(version_number(text.substr(0, dot)));
        if (dot == std::string_view::npos)
            return numbers;
        text.remove_prefix(dot + 1);
    }
}

bool is_newer_version(std::string_view candidate, std::string_view current)
{
    auto const latest = parse_version(candidate);
    auto const running = parse_version(current);
    auto const at = [](std::vector<std::uint64_t> const& numbers, std::size_t index) -> std::uint64_t {
        return index < numbers.size() ? numbers[index] : 0;
    };
    for (std::size_t index = 0; index < std::max(latest.size(), running.size()); ++index) {
        if (at(latest, index) != at(running, index))
            return at(latest, index) > at(running, index);
    }
    return false;
}

std::string download_page_address()
{
    return fmt::format("{}/download/linux", maker_address());
}

std::string manifest_address_from_environment()
{
    if (char const* chosen = std::getenv("WELKINOR_LATEST_URL"))
        return chosen;
    return fmt::format("{}/download/latest.json", maker_address());
}

asio::awaitable<std::optional<UpdateInfo>> check_for_update(Application& app, std::shared_ptr<UpdateState> state,
    std::string manifest_address, UpdateCheckOptions options)
{
    // An empty address is a failed request: nothing goes out.
    if (manifest_address.empty())
        co_return std::nullopt;

    HttpClient const client(app.runtime(), std::move(options.http));
    HttpRequest request { HttpMethod::Get, std::move(manifest_address),
        { { "User-Agent", fmt::format("Welkinor/{}", state->version) } }, {}, options.time_limit, options.answer_limit };
    auto outcome = co_await client.send(std::move(request));
    auto const* response = std::get_if<HttpResponse>(&outcome);
    if (!response || response->status < 200 || response->status > 299)
        co_return std::nullopt;

    auto latest = manifest_version(response->body);
    if (!latest || !is_newer_version(*latest, state->version))
        co_return std::nullopt;

    UpdateInfo info { std::move(*latest), state->version, download_page_address() };
    state->latest.set(info);
    // Only windows open now get the event; one opened later asks update_status when drawn.
    (void)app.emit("update-available", update_info_json(info));
    co_return info;
}

asio::awaitable<void> update_check_loop(Application& app, std::shared_ptr<UpdateState> state,
    std::string manifest_address, UpdateCheckOptions options)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    while (true) {
        auto found = co_await check_for_update(app, state, manifest_address, options);
        // Whatever the outcome, the next look is a full interval later: a failed check is not
        // retried early.
        (void)found;
        timer.expires_after(options.interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void start_update_check(Application& app, std::shared_ptr<UpdateState> state, std::string manifest_address,
    UpdateCheckOptions options)
{
    spawn(app.runtime(), "update check",
        update_check_loop(app, std::move(state), std::move(manifest_address), std::move(options)));
}

}
