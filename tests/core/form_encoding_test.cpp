#include <gtest/gtest.h>

#include "core/form_encoding.h"

namespace welkinor {
namespace {

TEST(FormEncoding, UnreservedBytesStayEverythingElseIsEscapedInOrder)
{
    EXPECT_EQ(form_encode({ { "status", "open" }, { "expand[]", "data.customer" }, { "q", "a b&c=d/é~_-." } }),
        "status=open&expand%5B%5D=data.customer&q=a+b%26c%3Dd%2F%C3%A9~_-.");
    EXPECT_EQ(form_encode({}), "");
    EXPECT_EQ(form_encode({ { "", "" } }), "=");
    EXPECT_EQ(form_encode({ { "x", std::string("\0\n+%", 4) } }), "x=%00%0A%2B%25");
}

}
}
