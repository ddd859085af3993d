// libFuzzer target for the timestamp readers: the TS_TEXT format language with both the format
// and the text fuzzed, the automatic patterns, Unix seconds and the keyword that stores the
// result. Build with clang, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Iinclude -Isrc \
//       fuzz/TimestampFuzz.cpp <the driver's libraries> -o timestamp_fuzz
// The input is split at its first zero byte into format and text. Each part is copied into a
// buffer of exactly its size, so a read past the text is caught by the address sanitizer.
// Beyond "no crash", a successful parse must give fields within their ranges, and publishing
// a time read with a format must succeed.
#include "core/Value.h"
#include "templates/TimeConversion.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace
{
void Require(bool condition)
{
    if (!condition)
        std::abort();
}

// The parts live in their own exactly sized heap blocks.
struct SExactText
{
    std::unique_ptr<char[]> bytes;
    size_t size;

    SExactText(const uint8_t* data, size_t n) : bytes(new char[n ? n : 1]), size(n)
    {
        if (n)
            std::memcpy(bytes.get(), data, n);
    }
    std::string_view View() const { return {bytes.get(), size}; }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t formatSize = split ? size_t(split - data) : 0;
    const size_t textStart = split ? formatSize + 1 : 0;
    const SExactText format(data, formatSize);
    const SExactText text(data + textStart, size - textStart);

    TIMEX x{};
    if (ParseWithFormat(text.View(), format.View(), x, nullptr) >= 0)
    {
        Require(x.month >= 1 && x.month <= 12 && x.day <= 31 && x.hour <= 23 && x.minute <= 59 &&
                x.second <= 61 && x.millisecond <= 999 && x.weekday <= 6 && x.dayOfYear <= 365);
        TIME t{};
        if (hvTimeXToTime(&x, &t))
        {
            CValue value = CValue::Create();
            Require(value && hvSetTimestampTime(value.Get(), &t));
            std::string published;
            Require(FormatTimestamp(value.Get(), "%Y-%m-%dT%H:%M:%S.%f%+", published, nullptr) >= 0);
        }
    }
    ParseAutomatic(text.View(), x, nullptr);
    if (ParseUnixText(text.View(), x, nullptr) >= 0)
        Require(x.year >= 1970 && x.year <= 2106);

    CValue array = CValue::Create();
    if (array && hvMakeArray(array.Get(), HV_TIME, 1))
    {
        uint16_t counter = 0;
        if (ParseTextKeyword(array.Get(), text.View(), format.View(), counter, true, nullptr) >= 0)
            Require(counter == 1);
    }
    return 0;
}
