/*
 * Implements the counted holder of an instance's global services and the free logging helpers.
 * Every text helper ends in LogV, and every helper writes nothing when the owner, the globals or
 * the logger is null.
 */
#include "core/IOLog.h"

#include "core/IOGlobals.h"
#include "core/IOLogger.h"

TIOApi::TIOApi(CIOGlobals* globals) : m_globals(globals)
{
    // A null globals pointer is allowed; the holder then yields no logger and Log calls through it
    // are dropped.
    if (m_globals)
        m_globals->AddRef();
}

TIOApi::TIOApi(const TIOApi& other) : TIOApi(other.m_globals) {}

// The new reference is taken before the old one is released, so assigning a holder to itself never
// drops the count to zero in between.
TIOApi& TIOApi::operator=(const TIOApi& other)
{
    if (other.m_globals)
        other.m_globals->AddRef();
    if (m_globals)
        m_globals->Release();
    m_globals = other.m_globals;
    return *this;
}

TIOApi::~TIOApi()
{
    if (m_globals)
        m_globals->Release();
}

IIOLogger* TIOApi::Logger() const
{
    return m_globals ? m_globals->Logger() : nullptr;
}

void LogV(IIOLogger* logger, int category, const char* format, va_list args)
{
    // A null format is dropped here, so the formatting helpers need no check of their own.
    if (logger && format)
        logger->PrintV(category, LOG_LEVEL, format, args);
}

void Log(IIOLogger* logger, int category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(logger, category, format, args);
    va_end(args);
}

void Log(const CIOGlobals* globals, int category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(globals ? globals->Logger() : nullptr, category, format, args);
    va_end(args);
}

void Log(const TIOApi* owner, int category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(owner ? owner->Logger() : nullptr, category, format, args);
    va_end(args);
}

// Reads the configured flag through the concrete logger without taking its lock, so callers can
// skip building costly text when no file is set.
bool LogWanted(const TIOApi* owner)
{
    const CIOGlobals* globals = owner ? owner->Globals() : nullptr;
    const CIOLogger* logger = globals ? globals->LoggerObject() : nullptr;
    return logger != nullptr && logger->IsConfigured();
}

void LogDump(const TIOApi* owner, int category, const void* bytes, uint32_t count)
{
    if (IIOLogger* logger = owner ? owner->Logger() : nullptr)
        logger->Dump(category, LOG_LEVEL, bytes, count);
}
