// The message reader must stay linear in the size of a message, whatever its shape: these
// measure it on growing inputs of the shapes that trip up parsers (deep nesting, huge tags,
// many parts) and on an ordinary HTML newsletter. Compare the reported complexity with O(N).
// `triage_mails` reads the 60 plain mails of about 20 KB an inbox triage run reads, so the
// reader's share of that run can be measured (and profiled) alone.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_message.h"
#include "mail/message_reader.h"

namespace {

using welkinor::FetchedPart;
using welkinor::read_message;

std::string html_message(std::string const& html)
{
    return "From: News <news@example.com>\r\nSubject: News\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html;
}

void run(benchmark::State& state, std::string const& raw)
{
    for (auto _ : state) {
        auto record = read_message(1, raw, FetchedPart::Whole);
        benchmark::DoNotOptimize(record);
    }
    state.SetComplexityN(state.range(0));
}

void html_tag_with_many_attributes(benchmark::State& state)
{
    std::string html = "<p";
    for (int i = 0; i < state.range(0); ++i)
        html += " a" + std::to_string(i) + "=\"1\"";
    run(state, html_message(html + ">text</p>"));
}
BENCHMARK(html_tag_with_many_attributes)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

void html_deep_nesting(benchmark::State& state)
{
    std::string html;
    for (int i = 0; i < state.range(0); ++i)
        html += "<div><table><tr><td>";
    run(state, html_message(html + "deep"));
}
BENCHMARK(html_deep_nesting)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

void many_attachment_parts(benchmark::State& state)
{
    std::string raw = "From: a@example.com\r\nSubject: Parts\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                      "--b\r\nContent-Type: text/plain\r\n\r\nHello\r\n";
    for (int i = 0; i < state.range(0); ++i)
        raw += "--b\r\nContent-Type: application/pdf; name=\"f" + std::to_string(i) + ".pdf\"\r\n\r\nx\r\n";
    run(state, raw + "--b--\r\n");
}
BENCHMARK(many_attachment_parts)->RangeMultiplier(4)->Range(1 << 8, 1 << 14)->Complexity();

void newsletter(benchmark::State& state)
{
    std::string html = "<html><head><style>p { margin: 0 }</style></head><body>";
    for (int i = 0; i < state.range(0); ++i)
        html += "<table class=\"row\"><tr><td style=\"padding:8px\"><p>Item &amp; more text, caf&eacute;</p>"
                "<a href=\"https://example.com/item\">Read more</a></td></tr></table>";
    run(state, html_message(html + "<p>Unsubscribe</p></body></html>"));
}
BENCHMARK(newsletter)->RangeMultiplier(4)->Range(16, 1 << 12)->Complexity();

void triage_mails(benchmark::State& state)
{
    std::vector<std::string> mails;
    for (int i = 1; i <= welkinor::bench::message_count; ++i)
        mails.push_back(welkinor::bench::bench_message(i));
    for (auto _ : state) {
        for (auto const& raw : mails) {
            auto record = read_message(1, raw, FetchedPart::Whole);
            benchmark::DoNotOptimize(record);
        }
    }
}
BENCHMARK(triage_mails)->Unit(benchmark::kMillisecond);

}
