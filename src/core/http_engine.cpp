#include "core/http_engine.h"

#include <algorithm>
#include <map>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace welkinor::detail {

namespace {

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}

// One transfer, owned by the engine from submit() until it is done or dropped. curl reads the
// request's own buffers, so the request lives here as long as the handle.
struct HttpTransfer {
    HttpRequest request;
    std::optional<std::filesystem::path> extra_trust_anchors;
    HttpEngine::Done done;
    std::shared_ptr<std::atomic<bool>> aborted;
    std::chrono::steady_clock::time_point asked_at;

    EasyHandle easy { nullptr, curl_easy_cleanup };
    HeaderList headers { nullptr, curl_slist_free_all };
    char error_text[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    // Set when the answer passed the request's bound; the transfer is then cut off.
    bool too_large { false };
    // Whether a status line arrived: a connection lost before it is a peer that never answered.
    bool answered { false };
};

namespace {

void ensure_curl_initialised()
{
    // Thread-safe once; done before the first handle rather than lazily inside curl.
    [[maybe_unused]] static bool const initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

std::string_view trimmed(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Returning a count other than the one given makes curl end the transfer with a write error.
size_t refuse_larger_answer(HttpTransfer& transfer)
{
    transfer.too_large = true;
    return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<HttpTransfer*>(user);
    auto const bytes = size * count;
    if (transfer.response.body.size() + bytes > transfer.request.answer_limit)
        return refuse_larger_answer(transfer);
    transfer.response.body.append(data, bytes);
    return bytes;
}

// A stated length over the bound fails before any of the body is read.
bool announces_too_much(std::string_view name, std::string_view value, std::size_t limit)
{
    if (name != "content-length")
        return false;
    std::uint64_t length = 0;
    for (char const c : value) {
        if (c < '0' || c > '9')
            return false;
        if (length > (UINT64_MAX - 9) / 10)
            return true;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length > limit;
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<HttpTransfer*>(user);
    std::string_view const line(data, size * count);
    // A new status line (after a 100 Continue, say) starts the headers afresh.
    if (line.starts_with("HTTP/")) {
        transfer.answered = true;
        transfer.response.headers.clear();
        return line.size();
    }
    auto const colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return line.size();
    std::string name(trimmed(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    std::string value(trimmed(line.substr(colon + 1)));
    if (announces_too_much(name, value, transfer.request.answer_limit))
        return refuse_larger_answer(transfer);
    transfer.response.headers.push_back({ std::move(name), std::move(value) });
    return line.size();
}

CURLcode on_ssl_context(CURL*, void* ssl_context, void* user)
{
    auto const& transfer = *static_cast<HttpTransfer*>(user);
    auto* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    if (X509_STORE_load_file(store, transfer.extra_trust_anchors->c_str()) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

HttpFailureKind kind_of(CURLcode code, bool answered)
{
    switch (code) {
    case CURLE_GOT_NOTHING:
        return HttpFailureKind::NoAnswer;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return answered ? HttpFailureKind::Other : HttpFailureKind::NoAnswer;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpFailureKind::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        return HttpFailureKind::CouldNotConnect;
    default:
        return HttpFailureKind::Other;
    }
}

// What is left of the request's limit, counted from when it was asked for; at least a
// millisecond, since zero would mean no limit to curl.
long remaining_ms(HttpTransfer const& transfer)
{
    auto const spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - transfer.asked_at);
    return std::max<long>(1, static_cast<long>((transfer.request.time_limit - spent).count()));
}

// Prepares the transfer's easy handle; false when curl could not make one.
bool prepare(HttpTransfer& transfer)
{
    transfer.easy.reset(curl_easy_init());
    if (!transfer.easy)
        return false;
    auto* easy = transfer.easy.get();
    auto const& request = transfer.request;

    auto append_header = [&](std::string const& line) {
        transfer.headers.reset(curl_slist_append(transfer.headers.release(), line.c_str()));
    };
    for (auto const& header : request.headers) {
        // "Name:" alone would delete the header in curl; "Name;" sends it empty.
        append_header(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // No "Expect: 100-continue" pause before larger bodies.
    append_header("Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // An abandoned name lookup is left to finish on its own instead of being waited for.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, remaining_ms(transfer));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_text);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    if (transfer.extra_trust_anchors) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
    }

    bool const sends_body = request.method != HttpMethod::Get;
    switch (request.method) {
    case HttpMethod::Get:
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
    case HttpMethod::Post:
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        break;
    case HttpMethod::Put:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
        break;
    case HttpMethod::Patch:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
        break;
    case HttpMethod::Delete:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    if (sends_body && (request.method != HttpMethod::Delete || !request.body.empty())) {
        // Binary-safe: the size is given, and curl reads the request's own buffer.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    return true;
}

// "16 MiB", "64 KiB", or bytes for a bound that is neither.
std::string size_text(std::size_t bytes)
{
    constexpr std::size_t kib = 1024;
    if (bytes >= kib * kib && bytes % (kib * kib) == 0)
        return fmt::format("{} MiB", bytes / (kib * kib));
    if (bytes >= kib && bytes % kib == 0)
        return fmt::format("{} KiB", bytes / kib);
    return fmt::format("{} bytes", bytes);
}

HttpOutcome outcome_of(HttpTransfer& transfer, CURLcode code)
{
    if (transfer.too_large) {
        return HttpFailure { HttpFailureKind::Other,
            fmt::format("the answer is larger than the {} this request accepts", size_text(transfer.request.answer_limit)) };
    }
    if (code != CURLE_OK) {
        std::string text = transfer.error_text[0] ? std::string(transfer.error_text) : std::string(curl_easy_strerror(code));
        return HttpFailure { kind_of(code, transfer.answered), std::move(text) };
    }
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
}

CURLM* multi_of(void* multi) { return static_cast<CURLM*>(multi); }

}

void HttpEngine::Ticket::abort()
{
    if (m_aborted)
        m_aborted->store(true);
    if (auto engine = m_engine.lock())
        engine->wake();
}

HttpEngine::HttpEngine()
{
    ensure_curl_initialised();
    m_multi = curl_multi_init();
}

HttpEngine::~HttpEngine()
{
    if (m_multi)
        curl_multi_cleanup(multi_of(m_multi));
}

std::shared_ptr<HttpEngine> HttpEngine::start()
{
    std::shared_ptr<HttpEngine> engine(new HttpEngine());
    // The thread keeps the engine alive, so one left running after a stop finds all it uses.
    std::thread([engine] { engine->run(); }).detach();
    return engine;
}

HttpEngine::Ticket HttpEngine::submit(
    HttpRequest request, std::optional<std::filesystem::path> extra_trust_anchors, Done done)
{
    auto transfer = std::make_unique<HttpTransfer>();
    transfer->request = std::move(request);
    transfer->extra_trust_anchors = std::move(extra_trust_anchors);
    transfer->done = std::move(done);
    transfer->aborted = std::make_shared<std::atomic<bool>>(false);
    transfer->asked_at = std::chrono::steady_clock::now();

    Ticket ticket;
    ticket.m_engine = weak_from_this();
    ticket.m_aborted = transfer->aborted;
    {
        std::scoped_lock lock(m_mutex);
        m_incoming.push_back(std::move(transfer));
    }
    wake();
    return ticket;
}

void HttpEngine::wake()
{
    if (m_multi)
        curl_multi_wakeup(multi_of(m_multi));
}

void HttpEngine::stop(std::chrono::milliseconds grace)
{
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    lock.unlock();
    wake();
    lock.lock();
    m_exit.wait_for(lock, grace, [this] { return m_exited; });
}

void HttpEngine::run()
{
    auto* multi = multi_of(m_multi);
    std::map<CURL*, std::unique_ptr<HttpTransfer>> active;
    auto drop = [&](auto position) {
        curl_multi_remove_handle(multi, position->first);
        return active.erase(position);
    };

    while (multi) {
        std::vector<std::unique_ptr<HttpTransfer>> incoming;
        {
            std::scoped_lock lock(m_mutex);
            if (m_stopping)
                break;
            incoming.swap(m_incoming);
        }
        for (auto& transfer : incoming) {
            if (transfer->aborted->load())
                continue;
            if (!prepare(*transfer)) {
                transfer->done(HttpFailure { HttpFailureKind::Other, "could not start an HTTP transfer" });
                continue;
            }
            auto* easy = transfer->easy.get();
            if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
                transfer->done(HttpFailure { HttpFailureKind::Other, "could not start an HTTP transfer" });
                continue;
            }
            active.emplace(easy, std::move(transfer));
        }
        for (auto position = active.begin(); position != active.end();) {
            if (position->second->aborted->load())
                position = drop(position);
            else
                ++position;
        }

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            auto const position = active.find(message->easy_handle);
            if (position == active.end())
                continue;
            auto transfer = std::move(position->second);
            drop(position);
            transfer->done(outcome_of(*transfer, message->data.result));
        }
        // Wakes for socket activity, curl's own timers, a new transfer, an abort or the stop.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }

    for (auto position = active.begin(); position != active.end();)
        position = drop(position);
    std::scoped_lock lock(m_mutex);
    m_incoming.clear();
    m_exited = true;
    m_exit.notify_all();
}

}
