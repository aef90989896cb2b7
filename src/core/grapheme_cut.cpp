// Cutting a text where one character as a person sees it ends, with PCRE2's `\X`, which matches
// one extended grapheme cluster by the rules of UAX #29 (regional-indicator pairs and emoji ZWJ
// sequences included). The rules are those of the Unicode version PCRE2 was built with (14.0 in
// PCRE2 10.42): later additions, such as Indic conjuncts kept whole, follow with the library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/text.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace welkinor::text {

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Compiled once, on first use (a function-local static is initialised by one thread while the
// others wait), and kept for the program's life; a compiled pattern may be matched by many
// threads at once, each with its own match data.
pcre2_code const* grapheme_cluster_pattern()
{
    static pcre2_code const* const pattern = [] {
        constexpr char source[] = R"(\X)";
        int error_code = 0;
        PCRE2_SIZE error_offset = 0;
        auto* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), sizeof source - 1,
            PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error_code, &error_offset, nullptr);
        // Only a PCRE2 built without Unicode support refuses this pattern: no text could be cut.
        if (compiled == nullptr) {
            std::fprintf(stderr, "the grapheme cluster pattern does not compile (PCRE2 error %d)\n", error_code);
            std::abort();
        }
        return compiled;
    }();
    return pattern;
}

// The well-formed run of units starting at `offset`, whose first unit is well-formed.
std::string_view well_formed_run(std::string_view text, std::size_t offset)
{
    auto end = offset;
    while (end < text.size()) {
        auto const unit = decode(text, end);
        if (!unit.valid)
            break;
        end += unit.length;
    }
    return text.substr(offset, end - offset);
}

// The longest prefix of whole clusters of the well-formed `run` that is at most `max_bytes` long.
// Should the engine fail (it has no memory), the clusters found so far are all that is kept.
std::size_t whole_clusters(std::string_view run, std::size_t max_bytes, pcre2_match_data* match)
{
    std::size_t end = 0;
    while (end < run.size()) {
        // The run was decoded above by the same rules PCRE2 checks, so its check is skipped;
        // starting inside the run (not cutting it) keeps the regional indicators before `end` in view.
        int const found = pcre2_match(grapheme_cluster_pattern(), reinterpret_cast<PCRE2_SPTR>(run.data()), run.size(),
            end, PCRE2_NO_UTF_CHECK, match, nullptr);
        if (found < 0)
            break;
        auto const cluster_end = pcre2_get_ovector_pointer(match)[1];
        if (cluster_end <= end || cluster_end > max_bytes)
            break;
        end = cluster_end;
    }
    return end;
}

}

std::string_view cut_at_grapheme_boundary(std::string_view text, std::size_t max_code_points)
{
    auto const within = cut(text, max_code_points);
    if (within.size() == text.size())
        return text;
    // Whether a cluster ends before a character depends on what comes before it and on that
    // character alone (no rule of UAX #29 looks further ahead), so one code point past the limit
    // is all that is read, however long the text.
    auto const looked_at = cut(text, max_code_points + 1);
    std::unique_ptr<pcre2_match_data, MatchDataFree> const match(pcre2_match_data_create(1, nullptr));
    if (!match)
        return text.substr(0, 0);
    std::size_t end = 0;
    while (end < within.size()) {
        auto const unit = decode(looked_at, end);
        if (!unit.valid) {
            // `within` ends between units, so an ill-formed one that starts inside it ends there too.
            end += unit.length;
            continue;
        }
        auto const run = well_formed_run(looked_at, end);
        auto const kept = whole_clusters(run, within.size() - end, match.get());
        end += kept;
        if (kept < run.size())
            break;
    }
    return text.substr(0, end);
}

}
