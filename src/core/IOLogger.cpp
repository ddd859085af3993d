/*
 * Implements the diagnostic log. Each message or dump is serialised under a recursive lock and
 * starts through BeginLine. BeginLine rotates the file when a %DATE% pattern meets a new day, then
 * writes a time, thread and category header unless the line continues the previous one. Text
 * collects in m_buffer, and FlushBuffer writes it out after every message. SetFile expands the
 * pattern, opens the file and writes the header lines. Close appends the footer and clears the
 * configuration. Until SetFile receives a nonempty pattern, PrintV and Dump return without
 * formatting anything.
 */
#include "core/IOLogger.h"

#include "platform/Thread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{
struct SCategory
{
    const char* name;
    const char* prefix;
    bool newLine;
};

// Indexed by ELogCategory. Entries with newLine false (FRAMES, TX, RX) let consecutive lines from
// the same thread continue on one line instead of getting a new header.
constexpr SCategory Categories[] = {
    {"DRIVER", "", true},  {"FRAMES", "", false}, {"DRAVO", "", true}, {"SERIAL", "", true},
    {"TAPI", "", true},    {"SOCKET", "", true},  {"RAS", "", true},   {"IO", "TX: ", false},
    {"IO", "RX: ", false}, {"CACHE", "", true},   {"TAG", "", true},   {"SUPERBLOCK", "", true},
    {"DEBUG", "", true},   {"QUEUE", "", true},
};
constexpr int CategoryCount = static_cast<int>(sizeof(Categories) / sizeof(Categories[0]));

// A CRLF, a rule of 78 '=' characters and a CRLF, appended by Close when a file is open.
constexpr char Footer[] = "\r\n=============================================================================="
                          "\r\n";
static_assert(sizeof(Footer) - 1 == 2 + 78 + 2);

// A dump byte takes at most four characters ("[0A]"); the buffer is written out before it
// could overflow.
constexpr size_t DumpHighWater = 32757;

// Only the calendar day is compared, so rotation happens once per date change and never on a time
// change within the day.
bool SameDate(const LocalTime& a, const LocalTime& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

void ReplaceAll(std::string& text, const std::string& token, const std::string& by)
{
    // The search resumes after the inserted text, so a replacement that itself contains the token
    // is not expanded again.
    for (size_t pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + by.size()))
        text.replace(pos, token.size(), by);
}
} // namespace

CIOLogger::CIOLogger(std::string driverName, Clock clock)
    : m_driverName(std::move(driverName)), m_clock(clock ? std::move(clock) : Clock(GetLocalTime))
{
}

CIOLogger::~CIOLogger()
{
    // A logger dropped with a file still open ends it the same way Close does.
    Close();
}

std::string CIOLogger::ExpandName(const std::string& pattern, uint32_t processId, const LocalTime& date,
                                  bool* daily)
{
    std::string name = pattern;
    char text[32];
    if (name.find("%PROCESS%") != std::string::npos)
    {
        // Four or more upper-case hex digits; process 255 becomes "00FF".
        std::snprintf(text, sizeof(text), "%04X", processId);
        ReplaceAll(name, "%PROCESS%", text);
    }
    const bool hasDate = name.find("%DATE%") != std::string::npos;
    if (hasDate)
    {
        std::snprintf(text, sizeof(text), "%04u_%02u_%02u", static_cast<unsigned>(date.year),
                      static_cast<unsigned>(date.month), static_cast<unsigned>(date.day));
        ReplaceAll(name, "%DATE%", text);
    }
    // daily is true only when the pattern held %DATE%. RotateIfDateChanged relies on it to decide
    // whether a new day opens a new file.
    if (daily)
        *daily = hasDate;
    return name;
}

HRESULT CIOLogger::SetFile(const char* pattern)
{
    // A null or empty pattern behaves exactly like Close.
    if (pattern == nullptr || *pattern == '\0')
    {
        Close();
        return S_OK;
    }
    CLockGuard guard(m_lock);
    try
    {
        m_pattern = pattern;
        m_date = m_clock();
        m_name = ExpandName(m_pattern, CurrentProcessId(), m_date, &m_daily);
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    // Printed before CloseFile, so the redirection line goes to the file that was open before. It
    // is dropped if no file was configured yet. The recursive lock lets Print re-enter here.
    Print(LOG_DRIVER, LOG_LEVEL, "Log redirected to '%s'.", m_name.c_str());
    CloseFile();
    // Set before opening, so lines are still formatted when the open fails; that case returns
    // S_FALSE.
    m_configured = true;
    OpenExpanded();
    return m_file.IsOpen() ? S_OK : S_FALSE;
}

uint32_t CIOLogger::SetFlags(uint32_t flags)
{
    CLockGuard guard(m_lock);
    const uint32_t previous = m_flags;
    m_flags = flags;
    return previous;
}

void CIOLogger::Print(int category, uint32_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    PrintV(category, level, format, args);
    va_end(args);
}

void CIOLogger::PrintV(int category, uint32_t /*level*/, const char* format, va_list args)
{
    // Leading LF or CRLF sequences are stripped and instead force a fresh header line, even for
    // categories that would otherwise continue.
    if (format == nullptr || !m_configured)
        return;
    bool forcedBreak = false;
    for (;;)
    {
        if (format[0] == '\r' && format[1] == '\n')
            format += 2;
        else if (format[0] == '\n')
            format += 1;
        else
            break;
        forcedBreak = true;
    }
    if (category < 0 || category >= CategoryCount)
        return;

    CLockGuard guard(m_lock);
    BeginLine(category, forcedBreak);

    // The first vsnprintf consumes args, so a copy is kept for the retry in an emptied buffer.
    va_list again;
    va_copy(again, args);
    size_t room = BufferSize - m_fill;
    int n = std::vsnprintf(m_buffer + m_fill, room, format, args);
    // Truncation: with m_fill 32000 the room is 768, so a 1000-character message is discarded, the
    // buffer is flushed and the message is formatted again from offset 0. Text longer than
    // BufferSize−1 is cut by the min below.
    if (n >= 0 && static_cast<size_t>(n) >= room)
    {
        // The partial text is dropped; the message starts again in an empty buffer.
        FlushBuffer();
        room = BufferSize;
        n = std::vsnprintf(m_buffer, room, format, again);
    }
    va_end(again);
    if (n > 0)
        m_fill += std::min(static_cast<size_t>(n), room - 1);
    // Records whether the text ended in a newline, so the next header does not add a second CRLF.
    if (m_fill > 0)
        m_terminated = m_buffer[m_fill - 1] == '\n';
    FlushBuffer();
}

void CIOLogger::Dump(int category, uint32_t /*level*/, const void* bytes, uint32_t count)
{
    if (!m_configured)
        return;
    CLockGuard guard(m_lock);
    // A null or empty dump writes nothing but clears m_lastCategory, so the next line starts with
    // a full header.
    if (bytes == nullptr || count == 0)
    {
        m_lastCategory = -1;
        return;
    }
    if (category < 0 || category >= CategoryCount)
        return;
    BeginLine(category, false);
    static constexpr char Hex[] = "0123456789ABCDEF";
    const bool printable = (m_flags & FlagPrintableDump) != 0;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (uint32_t i = 0; i < count; ++i)
    {
        // m_fill is at most 32757 before a byte is written, and one byte adds at most 4
        // characters, so the fill stays at or below 32761, inside the 32768-byte buffer.
        if (m_fill > DumpHighWater)
            FlushBuffer();
        const uint8_t b = p[i];
        if (printable && b >= 0x20 && b <= 0x7E)
        {
            m_buffer[m_fill++] = static_cast<char>(b);
        }
        else
        {
            // Without the printable flag every byte is written as " 0A". With the flag, printable
            // ASCII is written as itself and other bytes as "[0A]".
            m_buffer[m_fill++] = printable ? '[' : ' ';
            m_buffer[m_fill++] = Hex[b >> 4];
            m_buffer[m_fill++] = Hex[b & 0x0F];
            if (printable)
                m_buffer[m_fill++] = ']';
        }
    }
    // A dump never ends its line, so the next header is preceded by a CRLF.
    m_terminated = false;
    FlushBuffer();
}

void CIOLogger::Close()
{
    CLockGuard guard(m_lock);
    if (m_file.IsOpen())
    {
        m_terminated = true;
        AppendRaw(Footer, sizeof(Footer) - 1);
    }
    CloseFile();
    m_configured = false;
    m_pattern.clear();
    m_name.clear();
    m_daily = false;
}

// Exposes the recursive lock so a caller can keep several lines together. Print and Dump take the
// same lock again inside.
void CIOLogger::Lock()
{
    m_lock.Lock();
}

void CIOLogger::Unlock()
{
    m_lock.Unlock();
}

std::string CIOLogger::FileName() const
{
    CLockGuard guard(m_lock);
    return m_name;
}

std::string CIOLogger::PathInUse() const
{
    CLockGuard guard(m_lock);
    return m_file.IsOpen() ? AbsoluteLogPath(LogFilePath(m_name)) : std::string();
}

bool CIOLogger::IsOpen() const
{
    CLockGuard guard(m_lock);
    return m_file.IsOpen();
}

void CIOLogger::SetClock(Clock clock)
{
    CLockGuard guard(m_lock);
    m_clock = clock ? std::move(clock) : Clock(GetLocalTime);
}

void CIOLogger::OpenExpanded()
{
    try
    {
        // An allocation failure while building the path leaves the file closed. The header lines
        // are still printed afterwards.
        m_file.Open(LogFilePath(m_name));
    }
    catch (const std::bad_alloc&)
    {
        m_file.Close();
    }
    // Header lines re-enter Print through the recursive lock and become the first lines written to
    // the newly opened file.
    WriteHeaderLines();
    // Only said where this system drops the drive (Windows keeps it), so the operator knows
    // where a Windows-shaped name went.
    if (HasDriveLetter(m_name) && !HasDriveLetter(LogFilePath(m_name)) && m_file.IsOpen())
    {
        const std::string path = PathInUse();
        Print(LOG_DRIVER, LOG_LEVEL,
              "Log file '%s' has a drive letter: it is written below the working folder as '%s'.",
              m_name.c_str(), path.c_str());
    }
}

void CIOLogger::WriteHeaderLines()
{
    Print(LOG_DRIVER, LOG_LEVEL, "Driver name:  %s", m_driverName.c_str());
    Print(LOG_DRIVER, LOG_LEVEL, "DravoLib version 2.0.125 of Dec 22 2021 22:56:19");
}

void CIOLogger::CloseFile()
{
    FlushBuffer();
    m_file.Close();
    // Resetting these makes the first line after a reopen get a full header preceded by CRLF.
    m_lastCategory = -1;
    m_lastThread = NoThread;
    m_terminated = false;
}

void CIOLogger::RotateIfDateChanged(const LocalTime& now)
{
    if (!m_daily || SameDate(now, m_date))
        return;
    // m_date is updated before reopening, because OpenExpanded prints header lines that re-enter
    // BeginLine. That nested call then sees the same date and does not rotate again.
    m_date = now;
    CloseFile();
    try
    {
        m_name = ExpandName(m_pattern, CurrentProcessId(), m_date, &m_daily);
    }
    catch (const std::bad_alloc&)
    {
        // Without the new name the day's messages are formatted and discarded.
        m_name.clear();
        return;
    }
    OpenExpanded();
}

void CIOLogger::BeginLine(int category, bool forcedBreak)
{
    const LocalTime now = m_clock();
    RotateIfDateChanged(now);

    const SCategory& entry = Categories[category];
    const uint32_t thread = CurrentThreadId();
    // A line continues only when it has the same category and the same thread, the category allows
    // continuation, and no leading newline forced a break.
    const bool continues =
        category == m_lastCategory && !entry.newLine && !forcedBreak && thread == m_lastThread;
    if (!continues)
    {
        if (!m_terminated)
            AppendRaw("\r\n", 2);
        char header[64];
        // Day/month/year hour:minute:second.milliseconds, then the thread number in hex, for
        // example "09/03/2021 14:05:07.042 (1A2B) ".
        const int n = std::snprintf(header, sizeof(header), "%02u/%02u/%04u %02u:%02u:%02u.%03u (%04X) ",
                                    static_cast<unsigned>(now.day), static_cast<unsigned>(now.month),
                                    static_cast<unsigned>(now.year), static_cast<unsigned>(now.hour),
                                    static_cast<unsigned>(now.minute), static_cast<unsigned>(now.second),
                                    static_cast<unsigned>(now.milliseconds), thread);
        AppendRaw(header, static_cast<size_t>(n));
        AppendRaw(entry.name, std::strlen(entry.name));
        AppendRaw("\t", 1);
        AppendRaw(entry.prefix, std::strlen(entry.prefix));
    }
    m_lastCategory = category;
    m_lastThread = thread;
}

void CIOLogger::AppendRaw(const char* text, size_t size)
{
    // If the text does not fit the remaining room, the buffer is flushed first. Text longer than
    // BufferSize is cut to BufferSize.
    if (size > BufferSize - m_fill)
        FlushBuffer();
    size = std::min(size, BufferSize);
    std::memcpy(m_buffer + m_fill, text, size);
    m_fill += size;
}

void CIOLogger::FlushBuffer()
{
    if (m_fill > 0)
        m_file.Write(m_buffer, m_fill);
    m_fill = 0;
}
