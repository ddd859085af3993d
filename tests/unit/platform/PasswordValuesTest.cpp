// Passwords inside JSON documents (dynamic-security commands and answers): where they are,
// and their masked log form.
#include "platform/Text.h"

#include <gtest/gtest.h>
#include <string>

// Only string values of password keys are replaced by four asterisks, whatever their length, even
// when empty. Key case does not matter, and prefixes such as new, old or client still match.
// Numbers, the word used as a value, and text that is not JSON stay as they are.
TEST(PasswordValues, PasswordValuesAreFoundAndMasked)
{
    // An escaped quote belongs to the value, and a value cut off before its closing quote is
    // masked up to the end of the document.
    const struct
    {
        const char* document;
        const char* masked;
    } cases[] = {
        {R"({"commands":[{"command":"createClient","username":"u1","password":"s3cret"}]})",
         R"({"commands":[{"command":"createClient","username":"u1","password":"****"}]})"},
        {R"({"commands":[{"command":"setClientPassword", "Password" : "a\"b", "x":"password"}]})",
         R"({"commands":[{"command":"setClientPassword", "Password" : "****", "x":"password"}]})"},
        {R"({"newPassword":"n1","oldpassword":"o2"})", R"({"newPassword":"****","oldpassword":"****"})"},
        {R"({"password":""})", R"({"password":"****"})"},
        {R"({"password":12})", R"({"password":12})"},
        {R"({"username":"password"})", R"({"username":"password"})"},
        {R"({"password":"cut)", R"({"password":"****)"},
        {"no json at all", "no json at all"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskPasswordValues(c.document), c.masked) << c.document;
}

// Each range gives the offset and length of the value's characters alone, without quotes, in
// document order; nested objects are searched too.
TEST(PasswordValues, RangesCoverExactlyThePasswordBytes)
{
    const std::string document = R"({"username":"u","password":"pw1","x":{"clientPassword":"pw22"}})";
    const auto ranges = FindPasswordValues(document);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(document.substr(ranges[0].offset, ranges[0].length), "pw1");
    EXPECT_EQ(document.substr(ranges[1].offset, ranges[1].length), "pw22");
}
