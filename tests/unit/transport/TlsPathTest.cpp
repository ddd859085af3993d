// Certificate paths of the TLS settings: relative ones are found beside the driver library
// whichever separator the configuration was written with, and come out with this system's own.
#include "platform/ModulePath.h"
#include "transport/SocketTlsSession.h"

#include <gtest/gtest.h>
#include <string>

// Each case pairs a path as the TLS settings hold it with the result expected for the module
// folder "/opt/driver". The expected text is written with '/' and goes through NormalizePath
// before the comparison.
struct SPathCase
{
    const char* configured;
    const char* resolved;
};

class TlsPathTest : public testing::TestWithParam<SPathCase>
{
};

TEST_P(TlsPathTest, ResolvesAgainstTheModuleFolder)
{
    EXPECT_EQ(ResolveTlsPath(GetParam().configured, "/opt/driver"), NormalizePath(GetParam().resolved));
}

// The cases trace the rules. Leading ".\" or "./" segments are dropped, so ".\.\client.pem"
// becomes "/opt/driver/client.pem". A ".." is kept as written. Trailing spaces, tabs and line ends
// are trimmed. An absolute or drive-letter path gets no folder prefix, and an empty path stays
// empty.
INSTANTIATE_TEST_SUITE_P(Cases, TlsPathTest,
                         testing::Values(SPathCase{"client.pem", "/opt/driver/client.pem"},
                                         SPathCase{"certs\\client.pem", "/opt/driver/certs/client.pem"},
                                         SPathCase{".\\certs\\client.pem", "/opt/driver/certs/client.pem"},
                                         SPathCase{"./certs/client.pem", "/opt/driver/certs/client.pem"},
                                         SPathCase{".\\.\\client.pem", "/opt/driver/client.pem"},
                                         SPathCase{"..\\shared\\ca.pem", "/opt/driver/../shared/ca.pem"},
                                         SPathCase{"certs/client.pem \t\r\n", "/opt/driver/certs/client.pem"},
                                         SPathCase{"/etc/ssl/ca.pem", "/etc/ssl/ca.pem"},
                                         SPathCase{"C:\\certs\\ca.pem", "C:/certs/ca.pem"},
                                         SPathCase{"", ""}));
