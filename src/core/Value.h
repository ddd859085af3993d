// CValue: the one owner of a value-library reference inside the code. It holds at most one
// reference and releases it when it goes; the C API (hvCreate, hvRelease, ...) is for the
// boundary and for the value library itself.
#pragma once
#include "dravo/hvalue.h"

#include <utility>

class CValue
{
public:
    CValue() = default;
    // Takes over one reference that the caller owns (null is allowed).
    explicit CValue(HVALUE adopted) : m_value(adopted) {}
    ~CValue() { Reset(); }

    CValue(const CValue&) = delete;
    CValue& operator=(const CValue&) = delete;
    CValue(CValue&& other) noexcept : m_value(other.Detach()) {}
    CValue& operator=(CValue&& other) noexcept
    {
        if (this != &other)
            Reset(other.Detach());
        return *this;
    }

    // A new empty value; an empty holder when memory runs out.
    static CValue Create() { return CValue(hvCreate()); }
    // A new value with the payload, timestamp, quality and properties of `source`; an
    // empty holder when memory runs out or the copy fails.
    static CValue CopyOf(HVALUE source)
    {
        CValue copy = Create();
        if (copy && !hvCopy(copy.Get(), source))
            copy.Reset();
        return copy;
    }
    // A second reference to `shared` (null gives an empty holder).
    static CValue Share(HVALUE shared) { return CValue(shared ? hvAddRef(shared) : nullptr); }

    HVALUE Get() const { return m_value; }
    // Hands the reference to the caller, who then owns it.
    HVALUE Detach() { return std::exchange(m_value, nullptr); }
    // Releases the held reference and takes over `adopted`.
    void Reset(HVALUE adopted = nullptr)
    {
        HVALUE old = std::exchange(m_value, adopted);
        if (old)
            hvRelease(old);
    }
    explicit operator bool() const { return m_value != nullptr; }

private:
    HVALUE m_value = nullptr;
};
