/*
 * Checks JsonDocument, a node-based parser, against JsonValue as the reference model. For each
 * text, both must accept or refuse it alike, and when they accept it they must expose the same
 * tree. Nodes are small handles walked with First and Next, and an absent node converts to false,
 * with reads on it yielding empty values. Further tests cover the depth limit, key lookup across
 * escaped spellings, text comparison, and reads of the wrong kind.
 */
#include "json/JsonDocument.h"

#include "platform/Text.h"

#include "json/JsonValue.h"
#include <gtest/gtest.h>
#include <string>

namespace
{

using Node = JsonDocument::Node;

// The document must see what the model sees: the same kinds, numbers, member order, keys
// and texts (as UTF-8), node by node.
void ExpectSame(const JsonValue& model, Node node, const std::string& where)
{
    // ASSERT returns only from this helper, so a missing node never leads on to reading its
    // children.
    ASSERT_TRUE(node) << where;
    ASSERT_EQ(node.Kind(), model.Kind()) << where;
    EXPECT_EQ(node.Key(), Utf16ToUtf8(model.Name())) << where;
    EXPECT_EQ(node.Text(), Utf16ToUtf8(model.AsString())) << where;
    EXPECT_EQ(node.AsBool(), model.AsBool()) << where;
    EXPECT_EQ(node.AsInt(), model.AsInt()) << where;
    EXPECT_EQ(node.AsFloat(), model.AsFloat()) << where;
    EXPECT_EQ(node.AsDouble(), model.AsDouble()) << where;
    ASSERT_EQ(node.Count(), model.Count()) << where;
    // Children are walked by sibling links in step with the model's indices, so order is checked
    // as well as content.
    Node child = node.First();
    for (size_t i = 0; i < model.Count(); ++i, child = child.Next())
        ExpectSame(*model.At(i), child, where + "/" + std::to_string(i));
    // After the last model child the walk must have run off the end, which catches any extra
    // siblings.
    EXPECT_FALSE(child) << where;
}

class JsonDocumentMatchesModel : public testing::TestWithParam<std::string>
{
};

TEST_P(JsonDocumentMatchesModel, AcceptsTheSameTextsAndSeesTheSameValues)
{
    const std::string& text = GetParam();
    const JsonValue::Ptr model = JsonValue::Parse(text);
    JsonDocument document;
    // Parse's result must equal whether the model parsed the text, and a refused text leaves the
    // document without a root.
    ASSERT_EQ(document.Parse(text), model != nullptr) << text;
    if (!model)
    {
        EXPECT_FALSE(document.Root());
        return;
    }
    ExpectSame(*model, document.Root(), "root");
    // The root has no sibling, even for texts with surrounding whitespace.
    EXPECT_FALSE(document.Root().Next());
}

// Both parsers accept duplicate keys, lone surrogate escapes and numbers beyond double range. Both
// refuse a byte-order mark before the value.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonDocumentMatchesModel,
    testing::Values(
        // Accepted: every kind, nesting, keyword case, escapes, number edges.
        "{\"a\":[1,{\"b\":[]},\"x\"],\"c\":{\"d\":\"e\"},\"f\":{},\"g\":[]}", " [ tRuE , False , NULL ] ",
        "[0.5,0.1,1e10,-0,-0.0,2147483647,2147483648,-2147483648,1.5e-7,1e400,-1e400,1e-400]",
        "[123456789012345678901234567890,0.30000000000000004,3.4028235e38,1e22,1e23,9007199254740993]",
        "{\"k\":1,\"k\":2}", "\"t\\u00e9\\ud83d\\ude00\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"a\tb\"",
        "{\"\\u006b\":\"\\ud800\",\"caf\xC3\xA9\":\"\xE2\x82\xAC\"}", "\"\"", "7",
        // Refused: syntax, control characters, bad escapes, ill-formed UTF-8 in and out of strings.
        "", " ", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[01]", "[1.]", "[.5]", "[1e]", "[-]",
        "\"a\nb\"", "\"\\x\"", "\"\\u12g4\"", "\"abc", "[1] 2", "tru", "\"\xC3\"", "\"\xED\xA0\x80\"",
        "[1]\xFF", "\xEF\xBB\xBF[1]"));

TEST(JsonDocument, DepthLimitIsTheModels)
{
    const auto nested = [](unsigned depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    JsonDocument document;
    // kMaxDepth nested arrays parse, and one more level fails. The failure also clears the root
    // left by the earlier success.
    EXPECT_TRUE(document.Parse(nested(JsonValue::kMaxDepth)));
    EXPECT_FALSE(document.Parse(nested(JsonValue::kMaxDepth + 1)));
    EXPECT_FALSE(document.Root());
}

TEST(JsonDocument, FindKeyOfTakesTheFirstOfDuplicatesAndComparesByCharacter)
{
    JsonDocument data;
    ASSERT_TRUE(data.Parse(R"({"a":1,"a":2,"\u0062":3,"\ud800":4,"c":5})"));
    JsonDocument keys;
    ASSERT_TRUE(keys.Parse(R"({"a":0,"b":0,"\udc00":0,"\ud800":0,"\u0063":0,"d":0})"));
    const int expected[] = {1, 3, -1, 4, 5, -1}; // -1: absent
    Node key = keys.Root().First();
    for (int want : expected)
    {
        const Node found = data.Root().FindKeyOf(key);
        if (want < 0)
            EXPECT_FALSE(found) << key.Key();
        else
            EXPECT_EQ(found.AsInt(), want) << key.Key();
        key = key.Next();
    }
    // Texts compare the same way; only strings compare.
    ASSERT_TRUE(keys.Parse(R"(["\u00e9","\ud800","é",1])"));
    const Node escaped = keys.Root().First();
    const Node surrogate = escaped.Next();
    // Escaped and literal spellings of the same character compare equal, and a lone surrogate
    // differs. A number is not equal even to itself.
    EXPECT_TRUE(escaped.SameText(surrogate.Next()));
    EXPECT_FALSE(escaped.SameText(surrogate));
    EXPECT_FALSE(surrogate.Next().Next().SameText(surrogate.Next().Next()));
}

TEST(JsonDocument, ReadsOfAbsentNodesAndOtherKindsYieldNothing)
{
    const Node absent;
    EXPECT_FALSE(absent);
    EXPECT_EQ(absent.Kind(), JsonKind::Null);
    EXPECT_EQ(absent.Count(), 0u);
    EXPECT_FALSE(absent.First());
    EXPECT_FALSE(absent.Next());
    EXPECT_TRUE(absent.Text().empty());
    JsonDocument document;
    ASSERT_TRUE(document.Parse(R"({"s":"x","n":2.5})"));
    const Node s = document.Root().First();
    // NumberValue reads 0 from a string, and Text is empty for a number.
    EXPECT_EQ(s.NumberValue(), 0.0);
    EXPECT_EQ(s.Next().NumberValue(), 2.5);
    EXPECT_TRUE(s.Next().Text().empty());
    EXPECT_FALSE(s.FindKeyOf(s));
    // Index is not the position among siblings: the root is 0 and its second member is 2.
    EXPECT_EQ(document.Root().Index(), 0u);
    EXPECT_EQ(s.Next().Index(), 2u);
}

} // namespace
