/*
 * Checks the list mail_presets builds from the data state: six provider rows in a fixed order,
 * each an object with the same nine keys in the same order. The outlook row's available flag and
 * note follow the ms.client_id setting, while the other five rows stay the same across every case.
 * find_mail_preset looks a row up by exact id in the static table, whose entries all report
 * available.
 */
#include <gtest/gtest.h>

#include "data/settings.h"
#include "mail/mail_presets.h"
#include "mail_data_fixture.h"

namespace welkinor {
namespace {

using json::OrderedJson;

class MailPresetsTest : public testing::MailDataTest {
protected:
    // A failed reply becomes a test failure, and an empty JSON value is returned so the caller can
    // keep going.
    OrderedJson presets()
    {
        auto const reply = mail_presets(*data);
        EXPECT_FALSE(reply.is_error());
        return reply.is_error() ? OrderedJson() : reply.value();
    }
};

// The note expected on the outlook row whenever no usable client id is set.
constexpr std::string_view microsoft_note
    = "Microsoft accepts only Sign in with Microsoft for these mailboxes, and this copy of Welkinor has no client id for it: set ms.client_id to the client id registered with Microsoft.";

TEST_F(MailPresetsTest, SixRowsInOrderWithTheirShape)
{
    auto const list = presets();
    ASSERT_EQ(list.size(), 6u);
    std::vector<std::string> ids;
    for (auto const& entry : list) {
        ids.push_back(entry["id"]);
        std::vector<std::string> keys;
        for (auto const& [key, value] : entry.items())
            keys.push_back(key);
        // Key order is part of the output, which is why OrderedJson is used instead of a sorted
        // object.
        EXPECT_EQ(keys, (std::vector<std::string> { "id", "name", "available", "note", "imap", "smtp", "helpUrl",
                            "steps", "signIn" }));
        EXPECT_TRUE(entry["steps"].is_array() && !entry["steps"].empty());
    }
    EXPECT_EQ(ids, (std::vector<std::string> { "gmail", "icloud", "fastmail", "yahoo", "outlook", "other" }));

    // imap and smtp, when present, are three-element arrays of host, port and security. The
    // outlook row carries imap but a null smtp.
    auto const& icloud = list[1];
    EXPECT_EQ(icloud["name"], "iCloud Mail");
    EXPECT_EQ(icloud["smtp"].size(), 3u);
    EXPECT_EQ(icloud["smtp"][1], 587);
    EXPECT_EQ(icloud["smtp"][2], "starttls");
    EXPECT_EQ(icloud["imap"][1], 993);
    EXPECT_EQ(icloud["imap"][2], "tls");
    EXPECT_EQ(list[0]["steps"][2], "Copy the 16-letter password Google shows and paste it below. Spaces don't matter.");

    auto const& outlook = list[4];
    EXPECT_EQ(outlook["signIn"], "microsoft");
    EXPECT_TRUE(outlook["smtp"].is_null());
    EXPECT_TRUE(outlook["imap"].is_array());

    // The catch-all row is compared whole: it has no servers, help link or sign-in, only steps.
    EXPECT_EQ(list[5], OrderedJson::parse(R"json({"id":"other","name":"Other (IMAP + SMTP)","available":true,"note":null,
        "imap":null,"smtp":null,"helpUrl":null,"steps":[
        "Find your provider's IMAP and SMTP settings (search for \"<provider> IMAP settings\").",
        "If your provider offers app passwords, make one for Welkinor; otherwise use your mail password."],
        "signIn":null})json"));
}

TEST_F(MailPresetsTest, MicrosoftRowFollowsTheClientIdSetting)
{
    struct Case {
        char const* name;
        std::optional<std::string_view> setting;
        bool available;
    };
    // Cases run in order on one data state, each saving over the previous value. Blank text,
    // including a non-ASCII space, counts as unset, while a value with spaces around it counts as
    // set.
    Case const cases[] {
        { "missing", std::nullopt, false },
        { "empty", "", false },
        { "blank", " \t\u3000", false },
        { "set", " 00000000-aaaa-bbbb-cccc-000000000000 ", true },
    };
    std::optional<OrderedJson> others;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setting) {
            ASSERT_FALSE(save_setting(*data, "ms.client_id", *c.setting).is_error());
        }
        auto list = presets();
        ASSERT_EQ(list.size(), 6u);
        EXPECT_EQ(list[4]["available"], c.available);
        EXPECT_EQ(list[4]["note"], c.available ? OrderedJson(nullptr) : OrderedJson(microsoft_note));
        // Once row 4 is erased, the remaining five must equal those from the first case, so the
        // setting changes only the outlook row.
        list.erase(4);
        if (!others)
            others = list;
        EXPECT_EQ(list, *others);
        for (auto const& entry : list) {
            EXPECT_EQ(entry["available"], true);
            EXPECT_TRUE(entry["note"].is_null());
        }
    }
}

TEST(MailPresetTable, LookupIsExact)
{
    // Lookup matches the id exactly, with no case folding or trimming.
    ASSERT_NE(find_mail_preset("gmail"), nullptr);
    EXPECT_EQ(find_mail_preset("gmail")->imap, (MailServer { "imap.gmail.com", 993, Security::Tls }));
    EXPECT_EQ(find_mail_preset("Gmail"), nullptr);
    EXPECT_EQ(find_mail_preset("gmail "), nullptr);
    EXPECT_EQ(find_mail_preset(""), nullptr);
    for (auto const& preset : mail_preset_table())
        EXPECT_TRUE(preset.available) << preset.id;
}

}
}
