// A uniquely named temporary folder, removed with everything in it when the object goes.
#pragma once
#include <filesystem>
#include <string>

class TempDir
{
public:
    // Creates "<the temporary folder>/<prefix>-<unique part>", reachable by its owner only.
    // Path() is empty when creation failed.
    explicit TempDir(const std::string& prefix = "dravo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    bool Valid() const { return !m_path.empty(); }
    // Path of `name` inside the folder, with the system's separator (the file itself is not
    // created).
    std::string File(const std::string& name) const
    {
        return (std::filesystem::path(m_path) / name).string();
    }

private:
    std::string m_path;
};
