// Whether a display answers, from the environment a dialog toolkit would read (X11 and
// Wayland: Linux only).
#include "platform/Display.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Sets the three variables for one case and puts the previous values back.
class CDisplayEnvironment
{
public:
    // All three old values are saved before any is changed. A nullptr argument unsets the variable
    // for the case.
    CDisplayEnvironment(const char* platform, const char* x11, const char* wayland)
    {
        for (size_t i = 0; i < std::size(NAMES); ++i)
        {
            const char* old = std::getenv(NAMES[i]);
            m_saved[i] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        Set(NAMES[0], platform);
        Set(NAMES[1], x11);
        Set(NAMES[2], wayland);
    }
    // Restores each variable, unsetting those that were absent before, so later tests see the
    // environment they started with.
    ~CDisplayEnvironment()
    {
        for (size_t i = 0; i < std::size(NAMES); ++i)
            Set(NAMES[i], m_saved[i] ? m_saved[i]->c_str() : nullptr);
    }
    CDisplayEnvironment(const CDisplayEnvironment&) = delete;
    CDisplayEnvironment& operator=(const CDisplayEnvironment&) = delete;

private:
    static void Set(const char* name, const char* value)
    {
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    static constexpr const char* NAMES[] = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};
    std::optional<std::string> m_saved[3];
};

// A loopback listener; an X display number N answers on TCP port 6000 + N.
class CListener
{
public:
    // The zeroed address has port 0, so bind picks a free loopback port and getsockname reads it
    // back. If any step fails, m_port stays 0 and the test's ASSERT_GT stops it.
    CListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(m_fd, 4) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~CListener() { close(m_fd); }
    CListener(const CListener&) = delete;
    CListener& operator=(const CListener&) = delete;
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST(DisplayTest, AnswersFromTheEnvironmentAndTheServerNamedThere)
{
    CListener listener;
    ASSERT_GT(listener.Port(), 6000);
    const std::string answering = "127.0.0.1:" + std::to_string(listener.Port() - 6000);
    const struct
    {
        const char* platform;
        const char* x11;
        const char* wayland;
        bool available;
        const char* reason;
    } cases[] = {
        {"offscreen", nullptr, nullptr, true, ""},
        {nullptr, nullptr, nullptr, false,
         "no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset)"},
        {nullptr, "127.0.0.1:1", nullptr, false, "the display 127.0.0.1:1 does not answer"},
        {"xcb", nullptr, "/nonexistent/wayland-0", false, "no display for QT_QPA_PLATFORM=xcb"},
        {nullptr, answering.c_str(), nullptr, true, ""},
        {"wayland", answering.c_str(), nullptr, false, "no display for QT_QPA_PLATFORM=wayland"},
        {nullptr, nullptr, "/nonexistent/wayland-0", false,
         "the display /nonexistent/wayland-0 does not answer"},
        {nullptr, "no-colon", nullptr, false, "the display no-colon does not answer"},
    };
    // Each case sets and restores the environment in its own scope. The reason is matched as a
    // prefix: rfind(c.reason, 0) == 0 means it starts with c.reason, and an empty expected reason
    // matches any text.
    for (const auto& c : cases)
    {
        const CDisplayEnvironment environment(c.platform, c.x11, c.wayland);
        std::string reason;
        SCOPED_TRACE(testing::Message() << (c.platform ? c.platform : "-") << " " << (c.x11 ? c.x11 : "-")
                                        << " " << (c.wayland ? c.wayland : "-"));
        EXPECT_EQ(DisplayAvailable(reason), c.available);
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    }
}
} // namespace
