/*
 * Tests how an AI role choice, a connection id and a model, is written as JSON and read back from
 * the settings table. The writer's output is compact with its keys in a fixed order. The reader
 * tolerates spacing, key order and extra keys. Text it cannot use reads as no choice rather than
 * an error. Only a database failure is an error.
 */
#include <gtest/gtest.h>

#include "data/ai_roles.h"
#include "data/migrations.h"
#include "data/settings.h"
#include "platform/secret_store_memory.h"
#include "schema_dump.h"
#include "support/data_state_fixture.h"

namespace welkinor {
namespace {

TEST(RoleChoiceJson, IsCompactWithKeysInOrder)
{
    EXPECT_EQ(role_choice_json({ 7, "gpt-4o-mini" }), R"({"connectionId":7,"model":"gpt-4o-mini"})");
    EXPECT_EQ(role_choice_json({ -1, "say \"hi\"\n" }), R"({"connectionId":-1,"model":"say \"hi\"\n"})");
    // The id is 2^53 + 1, which a double cannot hold exactly, so the round trip shows the id is
    // kept as an integer. The model holds non-ASCII text.
    RoleChoice const odd { 9007199254740993, "模型/ü" };
    EXPECT_EQ(parse_role_choice(role_choice_json(odd)), odd);
}

// The name becomes each instance's test name, the text is stored exactly as given, and expected is
// what the reader should return.
struct StoredRole {
    char const* name;
    char const* text;
    std::optional<RoleChoice> expected;
};

class ReadAiRoleTest : public ::testing::TestWithParam<StoredRole> { };

TEST_P(ReadAiRoleTest, ReadsTheStoredTextLeniently)
{
    auto data = testing::make_test_data_state("/nonexistent", testing::DataFile::InMemory);
    // Only the strong role's key is written. The fast role stays unset and must read as no choice,
    // not an error, whatever the strong text is.
    ASSERT_FALSE(save_setting(*data, "ai.role.strong", GetParam().text).is_error());

    auto const strong = read_ai_role(*data, AiRole::Strong);
    ASSERT_FALSE(strong.is_error()) << strong.error().text;
    EXPECT_EQ(strong.value(), GetParam().expected);
    auto const fast = read_ai_role(*data, AiRole::Fast);
    ASSERT_FALSE(fast.is_error()) << fast.error().text;
    EXPECT_EQ(fast.value(), std::nullopt);
}

RoleChoice const seven { 7, "m" };

// The rejected texts include a duplicate key, an id given as text or as a fraction, a null model,
// and text after the object. Each reads as nullopt.
INSTANTIATE_TEST_SUITE_P(Texts, ReadAiRoleTest,
    ::testing::Values(StoredRole { "Valid", R"({"connectionId":7,"model":"m"})", seven },
        StoredRole { "SpacesAround", " \t\r\n{ \"connectionId\" : 7 , \"model\" : \"m\" }\n\t ", seven },
        StoredRole { "KeysReversed", R"({"model":"m","connectionId":7})", seven },
        StoredRole { "ExtraKeys", R"({"note":[1,{"a":null}],"connectionId":7,"model":"m","x":true})", seven },
        StoredRole { "Null", "null", std::nullopt }, StoredRole { "EmptyObject", "{}", std::nullopt },
        StoredRole { "NotJson", "fast model please", std::nullopt }, StoredRole { "Empty", "", std::nullopt },
        StoredRole { "ModelMissing", R"({"connectionId":7})", std::nullopt },
        StoredRole { "DuplicateKey", R"({"connectionId":7,"model":"m","connectionId":8})", std::nullopt },
        StoredRole { "IdAsText", R"({"connectionId":"7","model":"m"})", std::nullopt },
        StoredRole { "IdFractional", R"({"connectionId":7.5,"model":"m"})", std::nullopt },
        StoredRole { "ModelNull", R"({"connectionId":7,"model":null})", std::nullopt },
        StoredRole { "TrailingText", R"({"connectionId":7,"model":"m"} x)", std::nullopt },
        StoredRole { "TwoValues", R"({"connectionId":7,"model":"m"}{})", std::nullopt }),
    [](auto const& test) { return std::string(test.param.name); });

TEST(ReadAiRole, DatabaseFailureIsAnError)
{
    auto data = testing::make_test_data_state("/nonexistent", testing::DataFile::InMemory);
    // Dropping the table makes the read fail. The database's message is passed through as the
    // error text.
    data->db.with([](Database& db) { testing::must(db, "DROP TABLE settings"); });
    auto const role = read_ai_role(*data, AiRole::Fast);
    ASSERT_TRUE(role.is_error());
    EXPECT_EQ(role.error().text, "no such table: settings");
}

}
}
