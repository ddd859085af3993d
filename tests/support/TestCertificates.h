// A private certificate authority for one test, made with the openssl command: the CA's
// certificate and the certificates it issues are PEM files in a temporary folder that goes
// with the object. POSIX only: it runs the openssl command.
#pragma once
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

struct SCertificateRequest
{
    std::string commonName;
    // subjectAltName entries such as "DNS:localhost" or "IP:127.0.0.1".
    std::vector<std::string> altNames;
    // Validity from now; a negative count gives a certificate that expired before it was made.
    int days = 2;
    // Encrypts the key with this pass phrase; empty: a plain key.
    std::string keyPassword;
};

class CTestAuthority
{
public:
    // `name` is the CA's common name and tells the files of several authorities apart.
    explicit CTestAuthority(std::string name);
    CTestAuthority(const CTestAuthority&) = delete;
    CTestAuthority& operator=(const CTestAuthority&) = delete;

    // Makes the CA's key and self-signed certificate; the message carries openssl's output.
    ::testing::AssertionResult Create();
    // Makes `file`.key and `file`.pem, signed by this CA.
    ::testing::AssertionResult Issue(const std::string& file, const SCertificateRequest& request);

    std::string CaFile() const { return m_dir.File("ca.pem"); }
    std::string CertificateFile(const std::string& file) const { return m_dir.File(file + ".pem"); }
    std::string KeyFile(const std::string& file) const { return m_dir.File(file + ".key"); }

private:
    ::testing::AssertionResult Run(const std::vector<std::string>& args) const;

    std::string m_name;
    TempDir m_dir;
};
