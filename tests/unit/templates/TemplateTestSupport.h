// What the template tests share: the lines that the code under test writes to a driver log,
// without the log's own opening lines.
#pragma once
#include "unit/core/LoggerTestSupport.h"

#include <algorithm>
#include <string>
#include <vector>

class CDriverLog
{
public:
    CDriverLog() : m_opening(m_capture.Messages("DRIVER").size()) {}
    CIOGlobals* Globals() const { return m_capture.Globals(); }
    IIOLogger* Logger() const { return m_capture.Globals()->Logger(); }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines = m_capture.Messages("DRIVER");
        lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(std::min(m_opening, lines.size())));
        return lines;
    }

private:
    CLogCapture m_capture;
    size_t m_opening;
};
