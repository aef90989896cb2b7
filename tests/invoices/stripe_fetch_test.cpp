/*
 * Tests fetching open invoices from the fake Stripe server through the StripeTest fixture. fetch
 * takes an account, made of a key and a base, and pages through the invoice list. The tests check
 * the collected invoices, how the list ended, the exact requests received, and the error texts for
 * refusals, broken answers, time-outs and unsafe bases. Scripted replies answer the next requests
 * in place of the server's own invoice list. The error cases also check that the key never appears
 * in an error text.
 */
#include <gtest/gtest.h>

#include "stripe_fixture.h"
#include "support/tcp_test_peers.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::numbered_invoices;
using testing::StripeTest;
namespace fake_stripe = testing::fake_stripe;

// Collects the invoice ids in order, so whole sequences can be compared.
std::vector<std::string> ids(std::vector<Invoice> const& invoices)
{
    std::vector<std::string> out;
    for (auto const& invoice : invoices)
        out.push_back(invoice.id);
    return out;
}

TEST_F(StripeTest, PagesFollowTheLastIdWithTheDocumentedQuery)
{
    // 250 invoices at 100 per page take three requests. Each request after the first passes the
    // last id of the page before as starting_after, so page two starts after in_0100 and page
    // three after in_0200. expand%5B%5D is the percent-encoded expand[], which asks for the
    // customer to be expanded; that supplies the name and email. No User-Agent header is sent.
    stripe.set_invoices(numbered_invoices(250));
    auto const fetched = fetch(account());
    ASSERT_FALSE(fetched.is_error()) << fetched.error().text;
    EXPECT_EQ(fetched.value().end, StripeListEnd::Complete);
    ASSERT_EQ(fetched.value().invoices.size(), 250u);
    auto const got = ids(fetched.value().invoices);
    EXPECT_EQ(got.front(), "in_0001");
    EXPECT_EQ(got[100], "in_0101");
    EXPECT_EQ(got.back(), "in_0250");

    auto const requests = stripe.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/v1/invoices?status=open&limit=100&expand%5B%5D=data.customer");
    EXPECT_EQ(requests[1].target, "/v1/invoices?status=open&limit=100&expand%5B%5D=data.customer&starting_after=in_0100");
    EXPECT_EQ(requests[2].target, "/v1/invoices?status=open&limit=100&expand%5B%5D=data.customer&starting_after=in_0200");
    for (auto const& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Authorization"), "Bearer " + stripe.accepted_key());
        EXPECT_EQ(request.header("User-Agent"), std::nullopt);
    }

    auto const& first = fetched.value().invoices.front();
    EXPECT_EQ(first.customer_name, "Customer 1");
    EXPECT_EQ(first.email, "c1@example.com");
    EXPECT_EQ(first.amount_minor, 100);
    EXPECT_EQ(first.currency, "EUR");
    EXPECT_EQ(first.number, "F-1");
}

TEST_F(StripeTest, TheTwentiethPageEndsTheFetchAndAListCutThereIsMarkedIncomplete)
{
    // The fetch stops after 20 pages of 100, so 2500 invoices yield 2000, and the list is marked
    // as cut at the page limit.
    stripe.set_invoices(numbered_invoices(2500));
    auto const cut = fetch(account());
    ASSERT_FALSE(cut.is_error()) << cut.error().text;
    EXPECT_EQ(stripe.requests().size(), 20u);
    EXPECT_EQ(cut.value().invoices.size(), 2000u);
    EXPECT_EQ(cut.value().end, StripeListEnd::CutAtPageLimit);

    // Exactly 2000 open invoices: the 20th page says there is no more, so the list is whole.
    testing::FakeStripeServer exact { testing::FakeStripeOptions { .accepted_key = stripe.accepted_key() } };
    exact.set_invoices(numbered_invoices(2000));
    auto const whole = fetch({ exact.accepted_key(), exact.base_url() });
    ASSERT_FALSE(whole.is_error()) << whole.error().text;
    EXPECT_EQ(whole.value().invoices.size(), 2000u);
    EXPECT_EQ(whole.value().end, StripeListEnd::Complete);
}

TEST_F(StripeTest, EveryInvoiceReceivedIsKeptAndAnEmptyPageEndsTheFetch)
{
    // Nothing is filtered by status: paid and draft invoices are both kept, and the paid one is
    // marked not open. An empty page ends the fetch as complete even though it says there is more.
    stripe.script(fake_stripe::json_reply(200,
        R"({"object":"list","data":[{"id":"in_a","currency":"eur","status":"paid","amount_remaining":0},)"
        R"({"id":"in_b","currency":"eur","status":"draft","amount_remaining":-5}],"has_more":true})"));
    stripe.script(fake_stripe::json_reply(200, R"({"object":"list","data":[],"has_more":true})"));
    auto const fetched = fetch(account());
    ASSERT_FALSE(fetched.is_error()) << fetched.error().text;
    EXPECT_EQ(ids(fetched.value().invoices), (std::vector<std::string> { "in_a", "in_b" }));
    EXPECT_FALSE(fetched.value().invoices[0].open);
    EXPECT_EQ(fetched.value().end, StripeListEnd::Complete);
    EXPECT_EQ(stripe.requests().size(), 2u);

    // Without has_more there is one page only.
    testing::FakeStripeServer once;
    // A reply with no has_more field is treated as the last page.
    once.script(fake_stripe::json_reply(200, R"({"data":[{"id":"in_c","currency":"eur"}]})"));
    auto const single = fetch({ once.accepted_key(), once.base_url() });
    ASSERT_FALSE(single.is_error()) << single.error().text;
    EXPECT_EQ(once.requests().size(), 1u);
}

TEST_F(StripeTest, RefusalsAndBrokenAnswersGiveTheirTextsAndNeverTheKey)
{
    auto const key = stripe.accepted_key();
    struct Case {
        testing::ScriptedReply reply;
        std::string text;
    };
    // 401, 403 and 429 map to fixed texts. Any other status gives "Stripe answered HTTP n: "
    // followed by the first line of Stripe's message, with the key replaced by [key]. A body that
    // is not a Stripe error, or a redirect, leaves the message empty after the colon, and the
    // redirect is not followed. A 200 answer that cannot be read gives the "could not be read ("
    // prefix.
    std::vector<Case> const cases {
        { fake_stripe::error_reply(401, "invalid_request_error", "Invalid API Key provided: " + key),
            std::string(stripe_refused_key_text) },
        { fake_stripe::error_reply(403, "invalid_request_error", "The provided key '" + key + "' does not have access"),
            std::string(stripe_forbidden_text) },
        { fake_stripe::error_reply(429, "rate_limit_error", "Too many requests"), std::string(stripe_slow_down_text) },
        { fake_stripe::error_reply(500, "api_error", "Something went wrong.\nRequest req_123"),
            "Stripe answered HTTP 500: Something went wrong." },
        { fake_stripe::error_reply(400, "invalid_request_error", "Bad key " + key + " used"),
            "Stripe answered HTTP 400: Bad key [key] used" },
        { { 404, { { "Content-Type", "text/html" } }, "<html><body>Not Found</body></html>" },
            "Stripe answered HTTP 404: " },
        { { 302, { { "Location", "http://127.0.0.1:1/elsewhere" } }, "" }, "Stripe answered HTTP 302: " },
        { fake_stripe::json_reply(200, "<html>maintenance</html>"), "Stripe's answer could not be read (" },
        { fake_stripe::json_reply(200, R"({"data":[{"id":")" + key + R"(","currency":7}]})"),
            "Stripe's answer could not be read (" },
    };
    for (auto const& c : cases) {
        testing::FakeStripeServer server { testing::FakeStripeOptions { .accepted_key = key } };
        server.script(c.reply);
        auto const fetched = fetch({ key, server.base_url() });
        ASSERT_TRUE(fetched.is_error()) << c.text;
        auto const& text = fetched.error().text;
        // Cases ending in "(" check only the prefix, since the rest is the parser's own detail.
        if (c.text.ends_with("("))
            EXPECT_TRUE(text.starts_with(c.text)) << text;
        else
            EXPECT_EQ(text, c.text);
        EXPECT_EQ(text.find(key), std::string::npos) << text;
        // Each case makes exactly one request, so no error is retried.
        EXPECT_EQ(server.requests().size(), 1u) << c.text;
    }
}

TEST_F(StripeTest, AFailureOnALaterPageDropsTheEarlierPages)
{
    stripe.set_invoices(numbered_invoices(300));
    auto const all = numbered_invoices(300);
    // Builds a page of 100 invoices starting at index from, with has_more set as given.
    auto page = [&](int from, bool more) {
        json::Json data = json::Json::array();
        for (int i = from; i < from + 100; ++i)
            data.push_back(all[static_cast<std::size_t>(i)]);
        return fake_stripe::json_reply(200, json::dump(json::Json { { "object", "list" }, { "data", data }, { "has_more", more } }));
    };
    stripe.script(page(0, true));
    stripe.script(page(100, true));
    // The third page has a fractional amount, so the whole fetch fails and the first 200 invoices
    // are not returned.
    stripe.script(fake_stripe::json_reply(200, R"({"object":"list","data":[{"id":"in_x","currency":"eur","amount_remaining":1.5}]})"));
    auto const fetched = fetch(account());
    ASSERT_TRUE(fetched.is_error());
    EXPECT_TRUE(fetched.error().text.starts_with("Stripe's answer could not be read (")) << fetched.error().text;
    EXPECT_EQ(stripe.requests().size(), 3u);
}

TEST_F(StripeTest, SilenceIsATimeOutAtTheInjectedLimitAndAClosedPortIsUnreachable)
{
    testing::ScriptedReply silence;
    silence.delivery = testing::ReplyDelivery::Silent;
    stripe.script(silence);
    // The silent reply times out at the 300 ms limit passed in. The server destroyed in the inner
    // block leaves a closed port, which reports unreachable.
    auto const silent = fetch(account(), 300ms);
    ASSERT_TRUE(silent.is_error());
    EXPECT_EQ(silent.error().text, stripe_timeout_text);

    std::string closed_base;
    {
        testing::FakeStripeServer gone;
        closed_base = gone.base_url();
    }
    auto const unreachable = fetch({ stripe.accepted_key(), closed_base });
    ASSERT_TRUE(unreachable.is_error());
    EXPECT_EQ(unreachable.error().text, stripe_unreachable_text);
}

TEST_F(StripeTest, AHangUpWithoutAnAnswerIsUnreachable)
{
    testing::ScriptedReply hang_up;
    hang_up.delivery = testing::ReplyDelivery::HangUp;
    // The server closes the connection after reading the request; this counts as unreachable, with
    // no second attempt.
    stripe.script(hang_up);
    auto const fetched = fetch(account());
    ASSERT_TRUE(fetched.is_error());
    EXPECT_EQ(fetched.error().text, stripe_unreachable_text);
    EXPECT_EQ(stripe.requests().size(), 1u);
}

TEST_F(StripeTest, PlainHttpIsUsedOnlyForThisComputer)
{
    for (std::string_view base : { "http://192.0.2.10:4242", "HTTP://example.com", "http://127.0.0.1.example.com",
             "http://[::2]:80", "http://0x7f000001.example", "http://127.10.0.1:5", "http:/192.0.2.10:4242",
             "HTTP:/example.com", "http:///example.com", "http:/localhost.example.com" }) {
        auto const refused = fetch({ stripe.accepted_key(), std::string(base) });
        ASSERT_TRUE(refused.is_error()) << base;
        EXPECT_EQ(refused.error().text, stripe_plain_http_text) << base;
    }
    for (std::string_view base : { "http://127.0.0.1", "http://localhost:1", "http://[::1]:8",
             "https://api.stripe.com", "https://example.com", "http:/127.0.0.1:9", "HTTPS:/api.stripe.com" })
        EXPECT_FALSE(check_stripe_base(base).is_error()) << base;
    EXPECT_TRUE(stripe.requests().empty());

    stripe.set_invoices(numbered_invoices(1));
    auto base = stripe.base_url();
    base.replace(base.find("127.0.0.1"), 9, "localhost");
    auto const local = fetch({ stripe.accepted_key(), base });
    ASSERT_FALSE(local.is_error()) << local.error().text;
    EXPECT_EQ(local.value().invoices.size(), 1u);
}

// A page far larger than any real one (400 MiB, its length not announced) fails once the bound is
// passed, without the rest being read.
TEST_F(StripeTest, AnOversizedPageFailsAtItsBound)
{
    // The endless answer never announces its length, so only the fetch's own 16 MiB bound stops
    // it. Fewer than 32 MiB written shows that reading stopped near the bound. wait_until gives
    // the server time to see the client close the connection.
    testing::EndlessAnswer endless(testing::EndlessAnswer::Length::Unannounced);
    auto const fetched = fetch({ stripe.accepted_key(), fmt::format("http://127.0.0.1:{}", endless.port()) });
    ASSERT_TRUE(fetched.is_error());
    EXPECT_EQ(fetched.error().text, "the answer is larger than the 16 MiB this request accepts");
    EXPECT_TRUE(testing::wait_until([&] { return endless.closed_by_client() == 1; }));
    EXPECT_LT(endless.body_bytes_written(), std::size_t { 32 } * 1024 * 1024);
}

}
}
