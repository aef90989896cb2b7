/*
 * Tests ai_add_connection against a fixture database kept on disk and an in-memory credential
 * store. Each case adds connections, then reads the rows back through load_connections and the
 * store through its entries. Accepted cases check what lands in the row and what lands in the
 * store. Refused cases check the exact error text and that neither a row nor a store entry was
 * written. The key checks also scan the raw database files and the log table for the key text, so
 * the key must appear only in the store.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "ai/ai_connections.h"
#include "ai_fixture.h"
#include "support/files.h"

namespace welkinor {
namespace {

// A key-shaped text whose length the static_assert below pins at 40. Tests search for it verbatim
// in stored bytes and messages, so it must not occur anywhere else by chance.
constexpr std::string_view forty = "sk-proj-0123456789abcdefghijABCDEFGHIJ01";

class AiAddConnectionTest : public testing::AiDataTest {
protected:
    // value() fails the test on a read error instead of handing back a partial list.
    std::vector<ConnectionRow> rows() { return load_connections(*data).value(); }

    std::string log_text()
    {
        // Joins level, source and message of every log row, separated by '|'. On an empty table
        // group_concat gives NULL, which nullable_text returns as nullopt and the caller turns
        // into "".
        auto text = data->db.with([](Database& db) -> Result<std::optional<std::string>> {
            auto statement = TRY(db.prepare("SELECT group_concat(level || source || message, '|') FROM log"));
            TRY(statement.step());
            return statement.nullable_text(0);
        });
        EXPECT_FALSE(text.is_error()) << text.error().text;
        // On a read error the EXPECT above has already failed; returning "" keeps the caller's
        // find() well defined.
        return text.is_error() ? "" : text.value().value_or("");
    }

    // Every byte the database keeps on disk, journal files included.
    std::string database_bytes()
    {
        std::string bytes;
        // Matches the main file and every file whose name starts the same way, so SQLite's journal
        // files next to it are searched as well.
        for (auto const& entry : std::filesystem::directory_iterator(temp.path())) {
            if (entry.path().filename().string().starts_with("welkinor.db"))
                bytes += testing::read_file_bytes(entry.path());
        }
        return bytes;
    }
};

static_assert(forty.size() == 40);

TEST_F(AiAddConnectionTest, KeyIsTrimmedAndGoesOnlyToTheCredentialStore)
{
    // The trailing "\n" stands for a paste. The store entry checked below holds the 40 characters
    // alone, so the key is trimmed before it is stored.
    auto const id = ai_add_connection(*data, "openai", "Work", "", std::string(forty) + "\n");
    ASSERT_FALSE(id.is_error()) << id.error().text;
    auto const stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, id.value());
    EXPECT_EQ(stored[0].kind, "ai");
    EXPECT_EQ(stored[0].name, "Work");
    // The row's config holds only the preset and the address; secret_ref names the store entry,
    // and the key itself is not in the row.
    EXPECT_EQ(stored[0].config_json, R"({"preset":"openai","baseUrl":""})");
    EXPECT_EQ(stored[0].secret_ref, testing::own_entry_name(*data, id.value()));
    EXPECT_EQ(store->entries(),
        (std::map<std::string, std::string> { { testing::own_entry_name(*data, id.value()), std::string(forty) } }));

    // A TRUNCATE checkpoint moves the WAL content into the main file and empties the journal. The
    // scan then sees the key wherever SQLite finally placed it.
    data->db.with([](Database& db) { (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
    EXPECT_EQ(database_bytes().find(forty), std::string::npos);
    EXPECT_EQ(log_text().find(forty), std::string::npos);
}

TEST_F(AiAddConnectionTest, WithoutKeyNothingReachesTheStore)
{
    // A key that is nullopt and a key of only spaces are treated alike: neither sets secret_ref or
    // creates a store entry.
    auto const custom = ai_add_connection(*data, "custom", " Local ", " http://127.0.0.1:8080/v1//", std::nullopt);
    ASSERT_FALSE(custom.is_error()) << custom.error().text;
    auto const blank = ai_add_connection(*data, "ollama", "Ollama", "", "   ");
    ASSERT_FALSE(blank.is_error()) << blank.error().text;
    auto const stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    // The name is kept as given; trailing slashes stay until the connection is resolved.
    EXPECT_EQ(stored[0].name, " Local ");
    EXPECT_EQ(stored[0].config_json, R"({"preset":"custom","baseUrl":"http://127.0.0.1:8080/v1//"})");
    EXPECT_EQ(stored[0].secret_ref, std::nullopt);
    EXPECT_EQ(stored[1].secret_ref, std::nullopt);
    EXPECT_TRUE(store->entries().empty());
}

TEST_F(AiAddConnectionTest, KeyOfAPresetThatNeedsNoneIsStoredAllTheSame)
{
    // ollama lists needsKey false, yet a key that is given still gets its own store entry.
    auto const id = ai_add_connection(*data, "ollama", "Ollama", "", "local-secret");
    ASSERT_FALSE(id.is_error()) << id.error().text;
    EXPECT_EQ(store->entries().size(), 1u);
}

TEST_F(AiAddConnectionTest, SameNameTwiceMakesTwoConnections)
{
    // Names need not be unique: two identical calls return two different ids.
    auto const first = ai_add_connection(*data, "gemini", "Mine", "", "AIza-1");
    auto const second = ai_add_connection(*data, "gemini", "Mine", "", "AIza-1");
    ASSERT_FALSE(first.is_error());
    ASSERT_FALSE(second.is_error());
    EXPECT_NE(first.value(), second.value());
}

TEST_F(AiAddConnectionTest, RefusedConnectionsWriteNothing)
{
    struct Case {
        std::string preset;
        std::string base_url;
        std::optional<std::string> key;
        std::string_view text;
    };
    // Every refusal happens before anything is written. Preset ids are matched case-sensitively,
    // so "Gemini" is unknown. A key of spaces counts as absent. A custom address must be non-blank
    // and use http or https.
    std::vector<Case> const cases {
        { "anthropic", "", std::nullopt, "this provider needs an API key" },
        { "anthropic", "", "   ", "this provider needs an API key" },
        { "Gemini", "", "AIza-secret", "unknown provider 'Gemini'" },
        { "custom", "  ", std::nullopt, "this connection has no address" },
        { "custom", "ftp://example.test", std::nullopt,
            "this connection's address must start with http:// or https://" },
    };
    // The ASSERT stops at the first case that wrongly succeeds, and its message is that case's
    // expected text.
    for (auto const& c : cases) {
        auto const id = ai_add_connection(*data, c.preset, "n", c.base_url, c.key);
        ASSERT_TRUE(id.is_error()) << c.text;
        EXPECT_EQ(id.error().text, c.text);
    }
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(store->entries().empty());
}

TEST_F(AiAddConnectionTest, NamesKeysAndAddressesOutsideTheirBoundsAreRefused)
{
    struct Case {
        std::string_view what;
        std::string preset;
        std::string name;
        std::string base_url;
        std::optional<std::string> key;
        std::string text;
    };
    // Ten million bytes, far past every bound, shows that each limit refuses huge input with its
    // own message.
    auto const ten_megabytes = std::string(10'000'000, 'n');
    std::vector<Case> const cases {
        { "empty name", "ollama", "", "", std::nullopt, "give the connection a name" },
        { "name of white space", "ollama", " \t\u3000", "", std::nullopt, "give the connection a name" },
        { "10 MB name", "ollama", ten_megabytes, "", std::nullopt,
            "the connection's name is too long (at most 100 characters)" },
        { "name one past the bound", "ollama", std::string(101, 'a'), "", std::nullopt,
            "the connection's name is too long (at most 100 characters)" },
        { "name of 101 two-byte letters", "ollama", [] { std::string s; for (int i = 0; i < 101; ++i) s += "\xC3\xA4"; return s; }(),
            "", std::nullopt, "the connection's name is too long (at most 100 characters)" },
        { "10 MB address", "custom", "Mine", "http://127.0.0.1/" + ten_megabytes, std::nullopt,
            "the address is too long (at most 2048 characters)" },
        { "line break inside the key", "openai", "Work", "", "sk-abc\r\nX-Injected: 1",
            "the API key holds a line break or another control character: copy it again" },
        { "tab inside the key", "openai", "Work", "", "sk-abc\tdef",
            "the API key holds a line break or another control character: copy it again" },
        { "NUL inside the key", "openai", "Work", "", std::string("sk-a\0b", 6),
            "the API key holds a line break or another control character: copy it again" },
        { "10 MB key", "openai", "Work", "", ten_megabytes, "the API key is too long (at most 4096 characters)" },
        // A preset that is not in the table is named by its start only.
        { "10 MB preset", ten_megabytes, "Work", "", "sk-1", "unknown provider '" + std::string(40, 'n') + "\u2026'" },
    };
    for (auto const& c : cases) {
        auto const id = ai_add_connection(*data, c.preset, c.name, c.base_url, c.key);
        ASSERT_TRUE(id.is_error()) << c.what;
        EXPECT_EQ(id.error().text, c.text) << c.what;
    }
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(store->entries().empty());

    // At the bounds, and with the line break a paste leaves at the end, all is well.
    auto const at_bounds = ai_add_connection(*data, "openai", std::string(100, 'a'), "",
        std::string(4096, 'k') + "\r\n");
    // A name of exactly 100 characters passes. The key is 4096 characters plus "\r\n", 4098 in
    // all, and it is accepted, so the paste's line break is trimmed before the length is checked.
    ASSERT_FALSE(at_bounds.is_error()) << at_bounds.error().text;
    // begin() is the only entry, because every refused call above wrote nothing.
    EXPECT_EQ(store->entries().begin()->second, std::string(4096, 'k'));
}

TEST_F(AiAddConnectionTest, StoreRefusingTheKeyLeavesNoRow)
{
    // From here the memory store answers with this error, as a locked keyring would.
    store->fail_with(Error { "the keyring is locked" });
    auto const id = ai_add_connection(*data, "openai", "Work", "", std::string(forty));
    ASSERT_TRUE(id.is_error());
    // The error must not echo the key. No row may remain either, so a row never points at a store
    // entry that was never written.
    EXPECT_EQ(id.error().text.find(forty), std::string::npos);
    EXPECT_TRUE(rows().empty());
}

}
}
