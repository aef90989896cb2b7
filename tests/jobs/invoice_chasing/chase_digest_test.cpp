/*
 * Tests the invoice chasing digest's wording and the stage walk that decides when a reminder is
 * due. chase_digest_text is checked as a whole string: overdue totals grouped by currency in the
 * order the currencies first appear, then one section for each kind of chase line, then the Stripe
 * note. chase_digest_short_text and chase_summary are checked against the same counts.
 * decide_stage is driven through a table of stage states and day counts.
 */
#include <gtest/gtest.h>

#include "jobs/invoice_chasing/chase_digest.h"

namespace welkinor {
namespace {

// Only the number, amount in minor units and currency vary between test invoices; the number fills
// two fields.
Invoice overdue(std::string number, std::int64_t amount, std::string currency)
{
    return Invoice { "csv", number, number, std::nullopt, std::nullopt, amount, std::move(currency), std::nullopt,
        true, std::nullopt };
}

// Every line carries the same amount text and 4 days late, so only the number, action and optional
// stage label tell lines apart.
ChaseLine line(std::string number, ChaseAction action, std::optional<std::string> stage = std::nullopt)
{
    return ChaseLine { std::move(number), "€1.00", action, std::nullopt, 4, std::move(stage) };
}

TEST(ChaseDigest, EverySectionInItsOrderWithItsPluralAndTheTotalsInSourceOrder)
{
    // The EUR total is 100 + 5 = 105 minor units, shown as €1.05 over 2 invoices; "eur" differs in
    // case from "EUR", so it gets its own total line, after USD.
    std::vector<Invoice> const invoices { overdue("A", 100, "EUR"), overdue("B", 250, "USD"), overdue("C", 5, "EUR"),
        overdue("D", 1, "eur") };
    std::vector<ChaseLine> const lines { line("A", ChaseAction::Drafted, "firm"), line("B", ChaseAction::Waiting),
        line("C", ChaseAction::Waiting), line("D", ChaseAction::NoEmail) };
    // Going by the summaries below, the four counts are reminders drafted, paid since chasing,
    // withdrawn as paid and withdrawn because Stripe is disconnected. The waiting and no-email
    // sections are counted from the lines instead.
    ChaseCounts const counts { 1, 2, 0, 0 };
    auto const text = chase_digest_text(invoices, lines, counts, StripeNote { StripeStatus::Failed, "could not reach Stripe" });
    EXPECT_EQ(text,
        "4 overdue invoices:\n  €1.05 in EUR (2)\n  $2.50 in USD (1)\n  €0.01 in eur (1)\n"
        "\n\U0001F4DD 1 reminder to approve:\n  \u2022 A  \u2014 €1.00, 4 days late (firm)\n"
        "\n\u23F3 2 earlier reminders still wait for you.\n"
        "\n\u26A0\uFE0F 1 overdue invoice without an email address.\n"
        "\n\u2705 2 chased invoices paid since.\n"
        "\n\u26A0\uFE0F Stripe could not be read (could not reach Stripe); only imported invoices were checked.\n");
    EXPECT_EQ(chase_digest_short_text(4, counts), "4 overdue, 1 to approve, 2 paid since chasing");
    EXPECT_EQ(chase_summary(4, counts), "4 overdue, 1 reminder drafted, 2 paid since chasing");
    EXPECT_EQ(chase_summary(0, ChaseCounts { 0, 0, 3, 1 }),
        "0 overdue, 0 reminders drafted, 3 withdrawn (paid), 1 withdrawn (Stripe disconnected)");
}

TEST(ChaseDigest, ATotalBeyondTheRangeSaysSoOnItsOwnLineAndNeverWraps)
{
    // INT64_MAX plus 1 overflows the EUR sum, so that line becomes a message while still counting
    // 2 invoices. Empty lines, counts and Stripe note add no further sections.
    std::vector<Invoice> const invoices { overdue("A", INT64_MAX, "EUR"), overdue("B", 250, "USD"),
        overdue("C", 1, "EUR") };
    EXPECT_EQ(chase_digest_text(invoices, {}, {}, {}),
        "3 overdue invoices:\n  The invoices in EUR add up to more than Welkinor can count. (2)\n  $2.50 in USD (1)\n");
}

TEST(ChaseStages, TheWalkNeverSkipsAStageAndWaitsForDayCountAndGap)
{
    // The walk these cases show: stage 0 is due from day 3; each later stage is due once the day
    // count reaches it and the earlier settled reminder's value is at least the gap between the
    // two stages. That gap is 10 − 3 = 7, so settled(7) passes and settled(2) does not; 21 − 10 =
    // 11, so 11 passes and 10 does not. A waiting reminder holds the walk, and once all stages are
    // settled the walk is Done.
    InvoiceStages const stages { 3, 10, 21 };
    auto const settled = [](std::int64_t days) { return StageState { SettledReminder { days } }; };
    StageState const none { NoReminder {} };
    StageState const waiting { WaitingReminder {} };
    struct Case {
        std::vector<StageState> states;
        std::int64_t days;
        StageDecision decision;
    };
    Case const cases[] {
        { { none, none, none }, 2, ChaseAction::NotYet },
        { { none, none, none }, 3, DueStage { 0 } },
        { { none, none, none }, 30, DueStage { 0 } },
        { { waiting, none, none }, 30, ChaseAction::Waiting },
        { { settled(2), none, none }, 12, ChaseAction::NotYet },
        { { settled(7), none, none }, 12, DueStage { 1 } },
        { { settled(7), none, none }, 9, ChaseAction::NotYet },
        { { settled(20), waiting, none }, 40, ChaseAction::Waiting },
        { { settled(20), settled(10), none }, 40, ChaseAction::NotYet },
        { { settled(20), settled(11), none }, 40, DueStage { 2 } },
        { { settled(20), settled(11), settled(0) }, 40, ChaseAction::Done },
    };
    // The variant alternative is compared first, then the DueStage index or the ChaseAction value;
    // streaming i names the failing case.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const decided = decide_stage(stages, cases[i].states, cases[i].days);
        ASSERT_EQ(decided.index(), cases[i].decision.index()) << i;
        if (auto const* due = std::get_if<DueStage>(&decided))
            EXPECT_EQ(due->index, std::get<DueStage>(cases[i].decision).index) << i;
        else
            EXPECT_EQ(std::get<ChaseAction>(decided), std::get<ChaseAction>(cases[i].decision)) << i;
    }
    // A single stage is done once its reminder is settled.
    EXPECT_EQ(std::get<ChaseAction>(decide_stage(InvoiceStages { 7 }, std::vector<StageState> { settled(1) }, 50)),
        ChaseAction::Done);
}

}
}
