/*
 * Builds a throwaway certificate authority by running the openssl command with argument lists
 * assembled here. Create must succeed before Issue, because Issue signs with ca.key and ca.pem
 * from the same temporary folder. Issue works in two runs: req makes the key and a signing
 * request, then x509 signs it using an extension file written between the two runs. Each run goes
 * through Run, which turns a missing program, a non-zero exit or a missing exit status into a
 * failed assertion that carries openssl's output.
 */
#include "support/ChildProcess.h"
#include "support/TestCertificates.h"
#include "support/TestHelpers.h"

#include <chrono>
#include <optional>
#include <utility>

namespace
{
// Elliptic-curve keys: made in milliseconds, where RSA keys would slow every test down.
const std::vector<std::string> kKeyOptions = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
} // namespace

CTestAuthority::CTestAuthority(std::string name) : m_name(std::move(name)), m_dir("dravo-pki") {}

::testing::AssertionResult CTestAuthority::Run(const std::vector<std::string>& args) const
{
    const std::string openssl = FindProgram("openssl");
    if (openssl.empty())
        return ::testing::AssertionFailure() << "the openssl command is not installed";
    std::string output;
    // An empty optional also compares unequal to 0, so a run that ends without an exit status
    // counts as failed. The message names the subcommand, such as req or x509.
    const std::optional<int> status = RunProgram(openssl, args, &output, std::chrono::milliseconds{20000});
    if (status != 0)
        return ::testing::AssertionFailure() << "openssl " << args.front() << " failed: " << output;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult CTestAuthority::Create()
{
    if (!m_dir.Valid())
        return ::testing::AssertionFailure() << "no temporary folder";
    // The CA key is written unencrypted (-nodes), and the CA certificate lasts 2 days whatever the
    // later requests ask for.
    std::vector<std::string> args = {"req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=" + m_name};
    args.insert(args.end(), kKeyOptions.begin(), kKeyOptions.end());
    args.insert(args.end(),
                {"-keyout", m_dir.File("ca.key"), "-out", CaFile(), "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    return Run(args);
}

::testing::AssertionResult CTestAuthority::Issue(const std::string& file, const SCertificateRequest& request)
{
    const std::string csr = m_dir.File(file + ".csr");
    std::vector<std::string> args = {"req", "-new", "-subj", "/CN=" + request.commonName};
    args.insert(args.end(), kKeyOptions.begin(), kKeyOptions.end());
    if (request.keyPassword.empty())
        args.push_back("-nodes");
    else
        args.insert(args.end(), {"-passout", "pass:" + request.keyPassword});
    args.insert(args.end(), {"-keyout", KeyFile(file), "-out", csr});
    ::testing::AssertionResult made = Run(args);
    if (!made)
        return made;

    std::string extensions = "basicConstraints=CA:FALSE\n";
    if (!request.altNames.empty())
    {
        extensions += "subjectAltName=";
        for (size_t i = 0; i < request.altNames.size(); ++i)
            extensions += (i ? "," : "") + request.altNames[i];
        extensions += "\n";
    }
    const std::string extensionFile = m_dir.File(file + ".ext");
    if (!WriteFileText(extensionFile, extensions))
        return ::testing::AssertionFailure() << "cannot write " << extensionFile;
    return Run({"x509", "-req", "-in", csr, "-CA", CaFile(), "-CAkey", m_dir.File("ca.key"),
                "-CAcreateserial", "-days", std::to_string(request.days), "-extfile", extensionFile, "-out",
                CertificateFile(file)});
}
