// How much the strict record reader (positions, repeated-key check) costs over the plain reader
// and over nlohmann's own parser, on a stored configuration of typical size.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "core/json.h"

namespace {

std::string const mail_config = R"({"preset":"gmail","email":"ana@example.com","username":"ana@example.com",
"imap":{"host":"imap.gmail.com","port":993,"security":"tls"},
"smtp":{"host":"smtp.gmail.com","port":465,"security":"tls"},"auth":"password"})";

void strict_record_reader(benchmark::State& state)
{
    for (auto _ : state) {
        auto document = welkinor::json::parse_record(mail_config);
        benchmark::DoNotOptimize(document);
    }
}
BENCHMARK(strict_record_reader);

void plain_reader(benchmark::State& state)
{
    for (auto _ : state) {
        auto value = welkinor::json::parse(mail_config);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(plain_reader);

void nlohmann_parser(benchmark::State& state)
{
    for (auto _ : state) {
        auto value = nlohmann::json::parse(mail_config);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(nlohmann_parser);

void compact_writer(benchmark::State& state)
{
    auto const value = nlohmann::json::parse(mail_config);
    for (auto _ : state) {
        auto text = welkinor::json::dump(value);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(compact_writer);

}
