// libFuzzer target for the JSON parser and writer. Build with clang, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Iinclude -Isrc \
//       fuzz/JsonFuzz.cpp src/json/JsonValue.cpp src/json/JsonDocument.cpp src/platform/Text.cpp \
//       -o json_fuzz
// Beyond "no crash", it checks that whatever parses is written as ASCII that parses again
// to the same text, in both the compact and the indented form, and that a clone writes
// the same text as its original; and that the read-only document and the parse of the
// same text as UTF-16 accept exactly what the model accepts.
#include "platform/Text.h"

#include "json/JsonDocument.h"
#include "json/JsonValue.h"
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

bool IsAscii(const std::string& text)
{
    for (char c : text)
    {
        if (static_cast<unsigned char>(c) > 0x7E || (static_cast<unsigned char>(c) < 0x20 && c != '\n'))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const JsonValue::Ptr root = JsonValue::Parse(input);
    JsonDocument document;
    Require(document.Parse(input) == (root != nullptr));
    if (IsValidUtf8(input))
        Require((JsonValue::Parse(std::u16string_view(Utf8ToUtf16(input))) != nullptr) == (root != nullptr));
    if (!root)
        return 0;
    Require(document.Root().Kind() == root->Kind() && document.Root().Count() == root->Count());

    const std::string compact = root->StringifyNarrow();
    Require(IsAscii(compact));
    Require(root->Clone()->StringifyNarrow() == compact);

    const JsonValue::Ptr again = JsonValue::Parse(compact);
    Require(again != nullptr);
    const std::string second = again->StringifyNarrow();
    const JsonValue::Ptr third = JsonValue::Parse(second);
    Require(third != nullptr && third->StringifyNarrow() == second);

    const JsonValue::Ptr indented = JsonValue::Parse(root->StringifyNarrow(1));
    Require(indented != nullptr && indented->StringifyNarrow() == compact);
    return 0;
}
